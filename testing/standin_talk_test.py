#!/usr/bin/python3
"""The API stand-in's lobby chat and conversations as the page and the engine's long-poll use
them: what a held poll brings, how pages cover the history, per-side read marks and hide
points, and the refusals."""

from __future__ import annotations

import base64
import json
import os
import sys
import threading
import time
import unittest
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from standin_client import StandinProcess, http_request  # noqa: E402

DEFAULT_RATES = {"lobby_rate": {"limit": 5, "window_s": 10}, "dm_rate": {"limit": 10, "window_s": 10}}


class TalkStandin(unittest.TestCase):
    api: StandinProcess

    @classmethod
    def setUpClass(cls) -> None:
        cls.api = StandinProcess("api_standin.py", "--idle", "60")
        cls.url = cls.api.ready["url"]

    @classmethod
    def tearDownClass(cls) -> None:
        cls.api.close()

    def setUp(self) -> None:
        # Most tests post more than a person would; the rate has tests of its own.
        self.api.ok("set", lobby_rate=None, dm_rate=None)
        self.addCleanup(self.api.ok, "set", **DEFAULT_RATES)

    def call(self, method, path, account, body=None):
        h = {"x-dev-account": account}
        if body is None and method in ("POST", "PUT"):
            h["content-length"] = "0"
        status, headers, data = http_request(self.url, method, path, h, body)
        return status, headers, (json.loads(data) if data else None)

    def ok(self, method, path, account, body=None):
        status, _, reply = self.call(method, path, account, body)
        self.assertIn(status, (200, 204), f"{method} {path}: {status} {reply}")
        return reply

    def me(self, account) -> str:
        return self.ok("GET", "/v1/me", account)["account_id"]

    def first_poll(self, account, where="lobby"):
        return self.ok("GET", f"/v1/events?wait=1&where={where}", account)

    def held(self, account, cursor, wait=20, where="lobby"):
        """A poll from `cursor`, in a thread, once the stand-in holds it; join() gives
        (seconds it was held, its reply)."""
        mark = self.api.ok("requests")["next"]
        out = {}

        def run():
            start = time.monotonic()
            out["reply"] = self.ok("GET", f"/v1/events?wait={wait}&where={where}&cursor={cursor}", account)
            out["held"] = time.monotonic() - start
        t = threading.Thread(target=run)
        t.start()
        end = time.monotonic() + 10
        while not self.api.ok("requests", since=mark, path="/v1/events")["requests"] and time.monotonic() < end:
            time.sleep(0.01)

        def join():
            t.join(wait + 10)
            return out["held"], out["reply"]
        return join

    def room_where(self) -> str:
        room = self.api.ok("add_room")["room"]
        return f"room&room={room['id']}"

    # -- lobby -------------------------------------------------------------

    def test_a_lobby_message_ends_held_polls_in_the_lobby_and_in_a_room(self):
        where_room = self.room_where()
        first = self.first_poll("lobby-reader")
        self.assertIsInstance(first["lobby_chat"]["messages"], list)
        self.assertIsInstance(first["conversations"]["conversations"], list)
        in_room = self.first_poll("room-reader", where_room)
        self.assertIn("lobby_chat", in_room, "the sidebar's lobby tab reads it in a room too")
        lobby = self.held("lobby-reader", first["cursor"])
        room = self.held("room-reader", in_room["cursor"], where=where_room)
        said = self.ok("POST", "/v1/lobby/messages", "lobby-writer", {"text": "  有人要練團嗎?  ", "nonce": 41})
        self.assertEqual((said["text"], said["name"], said["account_id"]), ("有人要練團嗎?", "lobby-writer", self.me("lobby-writer")))
        for join in (lobby, room):
            held, reply = join()
            self.assertLess(held, 10.0, "the new message ends the held poll")
            self.assertEqual(reply["lobby_chat"]["messages"][-1], said)
            # nothing new since: no segment
            idle = self.ok("GET", f"/v1/events?wait=0&where=lobby&cursor={reply['cursor']}", "lobby-reader")
            self.assertNotIn("lobby_chat", idle)

    def test_the_segment_and_the_older_pages_cover_the_history_once(self):
        for i in range(120):
            self.api.ok("lobby", name=f"seeder{i % 3}", text=f"m{i}", nonce=i)
        segment = self.first_poll("pager")["lobby_chat"]["messages"]
        seqs = [m["seq"] for m in segment]
        self.assertEqual(len(seqs), 50)
        self.assertEqual(seqs, list(range(seqs[0], seqs[0] + 50)), "consecutive, oldest first")
        newest = self.ok("GET", "/v1/lobby/messages", "pager")["messages"]
        self.assertEqual([m["seq"] for m in newest], seqs, "without before: the newest page")
        seen = list(seqs)
        while seen[0] > 1:
            page = [m["seq"] for m in self.ok("GET", f"/v1/lobby/messages?before={seen[0]}", "pager")["messages"]]
            self.assertTrue(page and len(page) <= 50 and page == sorted(page), page)
            self.assertEqual(page[-1], seen[0] - 1, "each page ends right below the lowest known")
            seen = page + seen
        self.assertEqual(seen, list(range(1, seen[-1] + 1)), "every message once, from seq 1")
        self.assertEqual(self.ok("GET", "/v1/lobby/messages?before=1", "pager")["messages"], [])

    def test_a_repeated_nonce_a_quote_and_mentions_by_any_form_of_the_id(self):
        bob = self.me("mention-bob")
        raw = uuid.UUID(bob).bytes
        long_text = "一二三四五六七八九十" * 4
        quoted = self.ok("POST", "/v1/lobby/messages", "mention-ann", {"text": long_text, "nonce": 7})
        again = self.ok("POST", "/v1/lobby/messages", "mention-ann", {"text": "other words", "nonce": 7})
        self.assertEqual(again, quoted, "a retry with the same nonce is the stored message")
        self.assertEqual(self.ok("GET", "/v1/lobby/messages", "x")["messages"][-1]["seq"], quoted["seq"])
        forms = (bob, raw.hex(), base64.urlsafe_b64encode(raw).rstrip(b"=").decode(), bob.upper())
        for nonce, form in enumerate(forms):
            with self.subTest(form=form):
                m = self.ok("POST", "/v1/lobby/messages", "mention-carl",
                            {"text": "@mention-bob 來", "nonce": nonce,
                             "reply_to": quoted["seq"], "mentions": [form, form, "no-such-account"]})
                self.assertEqual(m["mentions"], [{"account_id": bob, "name": "mention-bob"}])
                self.assertEqual(m["reply_to"], {"account_id": quoted["account_id"], "name": "mention-ann",
                                                 "seq": quoted["seq"], "text": long_text[:30]})

    def test_lobby_refusals(self):
        top = self.ok("GET", "/v1/lobby/messages", "x")["messages"]
        missing = (top[-1]["seq"] if top else 0) + 1000
        cases = [
            ("POST", "/v1/lobby/messages", {"text": "   ", "nonce": 1}, 400, "invalid_text"),
            ("POST", "/v1/lobby/messages", {"text": "字" * 121, "nonce": 1}, 400, "invalid_text"),
            ("POST", "/v1/lobby/messages", {"text": "hi", "nonce": -1}, 400, "invalid_nonce"),
            ("POST", "/v1/lobby/messages", {"text": "hi", "nonce": 2 ** 32}, 400, "invalid_nonce"),
            ("POST", "/v1/lobby/messages", {"text": "hi", "nonce": True}, 400, "invalid_nonce"),
            ("POST", "/v1/lobby/messages", ["hi"], 400, "bad_request"),
            ("POST", "/v1/lobby/messages", {"text": "hi", "nonce": 3, "reply_to": "1"}, 400, "bad_request"),
            ("POST", "/v1/lobby/messages", {"text": "hi", "nonce": 4, "reply_to": missing}, 404, "no_message"),
            ("POST", "/v1/lobby/messages", {"text": "hi", "nonce": 5, "mentions": ["a"] * 6}, 400, "bad_request"),
            ("POST", "/v1/lobby/messages", {"text": "hi", "nonce": 6, "mentions": [1]}, 400, "bad_request"),
            ("GET", "/v1/lobby/messages?before=0", None, 400, "bad_request"),
            ("GET", "/v1/lobby/messages?before=x", None, 400, "bad_request"),
        ]
        for method, path, body, status, code in cases:
            with self.subTest(path=path, body=body):
                got, _, reply = self.call(method, path, "refused", body)
                self.assertEqual((got, reply["error"]), (status, code), reply)
        self.assertEqual(self.ok("GET", "/v1/lobby/messages", "x")["messages"], top, "nothing was stored")
        # 120 code points is the longest line
        self.assertEqual(self.call("POST", "/v1/lobby/messages", "refused", {"text": "字" * 120, "nonce": 9})[0], 200)

    def test_posting_faster_than_the_rate_is_refused_with_retry_after(self):
        self.api.ok("set", lobby_rate={"limit": 2, "window_s": 30}, dm_rate={"limit": 1, "window_s": 30})
        cid = self.ok("POST", f"/v1/me/dms/{self.me('rate-bob')}", "rate-ann")["conversation_id"]
        roads = [("/v1/lobby/messages", 2, "說太快了"), (f"/v1/me/conversations/{cid}/messages", 1, "傳太快了")]
        for path, limit, words in roads:
            with self.subTest(path=path):
                for nonce in range(limit):
                    self.ok("POST", path, "rate-ann", {"text": "快", "nonce": nonce})
                status, headers, reply = self.call("POST", path, "rate-ann", {"text": "快", "nonce": 99})
                self.assertEqual((status, reply["error"]), (429, "rate_limited"))
                self.assertTrue(reply["message"].startswith(words), reply)
                self.assertTrue(1 <= int(headers["retry-after"]) <= 30, headers)
                # the retry of a stored post is no new post; another account has its own rate
                self.assertEqual(self.call("POST", path, "rate-ann", {"text": "快", "nonce": 0})[0], 200)
        self.assertEqual(self.call("POST", "/v1/lobby/messages", "rate-other", {"text": "慢", "nonce": 1})[0], 200)

    # -- conversations -----------------------------------------------------

    def test_one_conversation_per_pair_listed_from_its_first_message_and_only_to_its_two(self):
        ann, bob = self.me("pair-ann"), self.me("pair-bob")
        raw = uuid.UUID(bob).bytes
        cid = self.ok("POST", f"/v1/me/dms/{raw.hex()}", "pair-ann")["conversation_id"]
        short_ann = base64.urlsafe_b64encode(uuid.UUID(ann).bytes).rstrip(b"=").decode()
        self.assertEqual(self.ok("POST", f"/v1/me/dms/{short_ann}", "pair-bob")["conversation_id"], cid)
        self.assertEqual(self.ok("POST", f"/v1/me/dms/{bob}", "pair-ann")["conversation_id"], cid)
        bob_first = self.first_poll("pair-bob")
        other_first = self.first_poll("pair-outsider")
        for who, poll in (("pair-ann", self.first_poll("pair-ann")), ("pair-bob", bob_first)):
            self.assertNotIn(cid, [c["id"] for c in poll["conversations"]["conversations"]], who)
        bob_wait = self.held("pair-bob", bob_first["cursor"])
        other_wait = self.held("pair-outsider", other_first["cursor"], wait=1)
        sent = self.ok("POST", f"/v1/me/conversations/{cid}/messages", "pair-ann", {"text": " 晚上練? ", "nonce": 5})
        self.assertEqual((sent["seq"], sent["text"], sent["account_id"]), (1, "晚上練?", ann))
        held, reply = bob_wait()
        self.assertLess(held, 10.0, "the message ends the peer's held poll")
        [listed] = [c for c in reply["conversations"]["conversations"] if c["id"] == cid]
        self.assertEqual((listed["kind"], listed["seq"], listed["unread"], listed["hidden_seq"]), ("dm", 1, 1, 0))
        self.assertEqual((listed["peer"]["account_id"], listed["peer"]["display_name"]), (ann, "pair-ann"))
        held, reply = other_wait()
        self.assertNotIn("conversations", reply, "someone else's conversation wakes no poll")
        [mine] = self.ok("GET", "/v1/me/conversations", "pair-ann")["conversations"]
        self.assertEqual((mine["unread"], mine["peer"]["account_id"]), (0, bob), "one's own message is read")
        # a new name reaches the peer's list
        self.ok("PUT", "/v1/me", "pair-ann", {"display_name": "安"})
        [renamed] = self.ok("GET", "/v1/me/conversations", "pair-bob")["conversations"]
        self.assertEqual(renamed["peer"]["display_name"], "安")

    def test_read_marks_and_hide_points_belong_to_one_side(self):
        self.me("side-bob")
        cid = None
        for n in range(3):
            cid = self.api.ok("dm", name="side-ann", to="side-bob", text=f"第 {n + 1} 則", nonce=n)["conversation_id"]
        base = f"/v1/me/conversations/{cid}"

        def listed(account):
            [c] = [c for c in self.ok("GET", "/v1/me/conversations", account)["conversations"] if c["id"] == cid]
            return c["seq"], c["unread"], c["hidden_seq"]
        self.assertEqual(listed("side-bob"), (3, 3, 0))
        self.ok("PUT", base + "/read", "side-bob", {"seq": 2})
        self.assertEqual(listed("side-bob"), (3, 1, 0))
        self.ok("PUT", base + "/read", "side-bob", {"seq": 0})
        self.assertEqual(listed("side-bob"), (3, 1, 0), "a read mark never goes back")
        self.ok("PUT", base + "/read", "side-bob", {"seq": 99})
        self.assertEqual(listed("side-bob"), (3, 0, 0), "a mark past the end reads all")
        self.ok("PUT", base + "/hidden", "side-bob", {"seq": 3})
        self.assertEqual(listed("side-bob"), (3, 0, 3))
        self.assertEqual(listed("side-ann"), (3, 0, 0), "the other side keeps its own")
        self.ok("POST", base + "/messages", "side-ann", {"text": "還在嗎", "nonce": 77})
        seq, unread, hidden = listed("side-bob")
        self.assertEqual((unread, hidden), (1, 3))
        self.assertGreater(seq, hidden, "a newer message brings the conversation back")
        self.ok("PUT", base + "/hidden", "side-bob", {"seq": 0})
        self.assertEqual(listed("side-bob")[2], 0)
        cases = [
            ("GET", base + "/messages", "side-outsider", None, 404, "no_conversation"),
            ("POST", base + "/messages", "side-outsider", {"text": "hi", "nonce": 1}, 404, "no_conversation"),
            ("PUT", base + "/read", "side-outsider", {"seq": 1}, 404, "no_conversation"),
            ("PUT", base + "/hidden", "side-outsider", {"seq": 1}, 404, "no_conversation"),
            ("GET", "/v1/me/conversations/nope/messages", "side-bob", None, 404, "no_conversation"),
            ("PUT", base + "/read", "side-bob", {"seq": -1}, 400, "bad_request"),
            ("PUT", base + "/hidden", "side-bob", {"seq": "3"}, 400, "bad_request"),
            ("POST", base + "/messages", "side-bob", {"text": "字" * 301, "nonce": 1}, 400, "invalid_text"),
            ("GET", base + "/messages?after=1&before=3", "side-bob", None, 400, "bad_request"),
            ("POST", "/v1/me/dms/no-such-account", "side-bob", None, 404, "no_account"),
            ("POST", f"/v1/me/dms/{self.me('side-bob')}", "side-bob", None, 400, "bad_request"),
        ]
        for method, path, who, body, status, code in cases:
            with self.subTest(method=method, path=path, who=who):
                got, _, reply = self.call(method, path, who, body)
                self.assertEqual((got, reply["error"]), (status, code), reply)

    def test_message_pages_newest_after_and_before(self):
        self.me("page-bob")
        for n in range(60):
            cid = self.api.ok("dm", name="page-ann" if n % 2 else "page-bob", to="page-bob" if n % 2 else "page-ann",
                              text=f"m{n + 1}", nonce=n)["conversation_id"]
        base = f"/v1/me/conversations/{cid}/messages"

        def seqs(query):
            return [m["seq"] for m in self.ok("GET", base + query, "page-bob")["messages"]]
        self.assertEqual(seqs(""), list(range(11, 61)))
        self.assertEqual(seqs("?after=55"), [56, 57, 58, 59, 60])
        self.assertEqual(seqs("?after=0"), list(range(1, 51)))
        self.assertEqual(seqs("?before=11"), list(range(1, 11)))
        self.assertEqual(seqs("?after=60"), [])
        first = self.ok("GET", base + "?before=2", "page-bob")["messages"][0]
        self.assertEqual((first["text"], sorted(first)), ("m1", ["account_id", "said_at", "seq", "text"]))


if __name__ == "__main__":
    unittest.main()
