#!/usr/bin/python3
"""The API stand-in serves every path the page calls: the paths are read from the page's own
sources (every "/v1/..." text with the methods its call names), each is asked of the stand-in and
must reach a route of its own (not the stand-in's "沒有這個路徑" or a refused method), and a reply
to a read holds every key that the page's test double of the service (app/test/doubles/fake-api.mjs)
answers with. Then what the page does with them between two accounts: follows, invitations, gifts,
announcements, a shared chart, a broadcast, a kick and a longer rental."""

from __future__ import annotations

import json
import os
import pathlib
import re
import subprocess
import sys
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from standin_client import RoomMember, StandinsCase, fetch_ticket, http_request  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parent.parent
PAGE = ROOT / "app" / "src"
FAKE_API = ROOT / "app" / "test" / "doubles" / "fake-api.mjs"
METHODS = ("GET", "POST", "PUT", "PATCH", "DELETE")
PATH_TEXT = re.compile(r"""['`](/v1/[^'`$\s]*)['`]""")
METHOD_TEXT = re.compile(r"""['"](GET|POST|PUT|PATCH|DELETE)['"]""")


def page_calls() -> dict[str, tuple[set, bool]]:
    """Every path template the page's sources name: the methods its calls name before it on the
    same line, and whether some use of it leaves the method to other code (a path kept in a
    variable, as by the GM panels' helpers): then any method that is served will do."""
    calls: dict[str, tuple[set, bool]] = {}
    for source in sorted(PAGE.rglob("*.js")):
        for line in source.read_text("utf-8").splitlines():
            for m in PATH_TEXT.finditer(line):
                call = line[:m.start()]
                call = call[call.rfind("apiCall(") if "apiCall(" in call else max(call.rfind("call("), 0):]
                methods = set(METHOD_TEXT.findall(call))
                named, open_ = calls.get(m.group(1), (set(), False))
                calls[m.group(1)] = (named | methods, open_ or not methods)
    return calls


def fake_answers(requests: list[tuple[str, str]]) -> dict:
    """What the page's test double of the service answers to each (method, path), by node."""
    script = ("import { answer, defaultStore } from %s;\n"
              "const api = { store: defaultStore(), requests: [], scripted: [] };\n"
              "const out = {};\n"
              "for (const [m, p] of %s) out[m + ' ' + p] = answer(api, m, p, undefined);\n"
              "console.log(JSON.stringify(out));\n") % (json.dumps(FAKE_API.as_uri()), json.dumps(requests))
    done = subprocess.run(["node", "--input-type=module", "-e", script], capture_output=True, text=True,
                          timeout=60, check=True)
    return json.loads(done.stdout)


class ApiCase(StandinsCase):

    def call(self, who: str, method: str, path: str, body=None) -> tuple[int, object]:
        headers = {"x-dev-account": who}
        if body is None and method in ("POST", "PUT", "PATCH"):
            headers["content-length"] = "0"
        status, _, raw = http_request(self.url, method, path, headers, body)
        return status, json.loads(raw) if raw else None

    def ok(self, who: str, method: str, path: str, body=None):
        status, reply = self.call(who, method, path, body)
        self.assertLess(status, 300, f"{who} {method} {path}: {status} {reply}")
        return reply

    def me(self, who: str) -> str:
        return self.ok(who, "GET", "/v1/me")["account_id"]

    def poll(self, who: str, room: int | None = None) -> dict:
        """One events poll without cursor: everything the account may see now."""
        where = f"where=room&room={room}" if room is not None else "where=lobby"
        return self.ok(who, "GET", f"/v1/events?{where}&wait=0")

    def open_room(self, host: str) -> dict:
        room = self.ok(host, "POST", "/v1/rooms", {"capacity": 4, "minutes": 60, "public": False})
        fetch_ticket(self.url, host, room["code"])
        return room


class EveryPageCall(ApiCase):
    def test_every_path_the_page_calls_is_served_with_the_doubles_keys(self):
        calls = page_calls()
        # The table is the page's: it holds its calls of every kind, not a list written here.
        for expected in ("/v1/me/youtube-songs", "/v1/me/follows", "/v1/accounts?q=", "/v1/rooms/{id}/invites",
                         "/v1/gm/announcements", "/v1/me/inbox/{id}/claim", "/v1/accounts/{id}/jam-time"):
            self.assertIn(expected, calls)
        self.ok("paths-gm", "GET", "/v1/me")
        self.api.ok("account", name="paths-gm", gm=True)
        room = self.open_room("paths-gm")
        other = self.me("paths-other")
        filled = {}
        for template, (named, open_) in sorted(calls.items()):
            path = template.replace("{id}", str(room["id"]) if template.startswith(("/v1/rooms/", "/v1/gm/rooms/")) else other)
            path = re.sub(r"\{[A-Za-z]+\}", other, path)
            if path.endswith("="):
                path += urllib.parse.quote("paths")
            filled[template] = (path, sorted(named), open_)
        reads = [("GET", path) for path, named, open_ in filled.values() if "GET" in named or open_]
        fake = fake_answers(reads)
        # Reads first, then what changes things, what ends the room last.
        ends = lambda t: t.startswith(("/v1/rooms/{id}", "/v1/gm/rooms/")) and t.count("/") == 3  # noqa: E731
        for template, (path, named, open_) in sorted(filled.items(), key=lambda kv: (kv[1][1] != ["GET"], ends(kv[0]))):
            served = []
            for method in (METHODS if open_ else named):
                status, reply = self.call("paths-gm", method, path, {} if method in ("POST", "PUT", "PATCH") else None)
                unknown = status == 404 and isinstance(reply, dict) and reply.get("error") == "not_found"
                if not unknown and status != 405:
                    served.append(method)
                double = fake.get(f"{method} {path}")
                if method == "GET" and status < 300 and double and double["status"] < 300:
                    missing = set(double["body"]) - set(reply)
                    self.assertEqual(missing, set(), f"GET {template}: keys the page's double answers with")
            self.assertEqual([m for m in named if m not in served], [], f"{template}: methods the page calls not served")
            self.assertTrue(served, f"{template}: no method served")


class BetweenTwoAccounts(ApiCase):
    def test_follows_reach_the_followed_as_a_new_follower_until_seen(self):
        ann, bob = self.me("f-ann"), self.me("f-bob")
        self.ok("f-ann", "PUT", f"/v1/me/follows/{bob}")
        follows = self.ok("f-ann", "GET", "/v1/me/follows")["users"]
        self.assertEqual([(u["account_id"], u["following"]) for u in follows], [(bob, True)])
        self.assertEqual([u["account_id"] for u in self.poll("f-bob")["followers"]["users"]], [ann])
        self.assertEqual([u["account_id"] for u in self.ok("f-bob", "GET", "/v1/me/followers")["users"]], [ann])
        follower = self.ok("f-bob", "GET", "/v1/me/followers")["users"][0]
        self.assertEqual((follower["followed_by"], follower["following"]), (True, False), "she follows him, not he her")
        self.ok("f-bob", "PUT", "/v1/me/followers/seen")
        self.assertEqual(self.poll("f-bob")["followers"]["users"], [])
        self.ok("f-ann", "DELETE", f"/v1/me/follows/{bob}")
        self.assertEqual(self.ok("f-bob", "GET", "/v1/me/followers")["users"], [])
        found = self.ok("f-bob", "GET", "/v1/accounts?q=f-an")["users"]
        self.assertEqual([u["account_id"] for u in found], [ann])
        self.assertEqual(self.call("f-ann", "PUT", "/v1/me/follows/nobody")[0], 404)

    def test_an_invitation_reaches_the_invited_and_its_answer_the_host(self):
        room = self.open_room("i-host")
        guest = self.me("i-guest")
        self.ok("i-host", "POST", f"/v1/rooms/{room['id']}/invites", {"account_id": guest})
        received = self.poll("i-guest")["invites"]["received"]
        self.assertEqual(received, [{"from": {"account_id": self.me("i-host"), "display_name": "i-host"}, "kind": "room",
                                     "owner_name": "i-host", "room_id": room["id"], "room_name": ""}])
        self.assertEqual(self.call("i-host", "POST", f"/v1/rooms/{room['id']}/invites", {"account_id": guest})[1]["error"],
                         "already_invited")
        self.ok("i-guest", "DELETE", f"/v1/rooms/{room['id']}/invites/me")
        self.assertEqual(self.poll("i-guest")["invites"]["received"], [])
        self.assertEqual([s["status"] for s in self.poll("i-host")["invites"]["sent"]], ["declined"])
        self.assertEqual(self.call("i-guest", "DELETE", f"/v1/rooms/{room['id']}/invites/me")[1]["error"], "no_invite")
        # Invited again and coming in: accepted.
        self.ok("i-host", "POST", f"/v1/rooms/{room['id']}/invites", {"account_id": guest})
        fetch_ticket(self.url, "i-guest", room["code"])
        self.assertEqual([s["status"] for s in self.poll("i-host")["invites"]["sent"]], ["accepted"])
        self.assertEqual(self.call("i-guest", "POST", f"/v1/rooms/{room['id']}/invites", {"account_id": guest})[1]["error"],
                         "not_host")

    def test_a_gift_campaign_fills_the_inbox_and_a_claim_the_items(self):
        self.ok("g-gm", "GET", "/v1/me")
        self.api.ok("account", name="g-gm", gm=True)
        fan = self.me("g-fan")
        now = time.time()
        iso = lambda t: time.strftime("%Y-%m-%dT%H:%M:%S.000Z", time.gmtime(t))  # noqa: E731
        body = {"title": "開幕禮", "body": "送你一張沙發", "items": ["furniture.sofa"], "audience": "accounts",
                "recipients": [fan], "send_from": iso(now - 60), "send_to": iso(now + 3600), "expires_at": None}
        self.assertEqual(self.call("g-fan", "POST", "/v1/gm/inbox/campaigns", body)[1]["error"], "not_gm")
        made = self.ok("g-gm", "POST", "/v1/gm/inbox/campaigns", body)
        self.ok("g-gm", "PUT", f"/v1/gm/inbox/campaigns/{made['id']}", {**body, "title": "開幕大禮"})
        inbox = self.poll("g-fan")["inbox"]
        self.assertEqual((inbox["unseen"], [m["title"] for m in inbox["messages"]]), (1, ["開幕大禮"]))
        letter = inbox["messages"][0]
        self.assertEqual((letter["items"], letter["claimed_at"], letter["expired"]), (["furniture.sofa"], None, False))
        self.ok("g-fan", "PUT", "/v1/me/inbox/seen")
        self.ok("g-fan", "POST", f"/v1/me/inbox/{letter['id']}/claim")
        inbox = self.poll("g-fan")["inbox"]
        self.assertEqual((inbox["unseen"], inbox["claim_version"]), (0, 1))
        self.assertIsNotNone(inbox["messages"][0]["claimed_at"])
        self.assertEqual(self.ok("g-fan", "GET", "/v1/me/items")["items"], ["furniture.sofa"])
        listed = self.ok("g-gm", "GET", "/v1/gm/inbox/campaigns")["campaigns"]
        self.assertEqual([(c["id"], c["sent"], c["claimed"], c["recipients"][0]["received"]) for c in listed],
                         [(made["id"], 1, 1, True)])
        self.assertEqual(self.call("g-gm", "DELETE", f"/v1/gm/inbox/campaigns/{made['id']}")[1]["error"], "campaign_sent")
        self.ok("g-fan", "DELETE", f"/v1/me/inbox/{letter['id']}")
        self.assertEqual(self.poll("g-fan")["inbox"]["messages"], [])
        self.assertEqual(self.poll("g-gm")["inbox"]["messages"], [], "addressed to the fan alone")

    def test_announcements_show_to_everybody_in_their_order_and_time(self):
        self.ok("a-gm", "GET", "/v1/me")
        self.api.ok("account", name="a-gm", gm=True)
        first = self.ok("a-gm", "POST", "/v1/gm/announcements", {"text": "今晚\n維修", "starts_at": None, "ends_at": None})
        self.assertEqual(first["text"], "今晚 維修")
        later = self.ok("a-gm", "POST", "/v1/gm/announcements",
                        {"text": "明天的", "starts_at": "2999-01-01T00:00:00.000Z", "ends_at": None})
        shown = lambda: [a["id"] for a in self.poll("a-someone")["announcements"]["announcements"]]  # noqa: E731
        self.assertIn(first["id"], shown())
        self.assertNotIn(later["id"], shown(), "not started yet")
        self.ok("a-gm", "PUT", f"/v1/gm/announcements/{later['id']}", {"text": "明天的維修", "starts_at": None, "ends_at": None})
        self.assertIn(later["id"], shown(), "started now")
        self.ok("a-gm", "POST", f"/v1/gm/announcements/{later['id']}/move", {"direction": "up"})
        order = [a["id"] for a in self.ok("a-gm", "GET", "/v1/gm/announcements")["announcements"]]
        self.assertLess(order.index(later["id"]), order.index(first["id"]))
        self.assertEqual(self.call("a-gm", "POST", "/v1/gm/announcements", {"text": "字" * 81})[1]["error"], "invalid_announcement")
        self.ok("a-gm", "DELETE", f"/v1/gm/announcements/{first['id']}")
        self.assertNotIn(first["id"], shown())

    def test_a_chart_shared_into_a_room_reaches_its_room_poll(self):
        room = self.open_room("c-host")
        shared = self.ok("c-host", "PUT", f"/v1/rooms/{room['id']}/chart", {"title": "Blue Bossa", "key": "Cm", "body": "| Cm7 |"})
        self.assertEqual((shared["version"], shared["sharer_name"], shared["from"]), (1, "c-host", None))
        self.assertEqual(self.poll("c-host", room["id"])["room_chart"], {"chart": shared, "room_id": room["id"]})
        self.ok("c-host", "DELETE", f"/v1/rooms/{room['id']}/chart")
        self.assertEqual(self.poll("c-host", room["id"])["room_chart"]["chart"], None)
        made = self.ok("c-host", "POST", "/v1/charts", {"title": "Autumn Leaves", "key": "G", "body": "| Am7 |"})
        self.assertEqual([c["chart_id"] for c in self.ok("c-host", "GET", "/v1/me/charts")["charts"]], [made["id"]])
        self.ok("c-fan", "POST", "/v1/me/charts", {"chart_id": made["id"]})
        self.assertEqual(self.ok("c-fan", "GET", "/v1/charts?q=autumn")["charts"][0]["favs"], 1)
        self.assertEqual(self.call("c-fan", "POST", "/v1/me/charts", {"chart_id": made["id"]})[1]["error"], "collected")

    def test_the_hosts_tools_reach_the_relay(self):
        room = self.open_room("h-host")
        host = RoomMember(fetch_ticket(self.url, "h-host", room["code"]))
        guest = RoomMember(fetch_ticket(self.url, "h-guest", room["code"]))
        try:
            self.assertIsInstance(host.register(), int)
            self.assertIsInstance(guest.register(), int)
            host_id = host.wait_control("state")["you"]
            self.ok("h-host", "PUT", f"/v1/rooms/{room['id']}/live")
            live = guest.wait_control("state", pred=lambda s: "live" in s)
            self.assertEqual((live["live"], live["mixer"]), ({"stream": f"room{room['id']}", "audience": 0}, host_id))
            self.assertEqual(host.wait_control("state", pred=lambda s: "mix" in s)["mix"], {"epoch": 1, "seq": 0})
            self.ok("h-host", "DELETE", f"/v1/rooms/{room['id']}/live")
            guest.wait_control("state", pred=lambda s: "live" not in s)
            before = self.ok("h-host", "GET", f"/v1/rooms/{room['id']}")["closes_at"]
            self.assertEqual(self.ok("h-host", "POST", f"/v1/rooms/{room['id']}/extensions"), {"minutes": 120})
            longer = guest.wait_control("state", pred=lambda s: s.get("remaining_s", 0) > 3600)
            self.assertGreater(longer["remaining_s"], 3600)
            self.assertNotEqual(self.ok("h-host", "GET", f"/v1/rooms/{room['id']}")["closes_at"], before)
            self.assertEqual(self.call("h-guest", "POST", f"/v1/rooms/{room['id']}/kicks", {"account_id": host_id})[1]["error"],
                             "not_host")
            self.ok("h-host", "POST", f"/v1/rooms/{room['id']}/kicks", {"account_id": self.me("h-guest")})
            guest.wait_control("kicked")
            host.wait_control("state", pred=lambda s: [m["id"] for m in s["members"]] == [host_id])
            self.assertEqual(fetch_ticket(self.url, "h-guest", room["code"])["room_id"], room["id"])
            again = RoomMember(fetch_ticket(self.url, "h-guest", room["code"]))
            try:
                self.assertEqual(again.register(), {"type": "refused", "why": "kicked"})
            finally:
                again.close()
        finally:
            host.close()
            guest.close()


if __name__ == "__main__":
    unittest.main()
