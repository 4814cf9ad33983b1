#!/usr/bin/python3
"""Loopback stand-in of the sign-in services (plain HTTP on 127.0.0.1): the OAuth
authorization and token endpoints and the identity service's sign-in and refresh endpoints,
all under one base (the engine's VANTRELO_SIGNIN_BASE).

    signin_standin.py [--port 0] [--api-key K] [--client-id C] [--client-secret S] [--idle SECONDS]

Served, each checked exactly as the engine must send it:
  GET  /auth?client_id&redirect_uri&response_type=code&scope&code_challenge
       &code_challenge_method=S256&state&prompt=select_account   (in this order)
       -> 302 to redirect_uri?code=C&state=S (the challenge is kept with the code)
  POST /token          form code, client_id, client_secret, redirect_uri, grant_type,
                       code_verifier (this order); S256(verifier) must equal the challenge
       -> {"id_token": G, ...}
  POST /signInWithIdp?key=K   compact JSON {"postBody":"id_token=G&providerId=google.com",
                       "requestUri":R,"returnIdpCredential":true,"returnSecureToken":true}
       -> {"idToken", "refreshToken", "expiresIn", ...}
  POST /refresh?key=K  form grant_type=refresh_token, refresh_token
       -> {"id_token", "refresh_token", "expires_in", ...}
A request that breaks a rule gets 400 with {"error": {"message": WHAT}} (the token endpoint:
{"error": WHAT}); an unknown refresh token gets 400 "INVALID_REFRESH_TOKEN".

Control interface: JSON lines on stdin, one answer line each ({"ok":true,...} or
{"ok":false,"error":...}); the first line on stdout is {"ready":"signin","port":P,"url":U}.
  ping
  requests [path]           -> {"requests":[{n,method,target,path,headers,body,status}]}
  script path status body|body_text delay_ms count   the next matching request(s) get this
  script_clear
  set api_key client_id client_secret expires_in
  issued                    -> {"id_tokens":[...],"refresh_tokens":[...]} (every token handed out)
  revoke refresh_token      that refresh token is refused from now on
  browse url [host]         the scripted browser: GET the authorization URL here, follow its
                            redirect to the loopback listener (with Host `host` when given)
                            -> {"status","headers","body"} of the listener's answer
  get url [host]            one plain GET (a stray page of the browser) -> the same record
  raw port text [wait_s every_s]
                            sends `text` as it stands to 127.0.0.1:port (with every_s: one
                            byte every every_s seconds until the peer answers or closes) and
                            reads until the peer closes -> {"answer": text, "seconds": how
                            long it took} ({"refused": true} when nobody listens)
  stop
"""

from __future__ import annotations

import argparse
import base64
import hashlib
import http.client
import http.server
import json
import secrets
import signal
import socketserver
import sys
import threading
import time
import urllib.parse
from typing import Any, Optional

MAX_BODY = 1 << 16
MAX_DELAY_S = 30.0


def s256(verifier: str) -> str:
    digest = hashlib.sha256(verifier.encode("ascii")).digest()
    return base64.urlsafe_b64encode(digest).rstrip(b"=").decode("ascii")


def enc(text: str) -> str:
    """The engine's percent-encoding: unreserved bytes stay, everything else %XX."""
    return urllib.parse.quote(text, safe="-._~")


class Rule(Exception):
    def __init__(self, what: str, token_style: bool = False) -> None:
        super().__init__(what)
        self.what = what
        self.token_style = token_style


class State:
    def __init__(self, api_key: str, client_id: str, client_secret: str) -> None:
        self.lock = threading.Lock()
        self.api_key = api_key
        self.client_id = client_id
        self.client_secret = client_secret
        self.expires_in = "3600"
        self.codes: dict[str, dict] = {}      # code -> {challenge, redirect_uri}
        self.google: set[str] = set()          # Google ID tokens handed out
        self.refresh: set[str] = set()         # live refresh tokens
        self.id_tokens: list[str] = []
        self.refresh_tokens: list[str] = []
        self.records: list[dict] = []
        self.record_n = 0
        self.scripts: list[dict] = []
        self.last_activity = time.monotonic()
        self.serial = 0

    def new(self, prefix: str) -> str:
        self.serial += 1
        # Tokens carry a slash and a plus, so their encoding is exercised.
        return f"{prefix}{self.serial}/+{secrets.token_hex(6)}"

    def token_set(self) -> tuple[str, str]:
        id_token, refresh = self.new("fb-id-"), self.new("fb-refresh-")
        self.id_tokens.append(id_token)
        self.refresh_tokens.append(refresh)
        self.refresh.add(refresh)
        return id_token, refresh


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "vantrelo-signin-standin"
    disable_nagle_algorithm = True
    state: State = None

    def log_message(self, format, *args):
        pass

    def do_GET(self):
        self.handle_one()

    do_POST = do_PUT = do_DELETE = do_GET

    def handle_one(self) -> None:
        st = self.state
        st.last_activity = time.monotonic()
        length = int(self.headers.get("content-length") or 0)
        body = self.rfile.read(min(length, MAX_BODY)) if length else b""
        split = urllib.parse.urlsplit(self.path)
        rec = {"method": self.command, "target": self.path, "path": split.path,
               "headers": [[k, v] for k, v in self.headers.items()],
               "body": body.decode("utf-8", "replace"), "status": None}
        with st.lock:
            rec["n"] = st.record_n
            st.record_n += 1
            st.records.append(rec)
            script = None
            for s in st.scripts:
                if s.get("path") in (None, split.path):
                    script = s
                    s["count"] -= 1
                    if s["count"] == 0:
                        st.scripts.remove(s)
                    break
        if script is not None:
            delay = min(float(script.get("delay_ms", 0)) / 1000.0, MAX_DELAY_S)
            if delay > 0:
                time.sleep(delay)
            if "status" in script:
                if "body_text" in script:
                    data = script["body_text"].encode("utf-8")
                else:
                    data = json.dumps(script.get("body")).encode("utf-8")
                self.reply(int(script["status"]), data, rec)
                return
        try:
            status, payload, headers = self.route(split, body)
        except Rule as r:
            err = r.what if r.token_style else {"message": r.what}
            status, payload, headers = 400, {"error": err}, []
        data = b"" if payload is None else json.dumps(payload).encode("utf-8")
        self.reply(status, data, rec, headers)

    def reply(self, status: int, data: bytes, rec: dict, headers: Optional[list] = None) -> None:
        rec["status"] = status
        try:
            self.send_response(status)
            for k, v in headers or []:
                self.send_header(k, v)
            if data:
                self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
            self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True

    def content_type(self, want: str, token_style: bool = False) -> None:
        if self.headers.get("content-type") != want:
            raise Rule(f"content type {self.headers.get('content-type')!r}", token_style)

    def route(self, split, body: bytes):
        st = self.state
        with st.lock:
            if self.command == "GET" and split.path == "/auth":
                return self.authorize(split.query)
            if self.command == "POST" and split.path == "/token":
                return self.token(body)
            if self.command == "POST" and split.path == "/signInWithIdp":
                return self.sign_in(split.query, body)
            if self.command == "POST" and split.path == "/refresh":
                return self.refresh(split.query, body)
        return 404, {"error": {"message": "NOT_FOUND"}}, []

    def authorize(self, query: str):
        st = self.state
        pairs = [p.split("=", 1) for p in query.split("&")]
        names = [p[0] for p in pairs]
        want = ["client_id", "redirect_uri", "response_type", "scope", "code_challenge",
                "code_challenge_method", "state", "prompt"]
        if names != want or any(len(p) != 2 for p in pairs):
            raise Rule(f"query names {names}")
        q = {k: urllib.parse.unquote(v) for k, v in pairs}
        raw = dict(pairs)
        if q["client_id"] != st.client_id:
            raise Rule("client_id")
        if raw["scope"] != "openid%20email%20profile" or q["response_type"] != "code":
            raise Rule("scope or response_type")
        if q["code_challenge_method"] != "S256" or q["prompt"] != "select_account":
            raise Rule("challenge method or prompt")
        if raw["redirect_uri"] != enc(q["redirect_uri"]):
            raise Rule("redirect_uri encoding")
        code = st.new("code-")
        st.codes[code] = {"challenge": q["code_challenge"], "redirect_uri": q["redirect_uri"]}
        location = f"{q['redirect_uri']}?code={enc(code)}&state={q['state']}"
        return 302, None, [("Location", location)]

    def token(self, body: bytes):
        st = self.state
        self.content_type("application/x-www-form-urlencoded", True)
        text = body.decode("utf-8")
        pairs = [p.split("=", 1) for p in text.split("&")]
        names = [p[0] for p in pairs]
        if names != ["code", "client_id", "client_secret", "redirect_uri", "grant_type", "code_verifier"]:
            raise Rule("invalid_request", True)
        raw = dict(pairs)
        q = {k: urllib.parse.unquote(v) for k, v in raw.items()}
        for k, v in q.items():
            if raw[k] != enc(v):
                raise Rule("invalid_request", True)
        grant = st.codes.pop(q["code"], None)
        if grant is None:
            raise Rule("invalid_grant", True)
        if q["client_id"] != st.client_id or q["client_secret"] != st.client_secret:
            raise Rule("invalid_client", True)
        if q["grant_type"] != "authorization_code" or q["redirect_uri"] != grant["redirect_uri"]:
            raise Rule("invalid_grant", True)
        if s256(q["code_verifier"]) != grant["challenge"]:
            raise Rule("invalid_grant", True)
        google = st.new("google-")
        st.google.add(google)
        return 200, {"access_token": "ya29.x", "expires_in": 3599, "id_token": google,
                     "scope": "openid email profile", "token_type": "Bearer"}, []

    def check_key(self, query: str) -> None:
        if query != "key=" + enc(self.state.api_key):
            raise Rule("API key not valid. Please pass a valid API key.")

    def sign_in(self, query: str, body: bytes):
        st = self.state
        self.check_key(query)
        self.content_type("application/json")
        try:
            data = json.loads(body)
        except ValueError:
            raise Rule("INVALID_JSON") from None
        if not isinstance(data, dict) or not isinstance(data.get("postBody"), str):
            raise Rule("MISSING_POST_BODY")
        expected = json.dumps({"postBody": data["postBody"], "requestUri": data.get("requestUri"),
                               "returnIdpCredential": True, "returnSecureToken": True},
                              separators=(",", ":"), ensure_ascii=False)
        if body.decode("utf-8") != expected:
            raise Rule("BODY_NOT_EXACT")
        prefix, suffix = "id_token=", "&providerId=google.com"
        post = data["postBody"]
        if not (post.startswith(prefix) and post.endswith(suffix)):
            raise Rule("INVALID_IDP_RESPONSE")
        google = post[len(prefix):-len(suffix)]
        if google not in st.google:
            raise Rule("INVALID_IDP_RESPONSE")
        st.google.discard(google)
        id_token, refresh = st.token_set()
        return 200, {"kind": "identitytoolkit#VerifyAssertionResponse", "idToken": id_token,
                     "refreshToken": refresh, "expiresIn": st.expires_in, "localId": "u1"}, []

    def refresh(self, query: str, body: bytes):
        st = self.state
        self.check_key(query)
        self.content_type("application/x-www-form-urlencoded")
        text = body.decode("utf-8")
        pairs = [p.split("=", 1) for p in text.split("&")]
        if [p[0] for p in pairs] != ["grant_type", "refresh_token"] or any(len(p) != 2 for p in pairs):
            raise Rule("INVALID_GRANT_TYPE")
        raw = dict(pairs)
        token = urllib.parse.unquote(raw["refresh_token"])
        if raw["grant_type"] != "refresh_token" or raw["refresh_token"] != enc(token):
            raise Rule("INVALID_GRANT_TYPE")
        if token not in st.refresh:
            raise Rule("INVALID_REFRESH_TOKEN")
        st.refresh.discard(token)
        id_token, refresh = st.token_set()
        return 200, {"access_token": id_token, "expires_in": st.expires_in, "id_token": id_token,
                     "refresh_token": refresh, "token_type": "Bearer", "user_id": "u1"}, []


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def fetch(url: str, host: Optional[str] = None, timeout: float = 15.0) -> dict:
    split = urllib.parse.urlsplit(url)
    conn = http.client.HTTPConnection(split.hostname, split.port, timeout=timeout)
    try:
        target = split.path + ("?" + split.query if split.query else "")
        headers = {"Host": host} if host else {}
        conn.request("GET", target, headers=headers)
        resp = conn.getresponse()
        return {"status": resp.status, "headers": {k.lower(): v for k, v in resp.getheaders()},
                "body": resp.read().decode("utf-8", "replace")}
    finally:
        conn.close()


def raw(port: int, text: str, wait_s: float, every_s: float = 0.0) -> dict:
    """Sends `text` at once, or one byte every `every_s` seconds until the listener answers
    or closes; then reads the answer (at most wait_s between its parts)."""
    import select
    import socket
    started = time.monotonic()
    try:
        sock = socket.create_connection(("127.0.0.1", port), timeout=wait_s)
    except ConnectionRefusedError:
        return {"refused": True}
    try:
        data = b""
        if every_s > 0:
            for byte in text.encode("utf-8"):
                try:
                    sock.sendall(bytes([byte]))
                except OSError:
                    break
                if select.select([sock], [], [], every_s)[0]:
                    break  # answered or closed: read below
        elif text:
            sock.sendall(text.encode("utf-8"))
        while True:
            try:
                chunk = sock.recv(65536)
            except OSError:  # the time-out, or a connection the listener reset
                break
            if not chunk:
                break
            data += chunk
        return {"answer": data.decode("utf-8", "replace"), "seconds": time.monotonic() - started}
    finally:
        sock.close()


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description="Loopback stand-in of the sign-in services")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--api-key", default="standin-key/+")
    parser.add_argument("--client-id", default="standin-client.apps")
    parser.add_argument("--client-secret", default="standin secret/+")
    parser.add_argument("--idle", type=float, default=300.0)
    args = parser.parse_args(argv[1:])
    st = State(args.api_key, args.client_id, args.client_secret)
    handler = type("BoundHandler", (Handler,), {"state": st})
    httpd = Server(("127.0.0.1", args.port), handler)
    port = httpd.server_address[1]
    url = f"http://127.0.0.1:{port}"
    threading.Thread(target=httpd.serve_forever, args=(0.1,), daemon=True).start()
    stopped = threading.Event()
    out_lock = threading.Lock()

    def write(obj: dict) -> None:
        with out_lock:
            sys.stdout.write(json.dumps(obj, ensure_ascii=False) + "\n")
            sys.stdout.flush()

    def command(cmd: dict) -> dict:
        st.last_activity = time.monotonic()
        op = cmd.get("cmd")
        if op == "browse":
            first = fetch(cmd["url"])
            if first["status"] != 302:
                return {"status": first["status"], "headers": first["headers"], "body": first["body"],
                        "at": "authorize"}
            return fetch(first["headers"]["location"], cmd.get("host"))
        if op == "get":
            return fetch(cmd["url"], cmd.get("host"))
        if op == "raw":
            return raw(int(cmd["port"]), cmd.get("text", ""), float(cmd.get("wait_s", 10)),
                       float(cmd.get("every_s", 0)))
        with st.lock:
            if op == "ping":
                return {}
            if op == "requests":
                return {"requests": [r for r in st.records
                                     if r["path"].startswith(cmd.get("path", "/"))]}
            if op == "script":
                s = {k: v for k, v in cmd.items() if k not in ("cmd", "id")}
                s["count"] = int(cmd.get("count", 1))
                st.scripts.append(s)
                return {}
            if op == "script_clear":
                st.scripts.clear()
                return {}
            if op == "set":
                for key in ("api_key", "client_id", "client_secret", "expires_in"):
                    if key in cmd:
                        setattr(st, key, cmd[key])
                return {}
            if op == "issued":
                return {"id_tokens": list(st.id_tokens), "refresh_tokens": list(st.refresh_tokens)}
            if op == "revoke":
                st.refresh.discard(cmd["refresh_token"])
                return {}
            if op == "stop":
                stopped.set()
                return {}
        raise ValueError(f"unknown command {op!r}")

    def commands() -> None:
        for line in sys.stdin:
            if not line.strip():
                continue
            cmd: Any = None
            try:
                cmd = json.loads(line)
                answer = {"ok": True, **command(cmd)}
            except Exception as exc:
                answer = {"ok": False, "error": str(exc) or type(exc).__name__}
            if isinstance(cmd, dict) and "id" in cmd:
                answer["id"] = cmd["id"]
            write(answer)
        stopped.set()

    def idle() -> None:
        while not stopped.wait(0.5):
            if args.idle > 0 and time.monotonic() - st.last_activity >= args.idle:
                stopped.set()

    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: stopped.set())
    write({"ready": "signin", "port": port, "url": url})
    threading.Thread(target=commands, daemon=True).start()
    threading.Thread(target=idle, daemon=True).start()
    stopped.wait()
    httpd.shutdown()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
