#!/usr/bin/python3
"""Loopback stand-in of the cloud storage that live segments are posted to (plain HTTP on
127.0.0.1): an HTML-form multipart POST per object, as an upload ticket describes it.

    storage_standin.py [--port 0] [--idle SECONDS]

Every POST is read in the pieces it arrives in (a gap of 50 ms or more starts a new piece),
parsed strictly as multipart/form-data (the boundary of its Content-Type; parts with CRLF line
ends, each "Content-Disposition: form-data; name=...", the last one the file part "file" with
a filename and its Content-Type), recorded, and answered 204, or 400 with the reason when the
form is malformed or has no "key" field. Scripted statuses are answered instead, after the
body has been read.

Control interface: JSON lines on stdin, one answer line each on stdout, the first line

    {"ready":"storage","port":P,"url":"http://127.0.0.1:P"}

  ping
  uploads [since]               -> {"uploads":[{n,t,path,content_type,length,body_b64,
                                    fields:[[name,value]],filename,file_type,file_size,
                                    pieces:[[offset_s,bytes]],status,error}],"next":n}
  wait_upload since timeout_ms  -> {"upload":{...}} once upload n >= since has its answer
  script status [count]         the next count (default 1) POSTs are answered with status
  stop
"""

from __future__ import annotations

import argparse
import base64
import http.server
import json
import re
import socketserver
import sys
import threading
import time

import standin_control
from typing import Optional

PIECE_GAP_S = 0.05


class FormError(ValueError):
    pass


def boundary_of(content_type: str) -> str:
    m = re.fullmatch(r'multipart/form-data; boundary=([0-9A-Za-z\'()+_,./:=?-]{1,70})', content_type or "")
    if m is None:
        raise FormError(f"not a multipart form: {content_type!r}")
    return m.group(1)


def parse_form(body: bytes, boundary: str) -> tuple[list[tuple[str, str]], dict]:
    """The text fields in order and the file part; raises FormError on any deviation."""
    dash = b"--" + boundary.encode()
    closing = b"\r\n" + dash + b"--\r\n"
    if not body.startswith(dash + b"\r\n") or not body.endswith(closing):
        raise FormError("the form does not open or close with its boundary")
    inner = body[len(dash) + 2:len(body) - len(closing)]
    parts = inner.split(b"\r\n" + dash + b"\r\n")
    fields: list[tuple[str, str]] = []
    file_part: Optional[dict] = None
    for i, part in enumerate(parts):
        head, sep, content = part.partition(b"\r\n\r\n")
        if not sep:
            raise FormError(f"part {i} has no blank line after its headers")
        lines = head.decode("utf-8").split("\r\n")
        m = re.fullmatch(r'Content-Disposition: form-data; name="([^"\r\n]*)"(?:; filename="([^"\r\n]*)")?', lines[0])
        if m is None:
            raise FormError(f"part {i} has no form-data disposition: {lines[0]!r}")
        name, filename = m.group(1), m.group(2)
        if filename is None:
            if len(lines) != 1:
                raise FormError(f"field {name} has extra headers")
            fields.append((name, content.decode("utf-8")))
            continue
        if i != len(parts) - 1 or name != "file":
            raise FormError("the file part must be the last one, named file")
        if len(lines) != 2 or not lines[1].startswith("Content-Type: "):
            raise FormError("the file part needs exactly one Content-Type")
        file_part = {"filename": filename, "type": lines[1][len("Content-Type: "):], "size": len(content)}
    if file_part is None:
        raise FormError("no file part")
    if [n for n, _ in fields].count("key") != 1:
        raise FormError("the form needs exactly one key field")
    return fields, file_part


def read_pieces(rfile, length: int) -> tuple[bytes, list[list[float]]]:
    """The body, and the pieces it came in as [offset from the first byte in s, bytes]."""
    chunks: list[bytes] = []
    pieces: list[list[float]] = []
    got = 0
    first = last = None
    while got < length:
        data = rfile.read1(length - got)
        if not data:
            raise FormError("the body ended early")
        now = time.monotonic()
        if first is None:
            first = now
        if last is None or now - last >= PIECE_GAP_S:
            pieces.append([round(now - first, 4), 0])
        pieces[-1][1] += len(data)
        last = now
        chunks.append(data)
        got += len(data)
    return b"".join(chunks), pieces


class State:
    def __init__(self) -> None:
        self.lock = threading.Condition()
        self.uploads: list[dict] = []
        self.scripted: list[int] = []
        self.last_activity = time.monotonic()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server: "Server"

    def log_message(self, fmt, *args):  # quiet
        pass

    def do_POST(self):
        st = self.server.state
        record = {"t": time.time(), "path": self.path, "content_type": self.headers.get("Content-Type"),
                  "length": None, "status": 204, "error": None}
        try:
            length = int(self.headers.get("Content-Length", ""))
        except ValueError:
            length = -1
        body = b""
        try:
            if length < 0:
                raise FormError("no Content-Length")
            record["length"] = length
            body, record["pieces"] = read_pieces(self.rfile, length)
            record["body_b64"] = base64.b64encode(body).decode()
            fields, file_part = parse_form(body, boundary_of(record["content_type"]))
            record["fields"] = [list(f) for f in fields]
            record.update(filename=file_part["filename"], file_type=file_part["type"], file_size=file_part["size"])
        except (FormError, UnicodeDecodeError) as e:
            record["status"], record["error"] = 400, str(e)
        # Recorded before the answer goes out: whoever has the answer finds the record.
        with st.lock:
            if record["status"] == 204 and st.scripted:
                record["status"] = st.scripted.pop(0)
            record["n"] = len(st.uploads)
            st.uploads.append(record)
            st.last_activity = time.monotonic()
            st.lock.notify_all()
        reply = b"" if record["status"] == 204 else json.dumps({"error": record["error"] or "scripted"}).encode()
        self.send_response(record["status"])
        self.send_header("Content-Length", str(len(reply)))
        if reply:
            self.send_header("Content-Type", "application/json")
        self.end_headers()
        self.wfile.write(reply)
        self.wfile.flush()


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, port: int) -> None:
        super().__init__(("127.0.0.1", port), Handler)
        self.state = State()


def command(server: Server, cmd: dict) -> dict:
    st = server.state
    name = cmd.get("cmd")
    with st.lock:
        st.last_activity = time.monotonic()
        if name == "ping":
            return {}
        if name == "uploads":
            since = int(cmd.get("since", 0))
            return {"uploads": st.uploads[since:], "next": len(st.uploads)}
        if name == "wait_upload":
            since = int(cmd.get("since", 0))
            deadline = time.monotonic() + int(cmd.get("timeout_ms", 5000)) / 1000
            while len(st.uploads) <= since:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise ValueError("timeout")
                st.lock.wait(left)
            return {"upload": st.uploads[since]}
        if name == "script":
            st.scripted.extend([int(cmd["status"])] * int(cmd.get("count", 1)))
            return {}
    raise ValueError(f"unknown command {name!r}")


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description="Cloud storage stand-in (loopback)")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--idle", type=float, default=120.0)
    args = parser.parse_args(argv[1:])
    server = Server(args.port)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    standin_control.serve(server, "storage", args.idle, command)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
