"""The lobby chat and the direct conversations of the API stand-in (api_standin.py).

Lobby: one public list of messages, seq from 1. GET /v1/lobby/messages[?before=S] answers
the newest 50 (before S: the 50 just below it), oldest first; POST stores {text, nonce,
reply_to, mentions} (a nonce the author used before answers the message stored then). The
events long-poll carries the newest 50 as {"lobby_chat": {"messages": [...]}} on a poll
without cursor and after every new message.

Conversations: one per pair of accounts, made by POST /v1/me/dms/{account} (the account id
as a UUID, 32 hexadecimal digits or the 22-character form). Each side has its own read mark
and hide point; `unread` counts the peer's messages above the read mark. A conversation is
listed only once it has a message (seq > 0), newest activity first, in
{"conversations": {"conversations": [...]}} on a poll without cursor and after every change
the account can see.

Refusals: 400 for a text, nonce, seq, page bound or mention list that cannot be used, 404
"no_account", "no_conversation" and "no_message", 429 "rate_limited" with Retry-After when
an account posts more than the rate allows (lobby 5 and direct messages 10 within 10 s unless
set otherwise).

Every method runs under the stand-in's state lock; `bump` gives the next event number and
wakes the held polls.
"""

from __future__ import annotations

import time
import urllib.parse
from collections import deque
from typing import Any, Callable, Iterable, Optional

PAGE = 50
LOBBY_TEXT_MAX = 120
DM_TEXT_MAX = 300
QUOTE_MAX = 30
MENTIONS_MAX = 5
MAX_LOBBY = 20000


class Rate:
    """At most `limit` posts of one account within `window_s` seconds."""

    def __init__(self, limit: int, window_s: float) -> None:
        self.limit = limit
        self.window_s = window_s
        self.posts: dict[str, deque] = {}

    def wait_s(self, who: str, now: float) -> Optional[int]:
        """Whole seconds until `who` may post again, or None (and the post counts)."""
        times = self.posts.setdefault(who, deque())
        while times and now - times[0] >= self.window_s:
            times.popleft()
        if len(times) >= self.limit:
            return max(1, int(self.window_s - (now - times[0]) + 0.999))
        times.append(now)
        return None


def rate_of(value: Any) -> Optional[Rate]:
    """A rate from the control line's {limit, window_s}; null: no limit."""
    if value is None:
        return None
    return Rate(int(value["limit"]), float(value["window_s"]))


def is_nonce(v: Any) -> bool:
    return isinstance(v, int) and not isinstance(v, bool) and 0 <= v <= 0xFFFFFFFF


def is_seq(v: Any) -> bool:
    return isinstance(v, int) and not isinstance(v, bool) and v >= 0


def account_by_id(accounts: Iterable, text: str):
    """The account whose id is `text` in any of its three forms, or None."""
    low = text.strip().lower()
    for acc in accounts:
        if text == acc.account_id or text == acc.short_id or low == acc.raw.hex() or low == acc.account_id:
            return acc
    return None


def page_of(items: list, query: str, error) -> list:
    """At most PAGE items (each with "seq"), oldest first: after a seq, before one, or the newest."""
    q = urllib.parse.parse_qs(query)
    after, before = q.get("after", [None])[0], q.get("before", [None])[0]
    if after is not None and before is not None:
        raise error(400, "bad_request", "after 和 before 只能給一個")
    try:
        if after is not None:
            bound = int(after)
            if bound < 0:
                raise ValueError
            return [m for m in items if m["seq"] > bound][:PAGE]
        if before is not None:
            bound = int(before)
            if bound < 1:
                raise ValueError
            return [m for m in items if m["seq"] < bound][-PAGE:]
    except ValueError:
        raise error(400, "bad_request", "after / before 要是正整數") from None
    return items[-PAGE:]


def post_text(data: Any, longest: int, error) -> tuple[str, int]:
    if not isinstance(data, dict):
        raise error(400, "bad_request", "要一個 JSON 物件")
    text, nonce = data.get("text"), data.get("nonce")
    text = text.strip() if isinstance(text, str) else ""
    if not text or len(text) > longest:
        raise error(400, "invalid_text", f"訊息要 1 到 {longest} 個字")
    if not is_nonce(nonce):
        raise error(400, "invalid_nonce", "nonce 不對")
    return text, nonce


class Conversation:
    def __init__(self, cid: int, a, b) -> None:
        self.id = cid
        self.people = (a, b)
        self.messages: list[dict] = []  # {seq, account_id, text, said_at, nonce}
        self.read = {a.account_id: 0, b.account_id: 0}
        self.hidden = {a.account_id: 0, b.account_id: 0}
        self.active = time.time()

    @property
    def seq(self) -> int:
        return self.messages[-1]["seq"] if self.messages else 0

    def peer_of(self, acc):
        return self.people[1] if self.people[0] is acc else self.people[0]

    def record_for(self, acc) -> dict:
        peer = self.peer_of(acc)
        unread = sum(1 for m in self.messages
                     if m["account_id"] == peer.account_id and m["seq"] > self.read[acc.account_id])
        out_peer: dict = {"account_id": peer.account_id, "display_name": peer.display_name,
                          "skin": list(peer.skin)}
        if peer.character:
            out_peer["character"] = peer.character
        return {"hidden_seq": self.hidden[acc.account_id], "id": self.id, "kind": "dm",
                "peer": out_peer, "seq": self.seq, "unread": unread}


class Talk:
    """The lobby's messages and every conversation; `error(status, code, message)` makes the
    refusal to raise, `stamp()` the time text of a new message."""

    def __init__(self, bump: Callable[[], int], error, reply, stamp: Callable[[], str]) -> None:
        self.bump = bump
        self.error = error
        self.reply = reply  # (status, body, headers) -> the exception to raise
        self.stamp = stamp
        self.lobby: list[dict] = []
        self.lobby_seq = 0
        self.lobby_changed = 0
        self.conversations: dict[int, Conversation] = {}
        self.next_conversation = 501
        self.changed_for: dict[str, int] = {}  # account id -> event number of its last change
        self.lobby_rate: Optional[Rate] = Rate(5, 10.0)
        self.dm_rate: Optional[Rate] = Rate(10, 10.0)

    def limit(self, rate: Optional[Rate], acc, message: str) -> None:
        wait = rate.wait_s(acc.account_id, time.monotonic()) if rate else None
        if wait is not None:
            raise self.reply(429, {"error": "rate_limited", "message": f"{message},{wait} 秒後再試"},
                             [("Retry-After", str(wait))])

    # -- lobby ---------------------------------------------------------------

    def lobby_segment(self) -> dict:
        return {"messages": [dict(m) for m in self.lobby[-PAGE:]]}

    def lobby_page(self, query: str) -> dict:
        return {"messages": [dict(m) for m in page_of(self.lobby, query, self.error)]}

    def lobby_say(self, acc, text: str, nonce: int, reply_to: Optional[dict] = None,
                  mentions: Optional[list] = None) -> dict:
        self.lobby_seq += 1
        m: dict = {"account_id": acc.account_id, "name": acc.display_name, "nonce": nonce,
                   "said_at": self.stamp(), "seq": self.lobby_seq, "text": text}
        if reply_to is not None:
            m["reply_to"] = reply_to
        if mentions:
            m["mentions"] = mentions
        self.lobby.append(m)
        del self.lobby[:-MAX_LOBBY]
        self.lobby_changed = self.bump()
        return m

    def lobby_post(self, acc, data: Any, accounts: Iterable) -> dict:
        text, nonce = post_text(data, LOBBY_TEXT_MAX, self.error)
        for m in self.lobby:
            if m["account_id"] == acc.account_id and m["nonce"] == nonce:
                return m  # the same post again: stored once
        reply_to = data.get("reply_to")
        quote = None
        if reply_to is not None:
            if not is_seq(reply_to):
                raise self.error(400, "bad_request", "reply_to 要是訊息的編號")
            quoted = next((m for m in self.lobby if m["seq"] == reply_to), None)
            if quoted is None:
                raise self.error(404, "no_message", "找不到要回覆的那則訊息")
            quote = {"account_id": quoted["account_id"], "name": quoted["name"], "seq": quoted["seq"],
                     "text": quoted["text"][:QUOTE_MAX]}
        ids = data.get("mentions", [])
        if not isinstance(ids, list) or len(ids) > MENTIONS_MAX or not all(isinstance(i, str) for i in ids):
            raise self.error(400, "bad_request", f"mentions 要是最多 {MENTIONS_MAX} 個帳號")
        known = list(accounts)
        mentions, seen = [], set()
        for i in ids:
            who = account_by_id(known, i)
            if who is not None and who.account_id not in seen:
                seen.add(who.account_id)
                mentions.append({"account_id": who.account_id, "name": who.display_name})
        self.limit(self.lobby_rate, acc, "說太快了")
        return self.lobby_say(acc, text, nonce, quote, mentions)

    # -- conversations -------------------------------------------------------

    def changed(self, *people) -> None:
        n = self.bump()
        for acc in people:
            self.changed_for[acc.account_id] = n

    def conversation_list(self, acc) -> list[dict]:
        mine = [c for c in self.conversations.values() if acc in c.people and c.seq > 0]
        mine.sort(key=lambda c: (c.active, c.id), reverse=True)
        return [c.record_for(acc) for c in mine]

    def conversation_of(self, acc, text: str) -> Conversation:
        try:
            c = self.conversations.get(int(text))
        except ValueError:
            c = None
        if c is None or acc not in c.people:
            raise self.error(404, "no_conversation", "找不到這個對話")
        return c

    def open_dm(self, acc, other_text: str, accounts: Iterable) -> dict:
        other = account_by_id(accounts, other_text)
        if other is None:
            raise self.error(404, "no_account", "找不到這個帳號")
        if other is acc:
            raise self.error(400, "bad_request", "不能私訊自己")
        for c in self.conversations.values():
            if acc in c.people and other in c.people:
                return {"conversation_id": c.id}
        c = Conversation(self.next_conversation, acc, other)
        self.next_conversation += 1
        self.conversations[c.id] = c
        return {"conversation_id": c.id}

    def messages(self, acc, cid: str, query: str) -> dict:
        c = self.conversation_of(acc, cid)
        return {"messages": [self.shown(m) for m in page_of(c.messages, query, self.error)]}

    @staticmethod
    def shown(m: dict) -> dict:
        return {k: m[k] for k in ("account_id", "said_at", "seq", "text")}

    def dm_say(self, c: Conversation, acc, text: str, nonce: int) -> dict:
        m = {"account_id": acc.account_id, "nonce": nonce, "said_at": self.stamp(), "seq": c.seq + 1,
             "text": text}
        c.messages.append(m)
        c.active = time.time()
        c.read[acc.account_id] = m["seq"]  # one's own messages are read
        self.changed(*c.people)
        return self.shown(m)

    def dm_post(self, acc, cid: str, data: Any) -> dict:
        c = self.conversation_of(acc, cid)
        text, nonce = post_text(data, DM_TEXT_MAX, self.error)
        for m in c.messages:
            if m["account_id"] == acc.account_id and m["nonce"] == nonce:
                return self.shown(m)
        self.limit(self.dm_rate, acc, "傳太快了")
        return self.dm_say(c, acc, text, nonce)

    def mark(self, acc, cid: str, data: Any, which: str) -> None:
        """PUT .../read or .../hidden {seq}: the read mark only grows; a hide point of 0 shows
        the conversation again."""
        c = self.conversation_of(acc, cid)
        seq = data.get("seq") if isinstance(data, dict) else None
        if not is_seq(seq):
            raise self.error(400, "bad_request", "seq 要是 0 以上的整數")
        seq = min(seq, c.seq)
        if which == "read":
            c.read[acc.account_id] = max(c.read[acc.account_id], seq)
        else:
            c.hidden[acc.account_id] = seq
        self.changed(acc)

    def account_changed(self, acc) -> None:
        """A new name or look reaches the lists of the account's peers."""
        peers = [c.peer_of(acc) for c in self.conversations.values() if acc in c.people]
        if peers:
            self.changed(*peers)
