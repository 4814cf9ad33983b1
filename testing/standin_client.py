#!/usr/bin/python3
"""Test-side helpers for the stand-ins: a child-process harness that speaks their JSON-line
control interface, a tiny HTTP client, and `RoomMember`, a client end of a room link built
on wire_ref (register, send and receive sealed audio and control, child links)."""

from __future__ import annotations

import base64
import http.client
import json
import os
import select
import socket
import subprocess
import sys
import time
import unittest
from typing import Any, Optional

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import wire_ref as w  # noqa: E402
from poll import BOUND  # noqa: E402

PYTHON = "/usr/bin/python3"


class StandinProcess:
    """One stand-in as a child process; `command` sends one line and waits for its answer."""

    def __init__(self, script: str, *args: str, ready_timeout: float = BOUND) -> None:
        self.proc = subprocess.Popen([PYTHON, os.path.join(HERE, script), *args],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0)
        self._buf = b""
        line = self.read_line(ready_timeout)
        if line is None:
            self.close()
            raise RuntimeError(f"{script} did not report ready within {ready_timeout} s")
        self.ready = json.loads(line)

    def read_line(self, timeout: float) -> Optional[str]:
        deadline = time.monotonic() + timeout
        fd = self.proc.stdout.fileno()
        while b"\n" not in self._buf:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            ready, _, _ = select.select([fd], [], [], left)
            if not ready:
                return None
            chunk = os.read(fd, 65536)
            if not chunk:
                return None
            self._buf += chunk
        line, self._buf = self._buf.split(b"\n", 1)
        return line.decode("utf-8")

    def command(self, cmd: str, timeout: float = BOUND, **fields: Any) -> dict:
        self.proc.stdin.write((json.dumps({"cmd": cmd, **fields}) + "\n").encode("utf-8"))
        self.proc.stdin.flush()
        line = self.read_line(timeout)
        if line is None:
            raise RuntimeError(f"no answer to {cmd}")
        return json.loads(line)

    def ok(self, cmd: str, **fields: Any) -> dict:
        answer = self.command(cmd, **fields)
        if not answer.get("ok"):
            raise AssertionError(f"{cmd} failed: {answer}")
        return answer

    def close(self, timeout: float = 3.0) -> Optional[int]:
        if self.proc.stdin and not self.proc.stdin.closed:
            try:
                self.proc.stdin.close()
            except OSError:
                pass
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            return self.proc.wait(timeout)
        finally:
            self.proc.stdout.close()


class StandinsCase(unittest.TestCase):
    """Both stand-ins, paired by their secret, for a whole test class: `relay`, `api`, `url`."""

    relay: StandinProcess
    api: StandinProcess
    relay_args: tuple = ()

    @classmethod
    def setUpClass(cls) -> None:
        cls.relay = StandinProcess("relay_standin.py", "--idle", "60", *cls.relay_args)
        cls.api = StandinProcess("api_standin.py", "--idle", "60",
                                 "--relay", cls.relay.ready["address"],
                                 "--secret", cls.relay.ready["secret"])
        cls.url = cls.api.ready["url"]

    @classmethod
    def tearDownClass(cls) -> None:
        cls.api.close()
        cls.relay.close()


def http_request(url: str, method: str, path: str, headers: Optional[dict] = None,
                 body: Any = None, timeout: float = BOUND) -> tuple[int, dict, bytes]:
    """(status, headers with lower-case names, body); a dict or list body goes as JSON."""
    host_port = url.split("://", 1)[1]
    host, port = host_port.rsplit(":", 1)
    conn = http.client.HTTPConnection(host, int(port), timeout=timeout)
    try:
        data = None
        headers = dict(headers or {})
        if isinstance(body, (dict, list)):
            data = json.dumps(body, separators=(",", ":"), ensure_ascii=False).encode("utf-8")
            headers.setdefault("content-type", "application/json")
        elif isinstance(body, (bytes, str)):
            data = body.encode("utf-8") if isinstance(body, str) else body
        conn.request(method, path, body=data, headers=headers)
        resp = conn.getresponse()
        return resp.status, {k.lower(): v for k, v in resp.getheaders()}, resp.read()
    finally:
        conn.close()


def fetch_ticket(api_url: str, account: str, code: str) -> dict:
    status, _, body = http_request(api_url, "POST", f"/v1/rooms/{code}/tickets",
                                   {"x-dev-account": account, "content-length": "0"})
    if status != 200:
        raise AssertionError(f"ticket for {code}: {status} {body!r}")
    return json.loads(body)


class RoomMember:
    """The client end of one room link, as a test drives it."""

    def __init__(self, ticket: dict, timeout: float = BOUND) -> None:
        self.ticket = base64.b64decode(ticket["ticket"])
        self.conn_key = base64.b64decode(ticket["connection_key"])
        host, port = ticket["relay"].rsplit(":", 1)
        self.relay = (host, int(port))
        self.timeout = timeout
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.end: Optional[w.LinkEnd] = None
        self.token = 0
        self.controls: list[dict] = []
        self.bundles: list[w.Bundle] = []
        self.raw: list[bytes] = []
        self.refused = 0

    def close(self) -> None:
        self.sock.close()

    def _recv(self, deadline: float) -> Optional[bytes]:
        left = deadline - time.monotonic()
        if left <= 0:
            return None
        self.sock.settimeout(left)
        try:
            return self.sock.recv(4096)
        except socket.timeout:
            return None

    def register(self, ping: Optional[dict] = None, timeout: Optional[float] = None) -> Any:
        """Sends the registration until the relay answers: the key id, or the refusal."""
        ping = ping or {"type": "ping", "t": 0}
        sealed = w.seal_register(self.conn_key, self.ticket, w.write_control(ping))
        deadline = time.monotonic() + (timeout or self.timeout)
        next_send = 0.0
        while time.monotonic() < deadline:
            if time.monotonic() >= next_send:
                self.sock.sendto(w.register_datagram(self.token, self.ticket, sealed), self.relay)
                next_send = time.monotonic() + 0.25
            data = self._recv(min(deadline, next_send))
            if data is None:
                continue
            token = w.read_token_notice(data)
            if token is not None:
                self.token = token
                next_send = 0.0
                continue
            key_id = w.open_register_ack(self.conn_key, data)
            if key_id is not None:
                self.end = w.client_end(self.conn_key, key_id)
                return key_id
            refusal = w.read_refusal(self.conn_key, data)
            if refusal is not None:
                self.refused += 1
                return refusal
            self.raw.append(data)
        raise AssertionError("no answer to the registration")

    @property
    def key_id(self) -> int:
        return self.end.key_id

    def send_control(self, message: dict) -> None:
        self.sock.sendto(self.end.seal(w.DatagramType.CONTROL, w.write_control(message)),
                         self.relay)

    def send_audio(self, frame: int, payload: bytes, clock: int = 0, codec: int = 0,
                   channels: int = 1) -> None:
        body = w.pack_audio_body(frame, clock, codec, channels, payload)
        self.sock.sendto(self.end.seal(w.DatagramType.AUDIO, body), self.relay)

    def pump(self, duration: float) -> None:
        """Receives whatever arrives during `duration` seconds."""
        deadline = time.monotonic() + duration
        while True:
            data = self._recv(deadline)
            if data is None:
                return
            self._take(data)

    def _take(self, data: bytes) -> None:
        opened = self.end.open(data) if self.end is not None else None
        if opened is None:
            self.raw.append(data)
        elif opened.header.type == w.DatagramType.CONTROL:
            message = w.parse_control(opened.body)
            if message is not None:
                self.controls.append(message)
        elif opened.header.type == w.DatagramType.AUDIO:
            bundle = w.walk_bundle(opened.body, hear_self=True)
            if bundle is not None:
                self.bundles.append(bundle)

    def wait_control(self, type_: str, timeout: Optional[float] = None, pred=None) -> dict:
        """The first control message of that type (and matching `pred`), taken off the list."""
        deadline = time.monotonic() + (timeout or self.timeout)
        while True:
            for i, m in enumerate(self.controls):
                if m.get("type") == type_ and (pred is None or pred(m)):
                    return self.controls.pop(i)
            data = self._recv(deadline)
            if data is None:
                raise AssertionError(f"no {type_} arrived; have {[m['type'] for m in self.controls]}")
            self._take(data)

    def wait_bundle(self, timeout: Optional[float] = None) -> w.Bundle:
        deadline = time.monotonic() + (timeout or self.timeout)
        while not self.bundles:
            data = self._recv(deadline)
            if data is None:
                raise AssertionError("no bundle arrived")
            self._take(data)
        return self.bundles.pop(0)

    def wait_raw(self, timeout: Optional[float] = None, pred=None) -> bytes:
        deadline = time.monotonic() + (timeout or self.timeout)
        while True:
            for i, d in enumerate(self.raw):
                if pred is None or pred(d):
                    return self.raw.pop(i)
            data = self._recv(deadline)
            if data is None:
                raise AssertionError("no such datagram arrived")
            self._take(data)

    def wait_roster(self, timeout: Optional[float] = None, pred=None) -> tuple[int, list[dict]]:
        """Collects roster parts until a version is complete (and its members satisfy
        `pred`): (version, members)."""
        deadline = time.monotonic() + (timeout or self.timeout)
        parts: dict[int, dict] = {}
        while True:
            m = self.wait_control("roster", max(0.01, deadline - time.monotonic()))
            if parts and next(iter(parts.values()))["v"] != m["v"]:
                parts = {}
            parts[m["part"]] = m
            if len(parts) == m["of"]:
                members = [e for i in range(m["of"]) for e in parts[i]["members"]]
                if pred is None or pred(members):
                    return m["v"], members
                parts = {}


class ChildLink:
    """A child link (backing track 1, metronome 3) of a registered member, on its own socket."""

    def __init__(self, parent: RoomMember, index: int, timeout: float = 2.0) -> None:
        self.parent = parent
        self.index = index
        self.salt = os.urandom(16)
        self.key = w.derive_child_key(parent.end.key, self.salt, index)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(timeout)
        self.end: Optional[w.LinkEnd] = None

    def register(self, ping: dict) -> int:
        datagram = w.build_child_register(self.parent.end.key, self.parent.key_id, self.index,
                                          self.salt, w.write_control(ping))
        for _ in range(8):
            self.sock.sendto(datagram, self.parent.relay)
            try:
                data = self.sock.recv(4096)
            except socket.timeout:
                continue
            key_id = w.open_register_ack(self.key, data)
            if key_id is not None:
                self.end = w.client_end(self.key, key_id)
                return key_id
        raise AssertionError("child registration not acknowledged")

    def send_audio(self, frame: int, payload: bytes, clock: int = 0) -> None:
        body = w.pack_audio_body(frame, clock, 0, 1, payload)
        self.sock.sendto(self.end.seal(w.DatagramType.AUDIO, body), self.parent.relay)

    def close(self) -> None:
        self.sock.close()
