#!/usr/bin/python3
"""Loopback stand-in of the live broadcast's listening side (plain HTTP on 127.0.0.1): the API
server's HLS media playlist and the media host's segments, both over the segment files that the
live push writes into its development folder.

    listen_standin.py --dir DIR [--port 0] [--window 5] [--idle SECONDS]

  GET /v1/live/{stream}/index.m3u8   a sliding media playlist over the newest `window` media
                                     segments in DIR/live/{stream}/s/ ("{epoch}-{seq}.m4s", the
                                     newest epoch only), with an #EXT-X-MAP of its init segment
  GET /live/{stream}/{path}          the file DIR/live/{stream}/{path}

The same server is both the API base and the listening base (VANTRELO_LISTEN_URL).

Control interface: JSON lines on stdin, one answer line each on stdout, the first line

    {"ready":"listen","port":P,"url":"http://127.0.0.1:P"}

  ping
  playlist stream text          serve `text` as that stream's playlist instead (null: the folder's)
  script path status [count]    the next count (default 1) GETs of `path` answer `status`
  stall path ms [count]         the next count GETs of `path` answer after `ms`
  held                          -> {"held":[path...]}: the GETs a stall has taken, oldest first
  requests [since]              -> {"requests":[{n,path,status}],"next":n}
  stop
"""

from __future__ import annotations

import argparse
import http.server
import re
import socketserver
import sys
import threading
import time
from pathlib import Path

import standin_control

SEGMENT = re.compile(r"(\d+)-(\d+)\.m4s")


class State:
    def __init__(self, folder: Path, window: int) -> None:
        self.folder = folder
        self.window = window
        self.lock = threading.Lock()
        self.playlists: dict[str, str] = {}
        self.scripts: dict[str, list[int]] = {}
        self.stalls: dict[str, list[int]] = {}
        self.held: list[str] = []
        self.requests: list[dict] = []
        self.last_activity = time.monotonic()

    def playlist(self, stream: str) -> str | None:
        with self.lock:
            if stream in self.playlists:
                return self.playlists[stream]
        folder = self.folder / "live" / stream / "s"
        if not folder.is_dir():
            return None
        found = []
        for p in folder.iterdir():
            m = SEGMENT.fullmatch(p.name)
            if m:
                found.append((int(m.group(1)), int(m.group(2))))
        if not found:
            return None
        epoch = max(e for e, _ in found)
        seqs = sorted(s for e, s in found if e == epoch)[-self.window:]
        lines = ["#EXTM3U", "#EXT-X-VERSION:7", "#EXT-X-TARGETDURATION:4",
                 f"#EXT-X-MEDIA-SEQUENCE:{seqs[0]}", f'#EXT-X-MAP:URI="s/{epoch}-init.mp4"']
        for s in seqs:
            lines += ["#EXTINF:4.000,", f"s/{epoch}-{s}.m4s"]
        return "\n".join(lines) + "\n"


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args) -> None:  # quiet
        pass

    def answer(self, status: int, body: bytes, content_type: str) -> None:
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self) -> None:
        state: State = self.server.state  # type: ignore[attr-defined]
        path = self.path.split("?", 1)[0]
        state.last_activity = time.monotonic()
        with state.lock:
            stall = state.stalls.get(path)
            delay = stall.pop(0) if stall else 0
            if delay:
                state.held.append(path)
            script = state.scripts.get(path)
            scripted = script.pop(0) if script else None
        if delay:
            time.sleep(delay / 1000)
        status, body, kind = 404, b"not found", "text/plain"
        if scripted is not None:
            status, body = scripted, f"scripted {scripted}".encode()
        else:
            m = re.fullmatch(r"/v1/live/([A-Za-z0-9_-]{1,32})/index\.m3u8", path)
            if m:
                text = state.playlist(m.group(1))
                if text is not None:
                    status, body, kind = 200, text.encode(), "application/vnd.apple.mpegurl"
            m = re.fullmatch(r"/live/([A-Za-z0-9_-]{1,32})/(s/[0-9A-Za-z._-]+)", path)
            if m and ".." not in m.group(2):
                f = state.folder / "live" / m.group(1) / m.group(2)
                if f.is_file():
                    status, body, kind = 200, f.read_bytes(), "video/iso.segment"
        with state.lock:
            state.requests.append({"n": len(state.requests), "path": path, "status": status})
        self.answer(status, body, kind)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def command(server: Server, cmd: dict) -> dict:
    state: State = server.state  # type: ignore[attr-defined]
    name = cmd["cmd"]
    with state.lock:
        if name == "ping":
            return {}
        if name == "playlist":
            if cmd.get("text") is None:
                state.playlists.pop(cmd["stream"], None)
            else:
                state.playlists[cmd["stream"]] = str(cmd["text"])
            return {}
        if name == "script":
            state.scripts.setdefault(cmd["path"], []).extend([int(cmd["status"])] * int(cmd.get("count", 1)))
            return {}
        if name == "stall":
            state.stalls.setdefault(cmd["path"], []).extend([int(cmd["ms"])] * int(cmd.get("count", 1)))
            return {}
        if name == "held":
            return {"held": list(state.held)}
        if name == "requests":
            since = int(cmd.get("since", 0))
            return {"requests": state.requests[since:], "next": len(state.requests)}
    raise KeyError(f"unknown command {name}")


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description="Live listening stand-in (loopback)")
    parser.add_argument("--dir", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--window", type=int, default=5)
    parser.add_argument("--idle", type=float, default=120.0)
    args = parser.parse_args(argv[1:])
    server = Server(("127.0.0.1", args.port), Handler)
    server.state = State(Path(args.dir), args.window)  # type: ignore[attr-defined]
    threading.Thread(target=server.serve_forever, daemon=True).start()
    standin_control.serve(server, "listen", args.idle, command)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
