#!/usr/bin/python3
"""Loopback stand-in of the room relay (UDP, 127.0.0.1 only).

    relay_standin.py [--port 0] [--secret HEX] [--idle SECONDS] [--seed N] [--state-every-ms MS]
                     [--verbose]

Admits the entry tickets of the API stand-in (same --secret; see standin_tickets.py),
registers room links and child links, forwards every member's audio to the others as
bundles sealed per recipient, keeps the room's state, roster, metronome, solo rotation,
backing track and live mix, answers pings with pongs, and records every control message
it receives. Fault knobs shape what it sends. It stops after --idle seconds without any
datagram or command (default 120), on end of standard input, or on "stop".

Behaviour worth knowing in tests: a member keeps its member id for the room's life (per
account), so a re-registration (rekey, forgotten link) comes back under the same id with a
new key id; a resent registration whose acknowledgement was lost gets the same key id
again; a registration from another address for an account already present sends the old
link "closed" "replaced"; audio from the audience seat is not forwarded; a game-master
ticket enters hidden until "reveal"; child sources get ids of their own and roster
entries ("metronome"/"metronome_of" for index 3, "pgm" for index 1) and are listed in the
state's "members" as the sound sources they are; a room whose metronome is on with no holder
("of") gets the relay's own click stream, a source of its own (roster entry "metronome" without
"metronome_of") playing the room's beat clock (bar start, tempo, beats, accents, subdivision) as
16-bit PCM in 64-sample frames, a few frames per bundle; every member is sent
its state every 5 s (--state-every-ms) and its roster again whenever a ping's "roster_seen"
is behind; a member silent for 20 s is dropped; refusals are sealed with sequence numbers from
0xF0000001 up, so they never share a nonce with the acknowledgement or the link.

Control interface: JSON lines. The first line on stdout is

    {"ready":"relay","port":P,"address":"127.0.0.1:P","secret":"<hex>"}

then every line written to stdin is one command object, answered by exactly one line
on stdout, in order: {"ok":true,...} or {"ok":false,"error":"..."}; an "id" given in the
command is copied into its answer. Diagnostics go to stderr. Members are named by
"room" (code; may be left out while only one room exists) and "member" (member id).

  ping                         -> {}
  status                       -> {"rooms":[{code,room_id,capacity,roster_v,host,members:[
                                    {id,account,name,seat,key_id,port,hidden,echo,audio_sent,children:
                                    {"1"|"3":{key_id,source}}}]}], "counters":{...}}
  received  [room member index type direction since]
                               -> {"messages":[{n,t,room,member,index,key_id,direction,
                                    message}],"next":n}; direction: "received" (on a link),
                                    "registration" (the ping a registration carried),
                                    "sent" (a refusal); index 0 room link, 1 or 3 child link
  wait      [room member index type direction since] timeout_ms
                               -> the first such message with n >= since, or error "timeout"
  wait_members room count timeout_ms        -> {"count":n} once the room has n members
  clear                        forget the received messages (numbering goes on)
  fault     [member kind] loss dup reorder delay_ms jitter_ms bad_tag [count for_ms]
            kind: "all" (default), "audio", "control", "ack", "notice"; probabilities 0..1;
            count = datagrams to affect, for_ms = lifetime; "silence":true = loss 1
  fault_clear
  refuse    why [room count message]   the next count registrations are refused with
                               {"type":"refused","why":why}, or with message as given
  challenge on                 registrations must echo the token of a token notice first
  forget    member [index]     drop the link's key id (next datagram gets an unknown-link notice;
                               nothing more is sent on the link)
  kick      member             send "kicked", drop the member, refuse the account "kicked"
  close     [member] why       send "closed" (to one member or the whole room) and drop
  notice    member kind [version key_id token index]
            kind: "version" (4 bytes), "unknown_link" (6), "token" (18), unsealed
  garbage   member [count size interval_ms index]   random datagrams (at most 1000, 5 s)
  send      member [index count] and one of: control {...} | body hex [type] (sealed as
            given, no size check) | audio {relay_time, entries: [{source,frame,codec,channels,
            payload(hex),own,clock} | {raw:hex}]} | raw hex (unsealed)
  jump      member by [index]  add `by` to the sequence number of the next sealed datagram
  set_room  room + capacity host remaining_s live mixer foh metronome{...} roster_part_max
            (metronome's "beat_one_ago_ms" places the bar's start that long before now)
  set_member room member + seat hidden lost mix{epoch,seq} echo
  push      room what          what: state roster pgm_sync solo_sync live_mix audience_spots
  set       state_every_ms member_timeout_s roster_part_max audience_capacity idle_s
            unknown_notices(bool)
  ticket    ticket(hex) key(hex) room room_id [account name look seat gm host capacity]
  stop
"""

from __future__ import annotations

import argparse
import asyncio
import collections
import fcntl
import json
import math
import os
import random
import signal
import socket
import struct
import sys
import threading
import time
from dataclasses import dataclass, field
from typing import Any, Optional

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import wire_ref as w  # noqa: E402
from standin_tickets import LEAVE_MAGIC, TicketBook, TicketInfo  # noqa: E402

SEATS = ("player", "audience", "foh")
FACINGS = ("up", "down", "left", "right")
SOLO_ACTIONS = ("join", "cancel", "start", "pass", "host_pass", "host_skip")
MAX_RECEIVED = 20000
RECEIVE_BUFFER = 4 << 20  # bytes: a few seconds of a room's datagrams
SIOCGSTAMP = 0x8906  # the arrival time of the datagram last read (struct timeval)
MAX_FLOOD = 1000
MAX_FLOOD_S = 5.0
MAX_WAIT_MS = 30000
U32 = 0xFFFFFFFF

# The relay's own metronome stream: the clicks of the engine's generator, 48 kHz mono PCM in
# frames of one sender-counter step, sent every CLICK_TICK_S with the frames due by then.
RATE = 48000
CLICK_FRAME = 64
CLICK_TICK_S = 0.004
CLICK_BUNDLE_MAX = 8      # frames per bundle: 4 + 8 x (12 + 128) bytes
CLICK_CATCH_UP = 48       # frames sent after a stall; older ones are skipped as lost
CLICK_S = 0.03
RELAY_METRONOME = (0, 3)  # its key among the room's source ids: no member, the metronome index


def _click(gain: float, hz: float) -> list[int]:
    """One click as 16-bit samples: a decaying sine, as the engine's metronome makes it."""
    n = int(CLICK_S * RATE)
    return [int(round(math.sin(2 * math.pi * hz * i / RATE) * math.exp(-i / RATE / 0.006) * gain * 0.3 * 32767))
            for i in range(n)]


CLICKS = {"accent": _click(1.0, 1500.0), "beat": _click(0.6, 1000.0), "sub": _click(0.35, 800.0)}
CLICK_LEN = len(CLICKS["beat"])


def click_samples(metronome: dict, pos: int, n: int) -> bytes:
    """`n` samples of the metronome from sample `pos` of the bar grid, as 16-bit PCM: on each
    beat a click, accented on the bar's accented beats, and `subdivision` - 1 softer ones
    between (the engine's beat, sub-beat and accent rule)."""
    bpm = _finite(metronome.get("bpm")) or 0.0
    beat_len = max(1, int(RATE * 60 / bpm)) if bpm > 0 else 1 << 62
    subs = int(metronome.get("subdivision") or 0)
    sub_len = max(1, beat_len // max(subs, 1))
    beats = max(int(metronome.get("beats") or 1), 1)
    accents = int(metronome.get("accents") or 0)
    out = [0] * n
    i = 0
    while i < n:
        p = pos + i
        if p < 0:
            i = -pos
            continue
        beat, within = divmod(p, beat_len)
        k, off = divmod(within, sub_len)
        if k < subs and off < CLICK_LEN:
            kind = "sub" if k else ("accent" if accents >> (beat % beats % 16) & 1 else "beat")
            take = min(n - i, CLICK_LEN - off)
            out[i:i + take] = CLICKS[kind][off:off + take]
            i += take
        else:
            next_onset = (k + 1) * sub_len if k + 1 < subs else beat_len
            i += max(1, next_onset - within)
    return struct.pack(f"<{n}h", *out)


def _now_us() -> int:
    return time.monotonic_ns() // 1000


def _sat32(value: int) -> int:
    return max(0, min(U32, int(value)))


def _finite(value: Any) -> Optional[float]:
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        return None
    value = float(value)
    return value if math.isfinite(value) else None


def _uint(value: Any, top: int) -> Optional[int]:
    if isinstance(value, bool) or not isinstance(value, int) or not 0 <= value <= top:
        return None
    return value


def _spot(value: Any) -> Optional[dict]:
    if not isinstance(value, dict):
        return None
    x, y, d = _uint(value.get("x"), 255), _uint(value.get("y"), 255), value.get("d")
    if x is None or y is None or d not in FACINGS:
        return None
    return {"x": x, "y": y, "d": d}


# ---------------------------------------------------------------------------
# Room model


class SourceStats:
    """What the relay has received from one stream: the upload half of a pong figure."""

    def __init__(self) -> None:
        self.frames = 0
        self.late = 0
        self.lost = 0
        self.jitter_sum = 0
        self.jitter_count = 0
        self._next: Optional[int] = None
        self._first: Optional[int] = None
        self._prev: Optional[tuple[int, int]] = None
        self._minima: dict[int, int] = {}

    def note(self, frame: int, sender_clock: int, now_us: int) -> None:
        self.frames += 1
        if self._next is not None:
            gap = (frame - self._next) & U32
            if gap < 0x80000000:
                self.lost += gap
                self._next = (frame + 1) & U32
        else:
            self._next = (frame + 1) & U32
        offset = (now_us - sender_clock) & U32
        if self._first is None:
            self._first = offset
        rel = ((offset - self._first + 0x80000000) & U32) - 0x80000000
        if self._prev is not None and now_us - self._prev[1] <= 1_000_000:
            self.jitter_sum += abs(rel - self._prev[0])
            self.jitter_count += 1
        self._prev = (rel, now_us)
        second = now_us // 1_000_000
        self._minima[second] = min(self._minima.get(second, rel), rel)
        for old in [s for s in self._minima if second - s > 29]:
            del self._minima[old]
        if min(self._minima.values()) + 25_000 < rel:
            self.late += 1

    def figures(self) -> list[int]:
        return [_sat32(self.frames), _sat32(self.late), _sat32(self.lost), int(self.jitter_sum),
                _sat32(self.jitter_count)]


@dataclass
class Link:
    key_id: int
    end: w.LinkEnd
    member: "Member"
    index: int  # 0 the room link; 1 backing track, 3 metronome
    source: int  # source id of the audio it carries
    addr: tuple
    salt: bytes = b""
    stats: SourceStats = field(default_factory=SourceStats)
    jump: int = 0


@dataclass
class Clicker:
    """The relay's click stream of a room: its source id, its start and the frames sent."""
    source: int
    start_us: int
    frames: int = 0


@dataclass
class Member:
    id: int
    room: "Room"
    account: str
    name: str
    look: Optional[str]
    seat: str
    gm: bool
    host: bool
    addr: tuple
    link: Optional[Link] = None
    children: dict = field(default_factory=dict)
    ticket: bytes = b""
    hidden: bool = False
    lost_forced: Optional[bool] = None
    echo: bool = False
    echo_forced: Optional[bool] = None
    muted: bool = False
    echo_paused: bool = False
    at: Optional[dict] = None
    net: Optional[str] = None
    geo: Optional[dict] = None
    rtt_ms: Optional[float] = None
    download: list = field(default_factory=lambda: [0, 0, 0, 0, 0])
    roster_seen: Optional[int] = None
    solo_ack: Optional[int] = None
    last_seen: float = field(default_factory=time.monotonic)
    audio_sent: int = 0  # audio datagrams sent to it (copies counted, fault losses not)

    def hears_self(self) -> bool:
        return self.echo if self.echo_forced is None else self.echo_forced


class Room:
    def __init__(self, code: str, room_id: int, capacity: int) -> None:
        self.code = code
        self.room_id = room_id
        self.capacity = capacity
        self.members: dict[int, Member] = {}
        self.ids_by_account: dict[str, int] = {}
        self.source_ids: dict[tuple, int] = {}
        self._next_id = 1
        self.roster_v = 0
        self.host_id: Optional[int] = None
        self.host_forced = False
        self.closes_at_ms: Optional[int] = None
        self.remaining_forced: Optional[tuple[int, float]] = None
        self.live: Optional[dict] = None
        self.mixer: Optional[int] = None
        self.foh_forced: Optional[int] = None
        self.mix: dict[int, dict] = {}
        self.metronome = {"on": False, "bpm": 120.0, "subdivision": 1, "beats": 4,
                          "accents": 1, "restart": 0}
        self.bar_start_us: Optional[int] = None
        self.clicker: Optional[Clicker] = None
        self.solo = {"v": 0, "current": None, "queue": []}
        self.pgm_v = 0
        self.pgm_owner: Optional[int] = None
        self.pgm: Optional[dict] = None
        self.pgm_seek: Optional[dict] = None
        self.pgm_ack: Optional[int] = None
        self.live_mix = {"v": 0, "master_db": 0.0, "faders": {}, "reverb": 0}
        self.kicked: set[str] = set()
        self.roster_part_max: Optional[int] = None

    def alloc_id(self) -> int:
        used = set(self.ids_by_account.values()) | set(self.source_ids.values())
        while self._next_id in used or self._next_id == 0:
            self._next_id = self._next_id % 0xFFFF + 1
        found = self._next_id
        self._next_id = self._next_id % 0xFFFF + 1
        return found

    def persons(self) -> list[Member]:
        return list(self.members.values())

    def foh_id(self) -> Optional[int]:
        if self.foh_forced is not None:
            return self.foh_forced
        for m in self.members.values():
            if m.seat == "foh":
                return m.id
        return None


# ---------------------------------------------------------------------------
# Faults on what the relay sends


class Fault:
    def __init__(self, spec: dict, rng: random.Random) -> None:
        self.member = spec.get("member")
        self.room = spec.get("room")
        self.kind = spec.get("kind", "all")
        if self.kind not in ("all", "audio", "control", "ack", "notice"):
            raise ValueError(f"unknown fault kind {self.kind!r}")
        self.loss = 1.0 if spec.get("silence") else float(spec.get("loss", 0.0))
        self.dup = float(spec.get("dup", 0.0))
        self.reorder = float(spec.get("reorder", 0.0))
        self.bad_tag = float(spec.get("bad_tag", 0.0))
        self.delay = max(0.0, float(spec.get("delay_ms", 0.0))) / 1000.0
        self.jitter = max(0.0, float(spec.get("jitter_ms", 0.0))) / 1000.0
        if self.delay + self.jitter > 10.0:
            raise ValueError("delay and jitter are limited to 10 s together")
        for p in (self.loss, self.dup, self.reorder, self.bad_tag):
            if not 0.0 <= p <= 1.0:
                raise ValueError("probabilities lie between 0 and 1")
        self.remaining = spec.get("count")
        for_ms = spec.get("for_ms")
        self.until = None if for_ms is None else time.monotonic() + float(for_ms) / 1000.0
        self.rng = rng

    def live(self) -> bool:
        if self.remaining is not None and self.remaining <= 0:
            return False
        return self.until is None or time.monotonic() < self.until

    def matches(self, member: Optional[Member], kind: str) -> bool:
        if not self.live():
            return False
        if self.kind != "all" and self.kind != kind:
            return False
        if self.member is not None and (member is None or member.id != self.member):
            return False
        if self.room is not None and (member is None or member.room.code != self.room):
            return False
        return True


# ---------------------------------------------------------------------------
# The relay


class RelayProtocol(asyncio.DatagramProtocol):
    def __init__(self, relay: "Relay") -> None:
        self.relay = relay
        self.sock = None

    def connection_made(self, transport) -> None:
        self.sock = transport.get_extra_info("socket")

    def arrival_us(self) -> int:
        """When the datagram just read reached the socket, on _now_us()'s clock: a relay that a
        busy machine keeps waiting counts the wait as holding what arrived meanwhile."""
        now = _now_us()
        try:
            sec, usec = struct.unpack("qq", fcntl.ioctl(self.sock, SIOCGSTAMP, bytes(16)))
        except (OSError, TypeError, struct.error):
            return now  # no stamp (the first datagram turns stamping on)
        waited = time.time_ns() // 1000 - (sec * 1_000_000 + usec)
        return now - min(max(waited, 0), 10_000_000)

    def datagram_received(self, data: bytes, addr) -> None:
        try:
            self.relay.on_datagram(bytes(data), addr, self.arrival_us())
        except Exception as exc:  # one bad datagram must not stop the relay
            self.relay.log(f"datagram from {addr} failed: {type(exc).__name__}: {exc}")

    def error_received(self, exc) -> None:
        pass


class Relay:
    def __init__(self, book: TicketBook, port: int = 0, idle_s: float = 120.0,
                 seed: Optional[int] = None, verbose: bool = False) -> None:
        self.book = book
        self.port = port
        self.idle_s = idle_s
        self.verbose = verbose
        self.rng = random.Random(seed)
        self.transport: Optional[asyncio.DatagramTransport] = None
        self.loop: Optional[asyncio.AbstractEventLoop] = None
        self.rooms: dict[str, Room] = {}
        self.links: dict[int, Link] = {}
        self.by_ticket: dict[bytes, int] = {}
        self.by_child: dict[tuple, int] = {}
        self._next_key_id = 1
        self.tokens: dict[tuple, int] = {}
        self.challenge = False
        self.refusals: list[dict] = []
        self._refusal_seq = 0
        self.faults: list[Fault] = []
        self.held: dict[tuple, list] = {}
        self.received: collections.deque = collections.deque(maxlen=MAX_RECEIVED)
        self.received_n = 0
        self.waiters: list = []
        self.counters: collections.Counter = collections.Counter()
        self.state_every_s = 5.0
        self.member_timeout_s = 20.0
        self.roster_part_max: Optional[int] = None
        self.audience_capacity = 50
        self.unknown_notices = True
        self.last_activity = time.monotonic()
        self.stopped: Optional[asyncio.Event] = None
        self._last_state = time.monotonic()

    # -- plumbing ----------------------------------------------------------

    def log(self, text: str) -> None:
        if self.verbose:
            sys.stderr.write(f"relay: {text}\n")
            sys.stderr.flush()

    async def start(self) -> int:
        self.loop = asyncio.get_running_loop()
        self.stopped = asyncio.Event()
        self.transport, _ = await self.loop.create_datagram_endpoint(
            lambda: RelayProtocol(self), local_addr=("127.0.0.1", self.port))
        # A stand-in that a busy machine keeps from running for a moment must not lose what
        # arrived meanwhile (the system may grant less).
        self.transport.get_extra_info("socket").setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, RECEIVE_BUFFER)
        self.port = self.transport.get_extra_info("sockname")[1]
        self.loop.create_task(self._ticker())
        return self.port

    def stop(self) -> None:
        if self.stopped is not None and not self.stopped.is_set():
            self.stopped.set()
        if self.transport is not None:
            self.transport.close()

    def touch(self) -> None:
        self.last_activity = time.monotonic()

    async def _ticker(self) -> None:
        while not self.stopped.is_set():
            await asyncio.sleep(0.1)
            now = time.monotonic()
            if self.idle_s > 0 and now - self.last_activity >= self.idle_s:
                self.log("idle, stopping")
                self.stop()
                return
            try:
                self._tick(now)
            except Exception as exc:  # the idle stop above must keep working
                self.log(f"tick failed: {type(exc).__name__}: {exc}")

    def _tick(self, now: float) -> None:
        self._flush_held(now)
        for room in list(self.rooms.values()):
            for m in list(room.members.values()):
                if now - m.last_seen > self.member_timeout_s:
                    self.log(f"member {m.id} of {room.code} timed out")
                    self.counters["timeouts"] += 1
                    self.drop_member(m)
        if self.state_every_s > 0 and now - self._last_state >= self.state_every_s:
            self._last_state = now
            for room in self.rooms.values():
                self.broadcast_state(room)

    def alloc_key_id(self) -> int:
        for _ in range(0xFFFF):
            key_id = self._next_key_id
            self._next_key_id = self._next_key_id % 0xFFFF + 1
            if key_id not in self.links:
                return key_id
        raise RuntimeError("no key id left")

    # -- sending -----------------------------------------------------------

    def emit(self, addr, datagram: bytes, member: Optional[Member], kind: str) -> None:
        if self.transport is None or self.transport.is_closing():
            return
        copies = 1
        delay = 0.0
        hold = False
        for fault in self.faults:
            if not fault.matches(member, kind):
                continue
            if fault.remaining is not None:
                fault.remaining -= 1
            if fault.rng.random() < fault.loss:
                self.counters["fault_lost"] += 1
                return
            if fault.bad_tag and fault.rng.random() < fault.bad_tag:
                datagram = datagram[:-1] + bytes([datagram[-1] ^ 0x01])
                self.counters["fault_bad_tag"] += 1
            if fault.dup and fault.rng.random() < fault.dup:
                copies += 1
                self.counters["fault_dup"] += 1
            if fault.reorder and fault.rng.random() < fault.reorder:
                hold = True
            if fault.delay or fault.jitter:
                delay = max(delay, fault.delay + fault.rng.uniform(-fault.jitter, fault.jitter))
        self.counters[f"sent_{kind}"] += copies
        if member is not None and kind == "audio":
            member.audio_sent += copies
        if hold:
            # Held back until the next datagram to the same address has gone out.
            self.counters["fault_reordered"] += 1
            self.held.setdefault(addr, []).append((time.monotonic(), datagram, copies, delay))
            return
        self._send_later(addr, datagram, copies, delay)
        for _, held, held_copies, held_delay in self.held.pop(addr, []):
            self._send_later(addr, held, held_copies, held_delay)

    def _send_later(self, addr, datagram: bytes, copies: int, delay: float) -> None:
        def send() -> None:
            if self.transport is not None and not self.transport.is_closing():
                for _ in range(copies):
                    self.transport.sendto(datagram, addr)
        if delay > 0:
            self.loop.call_later(delay, send)
        else:
            send()

    def _flush_held(self, now: float) -> None:
        for addr in list(self.held):
            rest = []
            for item in self.held[addr]:
                if now - item[0] >= 0.05:
                    self._send_later(addr, item[1], item[2], item[3])
                else:
                    rest.append(item)
            if rest:
                self.held[addr] = rest
            else:
                del self.held[addr]

    def send_sealed(self, link: Optional[Link], type_: int, body: bytes, kind: str) -> bool:
        # A forgotten link is sent nothing more, as by a relay that restarted.
        if link is None or self.links.get(link.key_id) is not link:
            return False
        if link.jump:
            link.end.send_seq += link.jump
            link.jump = 0
        datagram = link.end.seal(type_, body)
        if datagram is None:
            self.counters["seq_exhausted"] += 1
            return False
        self.emit(link.addr, datagram, link.member, kind)
        return True

    def send_control(self, member: Member, message: dict, link: Optional[Link] = None) -> None:
        body = w.write_control(message)
        if len(body) > w.MAX_CONTROL_BODY:
            self.log(f"control message of {len(body)} bytes not sent: {message.get('type')}")
            self.counters["control_too_long"] += 1
            return
        self.send_sealed(link or member.link, w.DatagramType.CONTROL, body, "control")

    # -- room messages -----------------------------------------------------

    def metronome_state(self, room: Room) -> dict:
        m = room.metronome
        out = {"on": m["on"], "bpm": m["bpm"], "subdivision": m["subdivision"],
               "beats": m["beats"], "accents": m["accents"], "restart": m["restart"]}
        if m.get("of") is not None:
            out["of"] = m["of"]
        return out

    def snapshot(self, room: Room, rcpt: Member) -> dict:
        msg: dict = {"type": "state"}
        if room.pgm is not None:
            msg["pgm"] = room.pgm
        if room.pgm_seek is not None:
            msg["pgm_seek"] = room.pgm_seek
        if room.pgm_ack is not None:
            msg["pgm_seek_ack"] = room.pgm_ack
        msg["you"] = rcpt.id
        if room.host_id is not None:
            msg["host"] = room.host_id
        msg["capacity"] = room.capacity
        if room.remaining_forced is not None:
            value, since = room.remaining_forced
            msg["remaining_s"] = max(0, int(value - (time.monotonic() - since)))
        elif room.closes_at_ms is not None:
            msg["remaining_s"] = max(0, (room.closes_at_ms - int(time.time() * 1000)) // 1000)
        msg["metronome"] = self.metronome_state(room)
        m = room.metronome
        if m["on"] and room.bar_start_us is not None and m["bpm"] > 0 and m["beats"] > 0:
            bar_us = int(m["beats"] * 60_000_000 / m["bpm"])
            if bar_us > 0:
                msg["beat_one_ago_ms"] = ((_now_us() - room.bar_start_us) % bar_us) // 1000
        msg["roster"] = room.roster_v
        presence = []
        now = time.monotonic()
        for p in room.persons():
            if p.seat == "audience" or (p.hidden and p is not rcpt):
                continue
            entry: dict = {"id": p.id}
            if p.at is not None:
                entry["at"] = p.at
            lost = p.lost_forced if p.lost_forced is not None else now - p.last_seen > 3.0
            if lost:
                entry["lost"] = True
            presence.append(entry)
        presence += [{"id": source} for source, _ in self.sources(room, rcpt)]
        msg["members"] = presence
        if rcpt.hidden:
            msg["hidden"] = True
        if room.live is not None:
            msg["live"] = room.live
        if room.mixer is not None:
            msg["mixer"] = room.mixer
        foh = room.foh_id()
        if foh is not None:
            msg["foh"] = foh
        if rcpt.id in room.mix:
            msg["mix"] = room.mix[rcpt.id]
        return msg

    def roster_entries(self, room: Room) -> list[dict]:
        out = []
        for p in room.persons():
            e: dict = {"id": p.id, "name": p.name}
            if p.account:
                e["account"] = p.account
            if p.look:
                e["look"] = p.look
            if p.gm:
                e["gm"] = True
            if p.muted:
                e["muted"] = True
            if p.echo_paused:
                e["echo_paused"] = True
            if p.net is not None:
                e["net"] = p.net
            if p.geo is not None:
                e["geo"] = p.geo
            if p.seat != "player":
                e["seat"] = p.seat
            out.append(e)
        out += [entry for _, entry in self.sources(room)]
        return out

    def sources(self, room: Room, rcpt: Optional[Member] = None) -> list[tuple[int, dict]]:
        """The room's sound sources besides its members, as (id, roster entry): the child
        streams of the members (of those `rcpt` may see) and the relay's own click stream."""
        out = []
        for p in room.persons():
            if rcpt is not None and (p.seat == "audience" or (p.hidden and p is not rcpt)):
                continue
            for index, child in sorted(p.children.items()):
                if index == 3:
                    out.append((child.source, {"id": child.source, "name": "", "metronome": True,
                                               "metronome_of": p.id}))
                else:
                    out.append((child.source, {"id": child.source, "name": "",
                                               "pgm": {"track": "music", "of": p.id}}))
        if room.clicker is not None:
            source = room.clicker.source
            out.append((source, {"id": source, "name": "", "metronome": True}))
        return out

    def roster_parts(self, room: Room) -> list[dict]:
        entries = self.roster_entries(room)
        most = room.roster_part_max or self.roster_part_max or len(entries) or 1
        parts: list[list] = [[]]
        for e in entries:
            trial = parts[-1] + [e]
            probe = {"type": "roster", "v": U32, "part": 255, "of": 255, "members": trial}
            if parts[-1] and (len(trial) > most
                              or len(w.write_control(probe)) > w.MAX_CONTROL_BODY):
                parts.append([e])
            else:
                parts[-1] = trial
        return [{"type": "roster", "v": room.roster_v, "part": i, "of": len(parts),
                 "members": members} for i, members in enumerate(parts)]

    def send_roster(self, member: Member) -> None:
        for part in self.roster_parts(member.room):
            self.send_control(member, part)

    def broadcast_state(self, room: Room) -> None:
        for m in room.persons():
            self.send_control(m, self.snapshot(room, m))

    def roster_changed(self, room: Room) -> None:
        room.roster_v = (room.roster_v + 1) & U32
        for m in room.persons():
            self.send_roster(m)

    def pgm_sync(self, room: Room) -> dict:
        return {"type": "pgm_sync", "v": room.pgm_v, "pgm": room.pgm, "seek": room.pgm_seek,
                "ack": room.pgm_ack}

    def broadcast_pgm(self, room: Room) -> None:
        for m in room.persons():
            self.send_control(m, self.pgm_sync(room))

    def solo_sync(self, room: Room, rcpt: Member) -> dict:
        state: dict = {"v": room.solo["v"]}
        if room.solo["current"] is not None:
            state["current"] = room.solo["current"]
        if room.solo["queue"]:
            state["queue"] = list(room.solo["queue"])
        msg = {"type": "solo_sync", "solo": state}
        if rcpt.solo_ack is not None:
            msg["ack"] = rcpt.solo_ack
        return msg

    def broadcast_solo(self, room: Room) -> None:
        for m in room.persons():
            self.send_control(m, self.solo_sync(room, m))

    def live_mix_message(self, room: Room) -> dict:
        lm = room.live_mix
        msg = {"type": "live_mix", "v": lm["v"], "master_db": lm["master_db"],
               "faders": [list(f) for f in lm["faders"].values()]}
        if lm["reverb"]:
            msg["reverb"] = lm["reverb"]
        return msg

    def audience_spots(self, room: Room) -> list[dict]:
        spots = [[p.id, p.at["x"], p.at["y"], p.at["d"]] for p in room.persons()
                 if p.seat == "audience" and p.at is not None]
        parts = [spots[i:i + 50] for i in range(0, len(spots), 50)] or [[]]
        return [{"type": "audience_spots", "part": i, "of": len(parts), "spots": s}
                for i, s in enumerate(parts)]

    def welcome(self, member: Member) -> None:
        """What a member is sent right after an accepted registration."""
        room = member.room
        self.send_control(member, self.snapshot(room, member))
        self.send_roster(member)
        self.send_control(member, self.pgm_sync(room))
        if room.solo["v"]:
            self.send_control(member, self.solo_sync(room, member))
        if room.live_mix["v"]:
            self.send_control(member, self.live_mix_message(room))
        for part in self.audience_spots(room):
            if part["spots"]:
                self.send_control(member, part)

    # -- receiving ---------------------------------------------------------

    def on_datagram(self, data: bytes, addr, arrival_us: Optional[int] = None) -> None:
        self.touch()
        self.counters["received"] += 1
        if data.startswith(LEAVE_MAGIC):
            self.on_api_leave(data, addr)
            return
        header = w.unpack_header(data)
        if header is None:
            self.counters["not_ours"] += 1
            return
        if header.type == w.DatagramType.REGISTRATION:
            self.on_register(data, addr)
        elif header.type == w.DatagramType.CHILD_REGISTRATION:
            self.on_child_register(data, addr)
        elif header.type in (w.DatagramType.AUDIO, w.DatagramType.CONTROL) and header.key_id:
            self.on_link_datagram(data, addr, header, _now_us() if arrival_us is None else arrival_us)
        else:
            self.counters["ignored"] += 1

    def _challenged(self, data: bytes, addr) -> bool:
        """True when the sender still owes the token: a token notice has been sent."""
        if not self.challenge or len(data) < 18:
            return False
        (token,) = struct.unpack_from("<Q", data, 10)
        expected = self.tokens.setdefault(addr, self.rng.getrandbits(64) or 1)
        if token == expected:
            return False
        self.counters["challenges"] += 1
        self.emit(addr, w.token_notice(expected), None, "notice")
        return True

    def _take_refusal(self, info: TicketInfo) -> Optional[dict]:
        for r in self.refusals:
            if r["room"] is not None and r["room"] != info.code:
                continue
            r["count"] -= 1
            if r["count"] <= 0:
                self.refusals.remove(r)
            return r["message"]
        return None

    def _room_for(self, info: TicketInfo) -> Room:
        room = self.rooms.get(info.code)
        if room is None:
            capacity = _uint(info.meta.get("capacity"), 255) or 5
            room = Room(info.code, info.room_id, capacity)
            closes = info.meta.get("closes_at_ms")
            if isinstance(closes, int):
                room.closes_at_ms = closes
            self.rooms[info.code] = room
        return room

    def on_register(self, data: bytes, addr) -> None:
        if self._challenged(data, addr):
            return
        found: dict = {}

        def lookup(ticket: bytes) -> Optional[bytes]:
            hit = self.book.lookup(ticket)
            if hit is None:
                return None
            found["key"], found["info"] = hit
            return hit[0]

        reg = w.open_register(data, lookup)
        if reg is None:
            self.counters["bad_registrations"] += 1
            self.log(f"registration from {addr} does not open")
            return
        key: bytes = found["key"]
        info: TicketInfo = found["info"]
        if info.expires_ms < int(time.time() * 1000):
            self.counters["expired_tickets"] += 1
            self.log(f"expired ticket from {addr}")
            return
        self.counters["registrations"] += 1
        known = self.by_ticket.get(reg.ticket)
        if known is not None and known in self.links:
            # A resend whose acknowledgement was lost: the same key id again.
            link = self.links[known]
            link.addr = addr
            link.member.addr = addr
            self.apply_ping(link.member, reg.ping)
            self.emit(addr, w.register_ack(key, known), link.member, "ack")
            return
        refusal = self._take_refusal(info)
        room = self._room_for(info)
        meta = info.meta
        account = str(meta.get("account", ""))
        seat = meta.get("seat") if meta.get("seat") in SEATS else "player"
        if refusal is None:
            refusal = self._admission(room, account, seat)
        if refusal is not None:
            self.counters["refusals"] += 1
            self.record(room, None, 0, 0, refusal, direction="sent")
            # Sequence 0 under this key belongs to an acknowledgement that may still come
            # (the same ticket admitted later), and low numbers to the link it would become;
            # refusals take their own numbers so that no nonce is used twice.
            self._refusal_seq = (self._refusal_seq + 1) & 0x0FFFFFFF
            self.emit(addr, w.refusal(key, refusal, 0xF0000000 | self._refusal_seq), None,
                      "control")
            return
        member_id = room.ids_by_account.get(account)
        old = room.members.get(member_id) if member_id is not None else None
        if old is not None:
            if old.addr != addr and old.link is not None:
                self.send_control(old, {"type": "closed", "why": "replaced"})
            self._drop_links(old)
        if member_id is None:
            member_id = room.alloc_id()
            room.ids_by_account[account] = member_id
        member = Member(member_id, room, account, str(meta.get("name", "")),
                        meta.get("look") if isinstance(meta.get("look"), str) else None,
                        seat, bool(meta.get("gm")), bool(meta.get("host")), addr,
                        ticket=reg.ticket, hidden=bool(meta.get("hidden", meta.get("gm"))))
        if old is not None:
            member.at, member.solo_ack = old.at, old.solo_ack
        key_id = self.alloc_key_id()
        link = Link(key_id, w.relay_end(key, key_id), member, 0, member_id, addr)
        member.link = link
        room.members[member_id] = member
        self.links[key_id] = link
        self.by_ticket[reg.ticket] = key_id
        if member.host and not room.host_forced:
            room.host_id = member_id
        self.apply_ping(member, reg.ping)
        self.record(room, member, 0, key_id, reg.ping, direction="registration")
        self.log(f"{room.code}: member {member_id} ({member.name}) key id {key_id}")
        self.emit(addr, w.register_ack(key, key_id), member, "ack")
        room.roster_v = (room.roster_v + 1) & U32
        self.welcome(member)
        for other in room.persons():
            if other is not member:
                self.send_control(other, self.snapshot(room, other))
                self.send_roster(other)
        self.update_clicker(room)

    def _admission(self, room: Room, account: str, seat: str) -> Optional[dict]:
        if account in room.kicked:
            return {"type": "refused", "why": "kicked"}
        others = [m for m in room.persons() if m.account != account]
        if seat == "player" and sum(m.seat == "player" for m in others) >= room.capacity:
            return {"type": "refused", "why": "full"}
        if seat == "audience" and sum(m.seat == "audience" for m in others) >= self.audience_capacity:
            return {"type": "refused", "why": "audience_full"}
        if seat == "foh" and any(m.seat == "foh" for m in others):
            return {"type": "refused", "why": "foh_taken"}
        return None

    def on_child_register(self, data: bytes, addr) -> None:
        if self._challenged(data, addr):
            return

        def parent_key(key_id: int) -> Optional[bytes]:
            link = self.links.get(key_id)
            return link.end.key if link is not None and link.index == 0 else None

        reg = w.open_child_register(data, parent_key)
        if reg is None:
            self.counters["bad_child_registrations"] += 1
            return
        parent = self.links[reg.parent_key_id].member
        room = parent.room
        ident = (reg.parent_key_id, reg.index, reg.salt)
        known = self.by_child.get(ident)
        if known is not None and known in self.links:
            self.links[known].addr = addr
            self.emit(addr, w.register_ack(reg.child_key, known), parent, "ack")
            return
        old = parent.children.pop(reg.index, None)
        if old is not None:
            self.links.pop(old.key_id, None)
        source = room.source_ids.get((parent.id, reg.index))
        if source is None:
            source = room.alloc_id()
            room.source_ids[(parent.id, reg.index)] = source
        key_id = self.alloc_key_id()
        link = Link(key_id, w.relay_end(reg.child_key, key_id), parent, reg.index, source, addr,
                    salt=reg.salt)
        parent.children[reg.index] = link
        self.links[key_id] = link
        self.by_child[ident] = key_id
        self.counters["child_registrations"] += 1
        self.record(room, parent, reg.index, key_id, reg.ping, direction="registration")
        self.log(f"{room.code}: child {reg.index} of member {parent.id}, source {source}")
        self.emit(addr, w.register_ack(reg.child_key, key_id), parent, "ack")
        if old is None:
            self.roster_changed(room)

    def on_link_datagram(self, data: bytes, addr, header: w.Header, arrival_us: int) -> None:
        link = self.links.get(header.key_id)
        if link is None:
            self.counters["unknown_links"] += 1
            if self.unknown_notices:
                self.emit(addr, w.unknown_link_notice(header.key_id), None, "notice")
            return
        opened = link.end.open(data)
        if opened is None:
            self.counters["refused_datagrams"] += 1
            return
        link.addr = addr
        member = link.member
        member.last_seen = time.monotonic()
        if link.index == 0:
            member.addr = addr
        if header.type == w.DatagramType.AUDIO:
            self.on_audio(link, opened.body)
            return
        message = w.parse_control(opened.body)
        if message is None:
            self.counters["bad_control"] += 1
            return
        self.record(member.room, member, link.index, link.key_id, message)
        if link.index:
            if message.get("type") == "ping":
                self.send_control(member, {"type": "pong", "t": _uint(message.get("t"), U32) or 0,
                                           "hold_us": 0, "members": []}, link=link)
            return
        self.on_control(member, message, arrival_us)

    def on_audio(self, link: Link, body: bytes) -> None:
        audio = w.parse_audio_body(body)
        if audio is None:
            self.counters["bad_audio"] += 1
            return
        member = link.member
        self.counters["audio_in"] += 1
        now = _now_us()
        link.stats.note(audio.frame, audio.clock, now)
        if link.index == 0 and member.seat == "audience":
            return
        relay_time = now & U32
        for rcpt in member.room.persons():
            if rcpt.link is None:
                continue
            own = rcpt is member
            if own and not rcpt.hears_self():
                continue
            entry = w.BundleEntry(link.source, audio.frame, audio.flags.codec,
                                  audio.flags.channels, audio.payload, own, audio.clock)
            self.send_sealed(rcpt.link, w.DatagramType.AUDIO, w.pack_bundle(relay_time, [entry]),
                             "audio")

    # -- control messages from members --------------------------------------

    def apply_ping(self, member: Member, ping: dict) -> bool:
        """Takes a member's status; True when the roster shows something new."""
        before = (member.muted, member.echo_paused, member.net, member.geo)
        member.echo = ping.get("echo") is True
        member.muted = ping.get("muted") is True
        member.echo_paused = ping.get("echo_paused") is True
        member.rtt_ms = _finite(ping.get("rtt_ms"))
        at = _spot(ping.get("at"))
        if at is not None:
            member.at = at
        net = ping.get("net")
        if isinstance(net, dict) and isinstance(net.get("kind"), str):
            kind = net["kind"]
            member.net = kind if kind in ("wired", "wifi", "hotspot", "mobile") else "unknown"
        geo = ping.get("geo")
        if isinstance(geo, dict):
            member.geo = {k: geo[k] for k in ("country", "region", "city", "asn", "isp")
                          if isinstance(geo.get(k), (str, int)) and not isinstance(geo.get(k), bool)}
        totals = ping.get("link")
        if isinstance(totals, dict):
            keys = ("pkts", "late", "lost", "jitter_sum_us", "jitter_count")
            if all(_uint(totals.get(k), 2**64 - 1) is not None for k in keys):
                member.download = [totals[k] for k in keys]
        seen = _uint(ping.get("roster_seen"), U32)
        member.roster_seen = seen
        return before != (member.muted, member.echo_paused, member.net, member.geo)

    def pong(self, member: Member, ping: dict, received_us: int) -> dict:
        figures = []
        for p in member.room.persons():
            up = p.link.stats.figures() if p.link is not None else [0] * 5
            down = [_sat32(v) for v in p.download[:3]] + [int(p.download[3]),
                                                           _sat32(p.download[4])]
            figures.append([p.id, p.rtt_ms] + up + down)
        return {"type": "pong", "t": _uint(ping.get("t"), U32) or 0,
                "hold_us": _sat32(_now_us() - received_us), "members": figures}

    def on_control(self, member: Member, msg: dict, received_us: int) -> None:
        room = member.room
        kind = msg["type"]
        if kind == "ping":
            if self.apply_ping(member, msg):
                self.roster_changed(room)
            self.send_control(member, self.pong(member, msg, received_us))
            if member.roster_seen != room.roster_v:
                self.send_roster(member)
        elif kind == "leave":
            self.log(f"{room.code}: member {member.id} leaves")
            self.drop_member(member)
        elif kind == "move":
            at = _spot(msg.get("at"))
            if at is not None:
                member.at = at
                for m in room.persons():
                    self.send_control(m, {"type": "moved", "id": member.id, "at": at})
        elif kind == "reveal":
            if member.hidden:
                member.hidden = False
                self.broadcast_state(room)
        elif kind == "emote":
            if msg.get("kind") in ("stick", "clap", "whistle"):
                for m in room.persons():
                    self.send_control(m, {"type": "emoted", "id": member.id, "kind": msg["kind"]})
        elif kind == "metronome":
            self.on_metronome(member, msg)
        elif kind == "solo":
            self.on_solo(member, msg)
        elif kind == "take_pgm":
            previous = room.pgm_owner
            room.pgm_owner = member.id
            room.pgm = room.pgm_seek = room.pgm_ack = None
            room.pgm_v = (room.pgm_v + 1) & U32
            if previous is not None and previous != member.id:
                for m in room.persons():
                    if m is not member:
                        self.send_control(m, {"type": "pgm_taken", "by": member.id})
            self.broadcast_pgm(room)
        elif kind == "pgm_update":
            self.on_pgm_update(member, msg)
        elif kind == "seek_pgm":
            self.on_seek(member, msg)
        elif kind == "set_live_mix":
            self.on_set_live_mix(member, msg)
        # segment_done and the rest are only recorded.

    def on_metronome(self, member: Member, msg: dict) -> None:
        room = member.room
        m = room.metronome
        restart = False
        if isinstance(msg.get("on"), bool):
            if msg["on"] and not m["on"]:
                restart = True
            m["on"] = msg["on"]
        bpm = _finite(msg.get("bpm"))
        if bpm is not None:
            m["bpm"] = bpm
        for k, top in (("subdivision", 255), ("beats", 255), ("accents", 0xFFFF)):
            value = _uint(msg.get(k), top)
            if value is not None:
                m[k] = value
        if msg.get("own") is True:
            m["of"] = member.id
        ago = _uint(msg.get("beat_one_ago_ms"), U32)
        if ago is not None:
            room.bar_start_us = _now_us() - ago * 1000
            restart = True
        if restart:
            m["restart"] = (m["restart"] + 1) % 256
            if room.bar_start_us is None or ago is None:
                room.bar_start_us = _now_us()
        self.update_clicker(room)
        self.broadcast_state(room)

    # -- the relay's own metronome -------------------------------------------

    def update_clicker(self, room: Room) -> None:
        """Starts or stops the room's click stream: it plays while the metronome is on, nobody
        holds it and somebody is there to hear it. A change goes out in the roster and state."""
        m = room.metronome
        wanted = m["on"] and m.get("of") is None and any(p.link is not None for p in room.persons())
        if wanted == (room.clicker is not None):
            return
        if wanted:
            source = room.source_ids.get(RELAY_METRONOME)
            if source is None:
                source = room.source_ids[RELAY_METRONOME] = room.alloc_id()
            room.clicker = Clicker(source, _now_us())
            if room.bar_start_us is None:
                room.bar_start_us = room.clicker.start_us
            self.loop.create_task(self._click_loop(room, room.clicker))
            self.log(f"{room.code}: the relay's metronome plays as source {source}")
        else:
            room.clicker = None
            self.log(f"{room.code}: the relay's metronome stops")
        self.roster_changed(room)
        self.broadcast_state(room)

    async def _click_loop(self, room: Room, clicker: Clicker) -> None:
        while room.clicker is clicker and not self.stopped.is_set():
            try:
                self.send_clicks(room, clicker, _now_us())
            except Exception as exc:  # the stream goes on with the next frames
                self.log(f"clicks failed: {type(exc).__name__}: {exc}")
            await asyncio.sleep(CLICK_TICK_S)

    def send_clicks(self, room: Room, clicker: Clicker, now_us: int) -> None:
        """Sends every frame of the click stream due by `now_us` to everybody in the room."""
        due = (now_us - clicker.start_us) * RATE // (1_000_000 * CLICK_FRAME)
        if due - clicker.frames > CLICK_CATCH_UP:
            self.counters["click_frames_skipped"] += due - CLICK_CATCH_UP - clicker.frames
            clicker.frames = due - CLICK_CATCH_UP
        origin = room.bar_start_us if room.bar_start_us is not None else clicker.start_us
        while clicker.frames < due:
            entries = []
            for n in range(clicker.frames, min(due, clicker.frames + CLICK_BUNDLE_MAX)):
                at_us = clicker.start_us + n * CLICK_FRAME * 1_000_000 // RATE
                pos = (at_us - origin) * RATE // 1_000_000
                payload = click_samples(room.metronome, pos, CLICK_FRAME)
                entries.append(w.BundleEntry(clicker.source, n & U32, 0, 1, payload, False, at_us & U32))
            clicker.frames += len(entries)
            bundle = w.pack_bundle(now_us & U32, entries)
            for rcpt in room.persons():
                if rcpt.link is not None:
                    self.send_sealed(rcpt.link, w.DatagramType.AUDIO, bundle, "audio")

    def on_solo(self, member: Member, msg: dict) -> None:
        room = member.room
        request = _uint(msg.get("request"), U32)
        action = msg.get("action")
        if request is None or not isinstance(action, str):
            return
        if member.solo_ack == request:
            # A resend of a request already handled: acknowledge again, change nothing.
            self.send_control(member, self.solo_sync(room, member))
            return
        solo = room.solo
        queue: list = solo["queue"]
        of = _uint(msg.get("of"), 0xFFFF)
        is_host = room.host_id == member.id

        def advance() -> None:
            solo["current"] = queue.pop(0) if queue else None

        if action == "join":
            if member.id not in queue and solo["current"] != member.id:
                queue.append(member.id)
        elif action == "cancel":
            if member.id in queue:
                queue.remove(member.id)
            elif solo["current"] == member.id:
                advance()
        elif action == "start":
            if solo["current"] is None:
                advance()
        elif action == "pass":
            if solo["current"] == member.id:
                advance()
        elif action == "host_pass" and is_host:
            if of is not None and of in queue:
                queue.remove(of)
                solo["current"] = of
            else:
                advance()
        elif action == "host_skip" and is_host:
            if of is not None and of in queue:
                queue.remove(of)
            elif of is None or solo["current"] == of:
                advance()
        solo["v"] = (solo["v"] + 1) & U32
        member.solo_ack = request
        self.broadcast_solo(room)

    def on_pgm_update(self, member: Member, msg: dict) -> None:
        room = member.room
        if room.pgm_owner != member.id:
            return
        pgm = msg.get("pgm")
        if pgm is not None and (not isinstance(pgm, dict) or not all_finite(pgm)):
            return
        ack = _uint(msg.get("seek_ack"), U32)
        changed = pgm != room.pgm or (ack is not None and ack != room.pgm_ack)
        room.pgm = pgm
        if pgm is None:
            room.pgm_owner = None
            room.pgm_seek = None
        if ack is not None:
            room.pgm_ack = ack
            if room.pgm_seek is not None and room.pgm_seek.get("request") == ack:
                room.pgm_seek = None
        if changed:
            room.pgm_v = (room.pgm_v + 1) & U32
            self.broadcast_pgm(room)

    def on_seek(self, member: Member, msg: dict) -> None:
        room = member.room
        if room.pgm is None or msg.get("owner") != room.pgm_owner:
            return
        if msg.get("song_id") != room.pgm.get("song_id"):
            return
        request = _uint(msg.get("request"), U32)
        if request is None:
            return
        seek: dict = {"song_id": msg["song_id"], "request": request}
        seconds = _finite(msg.get("seconds"))
        if seconds is not None:
            seek["seconds"] = seconds
        if isinstance(msg.get("playing"), bool):
            seek["playing"] = msg["playing"]
        if seek == room.pgm_seek or request == room.pgm_ack:
            return
        room.pgm_seek = seek
        room.pgm_v = (room.pgm_v + 1) & U32
        self.broadcast_pgm(room)

    def on_set_live_mix(self, member: Member, msg: dict) -> None:
        room = member.room
        lm = room.live_mix
        master = _finite(msg.get("master_db"))
        if master is not None:
            lm["master_db"] = master
        faders = msg.get("faders")
        if isinstance(faders, list):
            for f in faders:
                if isinstance(f, list):
                    f = dict(zip(("id", "db", "pan", "mute"), f))
                if not isinstance(f, dict) or _uint(f.get("id"), 0xFFFF) is None:
                    continue
                cur = lm["faders"].get(f["id"], [f["id"], 0.0, 0.0, False])
                db, pan = _finite(f.get("db")), _finite(f.get("pan"))
                if db is not None:
                    cur[1] = db
                if pan is not None:
                    cur[2] = pan
                if isinstance(f.get("mute"), bool):
                    cur[3] = f["mute"]
                lm["faders"][f["id"]] = cur
        reverb = _uint(msg.get("reverb"), 255)
        if reverb is not None:
            lm["reverb"] = reverb
        lm["v"] = (lm["v"] + 1) & U32
        for m in room.persons():
            self.send_control(m, self.live_mix_message(room))

    # -- leaving -----------------------------------------------------------

    def _drop_links(self, member: Member) -> None:
        if member.link is not None:
            self.links.pop(member.link.key_id, None)
            self.by_ticket.pop(member.ticket, None)
        for child in member.children.values():
            self.links.pop(child.key_id, None)
        member.children.clear()
        member.link = None

    def on_api_leave(self, data: bytes, addr) -> None:
        """What the API stand-in took: a leave (the member goes at once, not after its silence),
        a kick by the host, a broadcast the host opened or stopped, a rental made longer."""
        note = self.book.read_notice(data) if addr[0] == "127.0.0.1" else None
        if note is None:
            self.counters["not_ours"] += 1
            return
        code, account, what = note["room"], note["account"], note.get("what", "leave")
        room = self.rooms.get(code)
        if room is None:
            return
        if what == "live":
            self.api_live(room, note.get("stream"))
            return
        if what == "closes":
            if isinstance(note.get("closes_at_ms"), int):
                room.closes_at_ms = note["closes_at_ms"]
                self.broadcast_state(room)
            return
        for member in list(room.members.values()):
            if member.account == account:
                self.log(f"member {member.id} of {code} {'kicked' if what == 'kick' else 'left'} through the API")
                self.counters["api_leaves" if what == "leave" else "api_kicks"] += 1
                if what == "kick":
                    self.send_control(member, {"type": "kicked"})
                    room.kicked.add(member.account)
                self.drop_member(member)

    def api_live(self, room: Room, stream: Optional[str]) -> None:
        """The service opened (a stream id) or stopped (None) the room's broadcast: the host, or
        the member in the sound engineer's seat, mixes and pushes it from segment 0."""
        if stream is None:
            room.live, room.mixer = None, None
            room.mix.clear()
        else:
            room.live = {"stream": stream, "audience": 0}
            mixer = room.foh_id() or room.host_id
            room.mixer = mixer
            room.mix.clear()
            if mixer is not None:
                room.mix[mixer] = {"epoch": 1, "seq": 0}
        self.broadcast_state(room)

    def drop_member(self, member: Member) -> None:
        room = member.room
        self._drop_links(member)
        if room.members.get(member.id) is member:
            del room.members[member.id]
        if room.pgm_owner == member.id:
            room.pgm_owner = None
            room.pgm = room.pgm_seek = None
            room.pgm_v = (room.pgm_v + 1) & U32
            self.broadcast_pgm(room)
        if member.id in room.solo["queue"] or room.solo["current"] == member.id:
            if member.id in room.solo["queue"]:
                room.solo["queue"].remove(member.id)
            if room.solo["current"] == member.id:
                room.solo["current"] = room.solo["queue"].pop(0) if room.solo["queue"] else None
            room.solo["v"] = (room.solo["v"] + 1) & U32
            self.broadcast_solo(room)
        if room.metronome.get("of") == member.id:
            room.metronome.pop("of", None)
        self.update_clicker(room)
        room.roster_v = (room.roster_v + 1) & U32
        for m in room.persons():
            self.send_control(m, self.snapshot(room, m))
            self.send_roster(m)

    # -- recording ---------------------------------------------------------

    def record(self, room: Optional[Room], member: Optional[Member], index: int, key_id: int,
               message: dict, direction: str = "received") -> None:
        entry = {"n": self.received_n, "t": time.time(), "room": room.code if room else None,
                 "member": member.id if member else None, "index": index, "key_id": key_id,
                 "direction": direction, "message": message}
        self.received_n += 1
        self.received.append(entry)
        for waiter in list(self.waiters):
            if self._matches(entry, waiter[0]) and not waiter[1].done():
                waiter[1].set_result(entry)

    @staticmethod
    def _matches(entry: dict, f: dict) -> bool:
        if entry["n"] < f.get("since", 0):
            return False
        if "room" in f and f["room"] != entry["room"]:
            return False
        if "member" in f and f["member"] != entry["member"]:
            return False
        if "index" in f and f["index"] != entry["index"]:
            return False
        if "type" in f and f["type"] != entry["message"].get("type"):
            return False
        if "direction" in f and f["direction"] != entry["direction"]:
            return False
        return True

    # -- control interface -------------------------------------------------

    def _room(self, cmd: dict) -> Room:
        code = cmd.get("room")
        if code is None:
            if len(self.rooms) != 1:
                raise ValueError("name the room")
            return next(iter(self.rooms.values()))
        if code not in self.rooms:
            raise ValueError(f"no room {code}")
        return self.rooms[code]

    def _member(self, cmd: dict) -> Member:
        if "member" not in cmd:
            raise ValueError("name the member")
        room = self._room(cmd)
        member = room.members.get(cmd["member"])
        if member is None:
            raise ValueError(f"no member {cmd['member']} in {room.code}")
        return member

    def _link(self, cmd: dict) -> Link:
        member = self._member(cmd)
        index = cmd.get("index", 0)
        link = member.link if index == 0 else member.children.get(index)
        if link is None:
            raise ValueError(f"member {member.id} has no link {index}")
        return link

    def status(self) -> dict:
        rooms = []
        for room in self.rooms.values():
            members = []
            for m in room.persons():
                members.append({
                    "id": m.id, "account": m.account, "name": m.name, "seat": m.seat,
                    "key_id": m.link.key_id if m.link else None, "port": m.addr[1],
                    "hidden": m.hidden, "echo": m.hears_self(), "at": m.at, "audio_sent": m.audio_sent,
                    "children": {str(i): {"key_id": c.key_id, "source": c.source}
                                 for i, c in m.children.items()}})
            rooms.append({"code": room.code, "room_id": room.room_id, "capacity": room.capacity,
                          "roster_v": room.roster_v, "host": room.host_id,
                          "metronome": self.metronome_state(room), "solo": room.solo,
                          "members": members})
        return {"rooms": rooms, "counters": dict(self.counters)}

    async def command(self, cmd: dict) -> dict:
        self.touch()
        op = cmd.get("cmd")
        handler = getattr(self, f"_cmd_{op}", None) if isinstance(op, str) else None
        if handler is None:
            raise ValueError(f"unknown command {op!r}")
        result = handler(cmd)
        if asyncio.iscoroutine(result):
            result = await result
        return result or {}

    def _cmd_ping(self, cmd):
        return {}

    def _cmd_status(self, cmd):
        return self.status()

    def _filter(self, cmd: dict) -> dict:
        return {k: cmd[k] for k in ("room", "member", "index", "type", "since", "direction")
                if k in cmd}

    def _cmd_received(self, cmd):
        f = self._filter(cmd)
        return {"messages": [e for e in self.received if self._matches(e, f)],
                "next": self.received_n}

    async def _cmd_wait(self, cmd):
        f = self._filter(cmd)
        for e in self.received:
            if self._matches(e, f):
                return {"message": e}
        fut = self.loop.create_future()
        waiter = (f, fut)
        self.waiters.append(waiter)
        try:
            timeout = min(float(cmd.get("timeout_ms", 5000)), MAX_WAIT_MS) / 1000.0
            return {"message": await asyncio.wait_for(fut, timeout)}
        except asyncio.TimeoutError:
            raise ValueError("timeout") from None
        finally:
            self.waiters.remove(waiter)

    async def _cmd_wait_members(self, cmd):
        want = int(cmd["count"])
        deadline = time.monotonic() + min(float(cmd.get("timeout_ms", 5000)), MAX_WAIT_MS) / 1000
        while True:
            room = self.rooms.get(cmd.get("room")) if cmd.get("room") else (
                next(iter(self.rooms.values())) if len(self.rooms) == 1 else None)
            count = len(room.members) if room else 0
            if count >= want:
                return {"count": count}
            if time.monotonic() >= deadline:
                raise ValueError("timeout")
            await asyncio.sleep(0.02)

    def _cmd_clear(self, cmd):
        self.received.clear()

    def _cmd_fault(self, cmd):
        self.faults.append(Fault(cmd, random.Random(cmd.get("seed", self.rng.getrandbits(32)))))
        return {"faults": len(self.faults)}

    def _cmd_fault_clear(self, cmd):
        self.faults.clear()

    def _cmd_refuse(self, cmd):
        message = cmd.get("message")
        if message is None:
            why = cmd.get("why")
            if why not in w.REFUSE_REASONS:
                raise ValueError(f"unknown refusal reason {why!r}")
            message = {"type": "refused", "why": why}
        if not isinstance(message, dict) or not isinstance(message.get("type"), str):
            raise ValueError("a refusal is a control message")
        self.refusals.append({"room": cmd.get("room"), "count": int(cmd.get("count", 1)),
                              "message": message})

    def _cmd_challenge(self, cmd):
        self.challenge = bool(cmd.get("on", True))
        self.tokens.clear()

    def _cmd_forget(self, cmd):
        link = self._link(cmd)
        self.links.pop(link.key_id, None)
        return {"key_id": link.key_id}

    def _cmd_kick(self, cmd):
        member = self._member(cmd)
        self.send_control(member, {"type": "kicked"})
        member.room.kicked.add(member.account)
        self.drop_member(member)

    def _cmd_close(self, cmd):
        why = cmd.get("why", "host")
        if why not in w.CLOSE_REASONS:
            raise ValueError(f"unknown close reason {why!r}")
        targets = [self._member(cmd)] if "member" in cmd else self._room(cmd).persons()
        for member in targets:
            self.send_control(member, {"type": "closed", "why": why})
            self.drop_member(member)

    def _cmd_notice(self, cmd):
        link = self._link(cmd)
        kind = cmd.get("kind")
        if kind == "version":
            datagram = w.version_notice(int(cmd.get("version", 7)))
        elif kind == "unknown_link":
            datagram = w.unknown_link_notice(int(cmd.get("key_id", link.key_id)))
        elif kind == "token":
            datagram = w.token_notice(int(cmd.get("token", self.rng.getrandbits(64))))
        else:
            raise ValueError(f"unknown notice {kind!r}")
        self.emit(link.addr, datagram, link.member, "notice")
        return {"datagram": datagram.hex()}

    async def _cmd_garbage(self, cmd):
        link = self._link(cmd)
        count = min(int(cmd.get("count", 10)), MAX_FLOOD)
        size = max(0, min(int(cmd.get("size", 64)), 1500))
        interval = max(0.0, float(cmd.get("interval_ms", 0))) / 1000.0
        if count * interval > MAX_FLOOD_S:
            interval = MAX_FLOOD_S / max(count, 1)
        rng = random.Random(cmd.get("seed", self.rng.getrandbits(32)))
        for i in range(count):
            self.emit(link.addr, bytes(rng.getrandbits(8) for _ in range(size)), link.member,
                      "notice")
            if interval:
                await asyncio.sleep(interval)
        return {"sent": count}

    def _cmd_send(self, cmd):
        link = self._link(cmd)
        count = min(int(cmd.get("count", 1)), MAX_FLOOD)
        for _ in range(count):
            if "control" in cmd:
                self.send_control(link.member, cmd["control"], link=link)
            elif "audio" in cmd:
                a = cmd["audio"]
                entries = [bytes.fromhex(e["raw"]) if "raw" in e else w.BundleEntry(
                    e["source"], e["frame"], e.get("codec", 0), e.get("channels", 1),
                    bytes.fromhex(e["payload"]), e.get("own", False), e.get("clock", 0))
                    for e in a.get("entries", [])]
                plain = w.pack_bundle(a.get("relay_time", _now_us() & U32), entries)
                self.send_sealed(link, w.DatagramType.AUDIO, plain, "audio")
            elif "body" in cmd:
                # Any plaintext, sealed as it is (oversized or broken bodies included).
                self.send_sealed(link, int(cmd.get("type", w.DatagramType.CONTROL)),
                                 bytes.fromhex(cmd["body"]), "control")
            elif "raw" in cmd:
                self.emit(link.addr, bytes.fromhex(cmd["raw"]), link.member, "notice")
            else:
                raise ValueError("send what: control, body, audio or raw")
        return {"sent": count}

    def _cmd_jump(self, cmd):
        link = self._link(cmd)
        link.jump += int(cmd["by"])
        return {"next_seq": link.end.send_seq + link.jump}

    def _cmd_set_room(self, cmd):
        room = self._room(cmd)
        if not all_finite(cmd):
            raise ValueError("numbers must be finite")
        if "capacity" in cmd:
            room.capacity = int(cmd["capacity"])
        if "host" in cmd:
            room.host_id, room.host_forced = cmd["host"], True
        if "remaining_s" in cmd:
            room.remaining_forced = (None if cmd["remaining_s"] is None
                                     else (int(cmd["remaining_s"]), time.monotonic()))
        for key in ("live", "mixer"):
            if key in cmd:
                setattr(room, key, cmd[key])
        if "foh" in cmd:
            room.foh_forced = cmd["foh"]
        if "metronome" in cmd:
            metronome = dict(cmd["metronome"])
            ago = metronome.pop("beat_one_ago_ms", None)
            if ago is not None:
                room.bar_start_us = _now_us() - int(ago) * 1000
            room.metronome.update(metronome)
            if room.metronome.get("of") is None:
                room.metronome.pop("of", None)
            self.update_clicker(room)
        if "roster_part_max" in cmd:
            room.roster_part_max = cmd["roster_part_max"]
            self.roster_changed(room)
        self.broadcast_state(room)

    def _cmd_set_member(self, cmd):
        member = self._member(cmd)
        roster = False
        if "seat" in cmd:
            if cmd["seat"] not in SEATS:
                raise ValueError(f"unknown seat {cmd['seat']!r}")
            member.seat, roster = cmd["seat"], True
        if "hidden" in cmd:
            member.hidden = bool(cmd["hidden"])
        if "lost" in cmd:
            member.lost_forced = cmd["lost"]
        if "echo" in cmd:
            member.echo_forced = cmd["echo"]
        if "mix" in cmd:
            if cmd["mix"] is None:
                member.room.mix.pop(member.id, None)
            else:
                member.room.mix[member.id] = cmd["mix"]
        if roster:
            self.roster_changed(member.room)
        self.broadcast_state(member.room)

    def _cmd_push(self, cmd):
        room = self._room(cmd)
        what = cmd.get("what", "state")
        for m in room.persons():
            if what == "state":
                self.send_control(m, self.snapshot(room, m))
            elif what == "roster":
                self.send_roster(m)
            elif what == "pgm_sync":
                self.send_control(m, self.pgm_sync(room))
            elif what == "solo_sync":
                self.send_control(m, self.solo_sync(room, m))
            elif what == "live_mix":
                self.send_control(m, self.live_mix_message(room))
            elif what == "audience_spots":
                for part in self.audience_spots(room):
                    self.send_control(m, part)
            else:
                raise ValueError(f"cannot push {what!r}")

    def _cmd_set(self, cmd):
        if "state_every_ms" in cmd:
            self.state_every_s = float(cmd["state_every_ms"]) / 1000.0
        if "member_timeout_s" in cmd:
            self.member_timeout_s = float(cmd["member_timeout_s"])
        if "roster_part_max" in cmd:
            self.roster_part_max = cmd["roster_part_max"]
        if "audience_capacity" in cmd:
            self.audience_capacity = int(cmd["audience_capacity"])
        if "idle_s" in cmd:
            self.idle_s = float(cmd["idle_s"])
        if "unknown_notices" in cmd:
            self.unknown_notices = bool(cmd["unknown_notices"])

    def _cmd_ticket(self, cmd):
        meta = {k: cmd[k] for k in ("account", "name", "look", "seat", "gm", "host", "capacity",
                                    "hidden") if k in cmd}
        info = TicketInfo(int(cmd.get("room_id", 1)), cmd["room"],
                          int(cmd.get("expires_ms", (time.time() + 600) * 1000)), meta)
        self.book.add(bytes.fromhex(cmd["ticket"]), bytes.fromhex(cmd["key"]), info)

    def _cmd_stop(self, cmd):
        self.loop.call_later(0.05, self.stop)


# ---------------------------------------------------------------------------
# Running as a child process


def _plain(value: Any) -> Any:
    """The value with every non-finite number as null, so that the line stays JSON."""
    if isinstance(value, float) and not math.isfinite(value):
        return None
    if isinstance(value, dict):
        return {k: _plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_plain(v) for v in value]
    return value


def all_finite(value: Any) -> bool:
    return _plain(value) == value if isinstance(value, (dict, list)) else (
        not isinstance(value, float) or math.isfinite(value))


def write_line(obj: dict) -> None:
    sys.stdout.write(json.dumps(_plain(obj), separators=(",", ":"), ensure_ascii=False,
                                allow_nan=False) + "\n")
    sys.stdout.flush()


def stdin_lines(loop: asyncio.AbstractEventLoop, queue: asyncio.Queue) -> None:
    """Reader thread: hands every stdin line to the loop, then None at end of input."""
    for line in sys.stdin:
        loop.call_soon_threadsafe(queue.put_nowait, line)
    loop.call_soon_threadsafe(queue.put_nowait, None)


async def serve_commands(server, queue: asyncio.Queue, stop) -> None:
    """Answers command lines in order until end of input; `server.command` may be async."""
    while True:
        line = await queue.get()
        if line is None:
            stop()
            return
        if not line.strip():
            continue
        cmd: Any = None
        try:
            cmd = json.loads(line)
            if not isinstance(cmd, dict):
                raise ValueError("a command is a JSON object")
            result = server.command(cmd)
            if asyncio.iscoroutine(result):
                result = await result
            answer = {"ok": True, **result}
        except Exception as exc:
            answer = {"ok": False, "error": str(exc) or type(exc).__name__}
        if isinstance(cmd, dict) and "id" in cmd:
            answer["id"] = cmd["id"]
        write_line(answer)


async def run(args) -> None:
    book = TicketBook(bytes.fromhex(args.secret) if args.secret else None)
    relay = Relay(book, args.port, args.idle, args.seed, args.verbose)
    relay.state_every_s = args.state_every_ms / 1000.0
    port = await relay.start()
    for sig in (signal.SIGTERM, signal.SIGINT):  # both end it as "stop" does
        relay.loop.add_signal_handler(sig, relay.stop)
    write_line({"ready": "relay", "port": port, "address": f"127.0.0.1:{port}",
                "secret": book.secret.hex()})
    queue: asyncio.Queue = asyncio.Queue()
    threading.Thread(target=stdin_lines, args=(relay.loop, queue), daemon=True).start()
    commands = asyncio.get_running_loop().create_task(serve_commands(relay, queue, relay.stop))
    await relay.stopped.wait()
    commands.cancel()


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description="Loopback stand-in of the room relay")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--secret", help="ticket secret shared with the API stand-in (hex)")
    parser.add_argument("--idle", type=float, default=120.0,
                        help="seconds without traffic or commands before stopping (0: never)")
    parser.add_argument("--seed", type=int, help="seed of the fault and token draws")
    parser.add_argument("--state-every-ms", type=float, default=5000.0,
                        help="period of the room state sent to every member (0: never)")
    parser.add_argument("--verbose", action="store_true")
    args = parser.parse_args(argv[1:])
    asyncio.run(run(args))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
