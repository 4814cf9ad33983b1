"""Tests of the datagram reference on its own: published vectors for the primitives, then
the layouts and the relay-side checks."""

import json
import os
import struct
import subprocess
import unittest

import wire_ref as w

KEY = bytes(range(0x40, 0x60))
OTHER_KEY = bytes(range(0x60, 0x80))
PING = b'{"type":"ping","t":7}'


def flip(data: bytes, at: int) -> bytes:
    out = bytearray(data)
    out[at] ^= 0x01
    return bytes(out)


class PrimitiveVectors(unittest.TestCase):
    def test_rfc8439_aead_vector_through_the_seal_function(self):
        key = bytes(range(0x80, 0xA0))
        nonce = bytes.fromhex("070000004041424344454647")
        ad = bytes.fromhex("50515253c0c1c2c3c4c5c6c7")
        plaintext = (b"Ladies and Gentlemen of the class of '99: If I could offer you only one"
                     b" tip for the future, sunscreen would be it.")
        ciphertext = bytes.fromhex(
            "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d6"
            "3dbea45e8ca9671282fafb69da92728b1a71de0a9e060b2905d6a5b67ecd3b36"
            "92ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
            "3ff4def08e4b7a9de576d26586cec64b6116")
        tag = bytes.fromhex("1ae10b594f09e26a7e902ecbd0600691")
        sealed = w.aead_seal(key, nonce, ad, plaintext)
        self.assertEqual(sealed, ciphertext + tag)
        self.assertEqual(w.aead_open(key, nonce, ad, sealed), plaintext)
        self.assertIsNone(w.aead_open(key, nonce, ad, flip(sealed, len(sealed) - 1)))
        self.assertIsNone(w.aead_open(key, nonce, flip(ad, 0), sealed))

    def test_rfc5869_case_1(self):
        ikm = bytes([0x0B]) * 22
        salt = bytes(range(0x0D))
        info = bytes(range(0xF0, 0xFA))
        prk = w.hkdf_extract(salt, ikm)
        self.assertEqual(prk.hex(),
                         "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5")
        self.assertEqual(w.hkdf_expand(prk, info, 42).hex(),
                         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf"
                         "34007208d5b887185865")


class HeaderAndNonce(unittest.TestCase):
    def test_header_layout(self):
        header = w.pack_header(1, 0x1234, 0xA1B2C3D4)
        self.assertEqual(header.hex(), "5654" "06" "01" "3412" "d4c3b2a1")
        self.assertEqual(w.unpack_header(header + b"rest"), w.Header(1, 0x1234, 0xA1B2C3D4))

    def test_header_rejects(self):
        good = w.pack_header(0, 1, 1)
        for name, data in [("short", good[:9]), ("magic", b"VX" + good[2:]),
                           ("version 5", good[:2] + b"\x05" + good[3:]),
                           ("version notice", good[:2] + b"\xff" + good[3:])]:
            with self.subTest(name):
                self.assertIsNone(w.unpack_header(data))

    def test_nonces(self):
        self.assertEqual(w.nonce_for(w.Direction.CLIENT_TO_RELAY, 0x01020304).hex(),
                         "0000000000000000" "04030201")
        self.assertEqual(w.nonce_for(w.Direction.RELAY_TO_CLIENT, 0x01020304).hex(),
                         "0100000000000000" "04030201")


class LinkDatagrams(unittest.TestCase):
    def test_empty_body_is_26_bytes_and_opens_empty(self):
        dg = w.seal_link(KEY, 1, 9, 5, b"", w.Direction.RELAY_TO_CLIENT)
        self.assertEqual(len(dg), 26)
        opened = w.open_link(KEY, dg, w.Direction.RELAY_TO_CLIENT)
        self.assertEqual(opened, w.Opened(w.Header(1, 9, 5), b""))

    def test_shorter_than_26_never_opens(self):
        dg = w.seal_link(KEY, 1, 9, 5, b"", w.Direction.RELAY_TO_CLIENT)
        for n in range(10, 26):
            with self.subTest(n=n):
                self.assertIsNone(w.open_link(KEY, dg[:n], w.Direction.RELAY_TO_CLIENT))

    def test_header_is_covered_and_directions_differ(self):
        dg = w.seal_link(KEY, 0, 9, 5, b"body", w.Direction.CLIENT_TO_RELAY)
        self.assertIsNotNone(w.open_link(KEY, dg, w.Direction.CLIENT_TO_RELAY))
        self.assertIsNone(w.open_link(KEY, dg, w.Direction.RELAY_TO_CLIENT))
        self.assertIsNone(w.open_link(OTHER_KEY, dg, w.Direction.CLIENT_TO_RELAY))
        for at in range(3, 10):  # type, key id, sequence
            with self.subTest(at=at):
                self.assertIsNone(w.open_link(KEY, flip(dg, at), w.Direction.CLIENT_TO_RELAY))

    def test_type_above_6_is_refused(self):
        dg = w.seal_link(KEY, 7, 9, 5, b"x", w.Direction.RELAY_TO_CLIENT)
        self.assertIsNone(w.open_link(KEY, dg, w.Direction.RELAY_TO_CLIENT))


class ReplayWindowTest(unittest.TestCase):
    def window_at(self, highest: int) -> w.ReplayWindow:
        window = w.ReplayWindow()
        window.mark(0)
        window.mark(highest)
        return window

    def test_acceptance_around_highest(self):
        h = 5000
        cases = [("next highest", h + 1, True), ("highest again", h, False),
                 ("1024 below", h - 1024, True), ("1025 below", h - 1025, False),
                 ("far ahead", h + 10**6, True)]
        for name, seq, accepted in cases:
            with self.subTest(name):
                self.assertEqual(self.window_at(h).accept(seq), accepted)

    def test_each_number_once(self):
        window = self.window_at(5000)
        self.assertTrue(window.accept(4000))
        self.assertFalse(window.accept(4000))
        self.assertTrue(window.accept(3976))  # exactly 1024 below

    def test_old_bits_kept_past_1024_are_not_consulted(self):
        window = w.ReplayWindow()
        window.mark(100)
        window.mark(100 + 1087)
        self.assertEqual(window.bits >> 1087 & 1, 1)  # old highest now at age 1087
        self.assertFalse(window.check(100))  # too old, whatever its bit says
        self.assertTrue(window.check(100 + 1087 - 1024))

    def test_jump_of_1088_clears_every_bit(self):
        window = w.ReplayWindow()
        for seq in (10, 11, 12):
            window.mark(seq)
        window.mark(12 + 1088)
        self.assertEqual(window.bits, 1)
        self.assertEqual(window.next, 12 + 1089)


class LinkEndTest(unittest.TestCase):
    def pair(self):
        return w.client_end(KEY, 7), w.relay_end(KEY, 7)

    def test_first_seal_is_sequence_1_and_sequence_0_is_seen(self):
        client, relay = self.pair()
        dg = client.seal(w.DatagramType.CONTROL, b"{}")
        self.assertEqual(w.unpack_header(dg).seq, 1)
        self.assertIsNotNone(relay.open(dg))
        zero = w.seal_link(KEY, 1, 7, 0, b"{}", w.Direction.CLIENT_TO_RELAY)
        self.assertIsNone(relay.open(zero))

    def test_duplicate_refused(self):
        client, relay = self.pair()
        dg = client.seal(0, b"abc")
        self.assertIsNotNone(relay.open(dg))
        self.assertIsNone(relay.open(dg))

    def test_bad_tag_leaves_window_unchanged(self):
        client, relay = self.pair()
        dg = client.seal(0, b"abc")
        self.assertIsNone(relay.open(flip(dg, len(dg) - 1)))
        self.assertEqual(relay.window.next, 1)
        self.assertIsNotNone(relay.open(dg))
        self.assertEqual(relay.highest_received, 1)

    def test_other_key_id_refused(self):
        _, relay = self.pair()
        dg = w.client_end(KEY, 8).seal(0, b"abc")
        self.assertIsNone(relay.open(dg))

    def test_both_directions(self):
        client, relay = self.pair()
        down = relay.seal(w.DatagramType.AUDIO, b"bundle")
        self.assertEqual(client.open(down).body, b"bundle")
        self.assertIsNone(relay.open(down))  # its own direction's nonce does not fit

    def test_exhausted_counter_seals_nothing_and_still_advances(self):
        client, _ = self.pair()
        client.send_seq = 0xFFFFFFFE
        self.assertIsNotNone(client.seal(0, b"x"))
        self.assertIsNone(client.seal(0, b"x"))
        self.assertIsNone(client.seal(0, b"x"))
        self.assertEqual(client.send_seq, 0x1_0000_0001)


class AudioTest(unittest.TestCase):
    def test_body_layout(self):
        body = w.pack_audio_body(0x11223344, 0x55667788, w.AudioCodec.PCM16, 2, bytes(8))
        self.assertEqual(body[:10].hex(), "0810" "44332211" "88776655")
        self.assertEqual(w.parse_audio_body(body),
                         w.AudioBody(w.AudioFlags(8, 0, True), 0x11223344, 0x55667788, bytes(8)))

    def test_payload_sizes(self):
        cases = [("512 bytes", 1, 1, 512, True), ("513 bytes", 1, 1, 513, False),
                 ("empty", 1, 1, 0, False), ("pcm stereo 6", 0, 2, 6, False),
                 ("pcm stereo 8", 0, 2, 8, True), ("pcm mono 3", 0, 1, 3, False),
                 ("three channels", 1, 3, 10, False), ("codec 2", 2, 1, 10, False)]
        for name, codec, channels, length, ok in cases:
            with self.subTest(name):
                self.assertEqual(w.audio_payload_fits(codec, channels, length), ok)
        dg = w.seal_link(KEY, 0, 1, 1, w.pack_audio_body(0, 0, 1, 1, bytes(512)),
                         w.Direction.CLIENT_TO_RELAY)
        self.assertEqual(len(dg), w.MAX_AUDIO_DATAGRAM)

    def test_relay_rejects_broken_bodies(self):
        good = w.pack_audio_body(1, 2, 1, 1, b"opus")
        word = struct.unpack_from("<H", good)[0]
        cases = [("length word too big", struct.pack("<H", word + 1) + good[2:]),
                 ("payload cut", good[:-1]), ("no payload", good[:10]), ("header cut", good[:9]),
                 ("codec 3", struct.pack("<H", word | 0x0C00) + good[2:])]
        for name, body in cases:
            with self.subTest(name):
                self.assertIsNone(w.parse_audio_body(body))
        # Bits 14 and 15 mean nothing.
        self.assertIsNotNone(w.parse_audio_body(struct.pack("<H", word | 0xC000) + good[2:]))


class BundleTest(unittest.TestCase):
    def entry(self, source, **kw):
        return w.BundleEntry(source, kw.get("frame", 1), kw.get("codec", 1),
                             kw.get("channels", 1), kw.get("payload", b"op"), kw.get("own", False),
                             kw.get("clock", 0xDEADBEEF))

    def test_entry_layout(self):
        raw = w.pack_bundle_entry(self.entry(0x0102, frame=0x03040506, payload=b"\xaa"))
        self.assertEqual(raw.hex(), "0104" "06050403" "0201" "efbeadde" "aa")

    def test_four_bytes_is_an_empty_bundle_and_three_is_dropped(self):
        self.assertEqual(w.walk_bundle(struct.pack("<I", 99), False), w.Bundle(99, []))
        self.assertIsNone(w.walk_bundle(b"\x00\x00\x00", False))

    def test_walk(self):
        first, last = self.entry(1), self.entry(5)
        truncated = w.pack_bundle_entry(self.entry(6, payload=b"longer"))[:-2]
        codec3 = struct.pack("<HIHI", 2 | 3 << 10, 1, 2, 0) + b"xx"
        empty = struct.pack("<HIHI", 0, 1, 3, 0)
        odd_pcm = w.pack_bundle_entry(self.entry(4, codec=0, channels=1, payload=b"abcd"))[:-1]
        odd_pcm = struct.pack("<H", 3) + odd_pcm[2:]
        own = self.entry(7, own=True)
        plain = w.pack_bundle(1, [first, codec3, empty, odd_pcm, own, last, truncated])
        self.assertEqual([e.source for e in w.walk_bundle(plain, False).entries], [1, 5])
        self.assertEqual([e.source for e in w.walk_bundle(plain, True).entries], [1, 7, 5])


class RegistrationTest(unittest.TestCase):
    TICKET = bytes(range(100, 140))

    def test_size_and_layout(self):
        dg = w.build_register(KEY, self.TICKET, PING, token=0x0102030405060708)
        self.assertEqual(len(dg), 76 + len(PING))
        self.assertEqual(dg[:10], w.pack_header(2, 0, 0))
        self.assertEqual(dg[10:20].hex(), "0807060504030201" "2800")
        self.assertEqual(dg[20:60], self.TICKET)

    def test_relay_opens_it(self):
        dg = w.build_register(KEY, self.TICKET, PING, token=5)
        reg = w.open_register(dg, lambda t: KEY if t == self.TICKET else None)
        self.assertEqual((reg.token, reg.ticket, reg.ping), (5, self.TICKET, {"type": "ping", "t": 7}))

    def test_token_is_not_covered(self):
        dg = bytearray(w.build_register(KEY, self.TICKET, PING))
        dg[10:18] = struct.pack("<Q", 0xFEEDFACE12345678)
        self.assertEqual(w.open_register(bytes(dg), KEY).token, 0xFEEDFACE12345678)

    def test_every_other_byte_is_covered(self):
        dg = w.build_register(KEY, self.TICKET, PING)
        for at in [*range(0, 10), 18, 19, *range(20, 60), 60, len(dg) - 1]:
            with self.subTest(at=at):
                self.assertIsNone(w.open_register(flip(dg, at), KEY))

    def test_rejects(self):
        good = w.build_register(KEY, self.TICKET, PING)
        cases = [
            ("unknown ticket", good, lambda t: None),
            ("wrong key", good, OTHER_KEY),
            ("ticket length past end", good[:18] + struct.pack("<H", 200) + good[20:], KEY),
            ("shorter than a tag", good[:60 + 15], KEY),
            ("not a ping", w.build_register(KEY, self.TICKET, b'{"type":"leave"}'), KEY),
            ("not JSON", w.build_register(KEY, self.TICKET, b"ping"), KEY),
            ("NaN", w.build_register(KEY, self.TICKET, b'{"type":"ping","rtt_ms":NaN}'), KEY),
            ("repeated key", w.build_register(KEY, self.TICKET, b'{"type":"ping","t":1,"t":2}'),
             KEY),
        ]
        for name, dg, key in cases:
            with self.subTest(name):
                self.assertIsNone(w.open_register(dg, key))

    def test_ack(self):
        ack = w.register_ack(KEY, 0x0203)
        self.assertEqual(len(ack), 28)
        self.assertEqual(ack[:10], w.pack_header(3, 0x0203, 0))
        self.assertEqual(w.open_register_ack(KEY, ack), 0x0203)
        self.assertIsNone(w.open_register_ack(OTHER_KEY, ack))

    def test_ack_rejects(self):
        relay = w.Direction.RELAY_TO_CLIENT
        cases = [
            ("29 bytes", w.seal_link(KEY, 3, 5, 0, b"\x05\x00\x00", relay)),
            ("sequence 1", w.seal_link(KEY, 3, 5, 1, b"\x05\x00", relay)),
            ("key id 0", w.seal_link(KEY, 3, 0, 0, b"\x00\x00", relay)),
            ("value differs", w.seal_link(KEY, 3, 5, 0, b"\x06\x00", relay)),
            ("client nonce", w.seal_link(KEY, 3, 5, 0, b"\x05\x00", w.Direction.CLIENT_TO_RELAY)),
            ("type 1", w.seal_link(KEY, 1, 5, 0, b"\x05\x00", relay)),
        ]
        for name, dg in cases:
            with self.subTest(name):
                self.assertIsNone(w.open_register_ack(KEY, dg))


class NoticeTest(unittest.TestCase):
    def test_token_notice(self):
        notice = w.token_notice(0x1122334455667788, key_id=9, seq=3)
        self.assertEqual(len(notice), 18)
        self.assertEqual(w.read_token_notice(notice), 0x1122334455667788)
        for name, dg in [("17 bytes", notice[:17]), ("19 bytes", notice + b"\x00"),
                         ("type 5", notice[:3] + b"\x05" + notice[4:])]:
            with self.subTest(name):
                self.assertIsNone(w.read_token_notice(dg))

    def test_unknown_link_notice(self):
        notice = w.unknown_link_notice(0xBEEF)
        self.assertEqual(notice.hex(), "5654" "06" "05" "efbe")
        self.assertEqual(w.read_unknown_link_notice(notice), 0xBEEF)
        self.assertIsNone(w.read_unknown_link_notice(notice + b"\x00"))

    def test_version_notice(self):
        self.assertEqual(w.version_notice(7).hex(), "5654ff07")
        self.assertEqual(w.read_version_notice(w.version_notice(6)), 6)
        self.assertIsNone(w.read_version_notice(w.version_notice(7) + b"\x00"))
        self.assertIsNone(w.read_version_notice(b"VT\x06\x07"))


class RefusalTest(unittest.TestCase):
    def test_which_messages_refuse(self):
        cases = [
            ("refused full", b'{"type":"refused","why":"full"}', True),
            ("refused foh_taken", b'{"why":"foh_taken","type":"refused"}', True),
            ("refused unknown reason", b'{"type":"refused","why":"later"}', False),
            ("refused without reason", b'{"type":"refused"}', False),
            ("closed listen_stopped", b'{"type":"closed","why":"listen_stopped"}', True),
            ("closed time_up", b'{"type":"closed","why":"time_up"}', False),
            ("pong", b'{"type":"pong","t":1,"hold_us":2,"members":[]}', False),
            ("trailing white space", b'{"type":"refused","why":"full"} \t\r\n', True),
            ("trailing byte", b'{"type":"refused","why":"full"}x', False),
            ("two messages", b'{"type":"refused","why":"full"}{}', False),
        ]
        for name, body, refuses in cases:
            with self.subTest(name):
                dg = w.refusal(KEY, body, seq=4)
                self.assertEqual(w.read_refusal(KEY, dg) is not None, refuses)

    def test_sealing(self):
        body = b'{"type":"refused","why":"kicked"}'
        dg = w.refusal(KEY, body, seq=0x01020304)
        self.assertEqual(dg[:10], w.pack_header(1, 0, 0x01020304))
        self.assertEqual(len(dg), 26 + len(body))
        self.assertIsNone(w.read_refusal(OTHER_KEY, dg))
        keyed = w.seal_link(KEY, 1, 3, 1, body, w.Direction.RELAY_TO_CLIENT)
        self.assertIsNone(w.read_refusal(KEY, keyed))


class ChildLinkTest(unittest.TestCase):
    SALT = bytes(range(0xA0, 0xB0))
    METRONOME_PING = b'{"type":"ping","metronome":true}'

    def test_key_is_one_hkdf_block(self):
        child = w.derive_child_key(KEY, self.SALT, 3)
        prk = w.hkdf_extract(self.SALT, KEY)
        self.assertEqual(child, w.hkdf_expand(prk, b"vantrelo-child\x03", 32))
        self.assertEqual(len(child), 32)

    def test_key_depends_on_index_salt_and_link_key(self):
        base = w.derive_child_key(KEY, self.SALT, 1)
        self.assertNotEqual(base, w.derive_child_key(KEY, self.SALT, 3))
        self.assertNotEqual(base, w.derive_child_key(KEY, flip(self.SALT, 0), 1))
        self.assertNotEqual(base, w.derive_child_key(OTHER_KEY, self.SALT, 1))

    def test_layout(self):
        dg = w.build_child_register(KEY, 0x0A0B, 3, self.SALT, self.METRONOME_PING, token=0x42)
        self.assertEqual(dg[:10], w.pack_header(6, 0, 0))
        self.assertEqual(dg[10:18], struct.pack("<Q", 0x42))
        self.assertEqual(dg[18:21].hex(), "0b0a03")
        self.assertEqual(dg[21:37], self.SALT)
        self.assertEqual(len(dg), 37 + len(self.METRONOME_PING) + 16)
        ad = w.child_register_header(0x0A0B, 3, self.SALT)
        self.assertEqual(ad, dg[:10] + dg[18:37])
        self.assertEqual(len(ad), 29)

    def test_relay_opens_it(self):
        dg = w.build_child_register(KEY, 0x0A0B, 3, self.SALT, self.METRONOME_PING)
        reg = w.open_child_register(dg, lambda kid: KEY if kid == 0x0A0B else None)
        self.assertEqual((reg.token, reg.parent_key_id, reg.index, reg.salt),
                         (0, 0x0A0B, 3, self.SALT))
        self.assertEqual(reg.child_key, w.derive_child_key(KEY, self.SALT, 3))
        self.assertEqual(reg.ping, {"type": "ping", "metronome": True})
        ack = w.register_ack(reg.child_key, 0x77)
        self.assertEqual(w.open_register_ack(w.derive_child_key(KEY, self.SALT, 3), ack), 0x77)

    def test_token_free_everything_else_covered(self):
        dg = w.build_child_register(KEY, 0x0A0B, 1, self.SALT, PING)
        retokened = dg[:10] + struct.pack("<Q", 99) + dg[18:]
        self.assertEqual(w.open_child_register(retokened, KEY).token, 99)
        for at in [*range(0, 10), *range(18, 37), 37, len(dg) - 1]:
            with self.subTest(at=at):
                self.assertIsNone(w.open_child_register(flip(dg, at), KEY))

    def test_rejects(self):
        good = w.build_child_register(KEY, 0x0A0B, 1, self.SALT, PING)
        cases = [("unknown parent", good, lambda kid: None), ("other link key", good, OTHER_KEY),
                 ("shorter than a tag", good[:52], KEY),
                 ("not a ping", w.build_child_register(KEY, 1, 1, self.SALT, b'{"type":"leave"}'),
                  KEY)]
        for name, dg, key in cases:
            with self.subTest(name):
                self.assertIsNone(w.open_child_register(dg, key))

    def test_attempts_differ_resends_do_not(self):
        other_salt = flip(self.SALT, 15)
        a = w.build_child_register(KEY, 1, 1, self.SALT, PING)
        b = w.build_child_register(KEY, 1, 1, other_salt, PING)
        self.assertNotEqual(a[37:], b[37:])
        self.assertEqual(a, w.build_child_register(KEY, 1, 1, self.SALT, PING))


class ServerTest(unittest.TestCase):
    def test_bad_requests_answer_errors(self):
        for line in ['not json', '{"op":"nope"}', '{"op":"refusal","key":"zz","body":""}',
                     '{"op":"seal_link"}']:
            with self.subTest(line):
                reply = w.handle(line)
                self.assertFalse(reply["ok"])
                self.assertIn("error", reply)

    def test_line_protocol_end_to_end(self):
        requests = [
            {"op": "register_ack", "key": KEY.hex(), "key_id": 12},
            {"op": "open_link", "key": KEY.hex(), "dir": "relay",
             "datagram": w.register_ack(KEY, 12).hex()},
            {"op": "open_link", "key": OTHER_KEY.hex(), "dir": "relay",
             "datagram": w.register_ack(KEY, 12).hex()},
        ]
        script = os.path.join(os.path.dirname(os.path.abspath(w.__file__)), "wire_ref.py")
        run = subprocess.run(["/usr/bin/python3", script, "serve"], check=True, timeout=30,
                             input="".join(json.dumps(r) + "\n" for r in requests),
                             capture_output=True, text=True)
        replies = [json.loads(line) for line in run.stdout.splitlines()]
        self.assertEqual(replies[0], {"ok": True, "datagram": w.register_ack(KEY, 12).hex()})
        self.assertEqual(replies[1], {"ok": True, "type": 3, "key_id": 12, "seq": 0,
                                      "body": "0c00"})
        self.assertEqual(replies[2], {"ok": False})


if __name__ == "__main__":
    unittest.main()
