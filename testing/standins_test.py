#!/usr/bin/python3
"""Smoke tests of the relay and API stand-ins, driven as a client would drive them:
two members fetch tickets over HTTP, register on the relay, exchange sealed audio and
control, see each other in the roster; fault knobs change what arrives; the API records
requests and plays scripted replies."""

from __future__ import annotations

import base64
import http.client
import json
import os
import struct
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import wire_ref as w  # noqa: E402
from poll import BOUND, until  # noqa: E402
from standin_client import (ChildLink, RoomMember, StandinProcess, StandinsCase,  # noqa: E402
                            fetch_ticket, http_request)

PCM = bytes(range(64))  # 32 mono 16-bit samples


class StandinCase(StandinsCase):
    """Both stand-ins for the whole class; every test works in a room of its own."""

    relay_args = ("--seed", "7")

    def setUp(self) -> None:
        self.members: list = []

    def tearDown(self) -> None:
        for m in self.members:
            m.close()
        self.relay.ok("fault_clear")
        self.relay.ok("challenge", on=False)
        self.api.ok("script_clear")

    # -- helpers -----------------------------------------------------------

    def new_room(self, **kw) -> dict:
        return self.api.ok("add_room", **kw)["room"]

    def member(self, account: str, code: str, ping: dict | None = None) -> RoomMember:
        m = RoomMember(fetch_ticket(self.url, account, code))
        self.members.append(m)
        answer = m.register(ping)
        self.assertIsInstance(answer, int, f"{account} refused: {answer}")
        return m

    def pair(self, capacity: int = 5):
        room = self.new_room(capacity=capacity)
        a = self.member("alice", room["code"])
        a_state = a.wait_control("state")
        b = self.member("bob", room["code"])
        b_state = b.wait_control("state")
        return room, a, a_state["you"], b, b_state["you"]

    def send_frames(self, member: RoomMember, count: int, first: int = 0) -> None:
        for i in range(first, first + count):
            member.send_audio(i, PCM, clock=1000 + i)

    def frames_heard(self, member: RoomMember, duration: float, source: int | None = None) -> list:
        member.pump(duration)
        frames = [e.frame for b in member.bundles for e in b.entries
                  if source is None or e.source == source]
        member.bundles.clear()
        return frames



class RelayStandin(StandinCase):
    # -- registration, roster, state ----------------------------------------

    def test_two_members_see_each_other(self):
        room, a, a_id, b, b_id = self.pair()
        self.assertNotEqual(a.key_id, b.key_id)
        self.assertNotEqual(a_id, b_id)
        # Alice learns of Bob from the state and the roster the relay sends when he joins.
        state = a.wait_control("state", pred=lambda s: len(s["members"]) == 2)
        self.assertEqual(state["you"], a_id)
        self.assertEqual(sorted(p["id"] for p in state["members"]), sorted([a_id, b_id]))
        self.assertEqual(state["capacity"], 5)
        # Both hear of both in the roster (Bob's first roster may already list Alice).
        for m in (a, b):
            _, roster = m.wait_roster(pred=lambda r: len(r) == 2)
            self.assertEqual({e["id"]: e["name"] for e in roster}, {a_id: "alice", b_id: "bob"})
        status = self.relay.ok("status")
        codes = {r["code"]: r for r in status["rooms"]}
        listed = codes[room["code"]]["members"]
        self.assertEqual(sorted((x["name"], x["key_id"]) for x in listed),
                         sorted([("alice", a.key_id), ("bob", b.key_id)]))
        # The roster carries the account in the 22-character form of the account's UUID.
        me = json.loads(http_request(self.url, "GET", "/v1/me", {"x-dev-account": "bob"})[2])
        short = base64.urlsafe_b64encode(bytes.fromhex(me["account_id"].replace("-", "")))
        bob_entry = next(x for x in listed if x["name"] == "bob")
        self.assertEqual(bob_entry["account"], short.rstrip(b"=").decode())

    def test_roster_in_parts_assembles(self):
        room, a, a_id, b, b_id = self.pair()
        self.relay.ok("set_room", room=room["code"], roster_part_max=1)
        parts = []
        deadline = time.monotonic() + BOUND
        while len({p["part"] for p in parts}) < 2 and time.monotonic() < deadline:
            parts.append(a.wait_control("roster", pred=lambda m: m["of"] == 2))
        self.assertEqual({p["part"] for p in parts}, {0, 1})
        self.assertEqual({p["v"] for p in parts}, {parts[0]["v"]})
        members = [e["id"] for p in sorted(parts, key=lambda p: p["part"])[:2] for e in p["members"]]
        self.assertEqual(sorted(members), sorted([a_id, b_id]))

    def test_refusals_are_sealed_under_the_connection_key(self):
        cases = [
            ({"why": "full"}, {"type": "refused", "why": "full"}),
            ({"message": {"type": "closed", "why": "listen_stopped"}},
             {"type": "closed", "why": "listen_stopped"}),
        ]
        for script, expected in cases:
            with self.subTest(expected=expected):
                room = self.new_room()
                self.relay.ok("refuse", room=room["code"], **script)
                m = RoomMember(fetch_ticket(self.url, "carol", room["code"]))
                self.members.append(m)
                self.assertEqual(m.register(), expected)
                # The refusal was one-shot: the next registration is admitted.
                m2 = RoomMember(fetch_ticket(self.url, "carol", room["code"]))
                self.members.append(m2)
                self.assertIsInstance(m2.register(), int)

    def test_full_room_refuses_the_extra_player(self):
        room = self.new_room(capacity=2)
        self.member("p1", room["code"])
        self.member("p2", room["code"])
        third = RoomMember(fetch_ticket(self.url, "p3", room["code"]))
        self.members.append(third)
        self.assertEqual(third.register(), {"type": "refused", "why": "full"})

    def test_challenge_then_registration_with_the_token(self):
        self.relay.ok("challenge", on=True)
        room = self.new_room()
        m = RoomMember(fetch_ticket(self.url, "dora", room["code"]))
        self.members.append(m)
        self.assertIsInstance(m.register(), int)
        self.assertNotEqual(m.token, 0)
        self.assertGreaterEqual(self.relay.ok("status")["counters"]["challenges"], 1)
        # A registration that does not carry the token is answered with the notice only.
        m.sock.sendto(w.build_register(m.conn_key, m.ticket, b'{"type":"ping"}', token=0),
                      m.relay)
        notice = m.wait_raw(pred=lambda d: len(d) == w.TOKEN_NOTICE_LEN)
        self.assertEqual(w.read_token_notice(notice), m.token)

    def test_lost_ack_is_answered_with_the_same_key_id(self):
        room = self.new_room()
        self.relay.ok("fault", kind="ack", loss=1.0, count=1)
        m = RoomMember(fetch_ticket(self.url, "erin", room["code"]))
        self.members.append(m)
        key_id = m.register()
        self.assertIsInstance(key_id, int)
        status = self.relay.ok("status")
        listed = [x for r in status["rooms"] if r["code"] == room["code"] for x in r["members"]]
        self.assertEqual([x["key_id"] for x in listed], [key_id])

    def test_forgotten_link_gets_notice_and_reregisters_as_same_member(self):
        room, a, a_id, b, b_id = self.pair()
        old_key = a.key_id
        self.relay.ok("forget", room=room["code"], member=a_id)
        a.send_control({"type": "ping", "t": 1})
        notice = a.wait_raw(pred=lambda d: len(d) == w.UNKNOWN_LINK_NOTICE_LEN)
        self.assertEqual(w.read_unknown_link_notice(notice), old_key)
        again = RoomMember(fetch_ticket(self.url, "alice", room["code"]))
        self.members.append(again)
        self.assertIsInstance(again.register(), int)
        self.assertNotEqual(again.key_id, old_key)
        self.assertEqual(again.wait_control("state")["you"], a_id)

    def test_kicked_member_is_told_and_refused_afterwards(self):
        room, a, a_id, b, b_id = self.pair()
        self.relay.ok("kick", room=room["code"], member=b_id)
        b.wait_control("kicked")
        again = RoomMember(fetch_ticket(self.url, "bob", room["code"]))
        self.members.append(again)
        self.assertEqual(again.register(), {"type": "refused", "why": "kicked"})
        state = a.wait_control("state", pred=lambda s: [p["id"] for p in s["members"]] == [a_id])
        self.assertEqual(state["you"], a_id)

    def test_gm_ticket_enters_hidden_until_reveal(self):
        room = self.new_room()
        status, _, body = http_request(self.url, "POST", f"/v1/gm/rooms/{room['code']}/tickets",
                                       {"x-dev-account": "gemma"})
        self.assertEqual(status, 403)
        self.assertEqual(json.loads(body)["error"], "not_gm")
        self.api.ok("account", name="gemma", gm=True)
        status, _, body = http_request(self.url, "POST", f"/v1/gm/rooms/{room['code']}/tickets",
                                       {"x-dev-account": "gemma"})
        self.assertEqual(status, 200)
        gm = RoomMember(json.loads(body))
        self.members.append(gm)
        self.assertIsInstance(gm.register(), int)
        self.assertTrue(gm.wait_control("state").get("hidden"))
        gm.send_control({"type": "reveal"})
        self.assertNotIn("hidden", gm.wait_control("state"))

    # -- audio ---------------------------------------------------------------

    def test_audio_reaches_the_other_member_and_echo_returns_own(self):
        room, a, a_id, b, b_id = self.pair()
        a.send_audio(7, PCM, clock=123456)
        bundle = b.wait_bundle()
        self.assertEqual(len(bundle.entries), 1)
        e = bundle.entries[0]
        self.assertEqual((e.source, e.frame, e.codec, e.channels, e.payload, e.own,
                          e.sender_clock), (a_id, 7, 0, 1, PCM, False, 123456))
        a.pump(0.15)
        self.assertEqual(a.bundles, [], "own stream returned without echo")
        a.send_control({"type": "ping", "t": 5, "echo": True})
        a.wait_control("pong")
        a.send_audio(8, PCM)
        own = a.wait_bundle()
        self.assertEqual([(x.source, x.frame, x.own) for x in own.entries], [(a_id, 8, True)])
        self.assertEqual(b.wait_bundle().entries[0].frame, 8)

    def test_pong_carries_member_figures(self):
        room, a, a_id, b, b_id = self.pair()
        self.send_frames(a, 5)
        b.pump(0.2)
        totals = {"pkts": 5, "late": 0, "lost": 1, "jitter_sum_us": 70, "jitter_count": 4}
        b.send_control({"type": "ping", "t": 4242, "rtt_ms": 3.5, "link": totals})
        pong = b.wait_control("pong")
        self.assertEqual(pong["t"], 4242)
        rows = {row[0]: row for row in pong["members"]}
        self.assertEqual(set(rows), {a_id, b_id})
        self.assertTrue(all(len(row) == 12 for row in rows.values()))
        self.assertEqual(rows[a_id][2], 5)  # frames the relay received from alice
        self.assertEqual(rows[b_id][1], 3.5)
        self.assertEqual(rows[b_id][7:], [5, 0, 1, 70, 4])

    def test_child_links_carry_metronome_and_backing_track(self):
        room, a, a_id, b, b_id = self.pair()
        for index, ping, check in [
            (3, {"type": "ping", "metronome": True},
             lambda e: e.get("metronome") is True and e.get("metronome_of") == a_id),
            (1, {"type": "ping", "pgm": {"track": "music", "of": a_id}},
             lambda e: e.get("pgm") == {"track": "music", "of": a_id}),
        ]:
            with self.subTest(index=index):
                child = ChildLink(a, index)
                self.members.append(child)
                child.register(ping)
                _, roster = b.wait_roster(pred=lambda r: any(check(e) for e in r))
                source = next(e["id"] for e in roster if check(e))
                self.assertIsNotNone(source)
                self.assertNotIn(source, (a_id, b_id))
                child.send_audio(40, PCM)
                heard = b.wait_bundle().entries[0]
                self.assertEqual((heard.source, heard.frame), (source, 40))
                a.pump(0.1)
                self.assertEqual([x.source for bb in a.bundles for x in bb.entries], [])

    # -- control -----------------------------------------------------------

    def test_control_messages_are_recorded_and_answered(self):
        room, a, a_id, b, b_id = self.pair()
        mark = self.relay.ok("received", room=room["code"])["next"]
        spot = {"x": 3, "y": 4, "d": "left"}
        a.send_control({"type": "move", "at": spot})
        self.assertEqual(b.wait_control("moved"), {"type": "moved", "id": a_id, "at": spot})
        a.send_control({"type": "emote", "kind": "clap"})
        self.assertEqual(b.wait_control("emoted"), {"type": "emoted", "id": a_id, "kind": "clap"})
        a.send_control({"type": "solo", "action": "join", "request": 1})
        sync = a.wait_control("solo_sync")
        self.assertEqual((sync["solo"]["queue"], sync["ack"]), ([a_id], 1))
        # The same request again (a resend) is acknowledged but not applied twice.
        a.send_control({"type": "solo", "action": "join", "request": 1})
        again = a.wait_control("solo_sync")
        self.assertEqual(again["solo"]["v"], sync["solo"]["v"])
        a.send_control({"type": "metronome", "on": True, "bpm": 96, "own": True,
                        "beat_one_ago_ms": 0})
        state = b.wait_control("state", pred=lambda s: s["metronome"]["on"])
        self.assertEqual((state["metronome"]["bpm"], state["metronome"]["of"]), (96.0, a_id))
        kinds = [e["message"]["type"] for e in self.relay.ok(
            "received", room=room["code"], member=a_id, since=mark)["messages"]]
        self.assertEqual(kinds, ["move", "emote", "solo", "solo", "metronome"])
        a.send_control({"type": "leave"})
        waited = self.relay.ok("wait", room=room["code"], member=a_id, type="leave",
                               since=mark, timeout_ms=2000)
        self.assertEqual(waited["message"]["message"], {"type": "leave"})
        # The holder gone, the metronome plays on as the relay's own stream, a source of its own.
        state = b.wait_control("state", pred=lambda s: len(s["members"]) == 2 and "of" not in s["metronome"])
        self.assertEqual(state["members"][0], {"id": b_id})
        clicks = state["members"][1]["id"]
        _, roster = b.wait_roster(pred=lambda r: any(e["id"] == clicks for e in r))
        self.assertEqual(next(e for e in roster if e["id"] == clicks), {"id": clicks, "name": "", "metronome": True})
        b.send_control({"type": "metronome", "on": False})  # its stream would outlive the test
        b.wait_control("state", pred=lambda s: [p["id"] for p in s["members"]] == [b_id])

    def test_a_metronome_nobody_holds_is_the_relays_click_stream_on_the_rooms_beat_clock(self):
        room, a, a_id, b, b_id = self.pair()
        asked_us = time.monotonic_ns() // 1000
        a.send_control({"type": "metronome", "on": True, "bpm": 240, "beats": 4, "accents": 1})
        state = b.wait_control("state", pred=lambda s: s["metronome"]["on"] and len(s["members"]) == 3)
        seen_us = time.monotonic_ns() // 1000
        clicks = state["members"][2]["id"]
        self.assertNotIn(clicks, (a_id, b_id))
        self.assertNotIn("of", state["metronome"])
        # The relay wrote "beat_one_ago_ms" (whole ms, rounded down) between our asking and our
        # reading, on the same monotonic clock: the bar started somewhere in this window, and how
        # wide it is depends on how long the state took to reach us, not on the stream.
        ago_us = state["beat_one_ago_ms"] * 1000
        bar_earliest_us, bar_latest_us = asked_us - ago_us - 999, seen_us - ago_us
        # 1.2 s of the stream: 64-sample PCM frames under consecutive counters.
        frames: dict = {}

        def heard():
            b.pump(0.1)
            frames.update({e.frame: e for bb in b.bundles for e in bb.entries if e.source == clicks})
            b.bundles.clear()
            return frames and max(frames) - min(frames) >= 1.2 * 48000 / 64
        until(heard, "1.2 s of the relay's clicks")
        first = min(frames)
        self.assertTrue(all(len(e.payload) == 128 and e.codec == 0 and e.channels == 1 for e in frames.values()))
        samples, clock = [], {}
        for n in range(first, max(frames) + 1):
            e = frames.get(n)
            samples += struct.unpack("<64h", e.payload) if e else [0] * 64
            if e:
                clock[len(samples) - 64] = e.sender_clock
        onsets = [i for i in range(1, len(samples))
                  if samples[i] != 0 and not any(samples[max(0, i - 200):i])]
        self.assertGreaterEqual(len(onsets), 4)
        for k in range(1, len(onsets)):
            self.assertAlmostEqual(onsets[k] - onsets[k - 1], 12000, delta=2)  # 240 BPM at 48 kHz
        # Each onset lies on the beat grid the state told: its bar start inside the window, give or
        # take a few samples (whole-µs frame stamps, whole-sample positions, a click's first sample
        # being 0); the bar's first beat is the loud one.
        for i in onsets:
            at = i - i % 64
            onset_us = clock[at] + (i - at) * 1_000_000 // 48000
            since_us = (onset_us - bar_earliest_us + 2**31) % 2**32 - 2**31  # the 32-bit clock wraps
            beat = round((since_us - (bar_latest_us - bar_earliest_us) / 2) / 250_000)
            offset_us = since_us - beat * 250_000
            self.assertTrue(-100 <= offset_us <= bar_latest_us - bar_earliest_us + 100,
                            f"onset {i}: beat {beat} starts {offset_us} µs after the earliest bar start,"
                            f" the window is {bar_latest_us - bar_earliest_us} µs")
            loud = max(abs(x) for x in samples[i:i + 1440])
            self.assertEqual(loud > 8000, beat % 4 == 0, (i, beat, loud))
        a.send_control({"type": "metronome", "on": False})
        b.wait_control("state", pred=lambda s: not s["metronome"]["on"] and len(s["members"]) == 2)
        b.pump(0.1)
        b.bundles.clear()
        b.pump(0.2)
        self.assertEqual([e.source for bb in b.bundles for e in bb.entries], [], "the stream stopped")

    def test_backing_track_sync(self):
        room, a, a_id, b, b_id = self.pair()
        a.send_control({"type": "take_pgm"})
        pgm = {"owner": a_id, "song_id": 1, "music": "練習曲", "source": "file",
               "playing": True, "position_s": 1.5, "length_s": 180.0}
        a.send_control({"type": "pgm_update", "pgm": pgm, "seq": 1, "seek_ack": 0})
        sync = b.wait_control("pgm_sync", pred=lambda m: m["pgm"] is not None)
        self.assertEqual(sync["pgm"], pgm)
        b.send_control({"type": "seek_pgm", "owner": a_id, "song_id": 1, "request": 4,
                        "seconds": 30.0})
        seek = a.wait_control("pgm_sync", pred=lambda m: m["seek"] is not None)
        self.assertEqual(seek["seek"], {"song_id": 1, "request": 4, "seconds": 30.0})
        a.send_control({"type": "pgm_update", "pgm": dict(pgm, position_s=30.0), "seq": 2,
                        "seek_ack": 4})
        done = b.wait_control("pgm_sync", pred=lambda m: m["ack"] == 4)
        self.assertIsNone(done["seek"])
        b.send_control({"type": "take_pgm"})
        self.assertEqual(a.wait_control("pgm_taken"), {"type": "pgm_taken", "by": b_id})
        self.assertIsNone(a.wait_control("pgm_sync", pred=lambda m: m["v"] > done["v"])["pgm"])

    # -- fault knobs -------------------------------------------------------

    def test_fault_knobs_change_what_arrives(self):
        room, a, a_id, b, b_id = self.pair()
        self.assertEqual(self.frames_heard_after(a, b, 10, b_id), list(range(10)))
        cases = [
            ({"loss": 1.0}, lambda frames, raw: self.assertEqual(frames, [])),
            ({"silence": True, "for_ms": 100000}, lambda frames, raw: self.assertEqual(frames, [])),
            ({"dup": 1.0}, lambda frames, raw: (self.assertEqual(frames, list(range(10))),
                                                self.assertEqual(len(raw), 10))),
            ({"bad_tag": 1.0}, lambda frames, raw: (self.assertEqual(frames, []),
                                                    self.assertEqual(len(raw), 10))),
            ({"reorder": 1.0, "count": 1},
             lambda frames, raw: self.assertEqual(frames, [1, 0] + list(range(2, 10)))),
            ({"loss": 1.0, "count": 3}, lambda frames, raw: self.assertEqual(frames, list(range(3, 10)))),
        ]
        for knob, check in cases:
            with self.subTest(knob=knob):
                self.relay.ok("fault", member=b_id, kind="audio", **knob)
                b.raw.clear()
                check(self.frames_heard_after(a, b, 10, b_id), list(b.raw))
                self.relay.ok("fault_clear")

    def frames_heard_after(self, sender: RoomMember, rcpt: RoomMember, count: int,
                           rcpt_id: int) -> list:
        rcpt.pump(0.05)
        rcpt.bundles.clear()
        taken = self.relay.ok("status")["counters"].get("audio_in", 0)
        self.send_frames(sender, count)
        # The relay has taken every frame (and sent on what it sends) before the receiver reads,
        # so that no frame of one case meets the next case's knob on a busy machine.
        until(lambda: self.relay.ok("status")["counters"].get("audio_in", 0) >= taken + count,
              f"the relay to take the {count} frames")
        return self.frames_heard(rcpt, 0.3)

    def test_delay_and_sequence_jump(self):
        room, a, a_id, b, b_id = self.pair()
        b.pump(0.1)
        self.relay.ok("fault", member=b_id, kind="audio", delay_ms=300)
        start = time.monotonic()
        a.send_audio(1, PCM)
        b.wait_bundle()
        self.assertGreaterEqual(time.monotonic() - start, 0.28)
        self.relay.ok("fault_clear")
        before = b.end.highest_received
        self.relay.ok("jump", room=room["code"], member=b_id, by=5000)
        a.send_audio(2, PCM)
        b.wait_bundle()
        self.assertGreaterEqual(b.end.highest_received, before + 5000)

    def test_unsealed_notices_and_garbage(self):
        room, a, a_id, b, b_id = self.pair()
        code = room["code"]
        self.relay.ok("notice", room=code, member=a_id, kind="version", version=7)
        self.assertEqual(w.read_version_notice(a.wait_raw(pred=lambda d: len(d) == 4)), 7)
        self.relay.ok("notice", room=code, member=a_id, kind="unknown_link")
        got = a.wait_raw(pred=lambda d: len(d) == 6)
        self.assertEqual(w.read_unknown_link_notice(got), a.key_id)
        self.relay.ok("notice", room=code, member=a_id, kind="token", token=99)
        self.assertEqual(w.read_token_notice(a.wait_raw(pred=lambda d: len(d) == 18)), 99)
        answer = self.relay.ok("garbage", room=code, member=a_id, count=5, size=40)
        self.assertEqual(answer["sent"], 5)
        a.pump(0.2)
        self.assertEqual(sum(1 for d in a.raw if len(d) == 40), 5)
        # A sealed body as given, past the size the relay itself would send.
        body = b'{"type":"kicked"}' + b" " * 1300
        self.relay.ok("send", room=code, member=a_id, body=body.hex())
        self.assertEqual(a.wait_control("kicked"), {"type": "kicked"})
        # Floods are bounded.
        self.assertEqual(self.relay.ok("garbage", room=code, member=a_id, count=10**6,
                                       size=1, interval_ms=0)["sent"], 1000)

    def test_rekey_leaves_twice_and_comes_back_as_the_same_member(self):
        room, a, a_id, b, b_id = self.pair()
        a.send_control({"type": "leave"})
        a.send_control({"type": "leave"})
        # The second leave names a link the relay has already let go.
        notice = a.wait_raw(pred=lambda d: len(d) == w.UNKNOWN_LINK_NOTICE_LEN)
        self.assertEqual(w.read_unknown_link_notice(notice), a.key_id)
        b.wait_control("state", pred=lambda st: [p["id"] for p in st["members"]] == [b_id])
        again = RoomMember(fetch_ticket(self.url, "alice", room["code"]))
        self.members.append(again)
        self.assertIsInstance(again.register(), int)
        self.assertEqual(again.wait_control("state")["you"], a_id)
        b.wait_control("state", pred=lambda st: len(st["members"]) == 2)

    def test_room_fields_reach_the_snapshot(self):
        room, a, a_id, b, b_id = self.pair()
        code = room["code"]
        live = {"stream": "s-1", "audience": 3}
        self.relay.ok("set_room", room=code, live=live, mixer=a_id, host=b_id, remaining_s=90)
        self.relay.ok("set_member", room=code, member=a_id, mix={"epoch": 5, "seq": 2})
        st_a = a.wait_control("state", pred=lambda st: "mix" in st)
        st_b = b.wait_control("state", pred=lambda st: "live" in st)
        self.assertEqual((st_a["live"], st_a["mixer"], st_a["host"], st_a["mix"]),
                         (live, a_id, b_id, {"epoch": 5, "seq": 2}))
        self.assertLessEqual(st_a["remaining_s"], 90)
        self.assertNotIn("mix", st_b, "the broadcast assignment is the receiver's own")
        # An audience member leaves the presence list; its place comes as audience_spots.
        self.relay.ok("set_member", room=code, member=b_id, seat="audience")
        st = a.wait_control("state", pred=lambda st: [p["id"] for p in st["members"]] == [a_id])
        self.assertEqual(st["you"], a_id)
        b.send_control({"type": "move", "at": {"x": 1, "y": 2, "d": "up"}})
        a.wait_control("moved")
        self.relay.ok("push", room=code, what="audience_spots")
        spots = a.wait_control("audience_spots")
        self.assertEqual(spots["spots"], [[b_id, 1, 2, "up"]])
        _, roster = a.wait_roster(pred=lambda r: any(e.get("seat") == "audience" for e in r))
        self.assertEqual([e["id"] for e in roster if e.get("seat") == "audience"], [b_id])
        a.send_control({"type": "set_live_mix", "master_db": -3.0,
                        "faders": [{"id": b_id, "db": -6.0, "mute": True}], "reverb": 20})
        mix = b.wait_control("live_mix")
        self.assertEqual((mix["master_db"], mix["faders"], mix["reverb"]),
                         (-3.0, [[b_id, -6.0, 0.0, True]], 20))

    def test_launcher_for_a_person_prints_a_working_environment(self):
        import subprocess
        proc = subprocess.Popen([sys.executable if sys.executable else "/usr/bin/python3",
                                 os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                              "standins.py"), "--idle", "5", "--room", "xyz234",
                                 "--account", "me"],
                                stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
        try:
            lines = []
            deadline = time.monotonic() + BOUND
            while time.monotonic() < deadline:
                line = proc.stdout.readline()
                if not line:
                    break
                lines.append(line.strip())
                if line.startswith("Stops"):
                    break
            env = dict(l.split(" ", 1)[1].split("=", 1) for l in lines if l.startswith("export "))
            self.assertEqual(env["VANTRELO_DEV_ACCOUNT"], "me")
            self.assertIn("room   XYZ234", lines)
            m = RoomMember(fetch_ticket(env["VANTRELO_API_URL"], "me", "XYZ234"))
            self.members.append(m)
            self.assertIsInstance(m.register(), int)
            self.assertEqual(m.wait_control("state")["capacity"], 5)
        finally:
            proc.terminate()
            proc.wait(BOUND)
            proc.stdout.close()

    # -- process life ------------------------------------------------------

    def test_stand_ins_stop_when_idle_or_at_end_of_input(self):
        for script in ("relay_standin.py", "api_standin.py"):
            with self.subTest(script=script, how="idle"):
                p = StandinProcess(script, "--idle", "0.5")
                start = time.monotonic()
                self.assertEqual(p.proc.wait(BOUND), 0)
                self.assertLess(time.monotonic() - start, 30)  # its idle time, not the 60 s of the others
                p.close()
            with self.subTest(script=script, how="eof"):
                p = StandinProcess(script, "--idle", "60")
                p.proc.stdin.close()
                self.assertEqual(p.proc.wait(BOUND), 0)
                p.close()

    def test_signals_stop_them_as_stop_does(self):
        import signal
        import subprocess
        here = os.path.dirname(os.path.abspath(__file__))
        for sig in (signal.SIGTERM, signal.SIGINT):
            for script in ("relay_standin.py", "api_standin.py"):
                with self.subTest(script=script, sig=sig.name):
                    p = StandinProcess(script, "--idle", "60")
                    p.proc.send_signal(sig)
                    self.assertEqual(p.proc.wait(BOUND), 0)
                    p.close()
            with self.subTest(script="standins.py", sig=sig.name):
                proc = subprocess.Popen(["/usr/bin/python3", os.path.join(here, "standins.py"), "--idle", "60"],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        stdin=subprocess.DEVNULL, text=True)
                try:
                    self.assertTrue(proc.stdout.readline().startswith("Vantrelo stand-ins"))
                    proc.send_signal(sig)
                    self.assertEqual(proc.wait(BOUND), 0)
                    self.assertNotIn("Traceback", proc.stderr.read())
                finally:
                    if proc.poll() is None:
                        proc.kill()
                        proc.wait(5)
                    proc.stdout.close()
                    proc.stderr.close()

    def test_a_leave_through_the_api_reaches_the_relay_at_once(self):
        room, a, a_id, b, b_id = self.pair()
        a.wait_roster(pred=lambda r: len(r) == 2)
        status, _, _ = http_request(self.url, "POST", f"/v1/rooms/{room['id']}/leave",
                                    {"x-dev-account": "bob", "api-version": "1.0.0"})
        self.assertEqual(status, 204)
        start = time.monotonic()
        _, roster = a.wait_roster(pred=lambda r: len(r) == 1)
        self.assertEqual([e["id"] for e in roster], [a_id])
        self.assertLess(time.monotonic() - start, 10.0)  # not the 20 s of silence, however busy the machine
        codes = {r["code"]: r for r in self.relay.ok("status")["rooms"]}
        self.assertEqual([m["id"] for m in codes[room["code"]]["members"]], [a_id])
        # A notice not signed with the shared secret changes nothing.
        import socket
        from standin_tickets import TicketBook
        forged = TicketBook(b"x" * 32).leave_notice(room["code"], codes[room["code"]]["members"][0]["account"])
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
            sock.sendto(forged, ("127.0.0.1", self.relay.ready["port"]))
        a.pump(0.3)
        codes = {r["code"]: r for r in self.relay.ok("status")["rooms"]}
        self.assertEqual([m["id"] for m in codes[room["code"]]["members"]], [a_id])

    def test_both_listen_on_loopback_only(self):
        def local(table: str, port: int) -> list:
            out = []
            with open(table) as f:
                for line in f.readlines()[1:]:
                    addr = line.split()[1]
                    host, p = addr.split(":")
                    if int(p, 16) == port:
                        out.append(host)
            return out
        self.assertEqual(local("/proc/net/udp", self.relay.ready["port"]), ["0100007F"])
        self.assertIn("0100007F", local("/proc/net/tcp", self.api.ready["port"]))
        self.assertEqual(set(local("/proc/net/tcp", self.api.ready["port"])), {"0100007F"})


class ApiStandin(StandinCase):
    """The REST side alone (same processes)."""

    def call(self, method, path, account="alice", body=None, headers=None):
        h = {"x-dev-account": account, "api-version": "1.0.0", "accept": "application/json"}
        h.update(headers or {})
        if body is None and method in ("POST", "PUT"):
            h.setdefault("content-length", "0")
        status, reply_headers, data = http_request(self.url, method, path, h, body)
        return status, reply_headers, (json.loads(data) if data else None)

    def test_records_every_request(self):
        mark = self.api.ok("requests")["next"]
        http_request(self.url, "PUT", "/v1/me?x=1", {"x-dev-account": "rec", "x-app-features":
                     "latest-ticket", "api-version": "1.0.0"}, {"display_name": "錄音師"})
        rec = self.api.ok("wait_request", since=mark, path="/v1/me", timeout_ms=2000)["request"]
        self.assertEqual((rec["method"], rec["target"], rec["path"], rec["status"]),
                         ("PUT", "/v1/me?x=1", "/v1/me", 200))
        headers = {k.lower(): v for k, v in rec["headers"]}
        self.assertEqual(headers["x-app-features"], "latest-ticket")
        self.assertEqual(headers["x-dev-account"], "rec")
        self.assertEqual(json.loads(rec["body"]), {"display_name": "錄音師"})
        self.assertGreater(rec["t"], time.time() - 60)

    def test_scripted_replies(self):
        err = {"error": "rate_limited", "message": "太頻繁了"}
        cases = [
            ({"status": 429, "body": err, "headers": {"Retry-After": "7"}},
             lambda s, h, b: (self.assertEqual((s, h["retry-after"], json.loads(b)), (429, "7", err)))),
            ({"status": 503, "body_text": "<html>down</html>"},
             lambda s, h, b: self.assertEqual((s, b), (503, b"<html>down</html>"))),
            ({"status": 200, "body": {"x": 1}, "date": "Thu, 01 Jan 1970 00:00:00 GMT"},
             lambda s, h, b: self.assertEqual(h["date"], "Thu, 01 Jan 1970 00:00:00 GMT")),
            ({"status": 204, "date": None}, lambda s, h, b: self.assertNotIn("date", h)),
            ({"headers": {"x-vantrelo-geo-city": "台北"}},
             lambda s, h, b: (self.assertEqual(s, 200), self.assertEqual(
                 h["x-vantrelo-geo-city"].encode("latin-1").decode("utf-8"), "台北"))),
        ]
        for script, check in cases:
            with self.subTest(script=script):
                self.api.ok("script", method="GET", path="/v1/me", **script)
                check(*http_request(self.url, "GET", "/v1/me", {"x-dev-account": "s"}))
                # One-shot: the next request is served normally again.
                self.assertEqual(http_request(self.url, "GET", "/v1/me",
                                              {"x-dev-account": "s"})[0], 200)

    def test_dropped_connection_and_delay(self):
        self.api.ok("script", path="/v1/me", drop=True)
        with self.assertRaises((http.client.RemoteDisconnected, ConnectionError)):
            http_request(self.url, "GET", "/v1/me", {"x-dev-account": "d"})
        self.api.ok("script", path="/v1/me", delay_ms=300)
        start = time.monotonic()
        self.assertEqual(http_request(self.url, "GET", "/v1/me", {"x-dev-account": "d"})[0], 200)
        self.assertGreaterEqual(time.monotonic() - start, 0.29)

    def test_clock_skew_and_geo_headers(self):
        self.api.ok("set", date_offset_s=600, geo={"country": "TW", "region": "Taipei",
                                                   "city": "Taipei"})
        try:
            _, h, _ = http_request(self.url, "GET", "/v1/me", {"x-dev-account": "g"})
        finally:
            self.api.ok("set", date_offset_s=0, geo=None)
        import email.utils
        skew = email.utils.parsedate_to_datetime(h["date"]).timestamp() - time.time()
        self.assertAlmostEqual(skew, 600, delta=5)
        self.assertEqual((h["x-vantrelo-geo-country"], h["x-vantrelo-geo-city"]), ("TW", "Taipei"))

    def test_authentication(self):
        self.api.ok("token", token="old-token", account="tina")
        self.api.ok("token", token="new-token", account="tina")
        self.api.ok("expire_token", token="old-token")
        cases = [
            ({"authorization": "Bearer old-token"}, 401, "unauthenticated"),
            ({"authorization": "Bearer new-token"}, 200, "tina"),
            ({"x-dev-account": "devvy"}, 200, "devvy"),
            ({}, 401, "unauthenticated"),
        ]
        for headers, status, what in cases:
            with self.subTest(headers=headers):
                s, _, body = http_request(self.url, "GET", "/v1/me", headers)
                data = json.loads(body)
                self.assertEqual(s, status)
                self.assertEqual(data["error"] if s != 200 else data["display_name"], what)

    def test_ticket_carries_relay_keys_and_expiry(self):
        room = self.new_room()
        t = fetch_ticket(self.url, "tic", room["code"])
        self.assertEqual(t["relay"], self.relay.ready["address"])
        self.assertEqual(t["room_id"], room["id"])
        self.assertEqual(len(base64.b64decode(t["connection_key"], validate=True)), 32)
        raw = base64.b64decode(t["ticket"], validate=True)
        self.assertGreaterEqual(len(raw), 27)
        (expires_ms,) = struct.unpack_from("<Q", raw, 19)
        import datetime
        at = datetime.datetime.fromisoformat(t["expires_at"].replace("Z", "+00:00"))
        self.assertAlmostEqual(expires_ms / 1000, at.timestamp(), delta=0.002)
        self.assertEqual(raw[27:33].decode(), room["code"])
        # A ticket with one byte changed is not admitted (no answer at all).
        bad = dict(t, ticket=base64.b64encode(raw[:-1] + bytes([raw[-1] ^ 1])).decode())
        m = RoomMember(bad, timeout=0.6)
        self.members.append(m)
        with self.assertRaises(AssertionError):
            m.register()

    def test_rooms_seats_and_leaving(self):
        s, _, room = self.call("POST", "/v1/rooms", "host1",
                               {"capacity": 3, "minutes": 120, "public": False})
        self.assertEqual((s, room["state"], room["capacity"], len(room["code"])), (202, "open", 3, 6))
        s, _, again = self.call("POST", "/v1/rooms", "host1",
                                {"capacity": 3, "minutes": 120, "public": False})
        self.assertEqual((s, again["error"], again["room_id"]), (409, "room_already_open", room["id"]))
        self.assertEqual(self.call("POST", "/v1/rooms", "host2", {"capacity": 9, "minutes": 60,
                                                                   "public": True})[0], 400)
        rid = room["id"]
        self.assertEqual(self.call("GET", f"/v1/rooms/{rid}")[2]["code"], room["code"])
        self.assertEqual(self.call("GET", "/v1/rooms/999999")[:1], (404,))
        s, _, seat = self.call("PUT", f"/v1/rooms/{rid}/seat", "guest", {"seat": "foh"})
        self.assertEqual((s, seat), (200, {"code": room["code"], "seat": "foh"}))
        s, _, taken = self.call("POST", f"/v1/rooms/{rid}/seat-tickets", "other", {"seat": "foh"})
        self.assertEqual((s, taken["error"]), (409, "foh_taken"))
        s, _, ticket = self.call("POST", f"/v1/rooms/{rid}/seat-tickets", "other")
        self.assertEqual((s, ticket["room_id"]), (200, rid))
        self.assertEqual(self.call("POST", f"/v1/rooms/{rid}/leave", "guest")[:1], (204,))
        self.assertEqual(self.call("DELETE", f"/v1/rooms/{rid}", "guest")[0], 403)
        self.assertEqual(self.call("DELETE", f"/v1/rooms/{rid}", "host1")[0], 204)
        self.assertEqual(self.call("GET", f"/v1/rooms/{rid}")[2]["state"], "closed")
        s, _, gone = self.call("POST", f"/v1/rooms/{room['code']}/tickets", "guest")
        self.assertEqual((s, gone["error"]), (410, "room_closed"))

    def test_starting_room_opens_after_the_delay(self):
        self.api.ok("set", start_delay_ms=300)
        try:
            s, _, room = self.call("POST", "/v1/rooms", "slow",
                                   {"capacity": 2, "minutes": 60, "public": False})
        finally:
            self.api.ok("set", start_delay_ms=0)
        self.assertEqual((s, room["state"]), (202, "starting"))
        self.assertEqual(self.call("POST", f"/v1/rooms/{room['code']}/tickets", "slow")[0], 409)
        # It opens once the delay is over.
        def left_start():
            state = self.call("GET", f"/v1/rooms/{room['id']}")[2]["state"]
            return None if state == "starting" else state
        self.assertEqual(until(left_start, "the room leaves its start"), "open")

    def test_account_calls(self):
        s, _, me = self.call("PUT", "/v1/me", "acct", {"display_name": "新名字"})
        self.assertEqual((s, me["display_name"]), (200, "新名字"))
        self.assertEqual(self.call("PUT", "/v1/me", "acct", {"display_name": 5})[0], 400)
        s, _, me = self.call("PUT", "/v1/me/skin", "acct", {"skin": ["hair.bob"], "character": "knight"})
        self.assertEqual((me["skin"], me["character"]), (["hair.bob"], "knight"))
        self.assertEqual(self.call("PUT", "/v1/me/blocks/abc", "acct")[0], 204)
        self.assertEqual(self.call("GET", "/v1/me/blocks", "acct")[2], {"accounts": [{"account_id": "abc"}]})
        self.assertEqual(self.call("DELETE", "/v1/me/blocks/abc", "acct")[0], 204)
        self.assertEqual(self.call("GET", "/v1/me/blocks", "acct")[2], {"accounts": []})

    def test_personal_space_and_released_skins(self):
        skins = self.call("GET", "/v1/skins", "acct")[2]["items"]
        self.assertIn("hair.bob", skins)
        self.assertTrue(any(s.startswith("character.") for s in skins))
        empty = {"effect_id": None, "layouts": {}, "theme_id": None}
        self.assertEqual(self.call("GET", "/v1/me/space", "acct")[2], empty)
        self.assertEqual(self.call("PUT", "/v1/me/space", "acct", {"theme_id": "theme.oat-sage"})[0], 200)
        self.assertEqual(self.call("PUT", "/v1/me/space/effect", "acct", {"effect_id": "effect.snow-fall"})[0], 200)
        items = [{"item_id": "furniture.sofa", "x": 3, "y": 4}]
        self.assertEqual(self.call("PUT", "/v1/me/space/layouts/theme.oat-sage", "acct", {"items": items})[0], 200)
        self.assertEqual(self.call("GET", "/v1/me/space", "acct")[2],
                         {"effect_id": "effect.snow-fall", "layouts": {"theme.oat-sage": items}, "theme_id": "theme.oat-sage"})
        # another account keeps a space of its own
        self.assertEqual(self.call("GET", "/v1/me/space", "other")[2], empty)
        # what the service would refuse, it refuses, and keeps what it had
        for method, path, body in [("PUT", "/v1/me/space", {"theme_id": 3}),
                                   ("PUT", "/v1/me/space/effect", {"effect_id": ""}),
                                   ("PUT", "/v1/me/space/layouts/theme.x", {"items": [{"item_id": "a", "x": "1", "y": 2}]}),
                                   ("PUT", "/v1/me/space/layouts/theme.x", {"items": {}})]:
            self.assertEqual(self.call(method, path, "acct", body)[0], 400, (method, path, body))
        self.assertEqual(self.call("PUT", "/v1/me/space/effect", "acct", {"effect_id": None})[0], 200)
        self.assertEqual(self.call("DELETE", "/v1/me/space/layouts/theme.oat-sage", "acct")[0], 204)
        self.assertEqual(self.call("GET", "/v1/me/space", "acct")[2], {"effect_id": None, "layouts": {}, "theme_id": "theme.oat-sage"})

    def test_live_upload_ticket_names_a_working_upload_target(self):
        room = self.new_room()
        s, _, up = self.call("POST", f"/v1/rooms/{room['id']}/live/uploads", body={"seq": 17})
        self.assertEqual(s, 200)
        self.assertEqual(sorted(up), ["expires_at", "fields", "key_prefix", "url"])
        self.assertEqual(up["key_prefix"], f"live/room{room['id']}/s/1-17.m4s")
        self.assertNotIn("key", up["fields"])
        path = "/" + up["url"].split("/", 3)[3]
        form = (b'--b\r\nContent-Disposition: form-data; name="key"\r\n\r\n' + up["key_prefix"].encode() +
                b'\r\n--b\r\nContent-Disposition: form-data; name="file"; filename="s/1-17.m4s"\r\n'
                b'Content-Type: audio/mp4\r\n\r\nsegment\r\n--b--\r\n')
        headers = {"Content-Type": "multipart/form-data; boundary=b"}
        self.assertEqual(http_request(self.url, "POST", path, headers, form)[0], 204)
        last = self.api.ok("uploads")["uploads"][-1]
        self.assertEqual((last["fields"], last["filename"], last["file_size"]),
                         ([["key", up["key_prefix"]]], "s/1-17.m4s", 7))
        # A body that is not the form is refused, as storage refuses it.
        self.assertEqual(http_request(self.url, "POST", path, headers, b"segment")[0], 400)

    def test_room_list_and_look_up_by_code(self):
        s, _, pub = self.call("POST", "/v1/rooms", "lister-host",
                              {"capacity": 4, "minutes": 60, "public": True, "name": "<b>爵士</b>"})
        s, _, priv = self.call("POST", "/v1/rooms", "lister-other",
                               {"capacity": 3, "minutes": 60, "public": False})
        listed = {r["id"]: r for r in self.call("GET", "/v1/rooms", "lister-guest")[2]["rooms"]}
        self.assertIn(pub["id"], listed)
        self.assertNotIn(priv["id"], listed, "a private room is not listed to others")
        card = listed[pub["id"]]
        self.assertEqual((card["code"], card["mine"], card["owner_name"], card["people"], card["name"]),
                         (pub["code"], False, "lister-host", 0, "<b>爵士</b>"))
        own = {r["id"]: r for r in self.call("GET", "/v1/rooms", "lister-other")[2]["rooms"]}
        self.assertEqual((own[priv["id"]]["mine"], own[priv["id"]]["code"]), (True, priv["code"]))
        # by code: a private room comes without its code, a public one with it, a lower-case code too
        cases = [(priv["code"], [priv["id"]], False), (pub["code"].lower(), [pub["id"]], True), ("ZZZZZZ", [], None)]
        for code, ids, has_code in cases:
            with self.subTest(code=code):
                found = self.call("GET", f"/v1/rooms?code={code}", "lister-guest")[2]["rooms"]
                self.assertEqual([r["id"] for r in found], ids)
                if ids:
                    self.assertEqual("code" in found[0], has_code)
        # a member counts once entered; a closed room leaves the list and the look-up
        fetch_ticket(self.url, "lister-guest", pub["code"])
        listed = {r["id"]: r for r in self.call("GET", "/v1/rooms", "lister-guest")[2]["rooms"]}
        self.assertEqual(listed[pub["id"]]["people"], 1)
        self.assertEqual(self.call("DELETE", f"/v1/rooms/{pub['id']}", "lister-host")[0], 204)
        self.assertNotIn(pub["id"], [r["id"] for r in self.call("GET", "/v1/rooms", "lister-guest")[2]["rooms"]])
        self.assertEqual(self.call("GET", f"/v1/rooms?code={pub['code']}", "lister-guest")[2]["rooms"], [])

    def test_lobby_polls_carry_the_room_list_after_each_change(self):
        s, _, first = self.call("GET", "/v1/events?wait=1&where=lobby", "poller")
        self.assertIn("rooms", first)
        cursor = first["cursor"]

        def open_room():
            time.sleep(0.3)
            self.call("POST", "/v1/rooms", "poll-host", {"capacity": 2, "minutes": 60, "public": True})
        t = threading.Thread(target=open_room)
        t.start()
        start = time.monotonic()
        s, _, reply = self.call("GET", f"/v1/events?wait=25&where=lobby&cursor={cursor}", "poller")
        t.join()
        # Far below the poll's 25 s, however busy the machine.
        self.assertLess(time.monotonic() - start, 15.0, "a new room ends the held poll")
        self.assertIn("poll-host", [r["owner_name"] for r in reply["rooms"]["rooms"]])
        s, _, idle = self.call("GET", f"/v1/events?wait=1&where=lobby&cursor={reply['cursor']}", "poller")
        self.assertNotIn("rooms", idle, "nothing changed: no list")

    def test_polls_say_who_is_online_for_the_user_card(self):
        online = lambda reply: {u["display_name"]: u for u in reply["online"]["users"]}  # noqa: E731
        s, _, first = self.call("GET", "/v1/events?wait=0&where=lobby", "online-seer")
        cursor = first["cursor"]

        def next_list():
            nonlocal cursor
            s, _, reply = self.call("GET", f"/v1/events?wait=1&where=lobby&cursor={cursor}", "online-seer")
            cursor = reply["cursor"]
            return reply if "online" in reply else None
        # a player who polls in the lobby is online there: the card of a name in the lobby chat
        # finds the account in this list
        self.call("GET", "/v1/events?wait=0&where=lobby", "online-walker")
        came = online(until(next_list, "the list with the walker in the lobby"))["online-walker"]
        self.assertEqual((came["online"], came.get("room")), (True, None))

    def test_chat_and_events_long_poll(self):
        room = self.new_room()
        rid = room["id"]
        path = f"/v1/events?wait=25&where=room&room={rid}"  # the held polls end far earlier
        start = time.monotonic()
        s, _, first = self.call("GET", path, "listener")
        self.assertLess(time.monotonic() - start, 15.0, "the first poll is answered at once")
        self.assertEqual(first["chat"], {"denied": None, "lines": [], "room_id": rid})
        cursor = first["cursor"]

        def say():
            time.sleep(0.3)
            self.call("POST", f"/v1/rooms/{rid}/chat", "talker", {"nonce": 9, "text": "嗨 \"你好\""})
        t = threading.Thread(target=say)
        t.start()
        start = time.monotonic()
        s, _, reply = self.call("GET", f"{path}&cursor={cursor}", "listener")
        held = time.monotonic() - start
        t.join()
        self.assertGreaterEqual(held, 0.25)
        self.assertLess(held, 15.0)
        [line] = reply["chat"]["lines"]
        self.assertEqual((line["text"], line["nonce"], line["name"], line["seat"]),
                         ("嗨 \"你好\"", 9, "talker", "player"))
        self.assertNotEqual(reply["cursor"], cursor)
        # Nothing new: the poll is held for its wait and answers with the cursor alone.
        start = time.monotonic()
        s, _, idle = self.call("GET", f"/v1/events?wait=1&where=room&room={rid}&cursor={reply['cursor']}",
                               "listener")
        self.assertGreaterEqual(time.monotonic() - start, 0.9)
        self.assertEqual(idle, {"cursor": reply["cursor"]})
        # Other keys of the reply, for the lobby too.
        self.api.ok("event", key="online", value={"users": [], "truncated": False})
        s, _, lobby = self.call("GET", f"/v1/events?wait=1&where=lobby&cursor={reply['cursor']}",
                                "listener")
        self.assertEqual(lobby["online"], {"users": [], "truncated": False})
        self.assertNotIn("chat", lobby)


if __name__ == "__main__":
    unittest.main()
