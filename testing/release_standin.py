#!/usr/bin/python3
"""A loopback stand-in of a release-download host, for tests.

    /usr/bin/python3 testing/release_standin.py FOLDER

serves the files under FOLDER at their paths (GET only) and prints {"url": "http://127.0.0.1:PORT"}
as its first line. Lines on standard input script it, one JSON answer line each:

    {"cmd": "route", "path": "/a", "mode": "404"}            the path answers 404
    {"cmd": "route", "path": "/a", "mode": "drop"}           the whole length announced, half sent, then closed
    {"cmd": "route", "path": "/a", "mode": "redirect", "to": "/b"}   302 to another path
    {"cmd": "route", "path": "/a", "mode": "file"}           back to serving the file
    {"cmd": "requests"}                                      {"requests": [paths asked for, in order]}

Files go out in 64 KiB pieces with a flush after each, so a client sees the body arrive in parts.
The end of standard input stops it.
"""
import http.server
import json
import os
import socketserver
import sys
import threading

PIECE = 64 * 1024


class State:
    def __init__(self, root):
        self.root = os.path.realpath(root)
        self.lock = threading.Lock()
        self.routes = {}
        self.requests = []


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        state = self.server.state
        path = self.path.split("?", 1)[0]
        with state.lock:
            state.requests.append(path)
            route = dict(state.routes.get(path, {"mode": "file"}))
        mode = route.get("mode", "file")
        if mode == "404":
            return self.answer(404, b"not found")
        if mode == "redirect":
            self.send_response(302)
            self.send_header("Location", route["to"])
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        file = os.path.realpath(os.path.join(state.root, path.lstrip("/")))
        if not file.startswith(state.root + os.sep) or not os.path.isfile(file):
            return self.answer(404, b"no such file")
        with open(file, "rb") as f:
            data = f.read()
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        body = data[: len(data) // 2] if mode == "drop" else data
        for start in range(0, len(body), PIECE):
            self.wfile.write(body[start:start + PIECE])
            self.wfile.flush()
        if mode == "drop":
            self.close_connection = True
            self.connection.shutdown(2)

    def answer(self, status, body):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    state = State(sys.argv[1])
    server = Server(("127.0.0.1", 0), Handler)
    server.state = state
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(json.dumps({"url": "http://127.0.0.1:%d" % server.server_address[1]}), flush=True)
    for line in sys.stdin:
        try:
            cmd = json.loads(line)
        except ValueError:
            print(json.dumps({"error": "not json"}), flush=True)
            continue
        with state.lock:
            if cmd.get("cmd") == "route":
                state.routes[cmd["path"]] = cmd
                answer = {"ok": True}
            elif cmd.get("cmd") == "requests":
                answer = {"requests": list(state.requests)}
            else:
                answer = {"error": "unknown command"}
        print(json.dumps(answer), flush=True)
    server.shutdown()


if __name__ == "__main__":
    main()
