#!/usr/bin/python3
"""Loopback stand-in of the REST API server (plain HTTP on 127.0.0.1).

    api_standin.py [--port 0] [--relay 127.0.0.1:P] [--secret HEX] [--idle SECONDS]

Serves the calls the client makes under /v1/ with realistic replies, issues entry and
seat tickets that the relay stand-in admits (same --secret, see standin_tickets.py; the
tickets name --relay), records every request, and plays scripted replies. It stops after
--idle seconds without requests or commands (default 120), on end of standard input, or
on "stop".

Served: GET/PUT /v1/me, PUT /v1/me/skin, GET /v1/skins (every option of the page's wardrobe,
testing/fixtures/released-skins.json), GET/PUT /v1/me/space, PUT /v1/me/space/effect,
PUT/DELETE /v1/me/space/layouts/{theme}, GET /v1/me/blocks, PUT/DELETE /v1/me/blocks/{id},
POST /v1/rooms (202), GET /v1/rooms[?code=C], GET/DELETE /v1/rooms/{id}, POST /v1/rooms/{code}/tickets,
POST /v1/gm/rooms/{code}/tickets, POST /v1/rooms/{id}/seat-tickets, PUT /v1/rooms/{id}/seat,
POST /v1/rooms/{id}/leave, POST /v1/rooms/{id}/chat, POST /v1/rooms/{id}/live/uploads,
GET /v1/events (long-poll), and POST /upload/... (the upload target named by upload tickets);
the lobby chat (GET/POST /v1/lobby/messages) and the conversations (GET /v1/me/conversations,
GET/POST .../{id}/messages, PUT .../{id}/read and .../{id}/hidden, POST /v1/me/dms/{account}),
as standin_talk.py tells; the host's tools (PUT/DELETE /v1/rooms/{id}/live and .../foh, POST
.../extensions, .../kicks and .../invites, DELETE .../invites/me, PUT/DELETE .../chart, DELETE
/v1/gm/rooms/{id}; a broadcast, a kick and a longer rental reach the relay stand-in as a leave
does) and the people, mail and music calls (GET /v1/meta, /v1/me/jam-time, /v1/me/items,
/v1/accounts?q=|ids=, /v1/accounts/{id}/jam-time, PATCH /v1/me/skins, follows and followers, the
inbox, the game masters' campaigns and announcements, charts, recent YouTube songs), as
standin_people.py tells.
Authentication: x-dev-account NAME (the development login), or authorization "Bearer T"
(any token is an account of its own unless mapped with "token"; "expire_token" makes a
token answer 401 "unauthenticated").

Behaviour worth knowing in tests: accounts are made on first use (a development account
by its name); Me.account_id is a UUID text and the roster shows the same 16 bytes in the
22-character URL-safe form. POST /v1/rooms answers 202 with "open" (or "starting" for
start_delay_ms), and 409 "room_already_open" with room_id while the account hosts an open
room. Tickets are valid ticket_ttl_s (600) and carry the member record the relay needs
(account, name, look, seat, gm, host, capacity). /v1/events answers a poll without cursor
at once (with the room's last 50 lines in room mode); a poll with a cursor is held until a
chat line of its room or an extra key arrives, or for min(wait, events_max_hold_s = 25) s;
cursors are decimal numbers. Lobby polls carry {"rooms": {"rooms": [...]}} (the rooms the
account may see, as the account sees them) on the first poll and after every change of a
room; GET /v1/rooms?code=C answers the open rooms with that code, private ones without it. A room's chat_denied text makes every room poll carry
{"denied": text} and chat posts answer 403. Lobby and room polls both carry "lobby_chat" and
"conversations" on the first poll and after each change the account can see.

Control interface: JSON lines, as for the relay stand-in. The first line on stdout is

    {"ready":"api","port":P,"url":"http://127.0.0.1:P"}

then each command line on stdin gets one answer line, in order: {"ok":true,...} or
{"ok":false,"error":"..."}, with the command's "id" copied. Commands:

  ping
  requests   [since method path]  -> {"requests":[{n,t,t_done,method,target,path,headers:[[k,v]],
                                      body,status,gone}],"next":n}; path matches as a prefix;
                                      t, t_done: arrival and reply (null while held), Unix s;
                                      gone: the client had left before the reply went out
  wait_request [since method path] timeout_ms -> {"request":{...}} (after its reply is sent)
  clear                          forget recorded requests (numbering goes on)
  script     [method path|prefix count] status body|body_text headers delay_ms drop date
             (path: the exact path without query; prefix: a path prefix)
             the next matching request(s) get this reply (count 0: until script_clear);
             without status the normal reply is served, with the extra headers and delay;
             drop: close the connection without a reply; date: the Date header (null: none)
             hold: keep the reply back until the next release (at most MAX_DELAY_S)
  release    let every held reply go out
  script_clear
  set        relay secret date_offset_s geo{country,region,city} ticket_ttl_s upload_url
             events_max_hold_s start_delay_ms accept_any_token live_playlist_url (the listening
             stand-in whose live playlists GET /v1/live/{stream}/index.m3u8 passes on, with
             the segments its relative URIs name)
             lobby_rate dm_rate ({limit, window_s} posts per account, or null: no limit)
  account    name|token + display_name gm flags look skin character badge blocks
  token      token account           map a bearer token to the account of that name
  expire_token token                 that token now gets 401
  add_room   [code capacity minutes name public region state host]   -> {"room":{...}}
  set_room   id|code + state capacity closes_at relay live foh_account_id chat_denied
  event      key value [account]     an extra key for the events long-poll
  chat       room(id) name text [nonce]   a line said by the development account `name`
  lobby      name text [nonce]       a lobby message by the development account `name`
  dm         name to text [nonce]    a direct message from `name` to `to` (both development
                                     accounts), the conversation made when needed
  rooms                              -> {"rooms":[...]}
  uploads                            -> {"uploads":[{target,headers,size,status,error,fields,
                                         filename,file_type,file_size}]}
  stop
"""

from __future__ import annotations

import argparse
import base64
import copy
import datetime
import email.utils
import hashlib
import http.server
import json
import os
import pathlib
import re
import secrets
import signal
import socket
import socketserver
import sys
import threading
import time
import urllib.error
import urllib.parse
import urllib.request
import uuid
from typing import Any, Optional

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import storage_standin  # noqa: E402  (the multipart form parser)

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from standin_tickets import TicketBook  # noqa: E402
from standin_talk import Talk, rate_of  # noqa: E402
from standin_people import META, People  # noqa: E402

ALPHABET = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789"
SEATS = ("player", "audience", "foh")
REGIONS = ("taiwan", "hongkong", "tokyo", "osaka")
MAX_BODY = 1 << 20
MAX_RECORDS = 20000
MAX_WAIT_MS = 30000
MAX_DELAY_S = 30.0


def rfc3339(unix_s: float) -> str:
    return datetime.datetime.fromtimestamp(unix_s, datetime.timezone.utc).isoformat(
        timespec="milliseconds").replace("+00:00", "Z")


# What GET /v1/skins answers: every look option and built-in character the page offers.
RELEASED_SKINS: list[str] = json.loads(
    (pathlib.Path(__file__).resolve().parent / "fixtures" / "released-skins.json").read_text("utf-8"))["items"]


class Account:
    def __init__(self, name: str, key: str) -> None:
        raw = hashlib.sha256(b"vantrelo-standin-account:" + key.encode("utf-8")).digest()[:16]
        self.raw = raw
        self.account_id = str(uuid.UUID(bytes=raw))
        self.short_id = base64.urlsafe_b64encode(raw).rstrip(b"=").decode("ascii")
        self.display_name = name
        self.skin: list[str] = []
        self.character: Optional[str] = None
        self.gm = False
        self.flags: list[str] = []
        self.badge: Optional[dict] = None
        self.look: Optional[str] = None
        self.blocks: list[str] = []
        # the personal space as the service keeps it: theme and effect ids, layouts by theme id
        self.space: dict = {"effect_id": None, "layouts": {}, "theme_id": None}

    def me(self) -> dict:
        return {"account_id": self.account_id, "badge": self.badge, "character": self.character,
                "display_name": self.display_name, "flags": list(self.flags), "gm": self.gm,
                "skin": list(self.skin)}


class Room:
    def __init__(self, room_id: int, code: str, capacity: int, minutes: int, host: Optional[Account],
                 name: Optional[str] = None, public: bool = False, region: str = "taiwan",
                 relay: Optional[str] = None) -> None:
        self.id = room_id
        self.code = code
        self.capacity = capacity
        self.minutes = minutes
        self.name = name
        self.public = public
        self.region = region
        self.state = "open"
        self.relay = relay
        self.host = host
        self.opened_at = time.time()
        self.closes_at: Optional[float] = self.opened_at + minutes * 60
        self.open_after: Optional[float] = None
        self.scene: Optional[dict] = None
        self.live: Optional[dict] = None
        self.foh_account_id: Optional[str] = None
        self.seats: dict[str, str] = {}
        self.present: set[str] = set()
        self.chat: list[dict] = []  # {"gseq":, "line":}
        self.chat_seq = 0
        self.chat_denied: Optional[str] = None

    def card(self, acc: Account) -> dict:
        """The room as `acc` sees it in the room list: the code only where acc may enter directly."""
        mine = self.host is acc
        out: dict = {"capacity": self.capacity, "foh_for_me": self.foh_account_id == acc.account_id,
                     "id": self.id, "live": self.live is not None, "mine": mine,
                     "owner_name": self.host.display_name if self.host is not None else "",
                     "people": sum(1 for a in self.present if self.seats.get(a, "player") == "player"),
                     "public": self.public, "region": self.region, "state": self.current_state()}
        if mine or self.public or acc.gm or acc.account_id in self.seats:
            out["code"] = self.code
        if self.closes_at is not None:
            out["closes_at"] = rfc3339(self.closes_at)
        if self.name is not None:
            out["name"] = self.name
        if self.scene is not None:
            out["scene"] = self.scene
        return out

    def listed_for(self, acc: Account) -> bool:
        return self.current_state() in ("starting", "open") and (
            self.public or self.host is acc or acc.gm or acc.account_id in self.seats)

    def current_state(self) -> str:
        if self.state == "starting" and self.open_after is not None and time.time() >= self.open_after:
            self.state = "open"
        return self.state

    def record(self) -> dict:
        out: dict = {"capacity": self.capacity}
        if self.closes_at is not None:
            out["closes_at"] = rfc3339(self.closes_at)
        out["code"] = self.code
        if self.foh_account_id is not None:
            out["foh_account_id"] = self.foh_account_id
        out["id"] = self.id
        if self.live is not None:
            out["live"] = self.live
        out["minutes"] = self.minutes
        if self.name is not None:
            out["name"] = self.name
        out["open"] = self.current_state() in ("starting", "open")
        out["public"] = self.public
        out["region"] = self.region
        if self.relay is not None:
            out["relay"] = self.relay
        if self.scene is not None:
            out["scene"] = self.scene
        out["state"] = self.current_state()
        return out


class Reply(Exception):
    """A finished reply raised out of a handler."""

    def __init__(self, status: int, body: Any = None, headers: Optional[list] = None) -> None:
        super().__init__(status)
        self.status = status
        self.body = body
        self.headers = headers or []


def error(status: int, code: str, message: str, **extra) -> Reply:
    return Reply(status, {"error": code, "message": message, **extra})


class ApiState:
    """Everything the API stand-in knows; every access holds `lock`."""

    def __init__(self, book: TicketBook, relay: str = "127.0.0.1:9") -> None:
        self.book = book
        self.relay = relay
        self.lock = threading.RLock()
        self.changed = threading.Condition(self.lock)
        self.accounts: dict[str, Account] = {}
        self.tokens: dict[str, str] = {}
        self.expired: set[str] = set()
        self.accept_any_token = True
        self.rooms: dict[int, Room] = {}
        self._next_room = 1001
        self.records: list[dict] = []
        self.record_n = 0
        self.scripts: list[dict] = []
        self.date_offset_s = 0.0
        self.geo: dict[str, str] = {}
        self.ticket_ttl_s = 600.0
        self.events_max_hold_s = 25.0
        self.start_delay_ms = 0
        self.releases = 0
        self.gseq = 0
        self.rooms_seq = 0
        self.extra: list[tuple[int, str, Any, Optional[str]]] = []
        self.uploads: list[dict] = []
        self.upload_url: Optional[str] = None  # where tickets send the form (default: /upload/ here)
        self.live_playlist_url: Optional[str] = None  # whose /v1/live/{stream}/index.m3u8 is passed on
        self.talk = Talk(self.bump, error, Reply, lambda: rfc3339(time.time()))
        self.people = People(self.bump, error, lambda: list(self.accounts.values()), lambda: list(self.rooms.values()))
        self.last_activity = time.monotonic()
        self.closing = False

    # -- accounts ----------------------------------------------------------

    def account(self, name: str, key: Optional[str] = None) -> Account:
        key = key or ("dev:" + name)
        acc = self.accounts.get(key)
        if acc is None:
            acc = self.accounts[key] = Account(name, key)
        return acc

    def authenticate(self, headers) -> Account:
        dev = headers.get("x-dev-account")
        if dev is not None:
            if not dev.strip():
                raise error(401, "unauthenticated", "開發用帳號是空的")
            return self.account(dev)
        auth = headers.get("authorization")
        if auth is None or not auth.startswith("Bearer "):
            raise error(401, "unauthenticated", "沒有登入")
        token = auth[len("Bearer "):]
        if token in self.expired:
            raise error(401, "unauthenticated", "登入已失效")
        if token in self.tokens:
            return self.account(self.tokens[token])
        if not self.accept_any_token or not token:
            raise error(401, "unauthenticated", "登入已失效")
        return self.account("token-" + token[:8], key="token:" + token)

    # -- rooms -------------------------------------------------------------

    def new_code(self) -> str:
        used = {r.code for r in self.rooms.values()}
        while True:
            code = "".join(ALPHABET[b & 31] for b in os.urandom(6))
            if code not in used:
                return code

    def add_room(self, code: Optional[str] = None, capacity: int = 5, minutes: int = 120,
                 host: Optional[Account] = None, **kw) -> Room:
        with self.lock:  # the launcher adds its room before serving
            room = Room(self._next_room, code or self.new_code(), capacity, minutes, host,
                        relay=self.relay, **kw)
            self._next_room += 1
            self.rooms[room.id] = room
            self.rooms_changed()
            return room

    def room_by_id(self, text: str) -> Room:
        try:
            room = self.rooms.get(int(text))
        except ValueError:
            room = None
        if room is None:
            raise error(404, "no_room", "找不到這間練團室")
        return room

    def room_by_code(self, code: str) -> Room:
        for room in self.rooms.values():
            if room.code == code.upper():
                return room
        raise error(404, "no_room", "邀請碼不對")

    def usable(self, room: Room) -> None:
        state = room.current_state()
        if state == "closed":
            raise error(410, "room_closed", "這間練團室已經關了", room_id=room.id)
        if state == "failed":
            raise error(410, "room_failed", "練團室沒有準備好", room_id=room.id)
        if state == "starting":
            raise error(409, "room_starting", "練團室還在準備", room_id=room.id)

    def ticket(self, room: Room, acc: Account, seat: str, gm: bool) -> dict:
        expires = time.time() + self.ticket_ttl_s
        meta = {"account": acc.short_id, "name": acc.display_name, "seat": seat,
                "gm": gm, "host": room.host is acc, "capacity": room.capacity}
        if acc.look:
            meta["look"] = acc.look
        if room.closes_at is not None:
            meta["closes_at_ms"] = int(room.closes_at * 1000)
        ticket, key = self.book.issue(room.id, room.code, int(expires * 1000), meta)
        room.seats[acc.account_id] = seat
        room.present.add(acc.account_id)
        self.people.entered(acc)
        self.rooms_changed()
        return {"connection_key": base64.b64encode(key).decode("ascii"),
                "expires_at": rfc3339(expires), "host": room.host is acc, "relay": self.relay,
                "room_id": room.id, "ticket": base64.b64encode(ticket).decode("ascii")}

    # -- events ------------------------------------------------------------

    def bump(self) -> int:
        self.gseq += 1
        self.changed.notify_all()
        return self.gseq

    def rooms_changed(self) -> None:
        """The lobby's room list is sent again with the next lobby poll."""
        self.rooms_seq = self.bump()

    def room_cards(self, acc: Account, code: Optional[str] = None) -> list[dict]:
        if code is not None:
            return [r.card(acc) for r in self.rooms.values()
                    if r.code == code.upper() and r.current_state() in ("starting", "open")]
        return [r.card(acc) for r in self.rooms.values() if r.listed_for(acc)]

    def chat_line(self, room: Room, acc: Account, text: str, nonce: int) -> dict:
        room.chat_seq += 1
        line = {"account_id": acc.account_id, "name": acc.display_name, "nonce": nonce,
                "said_at": rfc3339(time.time()), "seat": room.seats.get(acc.account_id, "player"),
                "seq": room.chat_seq, "text": text}
        room.chat.append({"gseq": self.bump(), "line": line})
        del room.chat[:-200]
        return line

    def events_reply(self, acc: Account, room: Optional[Room], after: Optional[int]) -> dict:
        reply: dict = {}
        if room is not None:
            if room.chat_denied is not None:
                reply["chat"] = {"denied": room.chat_denied, "lines": [], "room_id": room.id}
            else:
                lines = [c["line"] for c in room.chat if after is None or c["gseq"] > after]
                if after is None:
                    lines = lines[-50:]
                if lines or after is None:
                    reply["chat"] = {"denied": None, "lines": lines, "room_id": room.id}
        elif after is None or self.rooms_seq > after:
            reply["rooms"] = {"rooms": self.room_cards(acc)}
        # The lobby chat and the conversations follow the player into a room too.
        talk = self.talk
        if after is None or talk.lobby_changed > after:
            reply["lobby_chat"] = talk.lobby_segment()
        if after is None or talk.changed_for.get(acc.account_id, 0) > after:
            reply["conversations"] = {"conversations": talk.conversation_list(acc)}
        reply.update(self.people.segments(acc, room, after, self.rooms.get))
        for gseq, key, value, only in self.extra:
            if (after is None or gseq > after) and (only is None or only == acc.display_name):
                reply[key] = value
        return reply

    def poll(self, acc: Account, query: dict) -> dict:
        where = query.get("where", ["lobby"])[0]
        room = None
        if where == "room":
            room = self.room_by_id(query.get("room", [""])[0])
        elif where != "lobby":
            raise error(400, "bad_request", "where 只能是 room 或 lobby")
        cursor = query.get("cursor", [None])[0]
        after: Optional[int] = None
        if cursor is not None:
            try:
                after = int(cursor)
            except ValueError:
                after = None
        try:
            wait = max(0.0, min(float(query.get("wait", ["25"])[0]), self.events_max_hold_s))
        except ValueError:
            wait = 0.0
        deadline = time.monotonic() + wait
        self.people.polled_by(acc)
        while True:
            reply = self.events_reply(acc, room, after)
            left = deadline - time.monotonic()
            if reply or after is None or left <= 0 or self.closing:
                if after is None:
                    self.people.online_told.pop(acc.account_id, None)
                reply.update(self.people.online_news(acc, self.people.online_told))
                reply["cursor"] = str(self.gseq)
                return reply
            seen = self.gseq
            self.changed.wait_for(lambda: self.gseq != seen or self.closing, timeout=left)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "vantrelo-api-standin"
    # Headers and body go out in separate writes; without this a kept-alive connection waits
    # for the client's delayed acknowledgement (about 40 ms) before the body.
    disable_nagle_algorithm = True
    state: ApiState = None  # set on the server's handler class

    def log_message(self, format, *args):  # quiet; the records tell what happened
        pass

    def do_GET(self):
        self.handle_one()

    do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = do_OPTIONS = do_GET

    def read_body(self) -> bytes:
        if self.headers.get("transfer-encoding", "").lower() == "chunked":
            out = bytearray()
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return bytes(out)
                out += self.rfile.read(size)
                self.rfile.readline()
                if len(out) > MAX_BODY:
                    raise error(413, "too_large", "太大了")
        length = int(self.headers.get("content-length") or 0)
        if length > MAX_BODY:
            raise error(413, "too_large", "太大了")
        return self.rfile.read(length) if length else b""

    def handle_one(self) -> None:
        st = self.state
        st.last_activity = time.monotonic()
        rec = {"t": time.time(), "method": self.command, "target": self.path,
               "path": urllib.parse.urlsplit(self.path).path,
               "headers": [[k, v] for k, v in self.headers.items()], "body": None,
               "status": None, "t_done": None}
        try:
            body = self.read_body()
        except Reply as r:
            self.close_connection = True
            self.send(r.status, r.body, r.headers, rec)
            return
        try:
            rec["body"] = body.decode("utf-8")
        except UnicodeDecodeError:
            rec["body_hex"] = body.hex()
        with st.lock:
            rec["n"] = st.record_n
            st.record_n += 1
            st.records.append(rec)
            del st.records[:-MAX_RECORDS]
            script = self.take_script(rec)
            held_at = st.releases
        extra_headers: list = []
        if script is not None:
            delay = min(float(script.get("delay_ms", 0)) / 1000.0, MAX_DELAY_S)
            if delay > 0:
                time.sleep(delay)
            if script.get("hold"):
                with st.lock:
                    st.changed.wait_for(lambda: st.releases > held_at or st.closing, timeout=MAX_DELAY_S)
            if script.get("drop"):
                rec["status"] = "dropped"
                rec["t_done"] = time.time()
                self.close_connection = True
                self.finish_record(rec)
                return
            extra_headers = self.script_headers(script)
            if "status" in script:
                if "body_text" in script:
                    payload: Any = script["body_text"].encode("utf-8")
                else:
                    payload = script.get("body")
                self.send(int(script["status"]), payload, extra_headers, rec,
                          date=script.get("date", ...))
                return
        try:
            status, payload, headers = self.route(body)
        except Reply as r:
            status, payload, headers = r.status, r.body, r.headers
        except Exception as exc:  # a fault of the stand-in itself
            status, payload, headers = 500, {"error": "internal", "message": str(exc)}, []
        self.send(status, payload, headers + extra_headers, rec,
                  date=script.get("date", ...) if script else ...)

    def script_headers(self, script: dict) -> list:
        h = script.get("headers") or []
        return list(h.items()) if isinstance(h, dict) else [tuple(x) for x in h]

    def take_script(self, rec: dict) -> Optional[dict]:
        st = self.state
        for s in st.scripts:
            if s.get("method") not in (None, rec["method"]):
                continue
            if "path" in s and s["path"] != rec["path"]:
                continue
            if "prefix" in s and not rec["path"].startswith(s["prefix"]):
                continue
            if s["count"] > 0:
                s["count"] -= 1
                if s["count"] == 0:
                    st.scripts.remove(s)
            return s
        return None

    def put_header(self, key: str, value: Any) -> None:
        # Values go out as UTF-8 (the geo headers may carry any text); CR and LF never do.
        text = f"{key}: {value}".replace("\r", " ").replace("\n", " ")
        if not hasattr(self, "_headers_buffer"):
            self._headers_buffer = []
        self._headers_buffer.append(text.encode("utf-8") + b"\r\n")

    def finish_record(self, rec: dict) -> None:
        with self.state.lock:
            self.state.changed.notify_all()

    def send(self, status: int, payload: Any, headers: list, rec: dict, date: Any = ...) -> None:
        st = self.state
        if payload is None:
            data = b""
        elif isinstance(payload, (bytes, bytearray)):
            data = bytes(payload)
        else:
            data = json.dumps(payload, separators=(",", ":"), ensure_ascii=False).encode("utf-8")
        self.send_response_only(status)
        names = {k.lower() for k, _ in headers}
        if date is ...:
            date = email.utils.formatdate(time.time() + st.date_offset_s, usegmt=True)
        if date is not None and "date" not in names:
            self.send_header("Date", date)
        if data and "content-type" not in names:
            ctype = "application/json" if not isinstance(payload, (bytes, bytearray)) else "text/plain; charset=utf-8"
            self.send_header("Content-Type", ctype)
        for key, value in st.geo.items():
            if f"x-vantrelo-geo-{key}" not in names:
                self.put_header(f"x-vantrelo-geo-{key}", value)
        for key, value in headers:
            self.put_header(key, value)
        self.send_header("Content-Length", str(len(data)))
        try:
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(data)
            self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError):
            # The client gave up waiting (an aborted long-poll, say): nobody reads this reply.
            self.close_connection = True
            rec["gone"] = True
        rec["t_done"] = time.time()
        rec["status"] = status
        self.finish_record(rec)

    # -- routes ------------------------------------------------------------

    ROUTES = [
        ("GET", r"/v1/me", "get_me"),
        ("PUT", r"/v1/me", "put_me"),
        ("PUT", r"/v1/me/skin", "put_skin"),
        ("GET", r"/v1/skins", "get_skins"),
        ("GET", r"/v1/me/space", "get_space"),
        ("PUT", r"/v1/me/space", "put_space"),
        ("PUT", r"/v1/me/space/effect", "put_effect"),
        ("PUT", r"/v1/me/space/layouts/([^/]+)", "put_layout"),
        ("DELETE", r"/v1/me/space/layouts/([^/]+)", "delete_layout"),
        ("GET", r"/v1/me/blocks", "get_blocks"),
        ("PUT", r"/v1/me/blocks/([^/]+)", "put_block"),
        ("DELETE", r"/v1/me/blocks/([^/]+)", "delete_block"),
        ("GET", r"/v1/lobby/messages", "lobby_page"),
        ("POST", r"/v1/lobby/messages", "lobby_post"),
        ("GET", r"/v1/me/conversations", "conversation_list"),
        ("GET", r"/v1/me/conversations/([^/]+)/messages", "dm_page"),
        ("POST", r"/v1/me/conversations/([^/]+)/messages", "dm_post"),
        ("PUT", r"/v1/me/conversations/([^/]+)/read", "dm_read"),
        ("PUT", r"/v1/me/conversations/([^/]+)/hidden", "dm_hide"),
        ("POST", r"/v1/me/dms/([^/]+)", "open_dm"),
        ("POST", r"/v1/rooms", "open_room"),
        ("GET", r"/v1/rooms", "list_rooms"),
        ("GET", r"/v1/rooms/(-?\d+)", "get_room"),
        ("DELETE", r"/v1/rooms/(-?\d+)", "close_room"),
        ("POST", r"/v1/rooms/(-?\d+)/seat-tickets", "seat_ticket"),
        ("PUT", r"/v1/rooms/(-?\d+)/seat", "change_seat"),
        ("POST", r"/v1/rooms/(-?\d+)/leave", "leave_room"),
        ("POST", r"/v1/rooms/(-?\d+)/chat", "say_chat"),
        ("POST", r"/v1/rooms/(-?\d+)/live/uploads", "live_upload"),
        ("POST", r"/v1/rooms/([^/]+)/tickets", "issue_ticket"),
        ("POST", r"/v1/gm/rooms/([^/]+)/tickets", "gm_issue_ticket"),
        ("GET", r"/v1/events", "events"),
        ("POST", r"/upload/(.*)", "upload"),
        # the page's own calls: the room's host tools, people, mail and music (standin_people.py)
        ("PUT", r"/v1/rooms/(-?\d+)/live", "open_live"),
        ("DELETE", r"/v1/rooms/(-?\d+)/live", "stop_live"),
        ("PUT", r"/v1/rooms/(-?\d+)/foh", "choose_foh"),
        ("DELETE", r"/v1/rooms/(-?\d+)/foh", "clear_foh"),
        ("POST", r"/v1/rooms/(-?\d+)/extensions", "extend_room"),
        ("POST", r"/v1/rooms/(-?\d+)/kicks", "kick"),
        ("POST", r"/v1/rooms/(-?\d+)/invites", "invite"),
        ("DELETE", r"/v1/rooms/(-?\d+)/invites/me", "decline_invite"),
        ("PUT", r"/v1/rooms/(-?\d+)/chart", "share_chart"),
        ("DELETE", r"/v1/rooms/(-?\d+)/chart", "unshare_chart"),
        ("DELETE", r"/v1/gm/rooms/(-?\d+)", "gm_close_room"),
        ("GET", r"/v1/meta", "meta"),
        ("GET", r"/v1/me/jam-time", "my_jam_time"),
        ("GET", r"/v1/accounts/([^/]+)/jam-time", "jam_time"),
        ("GET", r"/v1/me/items", "my_items"),
        ("PATCH", r"/v1/me/skins", "patch_skins"),
        ("GET", r"/v1/accounts", "find_accounts"),
        ("GET", r"/v1/me/follows", "follows"),
        ("PUT", r"/v1/me/follows/([^/]+)", "follow"),
        ("DELETE", r"/v1/me/follows/([^/]+)", "unfollow"),
        ("GET", r"/v1/me/followers", "followers"),
        ("PUT", r"/v1/me/followers/seen", "followers_seen"),
        ("GET", r"/v1/me/youtube-songs", "songs"),
        ("POST", r"/v1/me/youtube-songs", "remember_song"),
        ("DELETE", r"/v1/me/youtube-songs/([^/]+)", "forget_song"),
        ("PUT", r"/v1/me/inbox/seen", "inbox_seen"),
        ("POST", r"/v1/me/inbox/([^/]+)/claim", "claim"),
        ("DELETE", r"/v1/me/inbox/([^/]+)", "delete_letter"),
        ("GET", r"/v1/gm/inbox/campaigns", "campaigns"),
        ("POST", r"/v1/gm/inbox/campaigns", "new_campaign"),
        ("PUT", r"/v1/gm/inbox/campaigns/([^/]+)", "edit_campaign"),
        ("DELETE", r"/v1/gm/inbox/campaigns/([^/]+)", "delete_campaign"),
        ("GET", r"/v1/gm/announcements", "announcements"),
        ("POST", r"/v1/gm/announcements", "new_announcement"),
        ("PUT", r"/v1/gm/announcements/([^/]+)", "edit_announcement"),
        ("DELETE", r"/v1/gm/announcements/([^/]+)", "delete_announcement"),
        ("POST", r"/v1/gm/announcements/([^/]+)/move", "move_announcement"),
        ("GET", r"/v1/charts", "charts"),
        ("POST", r"/v1/charts", "upload_chart"),
        ("GET", r"/v1/charts/([^/]+)", "chart"),
        ("PUT", r"/v1/charts/([^/]+)", "edit_chart"),
        ("DELETE", r"/v1/charts/([^/]+)", "withdraw_chart"),
        ("GET", r"/v1/me/charts", "my_charts"),
        ("POST", r"/v1/me/charts", "collect_chart"),
        ("PUT", r"/v1/me/charts/([^/]+)", "edit_my_chart"),
        ("DELETE", r"/v1/me/charts/([^/]+)", "drop_my_chart"),
    ]

    def route(self, body: bytes):
        split = urllib.parse.urlsplit(self.path)
        path = split.path
        live = self.state.live_playlist_url
        if live and self.command == "GET" and re.fullmatch(r"/v1/live/[A-Za-z0-9_-]{1,32}/(index\.m3u8|s/[0-9A-Za-z._-]+)", path):
            try:
                with urllib.request.urlopen(live + path, timeout=5) as r:
                    return r.status, r.read(), [("Content-Type", r.headers.get("Content-Type", "application/octet-stream"))]
            except urllib.error.HTTPError as e:
                return e.code, e.read(), []
        allowed = False
        for method, pattern, name in self.ROUTES:
            m = re.fullmatch(pattern, path)
            if m is None:
                continue
            allowed = True
            if method != self.command:
                continue
            args = [urllib.parse.unquote(g) for g in m.groups()]
            if name == "events":
                acc = self.locked(lambda: self.state.authenticate(self.headers))
                with self.state.lock:
                    return 200, self.state.poll(acc, urllib.parse.parse_qs(split.query)), []
            handler = getattr(self, "r_" + name)
            if name == "upload":
                return handler(body, *args)
            with self.state.lock:
                acc = self.state.authenticate(self.headers)
                return handler(acc, body, *args)
        if allowed:
            raise error(405, "method_not_allowed", "不支援這個方法")
        raise error(404, "not_found", "沒有這個路徑")

    def locked(self, fn):
        with self.state.lock:
            return fn()

    @staticmethod
    def json_body(body: bytes, required: bool = True) -> Any:
        if not body:
            if required:
                raise error(400, "bad_request", "少了 JSON 內容")
            return None
        try:
            return json.loads(body.decode("utf-8"))
        except (UnicodeDecodeError, ValueError) as exc:
            raise error(400, "bad_request", f"JSON 看不懂:{exc}") from None

    def r_get_me(self, acc, body):
        return 200, acc.me(), []

    def r_put_me(self, acc, body):
        data = self.json_body(body)
        name = data.get("display_name") if isinstance(data, dict) else None
        if not isinstance(name, str) or not name.strip() or len(name) > 40:
            raise error(400, "invalid_name", "名字不能用")
        acc.display_name = name
        self.state.talk.account_changed(acc)
        return 200, acc.me(), []

    def r_put_skin(self, acc, body):
        data = self.json_body(body)
        skin = data.get("skin") if isinstance(data, dict) else None
        if not isinstance(skin, list) or not all(isinstance(s, str) for s in skin):
            raise error(400, "invalid_skin", "造型看不懂")
        acc.skin = list(skin)
        if "character" in data:
            acc.character = data["character"] if isinstance(data["character"], str) else None
        self.state.talk.account_changed(acc)
        return 200, acc.me(), []

    def r_get_skins(self, acc, body):
        return 200, {"items": list(RELEASED_SKINS)}, []

    def r_get_space(self, acc, body):
        return 200, copy.deepcopy(acc.space), []

    def r_put_space(self, acc, body):
        data = self.json_body(body)
        theme = data.get("theme_id") if isinstance(data, dict) else None
        if not isinstance(theme, str) or not theme:
            raise error(400, "invalid_theme", "主題看不懂")
        acc.space["theme_id"] = theme
        return self.r_get_space(acc, b"")

    def r_put_effect(self, acc, body):
        data = self.json_body(body)
        effect = data.get("effect_id", "") if isinstance(data, dict) else ""
        if effect is not None and (not isinstance(effect, str) or not effect):
            raise error(400, "invalid_effect", "特效看不懂")
        acc.space["effect_id"] = effect
        return self.r_get_space(acc, b"")

    def r_put_layout(self, acc, body, theme):
        data = self.json_body(body)
        items = data.get("items") if isinstance(data, dict) else None
        fine = isinstance(items, list) and all(
            isinstance(i, dict) and isinstance(i.get("item_id"), str)
            and all(isinstance(i.get(k), int) and not isinstance(i.get(k), bool) for k in ("x", "y"))
            for i in items)
        if not fine:
            raise error(400, "invalid_layout", "擺設看不懂")
        acc.space["layouts"][theme] = [{"item_id": i["item_id"], "x": i["x"], "y": i["y"]} for i in items]
        return self.r_get_space(acc, b"")

    def r_delete_layout(self, acc, body, theme):
        acc.space["layouts"].pop(theme, None)
        return 204, None, []

    def r_get_blocks(self, acc, body):
        return 200, {"accounts": [{"account_id": other} for other in acc.blocks]}, []

    def r_put_block(self, acc, body, other):
        if other not in acc.blocks:
            acc.blocks.append(other)
        return 204, None, []

    def r_delete_block(self, acc, body, other):
        if other in acc.blocks:
            acc.blocks.remove(other)
        return 204, None, []

    # The lobby chat and the conversations (standin_talk.py).

    def query(self) -> str:
        return urllib.parse.urlsplit(self.path).query

    def r_lobby_page(self, acc, body):
        return 200, self.state.talk.lobby_page(self.query()), []

    def r_lobby_post(self, acc, body):
        return 200, self.state.talk.lobby_post(acc, self.json_body(body), self.state.accounts.values()), []

    def r_conversation_list(self, acc, body):
        return 200, {"conversations": self.state.talk.conversation_list(acc)}, []

    def r_dm_page(self, acc, body, cid):
        return 200, self.state.talk.messages(acc, cid, self.query()), []

    def r_dm_post(self, acc, body, cid):
        return 200, self.state.talk.dm_post(acc, cid, self.json_body(body)), []

    def r_dm_read(self, acc, body, cid):
        self.state.talk.mark(acc, cid, self.json_body(body), "read")
        return 204, None, []

    def r_dm_hide(self, acc, body, cid):
        self.state.talk.mark(acc, cid, self.json_body(body), "hidden")
        return 204, None, []

    def r_open_dm(self, acc, body, other):
        return 200, self.state.talk.open_dm(acc, other, self.state.accounts.values()), []

    def r_open_room(self, acc, body):
        st = self.state
        data = self.json_body(body)
        if not isinstance(data, dict):
            raise error(400, "bad_request", "要一個 JSON 物件")
        capacity, minutes = data.get("capacity"), data.get("minutes")
        if not isinstance(capacity, int) or isinstance(capacity, bool) or not 2 <= capacity <= 5:
            raise error(400, "invalid_capacity", "人數要 2 到 5 人")
        if not isinstance(minutes, int) or isinstance(minutes, bool) or not 60 <= minutes <= 240:
            raise error(400, "invalid_minutes", "時間要 60 到 240 分鐘")
        if not isinstance(data.get("public"), bool):
            raise error(400, "bad_request", "public 要是 true 或 false")
        region = data.get("region", "taiwan")
        if region not in REGIONS:
            raise error(400, "invalid_region", "沒有這個地區")
        for room in st.rooms.values():
            if room.host is acc and room.current_state() in ("starting", "open"):
                raise error(409, "room_already_open", "你已經開了一間練團室", room_id=room.id)
        name = data.get("name") if isinstance(data.get("name"), str) else None
        room = st.add_room(capacity=capacity, minutes=minutes, host=acc, name=name,
                           public=data["public"], region=region)
        if isinstance(data.get("theme_id"), str):
            room.scene = {"theme_id": data["theme_id"]}
        if st.start_delay_ms > 0:
            room.state = "starting"
            room.open_after = time.time() + st.start_delay_ms / 1000.0
        return 202, room.record(), []

    def r_list_rooms(self, acc, body):
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
        code = query.get("code", [None])[0]
        return 200, {"rooms": self.state.room_cards(acc, code)}, []

    def r_get_room(self, acc, body, room_id):
        return 200, self.state.room_by_id(room_id).record(), []

    def r_close_room(self, acc, body, room_id):
        room = self.state.room_by_id(room_id)
        if room.host is not None and room.host is not acc:
            raise error(403, "not_host", "只有房主能關房")
        room.state = "closed"
        self.state.rooms_changed()
        return 204, None, []

    def r_issue_ticket(self, acc, body, code, gm=False):
        st = self.state
        room = st.room_by_code(code)
        st.usable(room)
        seat = room.seats.get(acc.account_id, "player")
        return 200, st.ticket(room, acc, seat, gm), []

    def r_gm_issue_ticket(self, acc, body, code):
        if not acc.gm:
            raise error(403, "not_gm", "不是 GM")
        return self.r_issue_ticket(acc, body, code, gm=True)

    def r_seat_ticket(self, acc, body, room_id):
        st = self.state
        room = st.room_by_id(room_id)
        data = self.json_body(body, required=False) or {}
        if not isinstance(data, dict):
            raise error(400, "bad_request", "要一個 JSON 物件")
        seat = data.get("seat", room.seats.get(acc.account_id, "player"))
        if seat not in SEATS:
            raise error(400, "invalid_seat", "沒有這個座位")
        st.usable(room)
        self.check_foh(room, acc, seat)
        return 200, st.ticket(room, acc, seat, False), []

    def check_foh(self, room: Room, acc: Account, seat: str) -> None:
        if seat == "foh":
            holder = room.foh_account_id
            if holder is not None and holder != acc.account_id:
                raise error(409, "foh_taken", "音控席已經有人了")
            room.foh_account_id = acc.account_id
        elif room.foh_account_id == acc.account_id:
            room.foh_account_id = None

    def r_change_seat(self, acc, body, room_id):
        room = self.state.room_by_id(room_id)
        data = self.json_body(body)
        seat = data.get("seat") if isinstance(data, dict) else None
        if seat not in SEATS:
            raise error(400, "invalid_seat", "沒有這個座位")
        code = data.get("code")
        if code is not None and code != room.code:
            raise error(400, "wrong_code", "邀請碼不對")
        self.state.usable(room)
        self.check_foh(room, acc, seat)
        room.seats[acc.account_id] = seat
        return 200, {"code": room.code, "seat": seat}, []

    def r_leave_room(self, acc, body, room_id):
        room = self.state.room_by_id(room_id)
        if room.current_state() == "closed":
            raise error(410, "room_closed", "這間練團室已經關了", room_id=room.id)
        room.present.discard(acc.account_id)
        if room.foh_account_id == acc.account_id:
            room.foh_account_id = None
        self.state.people.left(acc)
        self.state.rooms_changed()
        self.tell_relay_leave(room, acc)
        return 204, None, []

    def tell_relay_leave(self, room, acc, **more) -> None:
        """The relay stand-in drops the member at once, as the real server tells its relay (and
        likewise a kick, a broadcast opened or stopped, a longer rental: `what` in `more`)."""
        host, _, port = (room.relay or self.state.relay).rpartition(":")
        if host != "127.0.0.1" or not port.isdigit():
            return
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            try:
                s.sendto(self.state.book.leave_notice(room.code, acc.short_id if acc else "", **more), (host, int(port)))
            except OSError:
                pass

    # -- the host's tools ----------------------------------------------------

    def managed(self, acc, room_id) -> Room:
        """The room, when `acc` may manage it (its host, or a game master)."""
        room = self.state.room_by_id(room_id)
        if room.host is not acc and not acc.gm:
            raise error(403, "not_host", "只有房主能用")
        self.state.usable(room)
        return room

    def r_open_live(self, acc, body, room_id):
        room = self.managed(acc, room_id)
        if room.live is None:
            room.live = {"epoch": 1, "stream_id": f"room{room.id}"}
            self.state.rooms_changed()
        self.tell_relay_leave(room, acc, what="live", stream=room.live["stream_id"])
        return 200, {}, []

    def r_stop_live(self, acc, body, room_id):
        room = self.managed(acc, room_id)
        room.live = None
        self.state.rooms_changed()
        self.tell_relay_leave(room, acc, what="live", stream=None)
        return 200, {}, []

    def r_choose_foh(self, acc, body, room_id):
        room = self.managed(acc, room_id)
        other = self.state.people.account(str((self.json_body(body) or {}).get("account_id", "")))
        if other is None:
            raise error(404, "no_account", "找不到這個帳號")
        room.foh_account_id = other.account_id
        self.state.rooms_changed()
        return 200, {}, []

    def r_clear_foh(self, acc, body, room_id):
        room = self.managed(acc, room_id)
        room.foh_account_id = None
        self.state.rooms_changed()
        return 200, {}, []

    def r_extend_room(self, acc, body, room_id):
        room = self.managed(acc, room_id)
        if room.minutes + 60 > 360:
            raise error(409, "too_long", "已經開到最長了。")
        room.minutes += 60
        if room.closes_at is not None:
            room.closes_at += 3600
            self.tell_relay_leave(room, acc, what="closes", closes_at_ms=int(room.closes_at * 1000))
        self.state.rooms_changed()
        return 200, {"minutes": room.minutes}, []

    def r_kick(self, acc, body, room_id):
        room = self.managed(acc, room_id)
        other = self.state.people.account(str((self.json_body(body) or {}).get("account_id", "")))
        if other is None:
            raise error(404, "no_account", "找不到這個帳號")
        room.present.discard(other.account_id)
        self.state.people.left(other)
        self.state.rooms_changed()
        self.tell_relay_leave(room, other, what="kick")
        return 200, {}, []

    def r_gm_close_room(self, acc, body, room_id):
        if not acc.gm:
            raise error(403, "not_gm", "不是 GM")
        room = self.state.room_by_id(room_id)
        room.state = "closed"
        self.state.rooms_changed()
        return 200, {}, []

    def r_invite(self, acc, body, room_id):
        room = self.state.room_by_id(room_id)
        self.state.usable(room)
        self.state.people.invite(acc, room, self.json_body(body))
        return 200, {}, []

    def r_decline_invite(self, acc, body, room_id):
        self.state.people.decline(acc, self.state.room_by_id(room_id))
        return 200, {}, []

    def r_share_chart(self, acc, body, room_id):
        return 200, self.state.people.share_chart(acc, self.state.room_by_id(room_id), self.json_body(body)), []

    def r_unshare_chart(self, acc, body, room_id):
        self.state.people.unshare_chart(acc, self.state.room_by_id(room_id))
        return 200, {}, []

    # -- people, mail and music (standin_people.py) ----------------------------

    def r_meta(self, acc, body):
        return 200, copy.deepcopy(META), []

    def r_my_jam_time(self, acc, body):
        return 200, {"jam_seconds": self.state.people.jam_seconds(acc)}, []

    def r_jam_time(self, acc, body, other):
        who = self.state.people.account(other)
        if who is None:
            raise error(404, "no_account", "找不到這個帳號")
        return 200, {"total_jam_seconds": self.state.people.jam_seconds(who)}, []

    def r_my_items(self, acc, body):
        return 200, {"items": list(self.state.people.items.get(acc.account_id, []))}, []

    def r_patch_skins(self, acc, body):
        self.state.people.switch_badge(acc, self.json_body(body))
        return 200, {}, []

    def r_find_accounts(self, acc, body):
        return 200, self.state.people.search(acc, self.query()), []

    def r_follows(self, acc, body):
        return 200, self.state.people.follow_list(acc, "follows"), []

    def r_followers(self, acc, body):
        return 200, self.state.people.follow_list(acc, "followers"), []

    def r_follow(self, acc, body, other):
        self.state.people.follow(acc, other, True)
        return 200, {}, []

    def r_unfollow(self, acc, body, other):
        self.state.people.follow(acc, other, False)
        return 200, {}, []

    def r_followers_seen(self, acc, body):
        self.state.people.mark_followers_seen(acc)
        return 200, {}, []

    def r_songs(self, acc, body):
        return 200, self.state.people.song_list(acc), []

    def r_remember_song(self, acc, body):
        self.state.people.remember_song(acc, self.json_body(body))
        return 200, {}, []

    def r_forget_song(self, acc, body, video):
        self.state.people.forget_song(acc, video)
        return 200, {}, []

    def r_inbox_seen(self, acc, body):
        self.state.people.inbox_seen(acc)
        return 200, {}, []

    def r_claim(self, acc, body, letter):
        self.state.people.claim(acc, letter)
        return 200, {}, []

    def r_delete_letter(self, acc, body, letter):
        self.state.people.delete_letter(acc, letter)
        return 200, {}, []

    def r_campaigns(self, acc, body):
        return 200, self.state.people.campaign_list(acc), []

    def r_new_campaign(self, acc, body):
        return 200, self.state.people.save_campaign(acc, self.json_body(body)), []

    def r_edit_campaign(self, acc, body, cid):
        return 200, self.state.people.save_campaign(acc, self.json_body(body), cid), []

    def r_delete_campaign(self, acc, body, cid):
        self.state.people.delete_campaign(acc, cid)
        return 200, {}, []

    def r_announcements(self, acc, body):
        return 200, self.state.people.announcement_list(acc), []

    def r_new_announcement(self, acc, body):
        return 200, self.state.people.save_announcement(acc, self.json_body(body)), []

    def r_edit_announcement(self, acc, body, aid):
        return 200, self.state.people.save_announcement(acc, self.json_body(body), aid), []

    def r_delete_announcement(self, acc, body, aid):
        self.state.people.delete_announcement(acc, aid)
        return 200, {}, []

    def r_move_announcement(self, acc, body, aid):
        self.state.people.move_announcement(acc, aid, self.json_body(body))
        return 200, {}, []

    def r_charts(self, acc, body):
        return 200, self.state.people.chart_list(self.query()), []

    def r_upload_chart(self, acc, body):
        return 200, self.state.people.upload_chart(acc, self.json_body(body)), []

    def r_chart(self, acc, body, cid):
        return 200, dict(self.state.people.public(cid)), []

    def r_edit_chart(self, acc, body, cid):
        return 200, self.state.people.edit_chart(acc, cid, self.json_body(body)), []

    def r_withdraw_chart(self, acc, body, cid):
        self.state.people.withdraw_chart(acc, cid)
        return 200, {}, []

    def r_my_charts(self, acc, body):
        return 200, {"charts": [dict(c) for c in self.state.people.my_charts.get(acc.account_id, [])]}, []

    def r_collect_chart(self, acc, body):
        return 200, self.state.people.collect(acc, self.json_body(body)), []

    def r_edit_my_chart(self, acc, body, cid):
        return 200, self.state.people.edit_mine(acc, cid, self.json_body(body)), []

    def r_drop_my_chart(self, acc, body, cid):
        self.state.people.drop_mine(acc, cid)
        return 200, {}, []

    def r_say_chat(self, acc, body, room_id):
        st = self.state
        room = st.room_by_id(room_id)
        if room.current_state() == "closed":
            raise error(410, "room_closed", "這間練團室已經關了", room_id=room.id)
        data = self.json_body(body)
        if not isinstance(data, dict):
            raise error(400, "bad_request", "要一個 JSON 物件")
        text, nonce = data.get("text"), data.get("nonce")
        if not isinstance(text, str) or not text.strip() or len(text) > 120:
            raise error(400, "invalid_text", "訊息不能用")
        if not isinstance(nonce, int) or isinstance(nonce, bool) or not 0 <= nonce <= 0xFFFFFFFF:
            raise error(400, "invalid_nonce", "nonce 不對")
        if room.chat_denied is not None:
            raise error(403, "chat_denied", room.chat_denied)
        for c in room.chat:
            line = c["line"]
            if line["account_id"] == acc.account_id and line["nonce"] == nonce:
                return 200, line, []  # the same line again: stored once
        return 200, st.chat_line(room, acc, text, nonce), []

    def r_live_upload(self, acc, body, room_id):
        st = self.state
        room = st.room_by_id(room_id)
        data = self.json_body(body, required=False) or {}
        if not isinstance(data, dict):
            raise error(400, "bad_request", "要一個 JSON 物件")
        st.usable(room)
        live = room.live or {}
        stream = live.get("stream_id", f"room{room.id}")
        epoch = int(live.get("epoch", 1))  # the stream's current epoch: the client never sends it
        if data.get("init") is True:
            name = f"{epoch}-init.mp4"
        elif isinstance(data.get("seq"), int) and not isinstance(data.get("seq"), bool):
            if data["seq"] < 0:
                raise error(410, "segment_out_of_range", "片段編號不對")
            name = f"{epoch}-{data['seq']}.m4s"
        else:
            raise error(404, "not_found", "要 init 或 seq")
        host, port = self.server.server_address[:2]
        # The ticket permits exactly one object; the form's "key" field is the client's to add.
        return 200, {"expires_at": rfc3339(time.time() + 300),
                     "fields": {"policy": "standin", "x-goog-algorithm": "GOOG4-RSA-SHA256",
                                "x-standin-room": str(room.id)},
                     "key_prefix": f"live/{stream}/s/{name}",
                     "url": st.upload_url or f"http://{host}:{port}/upload/{room.id}"}, []

    def r_upload(self, body, where):
        record = {"target": self.path, "size": len(body),
                  "headers": [[k, v] for k, v in self.headers.items()], "status": 204, "error": None}
        try:
            fields, file_part = storage_standin.parse_form(
                body, storage_standin.boundary_of(self.headers.get("Content-Type", "")))
            record.update(fields=[list(f) for f in fields], filename=file_part["filename"],
                          file_type=file_part["type"], file_size=file_part["size"])
        except (storage_standin.FormError, UnicodeDecodeError) as e:
            record["status"], record["error"] = 400, str(e)
        with self.state.lock:
            self.state.uploads.append(record)
        if record["status"] != 204:
            raise error(400, "bad_form", record["error"])
        return 204, None, []


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


class ApiServer:
    def __init__(self, book: TicketBook, port: int = 0, relay: str = "127.0.0.1:9",
                 idle_s: float = 120.0) -> None:
        self.state = ApiState(book, relay)
        handler = type("BoundHandler", (Handler,), {"state": self.state})
        self.httpd = Server(("127.0.0.1", port), handler)
        self.port = self.httpd.server_address[1]
        self.url = f"http://127.0.0.1:{self.port}"
        self.idle_s = idle_s
        self._thread: Optional[threading.Thread] = None
        self.stopped = threading.Event()

    def start(self) -> None:
        self._thread = threading.Thread(target=self.httpd.serve_forever, args=(0.1,), daemon=True)
        self._thread.start()
        threading.Thread(target=self._watch_idle, daemon=True).start()

    def _watch_idle(self) -> None:
        while not self.stopped.wait(0.2):
            if self.idle_s > 0 and time.monotonic() - self.state.last_activity >= self.idle_s:
                self.stop()

    def stop(self) -> None:
        if self.stopped.is_set():
            return
        self.stopped.set()
        with self.state.lock:
            self.state.closing = True
            self.state.changed.notify_all()
        threading.Thread(target=self.httpd.shutdown, daemon=True).start()

    # -- control interface -------------------------------------------------

    def command(self, cmd: dict) -> dict:
        st = self.state
        st.last_activity = time.monotonic()
        op = cmd.get("cmd")
        handler = getattr(self, f"_cmd_{op}", None) if isinstance(op, str) else None
        if handler is None:
            raise ValueError(f"unknown command {op!r}")
        if op == "wait_request":
            return handler(cmd) or {}
        with st.lock:
            return handler(cmd) or {}

    @staticmethod
    def _match(rec: dict, cmd: dict) -> bool:
        if rec["n"] < cmd.get("since", 0):
            return False
        if "method" in cmd and rec["method"] != cmd["method"]:
            return False
        if "path" in cmd and not rec["path"].startswith(cmd["path"]):
            return False
        return True

    def _cmd_ping(self, cmd):
        return {}

    def _cmd_requests(self, cmd):
        st = self.state
        return {"requests": [r for r in st.records if self._match(r, cmd)], "next": st.record_n}

    def _cmd_wait_request(self, cmd):
        st = self.state
        timeout = min(float(cmd.get("timeout_ms", 5000)), MAX_WAIT_MS) / 1000.0
        deadline = time.monotonic() + timeout
        with st.lock:
            while True:
                for r in st.records:
                    if self._match(r, cmd) and r["status"] is not None:
                        return {"request": r}
                left = deadline - time.monotonic()
                if left <= 0:
                    raise ValueError("timeout")
                st.changed.wait(left)

    def _cmd_clear(self, cmd):
        self.state.records.clear()

    def _cmd_script(self, cmd):
        script = {k: v for k, v in cmd.items() if k not in ("cmd", "id")}
        script["count"] = int(cmd.get("count", 1))
        if "status" in script and not 100 <= int(script["status"]) <= 599:
            raise ValueError("status must lie between 100 and 599")
        self.state.scripts.append(script)
        return {"scripts": len(self.state.scripts)}

    def _cmd_script_clear(self, cmd):
        self.state.scripts.clear()

    def _cmd_release(self, cmd):
        self.state.releases += 1
        self.state.changed.notify_all()

    def _cmd_set(self, cmd):
        st = self.state
        if "relay" in cmd:
            st.relay = cmd["relay"]
            for room in st.rooms.values():
                room.relay = cmd["relay"]
        if "secret" in cmd:
            st.book.secret = bytes.fromhex(cmd["secret"])
        if "date_offset_s" in cmd:
            st.date_offset_s = float(cmd["date_offset_s"])
        if "geo" in cmd:
            st.geo = {k: str(v) for k, v in (cmd["geo"] or {}).items()
                      if k in ("country", "region", "city") and v is not None}
        if "ticket_ttl_s" in cmd:
            st.ticket_ttl_s = float(cmd["ticket_ttl_s"])
        if "events_max_hold_s" in cmd:
            st.events_max_hold_s = max(0.0, min(float(cmd["events_max_hold_s"]), 30.0))
        if "start_delay_ms" in cmd:
            st.start_delay_ms = int(cmd["start_delay_ms"])
        if "accept_any_token" in cmd:
            st.accept_any_token = bool(cmd["accept_any_token"])
        if "idle_s" in cmd:
            self.idle_s = float(cmd["idle_s"])
        if "upload_url" in cmd:
            st.upload_url = cmd["upload_url"] or None
        if "live_playlist_url" in cmd:
            st.live_playlist_url = cmd["live_playlist_url"] or None
        if "lobby_rate" in cmd:
            st.talk.lobby_rate = rate_of(cmd["lobby_rate"])
        if "dm_rate" in cmd:
            st.talk.dm_rate = rate_of(cmd["dm_rate"])

    def _account_of(self, cmd) -> Account:
        if "token" in cmd and "name" not in cmd:
            return self.state.account("token-" + cmd["token"][:8], key="token:" + cmd["token"])
        return self.state.account(cmd["name"])

    def _cmd_account(self, cmd):
        acc = self._account_of(cmd)
        for key in ("display_name", "gm", "flags", "look", "skin", "character", "badge", "blocks"):
            if key in cmd:
                setattr(acc, key, cmd[key])
        return {"me": acc.me(), "account": acc.short_id}

    def _cmd_token(self, cmd):
        self.state.account(cmd["account"])
        self.state.tokens[cmd["token"]] = cmd["account"]
        self.state.expired.discard(cmd["token"])

    def _cmd_expire_token(self, cmd):
        self.state.expired.add(cmd["token"])

    def _cmd_add_room(self, cmd):
        st = self.state
        host = st.account(cmd["host"]) if cmd.get("host") else None
        code = cmd.get("code")
        if code is not None and (len(code) != 6 or any(c not in ALPHABET for c in code)):
            raise ValueError(f"bad room code {code!r}")
        room = st.add_room(code=code, capacity=int(cmd.get("capacity", 5)),
                           minutes=int(cmd.get("minutes", 120)), host=host, name=cmd.get("name"),
                           public=bool(cmd.get("public", False)),
                           region=cmd.get("region", "taiwan"))
        if "state" in cmd:
            room.state = cmd["state"]
        return {"room": room.record()}

    def _room_of(self, cmd) -> Room:
        st = self.state
        if "id" in cmd:
            return st.room_by_id(str(cmd["id"]))
        return st.room_by_code(cmd["code"])

    def _cmd_set_room(self, cmd):
        try:
            room = self._room_of(cmd)
        except Reply:
            raise ValueError("no such room") from None
        for key in ("state", "capacity", "relay", "live", "foh_account_id", "chat_denied",
                    "scene", "name"):
            if key in cmd:
                setattr(room, key, cmd[key])
        if "closes_at" in cmd:
            room.closes_at = cmd["closes_at"]
        self.state.rooms_changed()
        return {"room": room.record()}

    def _cmd_event(self, cmd):
        st = self.state
        st.extra.append((st.gseq + 1, cmd["key"], cmd.get("value"), cmd.get("account")))
        st.bump()

    def _cmd_chat(self, cmd):
        st = self.state
        try:
            room = st.room_by_id(str(cmd["room"]))
        except Reply:
            raise ValueError("no such room") from None
        acc = st.account(cmd.get("name", "someone"))
        return {"line": st.chat_line(room, acc, cmd["text"], int(cmd.get("nonce", 0)))}

    def _cmd_lobby(self, cmd):
        st = self.state
        acc = st.account(cmd.get("name", "someone"))
        return {"message": st.talk.lobby_say(acc, cmd["text"], int(cmd.get("nonce", 0)))}

    def _cmd_dm(self, cmd):
        st = self.state
        sender, to = st.account(cmd["name"]), st.account(cmd["to"])
        cid = st.talk.open_dm(sender, to.account_id, st.accounts.values())["conversation_id"]
        message = st.talk.dm_say(st.talk.conversations[cid], sender, cmd["text"], int(cmd.get("nonce", 0)))
        return {"conversation_id": cid, "message": message}

    def _cmd_rooms(self, cmd):
        return {"rooms": [r.record() for r in self.state.rooms.values()]}

    def _cmd_uploads(self, cmd):
        return {"uploads": list(self.state.uploads)}

    def _cmd_stop(self, cmd):
        threading.Timer(0.05, self.stop).start()


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description="Loopback stand-in of the REST API server")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--relay", default="127.0.0.1:9",
                        help="the relay address the tickets name")
    parser.add_argument("--secret", help="ticket secret shared with the relay stand-in (hex)")
    parser.add_argument("--idle", type=float, default=120.0,
                        help="seconds without requests or commands before stopping (0: never)")
    args = parser.parse_args(argv[1:])
    book = TicketBook(bytes.fromhex(args.secret) if args.secret else None)
    api = ApiServer(book, args.port, args.relay, args.idle)
    api.start()
    out_lock = threading.Lock()

    def write(obj: dict) -> None:
        with out_lock:
            sys.stdout.write(json.dumps(obj, separators=(",", ":"), ensure_ascii=False) + "\n")
            sys.stdout.flush()

    for sig in (signal.SIGTERM, signal.SIGINT):  # both end it as "stop" does
        signal.signal(sig, lambda *_: api.stop())
    write({"ready": "api", "port": api.port, "url": api.url})

    def commands() -> None:
        for line in sys.stdin:
            if api.stopped.is_set():
                break
            if not line.strip():
                continue
            cmd: Any = None
            try:
                cmd = json.loads(line)
                if not isinstance(cmd, dict):
                    raise ValueError("a command is a JSON object")
                answer = {"ok": True, **api.command(cmd)}
            except Exception as exc:
                answer = {"ok": False, "error": str(exc) or type(exc).__name__}
            if isinstance(cmd, dict) and "id" in cmd:
                answer["id"] = cmd["id"]
            write(answer)
        api.stop()

    threading.Thread(target=commands, daemon=True).start()
    api.stopped.wait()
    time.sleep(0.1)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
