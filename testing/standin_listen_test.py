#!/usr/bin/python3
"""The listening stand-in's playlist against RFC 8216, as a player reloading it would see it:
numbers that never go back, a discontinuity (and its sequence) at a new epoch and at a push
that started again, lengths from the segments, URIs that resolve under its own address, and
an end tag once the broadcast has ended."""

from __future__ import annotations

import os
import re
import struct
import sys
import tempfile
import time
import unittest
import urllib.parse
from pathlib import Path

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from standin_client import StandinProcess, http_request  # noqa: E402


def box(kind: bytes, body: bytes) -> bytes:
    return struct.pack(">I4s", 8 + len(body), kind) + body


def segment(seq: int, packets: int) -> bytes:
    """A media segment as far as the stand-in reads one: a track run of `packets` packets."""
    trun = box(b"trun", struct.pack(">II", 0x000201, packets) + b"\0\0\0\0" + b"\0\0\0\1" * packets)
    traf = box(b"traf", box(b"tfhd", b"\0" * 12) + box(b"tfdt", b"\1\0\0\0" + bytes(8)) + trun)
    return box(b"moof", box(b"mfhd", struct.pack(">II", 0, seq)) + traf) + box(b"mdat", b"\1" * packets)


def write(path: Path, data: bytes) -> None:
    """As the push's development folder writes: a temporary file renamed into place."""
    path.parent.mkdir(parents=True, exist_ok=True)
    temporary = path.with_name("." + path.name + ".tmp")
    temporary.write_bytes(data)
    os.replace(temporary, path)


def parse(text: str) -> dict:
    """The playlist's header values and its segments: (uri, media sequence, discontinuity
    sequence, map uri, seconds)."""
    lines = [line.strip() for line in text.split("\n") if line.strip()]
    assert lines[0] == "#EXTM3U", text
    head = {"segments": [], "end": False}
    msn = dsn = 0
    mapping = seconds = None
    for line in lines[1:]:
        if line.startswith("#EXT-X-MEDIA-SEQUENCE:"):
            msn = int(line.split(":", 1)[1])
        elif line.startswith("#EXT-X-DISCONTINUITY-SEQUENCE:"):
            dsn = int(line.split(":", 1)[1])
        elif line.startswith("#EXT-X-TARGETDURATION:"):
            head["target"] = int(line.split(":", 1)[1])
        elif line == "#EXT-X-DISCONTINUITY":
            dsn += 1
        elif line.startswith("#EXT-X-MAP:"):
            mapping = re.search(r'URI="([^"]*)"', line).group(1)
        elif line.startswith("#EXTINF:"):
            seconds = float(line.split(":", 1)[1].split(",")[0])
        elif line == "#EXT-X-ENDLIST":
            head["end"] = True
        elif not line.startswith("#"):
            head["segments"].append((line, msn, dsn, mapping, seconds))
            msn += 1
    return head


class ListenStandin(unittest.TestCase):
    def setUp(self) -> None:
        self.dir = tempfile.TemporaryDirectory(prefix="vt-listen-standin-")
        self.root = Path(self.dir.name)
        self.standin = StandinProcess("listen_standin.py", "--dir", self.dir.name, "--window", "3", "--idle", "60")
        self.url = self.standin.ready["url"]
        self.seen: dict[str, tuple] = {}  # uri -> (media sequence, discontinuity sequence)
        self.last_msn = -1

    def tearDown(self) -> None:
        self.standin.close()
        self.dir.cleanup()

    def put(self, name: str, packets: int = 200) -> None:
        m = re.fullmatch(r"(\d+)-(\d+)\.m4s", name)
        write(self.root / "live/S/s" / name, segment(int(m.group(2)), packets) if m else b"\0" * 576)

    def reload(self) -> dict:
        """One reload, checked against every earlier one as a player relies on it."""
        status, _, body = http_request(self.url, "GET", "/v1/live/S/index.m3u8")
        self.assertEqual(status, 200)
        head = parse(body.decode())
        for uri, msn, dsn, _, seconds in head["segments"]:
            self.assertLessEqual(round(seconds), head["target"], uri)
            if uri in self.seen:
                self.assertEqual(self.seen[uri], (msn, dsn), uri)
            self.seen[uri] = (msn, dsn)
        first = head["segments"][0][1]
        self.assertGreaterEqual(first, self.last_msn)
        self.last_msn = first
        return head

    def uris(self, head: dict) -> list[str]:
        return [s[0] for s in head["segments"]]

    def test_a_new_epoch_goes_on_numbering_after_a_discontinuity(self):
        for name in ("1-init.mp4", "1-0.m4s", "1-1.m4s", "1-2.m4s"):
            self.put(name)
        self.assertEqual(self.uris(self.reload()), ["s/1-0.m4s", "s/1-1.m4s", "s/1-2.m4s"])
        for name in ("2-init.mp4", "2-0.m4s"):
            self.put(name)
        head = self.reload()
        self.assertEqual([(s[0], s[1], s[2], s[3]) for s in head["segments"]],
                         [("s/1-1.m4s", 1, 0, "s/1-init.mp4"), ("s/1-2.m4s", 2, 0, "s/1-init.mp4"),
                          ("s/2-0.m4s", 3, 1, "s/2-init.mp4")])
        # The window slides past the discontinuity, whose count stays with the segments.
        for name in ("2-1.m4s", "2-2.m4s", "2-3.m4s"):
            self.put(name)
        head = self.reload()
        self.assertEqual([(s[0], s[1], s[2]) for s in head["segments"]],
                         [("s/2-1.m4s", 4, 1), ("s/2-2.m4s", 5, 1), ("s/2-3.m4s", 6, 1)])
        self.assertFalse(head["end"])

    def test_a_push_started_again_within_its_epoch_is_a_discontinuity(self):
        for name in ("1-init.mp4", "1-4.m4s", "1-5.m4s"):
            self.put(name)
        self.reload()
        time.sleep(0.2)  # the stand-in looks at its folder every 50 ms
        self.put("1-init.mp4")  # the push writes its init segment at every start
        time.sleep(0.03)  # a run's first segment comes seconds after it: a later file time
        self.put("1-6.m4s")
        head = self.reload()
        self.assertEqual([(s[0], s[2]) for s in head["segments"]],
                         [("s/1-4.m4s", 0), ("s/1-5.m4s", 0), ("s/1-6.m4s", 1)])
        self.put("1-7.m4s")
        self.assertEqual(self.reload()["segments"][-1][:3], ("s/1-7.m4s", 3, 1))

    def test_a_restart_found_on_the_first_look_still_marks_the_first_new_segment(self):
        self.put("1-init.mp4")
        self.put("1-0.m4s")
        time.sleep(0.03)  # later file times than 1-0's
        self.put("1-init.mp4")
        time.sleep(0.03)
        self.put("1-1.m4s")
        # Whether the watcher looked in between or not, only 1-1 follows the restart.
        self.assertEqual([(s[0], s[2]) for s in self.reload()["segments"]], [("s/1-0.m4s", 0), ("s/1-1.m4s", 1)])

    def test_lengths_come_from_the_segments(self):
        self.put("1-init.mp4")
        self.put("1-0.m4s", packets=50)
        self.put("1-1.m4s", packets=40)
        head = self.reload()
        self.assertEqual(head["target"], 1)
        self.assertEqual([s[4] for s in head["segments"]], [1.0, 0.8])

    def test_every_uri_resolves_under_the_playlists_own_address(self):
        for name in ("1-init.mp4", "1-0.m4s", "2-init.mp4", "2-0.m4s"):
            self.put(name)
        playlist = self.url + "/v1/live/S/index.m3u8"
        head = self.reload()
        for uri in {u for s in head["segments"] for u in (s[0], s[3])}:
            address = urllib.parse.urlsplit(urllib.parse.urljoin(playlist, uri))
            status, _, body = http_request(self.url, "GET", address.path)
            self.assertEqual(status, 200, address.path)
            self.assertEqual(body, (self.root / "live/S" / uri).read_bytes(), uri)
        # The listening base's road to the same files.
        self.assertEqual(http_request(self.url, "GET", "/live/S/s/2-0.m4s")[0], 200)
        self.assertEqual(http_request(self.url, "GET", "/v1/live/S/s/..%2f..%2fx")[0], 404)

    def test_an_ended_broadcast_ends_its_playlist_as_it_stands(self):
        for name in ("1-init.mp4", "1-0.m4s", "1-1.m4s"):
            self.put(name)
        self.assertFalse(self.reload()["end"])
        self.standin.ok("end", stream="S")
        self.put("1-2.m4s")
        time.sleep(0.2)
        head = self.reload()
        self.assertTrue(head["end"])
        self.assertEqual(self.uris(head), ["s/1-0.m4s", "s/1-1.m4s"])


if __name__ == "__main__":
    unittest.main()
