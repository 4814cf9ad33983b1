#!/usr/bin/python3
"""Entry tickets shared by the API stand-in (which issues them) and the relay stand-in
(which admits them).

A ticket is self-describing: the API stand-in signs it with a secret that both stand-ins
are given, and the connection key is derived from the signed bytes with the same secret.
So the "ticket -> connection key" table needs no channel between the two processes: a
`TicketBook` built on the same secret answers for every ticket the other side issued.
Tickets a test makes by hand can be added to the book explicitly (`TicketBook.add`).

Ticket bytes (little-endian), as far as the client reads them: 19..26 the expiry in Unix
milliseconds, 27..32 the room code. The rest is this stand-in's own:

    0   2  b"VS"
    2   1  format 1
    3   8  room id (signed)
    11  8  random
    19  8  expiry, Unix milliseconds
    27  6  room code, ASCII
    33  2  length M of the member record
    35  M  member record, compact JSON (account, name, look, seat, gm, host, capacity, ...)
    35+M 16 truncated HMAC-SHA256 over bytes 0..35+M
"""

from __future__ import annotations

import hashlib
import hmac
import json
import os
import struct
import threading
from dataclasses import dataclass, field
from typing import Optional

MAGIC = b"VS"
FORMAT = 1
HEAD_LEN = 35
MAC_LEN = 16
_MAC_LABEL = b"vantrelo-standin-ticket"
_KEY_LABEL = b"vantrelo-standin-conn"
_LEAVE_LABEL = b"vantrelo-standin-leave"
# What the API stand-in tells the relay stand-in over UDP (a leave, a kick, a broadcast opened or
# stopped): these 4 bytes (never a datagram header, which starts "VT"), compact JSON {"room":
# code, "account": short id, "what": "leave" (when absent) | "kick" | "live", ...}, 16 bytes of MAC.
LEAVE_MAGIC = b"SILV"


@dataclass
class TicketInfo:
    room_id: int
    code: str
    expires_ms: int
    meta: dict = field(default_factory=dict)


class TicketBook:
    """Issues tickets and maps a ticket back to its connection key and member record."""

    def __init__(self, secret: Optional[bytes] = None) -> None:
        self.secret = bytes(secret) if secret else os.urandom(32)
        self._lock = threading.Lock()
        self._explicit: dict[bytes, tuple[bytes, TicketInfo]] = {}

    def _mac(self, signed: bytes) -> bytes:
        return hmac.new(self.secret, _MAC_LABEL + signed, hashlib.sha256).digest()[:MAC_LEN]

    def _key(self, ticket: bytes) -> bytes:
        return hmac.new(self.secret, _KEY_LABEL + ticket, hashlib.sha256).digest()

    def issue(self, room_id: int, code: str, expires_ms: int, meta: dict) -> tuple[bytes, bytes]:
        """(ticket bytes, 32-byte connection key)."""
        code_bytes = code.encode("ascii")
        if len(code_bytes) != 6:
            raise ValueError("room code must be 6 ASCII characters")
        record = json.dumps(meta, separators=(",", ":"), ensure_ascii=False).encode("utf-8")
        if len(record) > 0xFFFF - HEAD_LEN - MAC_LEN:
            raise ValueError("member record too long")
        signed = (MAGIC + bytes([FORMAT]) + struct.pack("<q", room_id) + os.urandom(8)
                  + struct.pack("<Q", expires_ms) + code_bytes + struct.pack("<H", len(record))
                  + record)
        ticket = signed + self._mac(signed)
        return ticket, self._key(ticket)

    def leave_notice(self, code: str, account: str, **more) -> bytes:
        body = LEAVE_MAGIC + json.dumps({"room": code, "account": account, **more},
                                        separators=(",", ":")).encode("utf-8")
        return body + hmac.new(self.secret, _LEAVE_LABEL + body, hashlib.sha256).digest()[:MAC_LEN]

    def read_leave_notice(self, datagram: bytes) -> Optional[tuple[str, str]]:
        """(room code, account) of a leave notice signed with this book's secret, else None."""
        note = self.read_notice(datagram)
        return (note["room"], note["account"]) if note is not None else None

    def read_notice(self, datagram: bytes) -> Optional[dict]:
        """The record of a notice signed with this book's secret, else None."""
        if not datagram.startswith(LEAVE_MAGIC) or len(datagram) <= len(LEAVE_MAGIC) + MAC_LEN:
            return None
        body, mac = datagram[:-MAC_LEN], datagram[-MAC_LEN:]
        want = hmac.new(self.secret, _LEAVE_LABEL + body, hashlib.sha256).digest()[:MAC_LEN]
        if not hmac.compare_digest(mac, want):
            return None
        try:
            note = json.loads(body[len(LEAVE_MAGIC):].decode("utf-8"))
        except ValueError:
            return None
        if not isinstance(note, dict) or not all(isinstance(note.get(k), str) for k in ("room", "account")):
            return None
        return note

    def add(self, ticket: bytes, key: bytes, info: TicketInfo) -> None:
        if len(key) != 32:
            raise ValueError("connection key must be 32 bytes")
        with self._lock:
            self._explicit[bytes(ticket)] = (bytes(key), info)

    def lookup(self, ticket: bytes) -> Optional[tuple[bytes, TicketInfo]]:
        """(connection key, info) of a ticket this book knows, or None."""
        ticket = bytes(ticket)
        with self._lock:
            known = self._explicit.get(ticket)
        if known is not None:
            return known
        if len(ticket) < HEAD_LEN + MAC_LEN or ticket[:2] != MAGIC or ticket[2] != FORMAT:
            return None
        (length,) = struct.unpack_from("<H", ticket, 33)
        if len(ticket) != HEAD_LEN + length + MAC_LEN:
            return None
        signed, mac = ticket[:-MAC_LEN], ticket[-MAC_LEN:]
        if not hmac.compare_digest(mac, self._mac(signed)):
            return None
        try:
            meta = json.loads(signed[HEAD_LEN:].decode("utf-8"))
            code = ticket[27:33].decode("ascii")
        except (UnicodeDecodeError, ValueError):
            return None
        if not isinstance(meta, dict):
            return None
        (room_id,) = struct.unpack_from("<q", ticket, 3)
        (expires_ms,) = struct.unpack_from("<Q", ticket, 19)
        return self._key(ticket), TicketInfo(room_id, code, expires_ms, meta)

    def key_for(self, ticket: bytes) -> Optional[bytes]:
        found = self.lookup(ticket)
        return None if found is None else found[0]
