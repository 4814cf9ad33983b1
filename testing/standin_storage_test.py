#!/usr/bin/python3
"""Smoke tests of the storage stand-in: a well-formed multipart POST is stored and recorded
with its fields and pieces, a malformed one refused, scripted statuses answered."""

from __future__ import annotations

import base64
import os
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from standin_client import StandinProcess, http_request  # noqa: E402


def form(boundary: str, fields: list[tuple[str, str]], filename: str, data: bytes) -> bytes:
    out = b""
    for name, value in fields:
        out += (f'--{boundary}\r\nContent-Disposition: form-data; name="{name}"\r\n\r\n{value}\r\n').encode()
    out += (f'--{boundary}\r\nContent-Disposition: form-data; name="file"; filename="{filename}"\r\n'
            f'Content-Type: audio/mp4\r\n\r\n').encode() + data + f"\r\n--{boundary}--\r\n".encode()
    return out


class StorageStandin(unittest.TestCase):
    @classmethod
    def setUpClass(cls) -> None:
        cls.storage = StandinProcess("storage_standin.py", "--idle", "60")
        cls.url = cls.storage.ready["url"]

    @classmethod
    def tearDownClass(cls) -> None:
        cls.storage.close()

    def post(self, body: bytes, boundary: str = "b1") -> int:
        headers = {"Content-Type": f"multipart/form-data; boundary={boundary}"}
        return http_request(self.url, "POST", "/bucket", headers, body)[0]

    def last(self) -> dict:
        return self.storage.ok("uploads")["uploads"][-1]

    def test_a_form_is_stored_with_its_fields_in_order(self):
        body = form("b1", [("policy", "p"), ("key", "live/X/s/7-1.m4s")], "s/7-1.m4s", b"\x00\x01segment")
        self.assertEqual(self.post(body), 204)
        up = self.last()
        self.assertEqual(up["fields"], [["policy", "p"], ["key", "live/X/s/7-1.m4s"]])
        self.assertEqual((up["filename"], up["file_type"], up["file_size"]), ("s/7-1.m4s", "audio/mp4", 9))
        self.assertEqual(base64.b64decode(up["body_b64"]), body)
        self.assertEqual(len(up["pieces"]), 1)

    def test_malformed_forms_are_refused(self):
        good = form("b1", [("key", "k")], "f", b"x")
        for body in (b"segment", good[:-2], good.replace(b"form-data; ", b""),
                     form("b1", [("policy", "p")], "f", b"x"),  # no key
                     form("b1", [("key", "a"), ("key", "b")], "f", b"x")):
            self.assertEqual(self.post(body), 400, body)
            self.assertIsNotNone(self.last()["error"])

    def test_scripted_statuses_then_normal_answers(self):
        self.storage.ok("script", status=403, count=2)
        body = form("b1", [("key", "k")], "f", b"x")
        self.assertEqual([self.post(body) for _ in range(3)], [403, 403, 204])

    def test_pieces_are_told_apart_by_their_gaps(self):
        body = form("b1", [("key", "k")], "f", b"y" * 300)
        host, port = self.url.removeprefix("http://").split(":")
        with socket.create_connection((host, int(port)), timeout=5) as s:
            s.sendall((f"POST /bucket HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=b1\r\n"
                       f"Content-Length: {len(body)}\r\n\r\n").encode())
            for i in range(0, len(body), 100):
                s.sendall(body[i:i + 100])
                time.sleep(0.1)
            self.assertIn(b" 204 ", s.recv(1000))
        up = self.storage.ok("wait_upload", since=self.storage.ok("uploads")["next"] - 1, timeout_ms=2000)["upload"]
        self.assertEqual(len(up["pieces"]), -(-len(body) // 100))
        self.assertEqual(sum(p[1] for p in up["pieces"]), len(body))


if __name__ == "__main__":
    unittest.main()
