#!/usr/bin/python3
"""The room's tools between two applications in one room, each in a virtual X server of its
own, through the relay and API stand-ins: a WAV file dropped on the first window by the
display's own pointer becomes its backing track and plays, and the second window shows it
playing with the first as its owner; the metronome started in the first runs in the second at
the same tempo; a recording started in the first leaves 24-bit WAV files in the folder chosen
in the system's dialog. Controls are pressed with the display's pointer where they are.

    shell_tools_test.py             (VT_SHELL_BINARY names the application, VT_SOURCE_DIR the
                                     source tree, VT_TEST_OUTPUT where screenshots are kept)
"""
import json
import math
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import wave

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from app_driver import App, Hand, WindowTestCase, Xvfb  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
OUTPUT = WindowTestCase.OUTPUT
# The window opens at the top left of a display without a window manager; the drag source
# sits to its right.
SOURCE_AT = (1150, 40)
DROP_AT = (400, 300)

SNAPSHOT = "return await window.__vtTest.snapshot();"


def write_wav(path, seconds=8.0, rate=48000):
    """A stereo 16-bit sine at 440 Hz."""
    with wave.open(path, 'wb') as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(rate)
        frames = bytearray()
        for i in range(int(seconds * rate)):
            v = int(12000 * math.sin(2 * math.pi * 440 * i / rate))
            frames += struct.pack('<hh', v, v)
        w.writeframes(bytes(frames))


class ShellToolsTest(WindowTestCase):
    def setUp(self):
        self.files = tempfile.mkdtemp(prefix='vt-tools-')
        self.addCleanup(shutil.rmtree, self.files, True)

    def drop(self, display, path):
        env = dict(os.environ, DISPLAY=display, NO_AT_BRIDGE='1', GDK_BACKEND='x11')
        run = subprocess.run(
            ['/usr/bin/python3', os.path.join(HERE, 'drag_source.py'), '--at', '%d,%d' % SOURCE_AT,
             '--to', '%d,%d' % DROP_AT, '--file', path], env=env, capture_output=True, text=True, timeout=40)
        self.assertEqual(run.returncode, 0, run.stderr)
        return run.stdout.strip()

    def test_the_rooms_tools_between_two_windows(self):
        host = self.start('tools-host', extra_env={'VANTRELO_OPEN': '1'})
        code = host.line_starting('room: ').split()[1]
        self.assertNotEqual(code, 'failed:')
        other = Xvfb()
        self.addCleanup(other.stop)
        guest = App(self.BINARY, other.display, self.standins.api_url, 'tools-guest', keep_dir=OUTPUT,
                    extra_env={'VANTRELO_JOIN': code})
        self.addCleanup(guest.close)
        self.booted(host)
        self.booted(guest)
        host_hand, guest_hand = Hand(self, host, self.x.display), Hand(self, guest, other.display)
        both = """
          const s = await window.__vtTest.snapshot();
          const names = ((s && s.room_state && s.room_state.members) || []).map((m) => m.name);
          return window.__vtPage.stage.key === 'room' && names.includes('tools-host') && names.includes('tools-guest') ? s : null;"""
        at_host = host.until(both)
        guest.until(both)
        host_id = at_host['room_state']['you']

        # A WAV file dropped on the host's window by the display's pointer: his pending track.
        track = os.path.join(self.files, 'take one 練習.wav')
        write_wav(track)
        print('drop:', self.drop(self.x.display, track), file=sys.stderr)
        host.until("const p = document.querySelector('#backing-player .bp-pending'); return !!p && !p.hidden;")
        self.assertEqual(host.eval("return document.querySelector('#backing-player .bp-pending-name').textContent;"),
                         'take one 練習.wav')
        pending = host.eval(SNAPSHOT)['pgm']['pending']
        self.assertEqual(pending, {'music': 'take one 練習.wav', 'source': 'file'})
        host_hand.press_selector('#backing-player .bp-take')
        # The snapshot may show the room's track playing a moment before it names the file.
        shared = host.until("""
          const s = await window.__vtTest.snapshot();
          return s.pgm && s.pgm.playing && s.pgm.music && s.room_state && s.room_state.pgm && s.room_state.pgm.owner === s.room_state.you ? s : null;""")
        self.assertEqual(shared['pgm']['music'], 'take one 練習.wav')
        self.assertAlmostEqual(shared['pgm']['length_s'], 8.0, delta=0.05)
        # it plays: the host's position moves on
        start = shared['pgm']['position_s']
        host.until("const s = await window.__vtTest.snapshot(); return s.pgm.position_s > %f + 1;" % start)
        self.assertEqual(host.eval("return document.querySelector('#backing-player .bp-owner').textContent;"), '你 · 播放中')
        # the guest's player shows the host's track playing, the host as its owner
        seen = guest.until("""
          const s = await window.__vtTest.snapshot();
          const owner = document.querySelector('#backing-player .bp-owner').textContent;
          const room = s.room_state && s.room_state.pgm;
          return room && room.playing && owner === 'tools-host · 播放中' ? { room, owner,
            name: document.querySelector('#backing-player .bp-name').textContent,
            tab: document.querySelector('#sb-tab-backing .sb-tool-state').textContent } : null;""")
        self.assertEqual(seen['room']['owner'], host_id)
        self.assertEqual(seen['name'], 'take one 練習.wav')
        self.assertEqual(seen['tab'], '▶ 播放中')
        host.snapshot(os.path.join(OUTPUT, 'tools-host-backing.png'))
        guest.snapshot(os.path.join(OUTPUT, 'tools-guest-backing.png'))

        # The metronome started in the host's window runs in the guest's at the same tempo.
        host_hand.press_selector('#sb-tab-metro')
        guest_hand.press_selector('#sb-tab-metro')
        host_hand.press_selector('#metro-bar [data-mb="main"]')
        running = """
          const s = await window.__vtTest.snapshot();
          const m = s.room_state && s.room_state.metronome;
          const main = document.querySelector('#metro-bar .mb-main').textContent;
          return m && m.on && main === '■ 停止' ? { bpm: m.bpm, tempo: document.querySelector('#metro-bar .mb-tempo').textContent,
            status: document.querySelector('#metro-bar .mb-status').textContent } : null;"""
        at_host_m = host.until(running)
        at_guest_m = guest.until(running)
        self.assertEqual(at_guest_m['tempo'], at_host_m['tempo'])
        self.assertEqual(at_guest_m['bpm'], at_host_m['bpm'])
        self.assertEqual(at_host_m['tempo'], '%d BPM' % round(at_host_m['bpm']))
        # two presses of "+" in the host's window: both show the new tempo
        host_hand.press_selector('#metro-bar [data-mb="up"]')
        want = '%d BPM' % (round(at_host_m['bpm']) + 1)
        host.until("return document.querySelector('#metro-bar .mb-tempo').textContent === %s;" % json.dumps(want))
        host_hand.press_selector('#metro-bar [data-mb="up"]')
        want = '%d BPM' % (round(at_host_m['bpm']) + 2)
        for app in (host, guest):
            app.until("return document.querySelector('#metro-bar .mb-tempo').textContent === %s;" % json.dumps(want))
        self.assertEqual(guest.eval("return document.querySelector('#sb-tab-metro .sb-tool-state').textContent;"), '● ' + want)
        host.snapshot(os.path.join(OUTPUT, 'tools-host-metronome.png'))
        guest.snapshot(os.path.join(OUTPUT, 'tools-guest-metronome.png'))

        # A recording in the host's window: the folder chosen in the system's dialog at the first
        # start, one 48 kHz 24-bit WAV file per source in a take folder inside it.
        folder = os.path.join(self.files, '錄音 takes')
        os.makedirs(folder)
        host_hand.press_selector('#sb-tab-record')
        host_hand.press_selector('#record-bar .rb-main')
        host.until_dialog('select-folder')
        host.dialog(choose=folder)
        host.until_selected(folder)
        host.dialog(button='_Open')
        recording = host.until("""
          const s = await window.__vtTest.snapshot();
          return s.recording && s.recording.phase === 'recording' && s.recording.seconds >= 3 ? s.recording : null;""")
        self.assertEqual(os.path.dirname(recording['folder']), folder)
        self.assertEqual(host.eval("return document.querySelector('#record-bar .rb-label').textContent;"), '錄音中')
        host.snapshot(os.path.join(OUTPUT, 'tools-host-recording.png'))
        host_hand.press_selector('#record-bar .rb-main')
        saved = host.until("""
          const s = await window.__vtTest.snapshot();
          return s.recording && s.recording.phase === 'saved' ? s.recording : null;""")
        host.until("return document.querySelector('#record-bar .rb-label').textContent === '已儲存';")
        settings = host.eval("return (await window.__vtTest.ask('settings.get', null)).ok;")
        self.assertEqual(settings['record_folder'], folder)
        self.assertEqual(settings['record_tracks'], {'me': True, 'members': True, 'pgm': True, 'metronome': False, 'mix': True})
        names = sorted(n for n in os.listdir(saved['folder']) if n.lower().endswith('.wav'))
        print(f'take {saved["folder"]}: {names}', file=sys.stderr)
        self.assertEqual(len(names), saved['tracks'])
        self.assertGreaterEqual(len(names), 3, 'me, the backing track and the mix at least')
        for name in names:
            path = os.path.join(saved['folder'], name)
            info = {key: subprocess.run(['/usr/bin/soxi', flag, path], capture_output=True, text=True, timeout=30).stdout.strip()
                    for key, flag in (('bits', '-b'), ('rate', '-r'), ('seconds', '-D'))}
            self.assertEqual((info['bits'], info['rate']), ('24', '48000'), name)
            self.assertGreaterEqual(float(info['seconds']), 2.0, name)
            read = subprocess.run(['/usr/bin/sox', path, '-n', 'stat'], capture_output=True, text=True, timeout=60)
            self.assertEqual(read.returncode, 0, name + ': ' + read.stderr)
        host.snapshot(os.path.join(OUTPUT, 'tools-host-saved.png'))
        # the eight seconds of the track are over: both windows say so
        host.until("return document.querySelector('#sb-tab-backing .sb-tool-state').textContent === '播完';")
        guest.until("return document.querySelector('#backing-player .bp-owner').textContent === 'tools-host · 已播完';")
        self.assertEqual(guest.eval("return document.querySelector('#backing-player .bp-time').textContent;"), '0:08 / 0:08')
        self.assertEqual(guest.quit(), 0)
        self.assertEqual(host.quit(), 0)

    def test_a_track_paused_in_a_closed_room_plays_on_in_the_next(self):
        # The host opens a room from the hall, plays a dropped file there, pauses it and closes
        # the room from its sidebar; in the private room he opens next the track is still his,
        # paused, and once a guest is in and he presses play it moves on in both windows.
        host = self.start('carry-host')
        self.booted(host)
        hand = Hand(self, host, self.x.display)
        hand.press_selector('#hall .hall-entry')
        hand.press_selector('[data-dialog="open"] .hd-go')
        host.until("return window.__vtPage.stage.key === 'room';")
        host.eval(self.TOURS_SEEN)
        track = os.path.join(self.files, 'carried 練習.wav')
        write_wav(track, seconds=50)
        self.drop(self.x.display, track)
        host.until("const p = document.querySelector('#backing-player .bp-pending'); return !!p && !p.hidden;")
        hand.press_selector('#backing-player .bp-take')
        host.until("const s = await window.__vtTest.snapshot(); return s.pgm.playing && s.pgm.position_s > 2;")
        hand.press_selector('#backing-player .bp-play')
        paused = host.until("const s = await window.__vtTest.snapshot(); return s.pgm.playing ? null : s.pgm;")
        hand.press_selector('#sidebar .sb-close')
        hand.press_selector('#sb-confirm [data-sb="close-go"]')
        host.until("const b = document.querySelector('#hall .hall-entry'); return !!b && b.offsetParent !== null;")
        hand.press_selector('#hall .hall-entry')
        hand.press_selector('.oc-choice[data-kind="public"][data-value="0"]')
        hand.press_selector('[data-dialog="open"] .hd-go')
        second = host.until("""
          const s = await window.__vtTest.snapshot();
          return window.__vtPage.stage.key === 'room' && s.room_state ? s : null;""")
        host.eval(self.TOURS_SEEN)
        self.assertEqual(second['pgm']['music'], 'carried 練習.wav')
        shown = host.until("""
          const time = document.querySelector('#backing-player .bp-time').textContent;
          return document.querySelector('#backing-player .bp-owner').textContent === '你 · 已暫停' ? time : null;""")
        self.assertEqual(shown, '0:%02d / 0:50' % int(paused['position_s']))

        other = Xvfb()
        self.addCleanup(other.stop)
        guest = App(self.BINARY, other.display, self.standins.api_url, 'carry-guest', keep_dir=OUTPUT,
                    extra_env={'VANTRELO_JOIN': second['room']})
        self.addCleanup(guest.close)
        self.booted(guest)
        guest.until("""
          const s = await window.__vtTest.snapshot();
          return s.room_state && s.room_state.members.some((m) => m.name === 'carry-host');""")
        guest.eval(self.TOURS_SEEN)
        hand.press_selector('#backing-player .bp-play')
        # both windows count on from where it was paused, the guest's with the host as its owner
        later = '0:%02d / 0:50' % (int(paused['position_s']) + 3)
        moved = """
          const [owner, time] = [document.querySelector('#backing-player .bp-owner').textContent,
                                 document.querySelector('#backing-player .bp-time').textContent];
          return owner === %s && time >= %s ? [owner, time] : null;"""
        host.until(moved % (json.dumps('你 · 播放中'), json.dumps(later)))
        guest.until(moved % (json.dumps('carry-host · 播放中'), json.dumps(later)))
        room = guest.eval(SNAPSHOT)['room_state']['pgm']
        self.assertEqual((room['owner'], room['music'], room['playing']), (second['room_state']['you'], 'carried 練習.wav', True))
        host.snapshot(os.path.join(OUTPUT, 'carried-track-host.png'))
        guest.snapshot(os.path.join(OUTPUT, 'carried-track-guest.png'))


if __name__ == '__main__':
    unittest.main(verbosity=2)
