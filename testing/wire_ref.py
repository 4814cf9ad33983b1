#!/usr/bin/python3
"""Reference of the room datagram layer, both the relay's and the client's side.

Written from the protocol text, independently of the C++ client, so the two can be
checked against each other. It is also the core of the loopback relay double: every
function here is a plain function of bytes, and the two link classes keep the state
one end of a link keeps (keys, sequence numbers, replay window).

Run as `wire_ref.py serve` it answers one JSON request per line on stdin with one JSON
line on stdout; bytes travel hex-encoded (see `serve`).
"""

from __future__ import annotations

import enum
import hashlib
import hmac
import json
import struct
import sys
from dataclasses import dataclass, field
from typing import Callable, Optional, Union

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305

MAGIC = b"VT"
VERSION = 6
VERSION_NOTICE_MARK = 255
HEADER_LEN = 10
TAG_LEN = 16
KEY_LEN = 32
SALT_LEN = 16
MIN_SEALED_LEN = HEADER_LEN + TAG_LEN  # an empty body
MAX_SEQUENCE = 0xFFFFFFFE  # 0xFFFFFFFF is never sent
MAX_AUDIO_PAYLOAD = 512
MAX_AUDIO_DATAGRAM = MAX_AUDIO_PAYLOAD + 36
MAX_CONTROL_BODY = 1226
REGISTER_ACK_LEN = 28
TOKEN_NOTICE_LEN = 18
UNKNOWN_LINK_NOTICE_LEN = 6
VERSION_NOTICE_LEN = 4
# Shared with the relay: both ends must derive child keys with the same 14 bytes.
CHILD_LABEL = b"vantrelo-child"
CHILD_AD_LEN = 29
CHILD_BODY_OFFSET = 37

REFUSE_REASONS = ("no_room", "full", "pgm_busy", "kicked", "audience_full", "foh_taken")
CLOSE_REASONS = ("time_up", "host", "listen_stopped", "foh_revoked", "replaced")

assert len(CHILD_LABEL) == 14


class DatagramType(enum.IntEnum):
    AUDIO = 0
    CONTROL = 1
    REGISTRATION = 2
    REGISTER_ACK = 3
    TOKEN_NOTICE = 4
    UNKNOWN_LINK = 5
    CHILD_REGISTRATION = 6


class Direction(enum.Enum):
    """Who sealed a datagram; the two directions of a link differ only by nonce."""

    CLIENT_TO_RELAY = "client"
    RELAY_TO_CLIENT = "relay"


class AudioCodec(enum.IntEnum):
    PCM16 = 0
    OPUS_CUSTOM = 1


# ---------------------------------------------------------------------------
# Header, nonces, AEAD


@dataclass(frozen=True)
class Header:
    type: int
    key_id: int
    seq: int


def pack_header(type_: int, key_id: int, seq: int) -> bytes:
    return MAGIC + struct.pack("<BBHI", VERSION, type_, key_id, seq)


def unpack_header(datagram: bytes) -> Optional[Header]:
    """The header of a version-6 datagram, or None (too short, other magic or version)."""
    if len(datagram) < HEADER_LEN or datagram[:2] != MAGIC or datagram[2] != VERSION:
        return None
    type_, key_id, seq = struct.unpack_from("<BHI", datagram, 3)
    return Header(type_, key_id, seq)


ZERO_NONCE = bytes(12)


def nonce_for(direction: Direction, seq: int) -> bytes:
    lead = b"\x00" if direction is Direction.CLIENT_TO_RELAY else b"\x01"
    return lead + bytes(7) + struct.pack("<I", seq)


def aead_seal(key: bytes, nonce: bytes, ad: bytes, plaintext: bytes) -> bytes:
    """ChaCha20-Poly1305 (RFC 8439): ciphertext followed by the 16-byte tag."""
    return ChaCha20Poly1305(bytes(key)).encrypt(bytes(nonce), bytes(plaintext), bytes(ad))


def aead_open(key: bytes, nonce: bytes, ad: bytes, sealed: bytes) -> Optional[bytes]:
    if len(sealed) < TAG_LEN:
        return None
    try:
        return ChaCha20Poly1305(bytes(key)).decrypt(bytes(nonce), bytes(sealed), bytes(ad))
    except InvalidTag:
        return None


# ---------------------------------------------------------------------------
# Link datagrams (types 0 and 1)


def seal_link(key: bytes, type_: int, key_id: int, seq: int, body: bytes,
              direction: Direction) -> bytes:
    """One sealed link datagram: header in clear as the associated data, then body and tag."""
    header = pack_header(type_, key_id, seq)
    return header + aead_seal(key, nonce_for(direction, seq), header, body)


@dataclass(frozen=True)
class Opened:
    header: Header
    body: bytes


def open_link(key: bytes, datagram: bytes, direction: Direction) -> Optional[Opened]:
    """Checks header and tag only; the replay test belongs to the link state (`LinkEnd`)."""
    header = unpack_header(datagram)
    if header is None or header.type > max(DatagramType) or len(datagram) < MIN_SEALED_LEN:
        return None
    body = aead_open(key, nonce_for(direction, header.seq), datagram[:HEADER_LEN],
                     datagram[HEADER_LEN:])
    return None if body is None else Opened(header, body)


# ---------------------------------------------------------------------------
# Audio: the client's body and the relay's bundle


@dataclass(frozen=True)
class AudioFlags:
    length: int
    codec: int
    stereo: bool
    own: bool = False  # the receiver's own stream, returned by the relay

    @property
    def channels(self) -> int:
        return 2 if self.stereo else 1


def pack_flags(flags: AudioFlags) -> int:
    if not 0 <= flags.length <= 1023 or not 0 <= flags.codec <= 3:
        raise ValueError("flags out of range")
    return flags.length | flags.codec << 10 | int(flags.stereo) << 12 | int(flags.own) << 13


def unpack_flags(word: int) -> AudioFlags:
    # Bits 14 and 15 carry nothing and are ignored.
    return AudioFlags(word & 0x3FF, (word >> 10) & 3, bool(word >> 12 & 1), bool(word >> 13 & 1))


def audio_payload_fits(codec: int, channels: int, length: int) -> bool:
    """The rule every sender and receiver applies to one audio payload."""
    if codec not in (AudioCodec.PCM16, AudioCodec.OPUS_CUSTOM) or channels not in (1, 2):
        return False
    if not 1 <= length <= MAX_AUDIO_PAYLOAD:
        return False
    return codec != AudioCodec.PCM16 or length % (2 * channels) == 0


@dataclass(frozen=True)
class AudioBody:
    flags: AudioFlags
    frame: int
    clock: int
    payload: bytes


def pack_audio_body(frame: int, clock: int, codec: int, channels: int, payload: bytes) -> bytes:
    """The client's audio plaintext; refuses what a client must not send."""
    if not audio_payload_fits(codec, channels, len(payload)):
        raise ValueError("audio payload not sendable")
    flags = AudioFlags(len(payload), codec, channels == 2)
    return struct.pack("<HII", pack_flags(flags), frame, clock) + bytes(payload)


def parse_audio_body(body: bytes) -> Optional[AudioBody]:
    """The relay's reading of a client's audio plaintext; None when it breaks the layout.
    The own-stream bit is the relay's to set; it is reported, not trusted."""
    if len(body) < 10:
        return None
    word, frame, clock = struct.unpack_from("<HII", body, 0)
    flags = unpack_flags(word)
    payload = bytes(body[10:])
    if flags.length != len(payload):
        return None
    if not audio_payload_fits(flags.codec, flags.channels, flags.length):
        return None
    return AudioBody(flags, frame, clock, payload)


@dataclass(frozen=True)
class BundleEntry:
    source: int
    frame: int
    codec: int
    channels: int
    payload: bytes
    own: bool = False
    sender_clock: int = 0  # receivers skip it

    @property
    def flags(self) -> AudioFlags:
        return AudioFlags(len(self.payload), self.codec, self.channels == 2, self.own)


def pack_bundle_entry(entry: BundleEntry) -> bytes:
    return (struct.pack("<HIHI", pack_flags(entry.flags), entry.frame, entry.source,
                        entry.sender_clock) + bytes(entry.payload))


def pack_bundle(relay_time: int, entries: list[Union[BundleEntry, bytes]]) -> bytes:
    """A relay bundle's plaintext; raw bytes among the entries go in as they are (for
    building broken bundles)."""
    out = bytearray(struct.pack("<I", relay_time))
    for entry in entries:
        out += entry if isinstance(entry, (bytes, bytearray)) else pack_bundle_entry(entry)
    return bytes(out)


@dataclass(frozen=True)
class Bundle:
    relay_time: int
    entries: list[BundleEntry]


def walk_bundle(plaintext: bytes, hear_self: bool) -> Optional[Bundle]:
    """The client's reading of a bundle: the usable entries, or None when shorter than 4."""
    if len(plaintext) < 4:
        return None
    (relay_time,) = struct.unpack_from("<I", plaintext, 0)
    entries: list[BundleEntry] = []
    pos = 4
    while len(plaintext) - pos >= 12:
        word, frame, source, clock = struct.unpack_from("<HIHI", plaintext, pos)
        flags = unpack_flags(word)
        end = pos + 12 + flags.length
        if end > len(plaintext):
            break
        payload = bytes(plaintext[pos + 12:end])
        pos = end
        if flags.length == 0 or flags.codec > AudioCodec.OPUS_CUSTOM:
            continue
        if flags.codec == AudioCodec.PCM16 and flags.length % (2 * flags.channels) != 0:
            continue
        if flags.own and not hear_self:
            continue
        entries.append(BundleEntry(source, frame, flags.codec, flags.channels, payload,
                                   flags.own, clock))
    return Bundle(relay_time, entries)


# ---------------------------------------------------------------------------
# Control bodies


def _no_constants(word: str):
    raise ValueError(f"not JSON: {word}")


def _unique_pairs(pairs):
    out = {}
    for key, value in pairs:
        if key in out:
            raise ValueError(f"repeated key {key!r}")
        out[key] = value
    return out


def parse_control(body: bytes) -> Optional[dict]:
    """One control message as a JSON object with a string "type"; None otherwise.

    Strict JSON only (no NaN or Infinity), white space allowed around it, no key twice."""
    try:
        text = bytes(body).decode("utf-8")
        value = json.loads(text, parse_constant=_no_constants, object_pairs_hook=_unique_pairs)
    except (UnicodeDecodeError, ValueError, RecursionError):
        return None
    if not isinstance(value, dict) or not isinstance(value.get("type"), str):
        return None
    return value


def write_control(message: dict) -> bytes:
    return json.dumps(message, separators=(",", ":"), ensure_ascii=False,
                      allow_nan=False).encode("utf-8")


def is_refusal(message: dict) -> bool:
    """Whether a message under a pending registration's key ends that registration."""
    if message.get("type") == "refused":
        return message.get("why") in REFUSE_REASONS
    return message.get("type") == "closed" and message.get("why") == "listen_stopped"


# ---------------------------------------------------------------------------
# Room-link registration (type 2) and the relay's replies


def _register_ad(ticket: bytes) -> bytes:
    return pack_header(DatagramType.REGISTRATION, 0, 0) + struct.pack("<H", len(ticket)) + ticket


def seal_register(conn_key: bytes, ticket: bytes, ping_json: bytes) -> bytes:
    """Ciphertext and tag of a registration message."""
    ticket = bytes(ticket)
    if len(ticket) > 0xFFFF:
        raise ValueError("ticket too long")
    return aead_seal(conn_key, ZERO_NONCE, _register_ad(ticket), ping_json)


def register_datagram(token: int, ticket: bytes, sealed: bytes) -> bytes:
    ticket = bytes(ticket)
    return (pack_header(DatagramType.REGISTRATION, 0, 0) + struct.pack("<QH", token, len(ticket))
            + ticket + bytes(sealed))


def build_register(conn_key: bytes, ticket: bytes, ping_json: bytes, token: int = 0) -> bytes:
    return register_datagram(token, ticket, seal_register(conn_key, ticket, ping_json))


@dataclass(frozen=True)
class Registration:
    token: int
    ticket: bytes
    ping: dict
    body: bytes


KeyLookup = Union[bytes, Callable[[bytes], Optional[bytes]]]


def _lookup(keys: KeyLookup, selector) -> Optional[bytes]:
    return keys(selector) if callable(keys) else keys


def open_register(datagram: bytes, conn_key: KeyLookup) -> Optional[Registration]:
    """The relay's reading of a registration; `conn_key` is the key, or maps a ticket to the
    connection key it was issued with (None for an unknown ticket)."""
    datagram = bytes(datagram)
    header = unpack_header(datagram)
    if header != Header(DatagramType.REGISTRATION, 0, 0) or len(datagram) < 20:
        return None
    token, ticket_len = struct.unpack_from("<QH", datagram, HEADER_LEN)
    sealed_at = 20 + ticket_len
    if len(datagram) < sealed_at + TAG_LEN:
        return None
    ticket = datagram[20:sealed_at]
    key = _lookup(conn_key, ticket)
    if key is None:
        return None
    body = aead_open(key, ZERO_NONCE, datagram[:HEADER_LEN] + datagram[18:sealed_at],
                     datagram[sealed_at:])
    if body is None:
        return None
    ping = parse_control(body)
    if ping is None or ping["type"] != "ping":
        return None
    return Registration(token, ticket, ping, body)


def register_ack(key: bytes, key_id: int) -> bytes:
    """The relay's acknowledgement under the pending registration's key."""
    if not 1 <= key_id <= 0xFFFF:
        raise ValueError("key id must be 1..65535")
    return seal_link(key, DatagramType.REGISTER_ACK, key_id, 0, struct.pack("<H", key_id),
                     Direction.RELAY_TO_CLIENT)


def open_register_ack(key: bytes, datagram: bytes) -> Optional[int]:
    """The client's reading of an acknowledgement: the key id it grants, or None."""
    if len(datagram) != REGISTER_ACK_LEN:
        return None
    opened = open_link(key, datagram, Direction.RELAY_TO_CLIENT)
    if opened is None:
        return None
    h = opened.header
    if h.type != DatagramType.REGISTER_ACK or h.seq != 0 or h.key_id == 0:
        return None
    return h.key_id if struct.unpack("<H", opened.body)[0] == h.key_id else None


def token_notice(token: int, key_id: int = 0, seq: int = 0) -> bytes:
    return pack_header(DatagramType.TOKEN_NOTICE, key_id, seq) + struct.pack("<Q", token)


def read_token_notice(datagram: bytes) -> Optional[int]:
    header = unpack_header(datagram)
    if len(datagram) != TOKEN_NOTICE_LEN or header is None:
        return None
    if header.type != DatagramType.TOKEN_NOTICE:
        return None
    return struct.unpack_from("<Q", datagram, HEADER_LEN)[0]


def unknown_link_notice(key_id: int) -> bytes:
    return MAGIC + struct.pack("<BBH", VERSION, DatagramType.UNKNOWN_LINK, key_id)


def read_unknown_link_notice(datagram: bytes) -> Optional[int]:
    if len(datagram) != UNKNOWN_LINK_NOTICE_LEN or datagram[:4] != unknown_link_notice(0)[:4]:
        return None
    return struct.unpack_from("<H", datagram, 4)[0]


def version_notice(required: int) -> bytes:
    return MAGIC + bytes([VERSION_NOTICE_MARK, required])


def read_version_notice(datagram: bytes) -> Optional[int]:
    """The version the relay requires; 7 or more means a version-6 client is too old."""
    if len(datagram) != VERSION_NOTICE_LEN or datagram[:3] != MAGIC + bytes([VERSION_NOTICE_MARK]):
        return None
    return datagram[3]


def refusal(conn_key: bytes, message: Union[dict, bytes], seq: int = 0) -> bytes:
    """A control datagram under a pending registration's key (key id 0)."""
    body = message if isinstance(message, (bytes, bytearray)) else write_control(message)
    return seal_link(conn_key, DatagramType.CONTROL, 0, seq, body, Direction.RELAY_TO_CLIENT)


def read_refusal(conn_key: bytes, datagram: bytes) -> Optional[dict]:
    """The client's reading of a key-id-0 control datagram while a registration is pending:
    the message when it is a refusal, None when it is to be ignored."""
    opened = open_link(conn_key, datagram, Direction.RELAY_TO_CLIENT)
    if opened is None or opened.header.type != DatagramType.CONTROL or opened.header.key_id != 0:
        return None
    message = parse_control(opened.body)
    return message if message is not None and is_refusal(message) else None


# ---------------------------------------------------------------------------
# Child links (type 6)


def hkdf_extract(salt: bytes, ikm: bytes) -> bytes:
    return hmac.new(bytes(salt), bytes(ikm), hashlib.sha256).digest()


def hkdf_expand(prk: bytes, info: bytes, length: int) -> bytes:
    if not 0 < length <= 255 * 32:
        raise ValueError("bad HKDF length")
    out, block, counter = b"", b"", 1
    while len(out) < length:
        block = hmac.new(prk, block + bytes(info) + bytes([counter]), hashlib.sha256).digest()
        out += block
        counter += 1
    return out[:length]


def derive_child_key(link_key: bytes, salt: bytes, index: int) -> bytes:
    if len(link_key) != KEY_LEN or len(salt) != SALT_LEN or not 0 <= index <= 255:
        raise ValueError("bad child key input")
    return hkdf_expand(hkdf_extract(salt, link_key), CHILD_LABEL + bytes([index]), 32)


def child_register_header(parent_key_id: int, index: int, salt: bytes) -> bytes:
    """The 29 bytes of associated data: header, parent key id, child index, salt."""
    if len(salt) != SALT_LEN:
        raise ValueError("salt must be 16 bytes")
    return (pack_header(DatagramType.CHILD_REGISTRATION, 0, 0)
            + struct.pack("<HB", parent_key_id, index) + bytes(salt))


def child_data_datagram(token: Optional[int], parent_key_id: int, index: int, salt: bytes,
                        sealed: bytes) -> bytes:
    ad = child_register_header(parent_key_id, index, salt)
    return ad[:HEADER_LEN] + struct.pack("<Q", token or 0) + ad[HEADER_LEN:] + bytes(sealed)


def build_child_register(link_key: bytes, parent_key_id: int, index: int, salt: bytes,
                         ping_json: bytes, token: Optional[int] = None) -> bytes:
    child_key = derive_child_key(link_key, salt, index)
    sealed = aead_seal(child_key, ZERO_NONCE, child_register_header(parent_key_id, index, salt),
                       ping_json)
    return child_data_datagram(token, parent_key_id, index, salt, sealed)


@dataclass(frozen=True)
class ChildRegistration:
    token: int
    parent_key_id: int
    index: int
    salt: bytes
    child_key: bytes
    ping: dict
    body: bytes


def open_child_register(datagram: bytes, parent_key: KeyLookup) -> Optional[ChildRegistration]:
    """The relay's reading of a child registration; `parent_key` is the room link's key, or
    maps a parent key id to it (None for a link the relay does not know)."""
    datagram = bytes(datagram)
    header = unpack_header(datagram)
    if header != Header(DatagramType.CHILD_REGISTRATION, 0, 0):
        return None
    if len(datagram) < CHILD_BODY_OFFSET + TAG_LEN:
        return None
    (token,) = struct.unpack_from("<Q", datagram, HEADER_LEN)
    parent_key_id, index = struct.unpack_from("<HB", datagram, 18)
    salt = datagram[21:CHILD_BODY_OFFSET]
    link_key = _lookup(parent_key, parent_key_id)
    if link_key is None:
        return None
    child_key = derive_child_key(link_key, salt, index)
    body = aead_open(child_key, ZERO_NONCE, datagram[:HEADER_LEN] + datagram[18:CHILD_BODY_OFFSET],
                     datagram[CHILD_BODY_OFFSET:])
    if body is None:
        return None
    ping = parse_control(body)
    if ping is None or ping["type"] != "ping":
        return None
    return ChildRegistration(token, parent_key_id, index, salt, child_key, ping, body)


# ---------------------------------------------------------------------------
# Link state: replay window and the two ends of a keyed link


WINDOW_BITS = 1088
WINDOW_REACH = 1024  # the oldest age the acceptance test consults


class ReplayWindow:
    """Accepts a sequence number up to 1024 below the highest accepted one, once."""

    _MASK = (1 << WINDOW_BITS) - 1

    def __init__(self) -> None:
        self.next = 0  # one more than the highest marked; 0 while empty
        self.bits = 0  # bit d: number next - 1 - d was accepted

    def check(self, seq: int) -> bool:
        if seq >= self.next:
            return True
        age = self.next - 1 - seq
        return age <= WINDOW_REACH and not self.bits >> age & 1

    def mark(self, seq: int) -> None:
        if seq >= self.next:
            shift = seq + 1 - self.next
            self.bits = 0 if shift >= WINDOW_BITS else (self.bits << shift) & self._MASK
            self.next = seq + 1
            self.bits |= 1
        else:
            self.bits |= 1 << (self.next - 1 - seq)

    def accept(self, seq: int) -> bool:
        if not self.check(seq):
            return False
        self.mark(seq)
        return True


@dataclass
class LinkEnd:
    """One end of a keyed link. Sequence 0 of both directions belongs to the registration
    and its acknowledgement, so both ends start sealing at 1 and count 0 as seen."""

    key: bytes
    key_id: int
    sends: Direction
    send_seq: int = 1
    window: ReplayWindow = field(default_factory=ReplayWindow)
    highest_received: int = 0

    def __post_init__(self) -> None:
        if len(self.key) != KEY_LEN or not 1 <= self.key_id <= 0xFFFF:
            raise ValueError("bad link key")
        self.window.mark(0)

    @property
    def receives(self) -> Direction:
        return (Direction.RELAY_TO_CLIENT if self.sends is Direction.CLIENT_TO_RELAY
                else Direction.CLIENT_TO_RELAY)

    def seal(self, type_: int, body: bytes) -> Optional[bytes]:
        seq = self.send_seq
        self.send_seq += 1  # a refused seal still spends its number
        if seq > MAX_SEQUENCE:
            return None
        return seal_link(self.key, type_, self.key_id, seq, body, self.sends)

    def open(self, datagram: bytes) -> Optional[Opened]:
        """Header, key id, replay test, length, tag, in that order; only a datagram that
        passes all of them is marked."""
        header = unpack_header(datagram)
        if header is None or header.type > max(DatagramType) or header.key_id != self.key_id:
            return None
        if not self.window.check(header.seq):
            return None
        opened = open_link(self.key, datagram, self.receives)
        if opened is None:
            return None
        self.window.mark(header.seq)
        self.highest_received = max(self.highest_received, header.seq)
        return opened


def relay_end(key: bytes, key_id: int) -> LinkEnd:
    """The relay's record of a client link after it acknowledged the registration."""
    return LinkEnd(bytes(key), key_id, Direction.RELAY_TO_CLIENT)


def client_end(key: bytes, key_id: int) -> LinkEnd:
    return LinkEnd(bytes(key), key_id, Direction.CLIENT_TO_RELAY)


# ---------------------------------------------------------------------------
# Line server for the C++ cross tests


def _hex(data: bytes) -> str:
    return bytes(data).hex()


def _bytes(request: dict, name: str) -> bytes:
    return bytes.fromhex(request[name])


def _direction(request: dict) -> Direction:
    return Direction(request["dir"])


def _entry(item: dict) -> Union[BundleEntry, bytes]:
    if "raw" in item:
        return bytes.fromhex(item["raw"])
    return BundleEntry(item["source"], item["frame"], item["codec"], item["channels"],
                       bytes.fromhex(item["payload"]), item.get("own", False),
                       item.get("clock", 0))


def _op_seal_link(r):
    return {"datagram": _hex(seal_link(_bytes(r, "key"), r["type"], r["key_id"], r["seq"],
                                       _bytes(r, "body"), _direction(r)))}


def _op_open_link(r):
    opened = open_link(_bytes(r, "key"), _bytes(r, "datagram"), _direction(r))
    if opened is None:
        return None
    h = opened.header
    return {"type": h.type, "key_id": h.key_id, "seq": h.seq, "body": _hex(opened.body)}


def _op_open_audio(r):
    opened = open_link(_bytes(r, "key"), _bytes(r, "datagram"), Direction.CLIENT_TO_RELAY)
    if opened is None or opened.header.type != DatagramType.AUDIO:
        return None
    body = parse_audio_body(opened.body)
    if body is None:
        return None
    return {"key_id": opened.header.key_id, "seq": opened.header.seq,
            "flags": struct.unpack_from("<H", opened.body)[0], "frame": body.frame,
            "clock": body.clock, "codec": body.flags.codec, "channels": body.flags.channels,
            "payload": _hex(body.payload)}


def _op_open_control(r):
    opened = open_link(_bytes(r, "key"), _bytes(r, "datagram"), _direction(r))
    if opened is None or opened.header.type != DatagramType.CONTROL:
        return None
    message = parse_control(opened.body)
    if message is None:
        return None
    return {"key_id": opened.header.key_id, "seq": opened.header.seq, "message": message,
            "body": _hex(opened.body)}


def _op_seal_bundle(r):
    plain = pack_bundle(r["relay_time"], [_entry(e) for e in r["entries"]])
    return {"datagram": _hex(seal_link(_bytes(r, "key"), DatagramType.AUDIO, r["key_id"],
                                       r["seq"], plain, Direction.RELAY_TO_CLIENT))}


def _op_seal_control(r):
    body = write_control(r["message"]) if "message" in r else _bytes(r, "body")
    return {"datagram": _hex(seal_link(_bytes(r, "key"), DatagramType.CONTROL, r["key_id"],
                                       r["seq"], body, _direction(r)))}


def _op_open_register(r):
    reg = open_register(_bytes(r, "datagram"), _bytes(r, "key"))
    if reg is None:
        return None
    return {"token": reg.token, "ticket": _hex(reg.ticket), "message": reg.ping,
            "body": _hex(reg.body)}


def _op_register_ack(r):
    return {"datagram": _hex(register_ack(_bytes(r, "key"), r["key_id"]))}


def _op_token_notice(r):
    return {"datagram": _hex(token_notice(r["token"], r.get("key_id", 0), r.get("seq", 0)))}


def _op_unknown_link_notice(r):
    return {"datagram": _hex(unknown_link_notice(r["key_id"]))}


def _op_version_notice(r):
    return {"datagram": _hex(version_notice(r["required"]))}


def _op_refusal(r):
    body = write_control(r["message"]) if "message" in r else _bytes(r, "body")
    return {"datagram": _hex(refusal(_bytes(r, "key"), body, r.get("seq", 0)))}


def _op_derive_child_key(r):
    return {"key": _hex(derive_child_key(_bytes(r, "link_key"), _bytes(r, "salt"), r["index"]))}


def _op_open_child_register(r):
    reg = open_child_register(_bytes(r, "datagram"), _bytes(r, "link_key"))
    if reg is None:
        return None
    return {"token": reg.token, "parent_key_id": reg.parent_key_id, "index": reg.index,
            "salt": _hex(reg.salt), "child_key": _hex(reg.child_key), "message": reg.ping,
            "body": _hex(reg.body)}


OPS = {
    "seal_link": _op_seal_link,
    "open_link": _op_open_link,
    "open_audio": _op_open_audio,
    "open_control": _op_open_control,
    "seal_bundle": _op_seal_bundle,
    "seal_control": _op_seal_control,
    "open_register": _op_open_register,
    "register_ack": _op_register_ack,
    "token_notice": _op_token_notice,
    "unknown_link_notice": _op_unknown_link_notice,
    "version_notice": _op_version_notice,
    "refusal": _op_refusal,
    "derive_child_key": _op_derive_child_key,
    "open_child_register": _op_open_child_register,
}


def handle(line: str) -> dict:
    """One request line to one reply: {"ok": true, ...}, {"ok": false} when the datagram
    does not open or read, {"ok": false, "error": ...} for a malformed request."""
    try:
        request = json.loads(line)
        op = OPS[request["op"]]
        result = op(request)
    except Exception as exc:  # a bad request must not end the server
        return {"ok": False, "error": f"{type(exc).__name__}: {exc}"}
    return {"ok": False} if result is None else {"ok": True, **result}


def serve(infile=sys.stdin, outfile=sys.stdout) -> None:
    for line in infile:
        if not line.strip():
            continue
        outfile.write(json.dumps(handle(line), separators=(",", ":")) + "\n")
        outfile.flush()


def main(argv: list[str]) -> int:
    if argv[1:] == ["serve"]:
        serve()
        return 0
    sys.stderr.write("usage: wire_ref.py serve\n")
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
