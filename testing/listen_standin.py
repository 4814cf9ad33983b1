#!/usr/bin/python3
"""Loopback stand-in of the live broadcast's listening side (plain HTTP on 127.0.0.1): the API
server's HLS media playlist and the media host's segments, both over the segment files that the
live push writes into its development folder.

    listen_standin.py --dir DIR [--port 0] [--window 5] [--idle SECONDS]

  GET /v1/live/{stream}/index.m3u8   a sliding live media playlist (RFC 8216) over the newest
                                     `window` media segments of DIR/live/{stream}/s/
                                     ("{epoch}-{seq}.m4s"), every epoch in turn
  GET /v1/live/{stream}/{path}       the file DIR/live/{stream}/{path}, where the playlist's
  GET /live/{stream}/{path}          relative URIs resolve, and under the listening base

The same server is both the API base and the listening base (VANTRELO_LISTEN_URL).

The playlist numbers the segments in the order they appear (epoch, then sequence), so its
media sequence never goes back; EXTINF is each segment's own length (its track run's sample
count). An EXT-X-DISCONTINUITY stands before the first segment of a new epoch and before the
first segment written after the push started again within an epoch (it writes the epoch's
init segment anew at every start), with EXT-X-MAP naming the init segment again;
EXT-X-DISCONTINUITY-SEQUENCE counts the discontinuities that have left the window. Once the
broadcast is ended (`end`), the playlist stays as it is, with EXT-X-ENDLIST.

Control interface: JSON lines on stdin, one answer line each on stdout, the first line

    {"ready":"listen","port":P,"url":"http://127.0.0.1:P"}

  ping
  playlist stream text          serve `text` as that stream's playlist instead (null: the folder's)
  end stream                    the stream's broadcast has ended
  script path status [count]    the next count (default 1) GETs of `path` answer `status`
  stall path ms [count]         the next count GETs of `path` answer after `ms`
  held                          -> {"held":[path...]}: the GETs a stall has taken, oldest first
  requests [since]              -> {"requests":[{n,path,status}],"next":n}
  stop
"""

from __future__ import annotations

import argparse
import http.server
import os
import re
import socketserver
import struct
import sys
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path

import standin_control

SEGMENT = re.compile(r"(\d+)-(\d+)\.m4s")
INIT = re.compile(r"(\d+)-init\.mp4")
STREAM = r"([A-Za-z0-9_-]{1,32})"
RATE = 48000
FRAME = 960           # samples per Opus packet
DEFAULT_SECONDS = 4.0  # a segment whose track run cannot be read
WATCH_EVERY_S = 0.05   # how often the folders are looked at, so a restart is seen in time


def boxes(data: bytes, start: int = 0, end: int | None = None):
    """(type, body start, body end) of each box in data[start:end]."""
    end = len(data) if end is None else end
    at = start
    while at + 8 <= end:
        size, kind = struct.unpack(">I4s", data[at:at + 8])
        if size < 8 or at + size > end:
            return
        yield kind, at + 8, at + size
        at += size


def segment_seconds(data: bytes) -> float:
    """The length of a media segment: its track run's packets of 960 samples."""
    for kind, b, e in boxes(data):
        if kind != b"moof":
            continue
        for kind2, b2, e2 in boxes(data, b, e):
            if kind2 != b"traf":
                continue
            for kind3, b3, e3 in boxes(data, b2, e2):
                if kind3 == b"trun" and e3 - b3 >= 8:
                    return struct.unpack(">I", data[b3 + 4:b3 + 8])[0] * FRAME / RATE
    return DEFAULT_SECONDS


@dataclass
class Entry:
    epoch: int
    seq: int
    seconds: float
    discontinuity: bool


@dataclass
class Stream:
    entries: list[Entry] = field(default_factory=list)  # index = media sequence number
    inits: dict[int, tuple] = field(default_factory=dict)  # epoch -> the init file as last seen
    restarted: dict[int, int] = field(default_factory=dict)  # epoch -> mtime of an init written anew
    ended: bool = False


class State:
    def __init__(self, folder: Path, window: int) -> None:
        self.folder = folder
        self.window = window
        self.lock = threading.Lock()
        self.playlists: dict[str, str] = {}
        self.streams: dict[str, Stream] = {}
        self.scripts: dict[str, list[int]] = {}
        self.stalls: dict[str, list[int]] = {}
        self.held: list[str] = []
        self.requests: list[dict] = []
        self.last_activity = time.monotonic()

    def look(self, name: str) -> Stream:
        """Numbers the stream's segments that appeared since the last look (under the lock)."""
        stream = self.streams.setdefault(name, Stream())
        folder = self.folder / "live" / name / "s"
        if stream.ended or not folder.is_dir():
            return stream
        found, inits = [], {}
        for entry in os.scandir(folder):
            m = SEGMENT.fullmatch(entry.name)
            if m:
                found.append((int(m.group(1)), int(m.group(2)), entry.stat().st_mtime_ns, entry.path))
            m = INIT.fullmatch(entry.name)
            if m:
                st = entry.stat()
                inits[int(m.group(1))] = (st.st_ino, st.st_mtime_ns, st.st_size)
        found.sort()
        for epoch, ident in inits.items():
            seen = stream.inits.get(epoch)
            # Written anew after segments of its epoch: the push started again.
            if seen is not None and seen != ident:
                stream.restarted[epoch] = ident[1]
            elif seen is None and any(e == epoch and t < ident[1] for e, _, t, _ in found):
                stream.restarted[epoch] = ident[1]
            stream.inits[epoch] = ident
        last = (stream.entries[-1].epoch, stream.entries[-1].seq) if stream.entries else None
        for epoch, seq, mtime, path in found:
            if last is not None and (epoch, seq) <= last:
                continue  # numbered already, or too late to be put in order
            previous = stream.entries[-1] if stream.entries else None
            discontinuity = previous is not None and previous.epoch != epoch
            # The first segment written after the new init segment (a segment of the old run
            # can bear the same coarse time; a run's first segment takes seconds).
            restart = stream.restarted.get(epoch)
            if restart is not None and mtime > restart:
                del stream.restarted[epoch]
                discontinuity = discontinuity or (previous is not None and previous.epoch == epoch)
            try:
                seconds = segment_seconds(Path(path).read_bytes())
            except OSError:
                seconds = DEFAULT_SECONDS
            stream.entries.append(Entry(epoch, seq, seconds, discontinuity))
            last = (epoch, seq)
        return stream

    def look_all(self) -> None:
        live = self.folder / "live"
        names = [p.name for p in live.iterdir()] if live.is_dir() else []
        with self.lock:
            for name in names:
                if re.fullmatch(STREAM, name):
                    self.look(name)

    def playlist(self, name: str) -> str | None:
        with self.lock:
            if name in self.playlists:
                return self.playlists[name]
            stream = self.look(name)
            if not stream.entries:
                return None
            first = max(0, len(stream.entries) - self.window)
            target = max(1, max(round(e.seconds) for e in stream.entries))
            gone = sum(1 for e in stream.entries[:first] if e.discontinuity)
            lines = ["#EXTM3U", "#EXT-X-VERSION:7", f"#EXT-X-TARGETDURATION:{target}",
                     f"#EXT-X-MEDIA-SEQUENCE:{first}", f"#EXT-X-DISCONTINUITY-SEQUENCE:{gone}"]
            previous = None
            for e in stream.entries[first:]:
                if e.discontinuity:
                    lines.append("#EXT-X-DISCONTINUITY")
                if previous is None or e.discontinuity or e.epoch != previous.epoch:
                    lines.append(f'#EXT-X-MAP:URI="s/{e.epoch}-init.mp4"')
                lines += [f"#EXTINF:{e.seconds:.3f},", f"s/{e.epoch}-{e.seq}.m4s"]
                previous = e
            if stream.ended:
                lines.append("#EXT-X-ENDLIST")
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
            m = re.fullmatch(rf"/v1/live/{STREAM}/index\.m3u8", path)
            if m:
                text = state.playlist(m.group(1))
                if text is not None:
                    status, body, kind = 200, text.encode(), "application/vnd.apple.mpegurl"
            m = re.fullmatch(rf"(?:/v1)?/live/{STREAM}/(s/[0-9A-Za-z._-]+)", path)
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


def watch(state: State) -> None:
    while True:
        try:
            state.look_all()
        except OSError:
            pass  # a folder that went away meanwhile
        time.sleep(WATCH_EVERY_S)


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
        if name == "end":
            state.look(cmd["stream"]).ended = True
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
    server.state = State(Path(args.dir), max(1, args.window))  # type: ignore[attr-defined]
    threading.Thread(target=server.serve_forever, daemon=True).start()
    threading.Thread(target=watch, args=(server.state,), daemon=True).start()  # type: ignore[attr-defined]
    standin_control.serve(server, "listen", args.idle, command)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
