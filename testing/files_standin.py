#!/usr/bin/python3
"""Loopback stand-in of a static file host (plain HTTP on 127.0.0.1): the update host with
its manifest and packages, or any release page a test points the application at.

    files_standin.py FOLDER

GET /PATH answers the file FOLDER/PATH (200 with its length), or 404 when there is none (or
the path leaves the folder). Two prefixes misbehave on purpose:

  /drop/PATH    announces the file's whole length, sends half of it and closes the connection
  /stall/PATH   announces the file and sends nothing, for as long as the client stays

and /_requests answers the JSON list of the paths asked for so far (itself left out).

The first line on stdout is {"ready":"files","url":"http://127.0.0.1:P"}; the server ends when
its standard input ends.
"""

import http.server
import json
import pathlib
import socketserver
import sys
import threading
import time

STALL_LIMIT_S = 120


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def make_handler(root: pathlib.Path, requests: list, lock: threading.Lock):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_GET(self):
            path = self.path.split("?", 1)[0]
            if path == "/_requests":
                with lock:
                    body = json.dumps(requests).encode()
                self.answer(200, body)
                return
            with lock:
                requests.append(path)
            mode = None
            for prefix in ("/drop/", "/stall/"):
                if path.startswith(prefix):
                    mode, path = prefix.strip("/"), "/" + path[len(prefix):]
            target = (root / path.lstrip("/")).resolve()
            if root not in target.parents or not target.is_file():
                self.answer(404, b"not found\n")
                return
            data = target.read_bytes()
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            if mode == "drop":
                self.wfile.write(data[: len(data) // 2])
                self.wfile.flush()
                self.close_connection = True
                return
            if mode == "stall":
                self.wfile.flush()
                end = time.monotonic() + STALL_LIMIT_S
                self.connection.settimeout(0.2)
                while time.monotonic() < end:
                    try:
                        if self.connection.recv(1) == b"":  # the client went away
                            break
                    except TimeoutError:
                        continue
                    except OSError:
                        break
                self.close_connection = True
                return
            self.wfile.write(data)

        def answer(self, status: int, body: bytes):
            self.send_response(status)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    return Handler


def main(argv):
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    root = pathlib.Path(argv[1]).resolve()
    requests, lock = [], threading.Lock()
    server = Server(("127.0.0.1", 0), make_handler(root, requests, lock))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(json.dumps({"ready": "files", "url": f"http://127.0.0.1:{server.server_address[1]}"}), flush=True)
    for _ in sys.stdin:
        pass
    server.shutdown()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
