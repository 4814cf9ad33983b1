"""The people, mail and music paths of the API stand-in (api_standin.py), as the page calls them.

People: who is online (an account that polled /v1/events in the last ONLINE_S seconds, with the
room it is in), follows and followers (GET /v1/me/follows, /v1/me/followers, PUT and DELETE
/v1/me/follows/{id}, PUT /v1/me/followers/seen), the search by name (GET /v1/accounts?q=) and by
ids (?ids=, the badges), the weekly jam time (GET /v1/me/jam-time and /v1/accounts/{id}/jam-time:
seconds spent in rooms, counted from each ticket to the leave), the owned items (GET
/v1/me/items, PATCH /v1/me/skins for the badge), the recent YouTube songs (GET, POST,
DELETE /v1/me/youtube-songs[/{video}], ten kept) and GET /v1/meta (the grading thresholds).

Mail: room invitations (POST /v1/rooms/{id}/invites by the room's host, DELETE
/v1/rooms/{id}/invites/me by the invited; a ticket for the room accepts it), the inbox (the letters
of the game masters' campaigns whose sending window holds now and whose audience holds the
account; PUT /v1/me/inbox/seen, POST /v1/me/inbox/{id}/claim (the items become the account's),
DELETE /v1/me/inbox/{id}), the campaigns and the announcements (/v1/gm/..., game masters only).

Music: the chart library (/v1/charts, /v1/me/charts) and the chart shared into a room
(PUT/DELETE /v1/rooms/{id}/chart).

The events long-poll carries, per account, {"online": {"users", "truncated"}} (on a poll without
cursor and with the next reply after a change of who is online), {"followers":
{"users"}} (followers not yet marked seen), {"invites": {"received", "sent"}}, {"inbox":
{"messages", "unseen", "claim_version"}} and {"announcements": {"announcements"}} (those showing
now) on a poll without cursor and after each change the account can see; a room poll carries
{"room_chart": {"room_id", "chart"}} likewise. Record shapes are those the page reads.

Every method runs under the stand-in's state lock; `bump` gives the next event number and
wakes the held polls.
"""

from __future__ import annotations

import datetime
import time
import urllib.parse
from typing import Any, Callable, Iterable, Optional

ONLINE_S = 40.0
SONGS_MAX = 10
ANNOUNCEMENTS_MAX = 10
ANNOUNCEMENT_TEXT_MAX = 80
CAMPAIGN_TITLE_MAX = 40
CAMPAIGN_BODY_MAX = 500
CHART_TITLE_MAX = 80
SEARCH_MAX = 20
# What GET /v1/meta answers: the service's grading thresholds of a member's connection.
META = {"signal": {"latency_ms": {"yellow": 25, "red": 50}, "loss_pct": {"yellow": 0.5, "red": 2},
                   "late_pct": {"yellow": 3, "red": 8}, "on_s": 10, "off_s": 15}}


def iso(unix_s: float) -> str:
    return datetime.datetime.fromtimestamp(unix_s, datetime.timezone.utc).isoformat(
        timespec="milliseconds").replace("+00:00", "Z")


def parse_iso(text: Any) -> Optional[float]:
    if not isinstance(text, str):
        return None
    try:
        return datetime.datetime.fromisoformat(text.replace("Z", "+00:00")).timestamp()
    except ValueError:
        return None


def words(data: Any, *keys: str) -> dict:
    """The texts of `data` under `keys` (a missing or other value: an empty text)."""
    data = data if isinstance(data, dict) else {}
    return {k: data[k] if isinstance(data.get(k), str) else "" for k in keys}


class People:
    """`accounts()` gives every account, `rooms()` every room, `error(status, code, message)`
    makes the refusal to raise."""

    def __init__(self, bump: Callable[[], int], error, accounts: Callable[[], Iterable],
                 rooms: Callable[[], Iterable]) -> None:
        self.bump = bump
        self.error = error
        self.accounts = accounts
        self.rooms = rooms
        self.polled: dict[str, float] = {}      # account id -> last events poll (monotonic)
        self.online_ids: frozenset = frozenset()
        self.online_changed = 0.0
        self.online_told: dict[str, float] = {}  # account id -> the online change it was told
        self.follows: dict[str, dict[str, float]] = {}   # follower -> followed -> since (Unix s)
        self.followers_seen: dict[str, float] = {}
        self.jam: dict[str, float] = {}          # account id -> seconds in rooms before now
        self.jam_since: dict[str, float] = {}    # account id -> in a room since (monotonic)
        self.items: dict[str, list[str]] = {}
        self.songs: dict[str, list[dict]] = {}
        self.invites: list[dict] = []            # {room_id, from_id, to_id, kind, status}
        self.campaigns: list[dict] = []
        self.letters: dict[tuple, dict] = {}     # (campaign id, account id) -> its state
        self.claim_version: dict[str, int] = {}
        self.announcements: list[dict] = []
        self.announcements_changed = 0
        self.charts: list[dict] = []
        self.my_charts: dict[str, list[dict]] = {}
        self.room_charts: dict[int, dict] = {}
        self.room_chart_changed: dict[int, int] = {}
        self.changed_for: dict[str, int] = {}    # account id -> event number of its last change
        self.next_id = 1

    def new_id(self) -> int:
        self.next_id += 1
        return self.next_id

    def changed(self, *ids: str) -> None:
        n = self.bump()
        for i in ids:
            self.changed_for[i] = n

    def account(self, text: str):
        low = text.strip().lower()
        for acc in self.accounts():
            if text in (acc.account_id, acc.short_id) or low == acc.raw.hex():
                return acc
        return None

    # -- who is where ----------------------------------------------------------

    def room_of(self, acc) -> Optional[Any]:
        for room in self.rooms():
            if acc.account_id in room.present and room.current_state() in ("starting", "open"):
                return room
        return None

    def record(self, acc, viewer) -> dict:
        """An account as `viewer` sees it in people lists."""
        online = acc.account_id in self.online_ids
        out: dict = {"account_id": acc.account_id, "badge": acc.badge, "display_name": acc.display_name,
                     "followed_by": viewer.account_id in self.follows.get(acc.account_id, {}),
                     "following": acc.account_id in self.follows.get(viewer.account_id, {}),
                     "online": online, "skin": list(acc.skin)}
        if acc.character:
            out["character"] = acc.character
        if not online:
            seen = self.polled.get(acc.account_id)
            if seen is not None:
                out["last_seen_at"] = iso(time.time() - (time.monotonic() - seen))
            return out
        room = self.room_of(acc)
        if room is not None:
            where: dict = {"hosting": room.host is acc, "id": room.id, "name": room.name,
                           "owner_name": room.host.display_name if room.host is not None else ""}
            if room.public or room.host is viewer or viewer.account_id in room.seats:
                where["code"] = room.code
            out["room"] = where
        return out

    def polled_by(self, acc) -> None:
        """An events poll: the account is online. A change of who is online is no news of its
        own: it rides on the next reply (at the latest when a held poll's time is up)."""
        now = time.monotonic()
        self.polled[acc.account_id] = now
        online = frozenset(i for i, t in self.polled.items() if now - t < ONLINE_S)
        if online != self.online_ids:
            self.online_ids = online
            self.online_changed = time.monotonic()

    def online_news(self, acc, seen: dict) -> dict:
        """{"online": ...} when who is online changed since `acc` was last told (`seen` keeps it)."""
        if seen.get(acc.account_id) == self.online_changed:
            return {}
        seen[acc.account_id] = self.online_changed
        return {"online": self.online_segment(acc)}

    def entered(self, acc) -> None:
        self.jam_since.setdefault(acc.account_id, time.monotonic())
        for inv in self.invites:
            if inv["to_id"] == acc.account_id and inv["status"] == "pending" and self.room_of(acc) is not None \
                    and self.room_of(acc).id == inv["room_id"]:
                inv["status"] = "accepted"
                self.changed(inv["from_id"], inv["to_id"])

    def left(self, acc) -> None:
        since = self.jam_since.pop(acc.account_id, None)
        if since is not None:
            self.jam[acc.account_id] = self.jam.get(acc.account_id, 0.0) + time.monotonic() - since

    def jam_seconds(self, acc) -> int:
        since = self.jam_since.get(acc.account_id)
        return int(self.jam.get(acc.account_id, 0.0) + (time.monotonic() - since if since else 0.0))

    # -- people ------------------------------------------------------------------

    def search(self, viewer, query: str) -> dict:
        q = urllib.parse.parse_qs(query)
        if "q" in q:
            text = q["q"][0].strip().lower()[:SEARCH_MAX]
            found = [a for a in self.accounts() if text and text in a.display_name.lower() and a is not viewer]
            return {"users": [self.record(a, viewer) for a in found]}
        ids = [i for i in q.get("ids", [""])[0].split(",") if i][:50]
        users = []
        for i in ids:
            acc = self.account(i)
            if acc is not None:
                users.append({"account_id": acc.account_id, "badge": acc.badge})
        return {"users": users}

    def follow_list(self, viewer, which: str) -> dict:
        if which == "follows":
            pairs = self.follows.get(viewer.account_id, {}).items()
        else:
            pairs = [(f, s[viewer.account_id]) for f, s in self.follows.items() if viewer.account_id in s]
        users = []
        for other_id, since in pairs:
            acc = self.account(other_id)
            if acc is not None:
                users.append({**self.record(acc, viewer), "followed_at": iso(since)})
        return {"users": users}

    def follow(self, viewer, other_id: str, on: bool) -> None:
        other = self.account(other_id)
        if other is None:
            raise self.error(404, "no_account", "找不到這個帳號")
        if other is viewer:
            raise self.error(400, "bad_request", "不能追蹤自己")
        mine = self.follows.setdefault(viewer.account_id, {})
        if on and other.account_id not in mine:
            mine[other.account_id] = time.time()
        elif not on:
            mine.pop(other.account_id, None)
        self.changed(viewer.account_id, other.account_id)

    def followers_segment(self, viewer) -> dict:
        seen = self.followers_seen.get(viewer.account_id, 0.0)
        fresh = [f for f, s in self.follows.items() if s.get(viewer.account_id, 0.0) > seen]
        return {"users": [self.record(a, viewer) for a in map(self.account, fresh) if a is not None]}

    def mark_followers_seen(self, viewer) -> None:
        self.followers_seen[viewer.account_id] = time.time()
        self.changed(viewer.account_id)

    def switch_badge(self, acc, data: Any) -> None:
        items = data.get("items") if isinstance(data, dict) else None
        if not isinstance(items, list) or not all(isinstance(i, dict) and isinstance(i.get("id"), str) for i in items):
            raise self.error(400, "bad_request", "items 看不懂")
        for item in items:
            if item.get("slot") == "badge":
                if item["id"] not in self.items.get(acc.account_id, []):
                    raise self.error(403, "not_owned", "你沒有這個徽章")
                acc.badge = {"item": item["id"], "lit": True, "number": (acc.badge or {}).get("number", 1)}

    def song_list(self, acc) -> dict:
        return {"songs": [dict(s) for s in self.songs.get(acc.account_id, [])]}

    def remember_song(self, acc, data: Any) -> None:
        song = words(data, "video_id", "title")
        if not song["video_id"] or not song["title"]:
            raise self.error(400, "bad_request", "要有 video_id 和 title")
        mine = [s for s in self.songs.get(acc.account_id, []) if s["video_id"] != song["video_id"]]
        self.songs[acc.account_id] = ([song] + mine)[:SONGS_MAX]

    def forget_song(self, acc, video: str) -> None:
        self.songs[acc.account_id] = [s for s in self.songs.get(acc.account_id, []) if s["video_id"] != video]

    def online_segment(self, viewer) -> dict:
        users = [self.record(a, viewer) for a in self.accounts() if a.account_id in self.online_ids and a is not viewer]
        return {"truncated": False, "users": users}

    # -- invitations ---------------------------------------------------------------

    def invite(self, acc, room, data: Any) -> None:
        if room.host is not acc and not acc.gm:
            raise self.error(403, "not_host", "只有房主能邀請")
        other = self.account(words(data, "account_id")["account_id"])
        if other is None:
            raise self.error(404, "no_account", "找不到這個帳號")
        if acc.account_id in other.blocks or other.account_id in acc.blocks:
            raise self.error(403, "blocked", "沒辦法邀請他")
        for inv in self.invites:
            if inv["room_id"] == room.id and inv["to_id"] == other.account_id and inv["status"] == "pending":
                raise self.error(409, "already_invited", "已經邀請了")
        kind = "stage" if room.seats.get(other.account_id) == "audience" and other.account_id in room.present else "room"
        self.invites = [i for i in self.invites if not (i["room_id"] == room.id and i["to_id"] == other.account_id)]
        self.invites.append({"room_id": room.id, "from_id": acc.account_id, "to_id": other.account_id,
                             "kind": kind, "status": "pending"})
        self.changed(acc.account_id, other.account_id)

    def decline(self, acc, room) -> None:
        mine = [i for i in self.invites if i["room_id"] == room.id and i["to_id"] == acc.account_id and i["status"] == "pending"]
        if not mine:
            raise self.error(404, "no_invite", "邀請不見了")
        for inv in mine:
            inv["status"] = "declined"
            self.changed(inv["from_id"], acc.account_id)

    def invites_segment(self, viewer, room_by_id: Callable) -> dict:
        received, sent = [], []
        for inv in self.invites:
            room = room_by_id(inv["room_id"])
            if room is None or room.current_state() not in ("starting", "open"):
                continue
            sender, invited = self.account(inv["from_id"]), self.account(inv["to_id"])
            if inv["to_id"] == viewer.account_id and inv["status"] == "pending" and sender is not None:
                received.append({"from": {"account_id": sender.account_id, "display_name": sender.display_name},
                                 "kind": inv["kind"], "owner_name": room.host.display_name if room.host else "",
                                 "room_id": room.id, "room_name": room.name or ""})
            if inv["from_id"] == viewer.account_id and invited is not None:
                sent.append({"account_id": invited.account_id, "display_name": invited.display_name,
                             "room_id": room.id, "status": inv["status"]})
        return {"received": received, "sent": sent}

    # -- the inbox and the campaigns -----------------------------------------------------

    def addressed(self, campaign: dict, acc) -> bool:
        return campaign["audience"] == "everyone" or any(
            r["account_id"] == acc.account_id for r in campaign["recipients"])

    def letters_of(self, acc) -> list[tuple[dict, dict]]:
        """(campaign, letter state) of every letter of `acc`, a letter made when its sending window
        holds now (it stays once made)."""
        now = time.time()
        out = []
        for c in self.campaigns:
            key = (c["id"], acc.account_id)
            if key not in self.letters and self.addressed(c, acc) and \
                    (parse_iso(c["send_from"]) or 0) <= now < (parse_iso(c["send_to"]) or 0):
                self.letters[key] = {"seen_at": None, "claimed_at": None, "deleted": False}
            letter = self.letters.get(key)
            if letter is not None and not letter["deleted"]:
                out.append((c, letter))
        return out

    def letter_record(self, c: dict, letter: dict) -> dict:
        expires = parse_iso(c["expires_at"])
        out = {"body": c["body"], "claimed_at": letter["claimed_at"], "expired": expires is not None and time.time() >= expires,
               "id": c["id"], "items": list(c["items"]), "seen_at": letter["seen_at"], "title": c["title"]}
        if c["expires_at"]:
            out["expires_at"] = c["expires_at"]
        return out

    def inbox_segment(self, acc) -> dict:
        mine = self.letters_of(acc)
        messages = [self.letter_record(c, l) for c, l in reversed(mine)]
        return {"claim_version": self.claim_version.get(acc.account_id, 0), "messages": messages,
                "unseen": sum(1 for _, l in mine if l["seen_at"] is None)}

    def letter(self, acc, text: str) -> tuple[dict, dict]:
        for c, l in self.letters_of(acc):
            if str(c["id"]) == text:
                return c, l
        raise self.error(404, "no_message", "找不到這封信")

    def inbox_seen(self, acc) -> None:
        for _, l in self.letters_of(acc):
            l["seen_at"] = l["seen_at"] or iso(time.time())
        self.changed(acc.account_id)

    def claim(self, acc, text: str) -> None:
        c, l = self.letter(acc, text)
        if l["claimed_at"] is None:
            if self.letter_record(c, l)["expired"]:
                raise self.error(410, "inbox_expired", "這封信過期了")
            l["claimed_at"] = iso(time.time())
            owned = self.items.setdefault(acc.account_id, [])
            owned += [i for i in c["items"] if i not in owned]
            self.claim_version[acc.account_id] = self.claim_version.get(acc.account_id, 0) + 1
        self.changed(acc.account_id)

    def delete_letter(self, acc, text: str) -> None:
        self.letter(acc, text)[1]["deleted"] = True
        self.changed(acc.account_id)

    def gm(self, acc) -> None:
        if not acc.gm:
            raise self.error(403, "not_gm", "只有 GM 能用")

    def campaign_record(self, c: dict) -> dict:
        letters = [(k[1], l) for k, l in self.letters.items() if k[0] == c["id"]]
        got = {a for a, _ in letters}
        recipients = [{**r, "received": r["account_id"] in got} for r in c["recipients"]]
        return {**{k: v for k, v in c.items() if k != "recipients"}, "recipients": recipients,
                "sent": len(letters), "claimed": sum(1 for _, l in letters if l["claimed_at"])}

    def campaign_list(self, acc) -> dict:
        self.gm(acc)
        return {"campaigns": [self.campaign_record(c) for c in self.campaigns]}

    def save_campaign(self, acc, data: Any, cid: Optional[str] = None) -> dict:
        self.gm(acc)
        d = data if isinstance(data, dict) else {}
        text = words(d, "title", "body", "send_from", "send_to")
        title, body = text["title"].strip(), text["body"].strip()
        if not title or not body or len(title) > CAMPAIGN_TITLE_MAX or len(body) > CAMPAIGN_BODY_MAX:
            raise self.error(400, "invalid_campaign", "標題、內文不對")
        items = d.get("items")
        if not isinstance(items, list) or not items or len(set(items)) != len(items) or \
                not all(isinstance(i, str) and i.startswith(("furniture.", "effect.")) for i in items):
            raise self.error(400, "invalid_campaign_items", "附件不對")
        start, end = parse_iso(text["send_from"]), parse_iso(text["send_to"])
        expires = d.get("expires_at")
        if start is None or end is None or start >= end or (expires is not None and parse_iso(expires) is None):
            raise self.error(400, "invalid_campaign_dates", "時間不對")
        audience = d.get("audience")
        ids = d.get("recipients") or []
        people = [self.account(i) if isinstance(i, str) else None for i in ids]
        if audience not in ("everyone", "accounts") or (audience == "accounts") != bool(ids) or None in people:
            raise self.error(400, "invalid_campaign_recipients", "收件人不對")
        record = {"audience": audience, "body": body, "expires_at": expires, "items": sorted(items),
                  "recipients": [{"account_id": a.account_id, "display_name": a.display_name} for a in people],
                  "send_from": text["send_from"], "send_to": text["send_to"], "title": title}
        if cid is None:
            campaign = {"id": self.new_id(), **record}
            self.campaigns.append(campaign)
        else:
            campaign = next((c for c in self.campaigns if str(c["id"]) == cid), None)
            if campaign is None:
                raise self.error(404, "no_campaign", "找不到這個活動")
            had = self.campaign_record(campaign)
            if had["sent"] and sorted(campaign["items"]) != record["items"]:
                raise self.error(409, "campaign_items_locked", "已經寄出,不能改附件")
            kept = {r["account_id"] for r in record["recipients"]}
            if any(r["received"] and r["account_id"] not in kept for r in had["recipients"]):
                raise self.error(409, "campaign_recipients_locked", "已經收到信的人不能拿掉")
            campaign.update(record)
        self.changed(*(a.account_id for a in self.accounts()))
        return self.campaign_record(campaign)

    def delete_campaign(self, acc, cid: str) -> None:
        self.gm(acc)
        campaign = next((c for c in self.campaigns if str(c["id"]) == cid), None)
        if campaign is None:
            raise self.error(404, "no_campaign", "找不到這個活動")
        if self.campaign_record(campaign)["sent"]:
            raise self.error(409, "campaign_sent", "已經寄出,不能刪")
        self.campaigns.remove(campaign)

    # -- announcements --------------------------------------------------------------

    def announcement_list(self, acc) -> dict:
        self.gm(acc)
        return {"announcements": [dict(a) for a in self.announcements]}

    def showing(self) -> dict:
        now = time.time()
        on = [a for a in self.announcements
              if (parse_iso(a["starts_at"]) or 0) <= now and (a["ends_at"] is None or now < (parse_iso(a["ends_at"]) or 0))]
        return {"announcements": [dict(a) for a in on]}

    def save_announcement(self, acc, data: Any, aid: Optional[str] = None) -> dict:
        self.gm(acc)
        d = data if isinstance(data, dict) else {}
        text = " ".join(words(d, "text")["text"].replace("\t", " ").replace("\r", " ").replace("\n", " ").split())
        if not text or len(text) > ANNOUNCEMENT_TEXT_MAX:
            raise self.error(400, "invalid_announcement", "內文不對")
        starts, ends = d.get("starts_at"), d.get("ends_at")
        for t in (starts, ends):
            if t is not None and parse_iso(t) is None:
                raise self.error(400, "invalid_announcement_dates", "時間不對")
        if starts is not None and ends is not None and parse_iso(starts) >= parse_iso(ends):
            raise self.error(400, "invalid_announcement_dates", "開始要早於結束")
        if aid is None:
            if len(self.announcements) >= ANNOUNCEMENTS_MAX:
                raise self.error(409, "too_many_announcements", "公告最多 10 則")
            a = {"ends_at": ends, "id": self.new_id(), "starts_at": starts, "text": text}
            self.announcements.append(a)
        else:
            a = self.announcement(aid)
            a.update({"ends_at": ends, "starts_at": starts, "text": text})
        self.announcements_changed = self.bump()
        return dict(a)

    def announcement(self, aid: str) -> dict:
        a = next((x for x in self.announcements if str(x["id"]) == aid), None)
        if a is None:
            raise self.error(404, "no_announcement", "找不到這則公告")
        return a

    def move_announcement(self, acc, aid: str, data: Any) -> None:
        self.gm(acc)
        i = self.announcements.index(self.announcement(aid))
        j = i + (-1 if words(data, "direction")["direction"] == "up" else 1)
        if not 0 <= j < len(self.announcements):
            raise self.error(409, "cannot_move", "移不動")
        self.announcements[i], self.announcements[j] = self.announcements[j], self.announcements[i]
        self.announcements_changed = self.bump()

    def delete_announcement(self, acc, aid: str) -> None:
        self.gm(acc)
        self.announcements.remove(self.announcement(aid))
        self.announcements_changed = self.bump()

    # -- charts -----------------------------------------------------------------------

    def chart_fields(self, data: Any) -> dict:
        f = words(data, "title", "key", "body")
        f["title"] = f["title"].strip()
        if not f["title"] or len(f["title"]) > CHART_TITLE_MAX or not f["key"] or not f["body"].strip():
            raise self.error(400, "invalid_chart", "譜不對")
        return f

    def public(self, cid: str) -> dict:
        c = next((x for x in self.charts if str(x["id"]) == cid), None)
        if c is None:
            raise self.error(404, "no_chart", "沒有這份譜")
        return c

    def mine(self, acc, cid: str) -> dict:
        c = next((x for x in self.my_charts.get(acc.account_id, []) if str(x["id"]) == cid), None)
        if c is None:
            raise self.error(404, "no_chart", "沒有這份譜")
        return c

    def chart_list(self, query: str) -> dict:
        q = urllib.parse.parse_qs(query).get("q", [""])[0].strip().lower()
        found = [dict(c) for c in self.charts if q in c["title"].lower()]
        return {"charts": sorted(found, key=lambda c: -c["favs"])}

    def upload_chart(self, acc, data: Any) -> dict:
        f = self.chart_fields(data)
        at = iso(time.time())
        chart = {"id": "c" + str(self.new_id()), **f, "uploader_id": acc.account_id, "uploader_name": acc.display_name,
                 "favs": 0, "created_at": at, "updated_at": at}
        self.charts.append(chart)
        self.my_charts.setdefault(acc.account_id, []).insert(0, {"id": "m" + str(self.new_id()), "chart_id": chart["id"], **f,
                                                                 "my_key": None, "created_at": at, "updated_at": at})
        return dict(chart)

    def edit_chart(self, acc, cid: str, data: Any) -> dict:
        chart = self.public(cid)
        if chart["uploader_id"] != acc.account_id and not acc.gm:
            raise self.error(403, "not_uploader", "只有上傳的人能改")
        chart.update(self.chart_fields(data), updated_at=iso(time.time()))
        return dict(chart)

    def withdraw_chart(self, acc, cid: str) -> None:
        chart = self.public(cid)
        if chart["uploader_id"] != acc.account_id and not acc.gm:
            raise self.error(403, "not_uploader", "只有上傳的人能下架")
        self.charts.remove(chart)

    def collect(self, acc, data: Any) -> dict:
        chart = self.public(str((data or {}).get("chart_id") if isinstance(data, dict) else ""))
        mine = self.my_charts.setdefault(acc.account_id, [])
        if any(c["chart_id"] == chart["id"] for c in mine):
            raise self.error(409, "collected", "已經收藏了")
        at = iso(time.time())
        copy_ = {"id": "m" + str(self.new_id()), "chart_id": chart["id"], "title": chart["title"], "key": chart["key"],
                 "my_key": None, "body": chart["body"], "created_at": at, "updated_at": at}
        chart["favs"] += 1
        mine.insert(0, copy_)
        return dict(copy_)

    def edit_mine(self, acc, cid: str, data: Any) -> dict:
        c = self.mine(acc, cid)
        d = data if isinstance(data, dict) else {}
        if "title" in d or "body" in d:
            c.update(self.chart_fields(d))
        if "my_key" in d:
            if d["my_key"] is not None and not isinstance(d["my_key"], str):
                raise self.error(400, "invalid_chart", "key 不對")
            c["my_key"] = d["my_key"]
        c["updated_at"] = iso(time.time())
        return dict(c)

    def drop_mine(self, acc, cid: str) -> None:
        self.my_charts[acc.account_id].remove(self.mine(acc, cid))

    def share_chart(self, acc, room, data: Any) -> dict:
        if acc.account_id not in room.present:
            raise self.error(403, "not_member", "要在房裡才能分享")
        f = self.chart_fields(data)
        src = data.get("from") if isinstance(data, dict) else None
        old = self.room_charts.get(room.id)
        chart = {"sharer_id": acc.account_id, "sharer_name": acc.display_name, **f,
                 "from": src if isinstance(src, dict) else None, "version": old["version"] + 1 if old else 1,
                 "shared_at": iso(time.time())}
        self.room_charts[room.id] = chart
        self.room_chart_changed[room.id] = self.bump()
        return dict(chart)

    def unshare_chart(self, acc, room) -> None:
        if acc.account_id not in room.present:
            raise self.error(403, "not_member", "要在房裡才能收回")
        self.room_charts.pop(room.id, None)
        self.room_chart_changed[room.id] = self.bump()

    # -- the events long-poll ---------------------------------------------------------------

    def segments(self, acc, room, after: Optional[int], room_by_id: Callable) -> dict:
        """The keys of a poll reply this module owns that changed after `after` (all without)."""
        reply: dict = {}
        mine = after is None or self.changed_for.get(acc.account_id, 0) > after
        if mine:
            reply["followers"] = self.followers_segment(acc)
            reply["invites"] = self.invites_segment(acc, room_by_id)
            reply["inbox"] = self.inbox_segment(acc)
        if after is None or self.announcements_changed > after:
            reply["announcements"] = self.showing()
        if room is not None and (after is None or self.room_chart_changed.get(room.id, 0) > after):
            reply["room_chart"] = {"chart": self.room_charts.get(room.id), "room_id": room.id}
        return reply
