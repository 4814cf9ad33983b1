#!/usr/bin/python3
"""The desktop application in a virtual X server: the lobby drawn from the asset table, a
command round trip through the real webview, two applications meeting in one room, and an
update from a loopback update host that cannot be installed here.

    shell_window_test.py            (VT_SHELL_BINARY names the application, VT_SOURCE_DIR the
                                     source tree, VT_TEST_OUTPUT where screenshots are kept)
"""
import base64
import hashlib
import json
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from app_driver import Hand, WindowTestCase, Xvfb  # noqa: E402
from png_probe import read_png  # noqa: E402

SOURCE = WindowTestCase.SOURCE
OUTPUT = WindowTestCase.OUTPUT
BOOT_COLOUR = (0xEC, 0xE6, 0xD6)
CONTENT_TYPES = {'.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8',
                 '.json': 'application/json', '.png': 'image/png', '.woff2': 'font/woff2',
                 '.txt': 'text/plain; charset=utf-8'}


def has_member(snapshot, name):
    room = (snapshot or {}).get('room_state') or {}
    return any(m.get('name') == name for m in room.get('members') or [])


class ShellWindowTest(WindowTestCase):
    def test_lobby_is_drawn_from_the_asset_table(self):
        app = self.start('lobby-player')
        self.booted(app)
        self.assertEqual(app.eval('return location.href;'), 'vantrelo://localhost/app/index.html')
        # Every page file, fetched by the page itself, is the file of the page's test build (the
        # output folder a build with tests embeds).
        dist = os.path.join(SOURCE, 'app', 'dist-test')
        keys = sorted('/' + os.path.relpath(os.path.join(d, f), dist) for d, _, fs in os.walk(dist) for f in fs)
        self.assertEqual(len(keys), 13, keys)
        digests = app.eval("""
          const out = {};
          for (const key of %s) {
            const r = await fetch(key.slice('/app/'.length));
            const bytes = await r.arrayBuffer();
            const d = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));
            out[key] = [r.status, r.headers.get('content-type'), Array.from(d, (b) => b.toString(16).padStart(2, '0')).join('')];
          }
          return out;""" % json.dumps(keys))
        for key in keys:
            with open(os.path.join(dist, key[1:]), 'rb') as f:
                want = hashlib.sha256(f.read()).hexdigest()
            status, kind, have = digests[key]
            self.assertEqual((status, have), (200, want), key)
            self.assertEqual(kind, CONTENT_TYPES[os.path.splitext(key)[1]], key)
        missing = app.eval("const r = await fetch('no-such-file.js'); return r.status;")
        self.assertEqual(missing, 404)
        # The first screen is the hall over the lobby: its bars on screen in their own colours.
        bars = app.eval("""
          return ['.hall-top', '.hall-tools', '.hall-foot'].map((sel) => {
            const e = document.querySelector(sel);
            const r = e.getBoundingClientRect();
            const rgb = getComputedStyle(e).backgroundColor.match(/\\d+/g).slice(0, 3).map(Number);
            return { sel, x: Math.floor(r.left + 3), y: Math.floor(r.top + r.height / 2), rgb };
          });""")
        shot = app.snapshot(os.path.join(OUTPUT, 'shell-hall.png'))
        print(f'hall screenshot: {shot}', file=sys.stderr)
        width, height, rows = read_png(shot)
        self.assertGreaterEqual(width, 800)
        self.assertGreaterEqual(height, 600)
        for p in bars:
            seen = rows[p['y']][p['x']][:3]
            for have, want in zip(seen, p['rgb']):
                self.assertLessEqual(abs(have - want), 8, f'screen {seen} against {p}')
        # The hall's road into the personal space: the stage drawn from the asset table's art.
        Hand(self, app, self.x.display).press_selector('#hall [data-action="decorate"]')
        app.until("return window.__vtPage.stage.key === 'space' && window.__vtPage.stage.fade === 0 && !!window.__vtPage.walk.player;")
        # Where the canvas sits on screen, and what it holds at a few points; the screen shows
        # the same once the space's first frames reach it (watched for, with a generous bound).
        end = time.monotonic() + 30
        while True:
            probes = app.eval("""
              const c = document.querySelector('canvas');
              const r = c.getBoundingClientRect();
              const g = c.getContext('2d');
              return [[0.5, 0.15], [0.5, 0.5], [0.2, 0.8], [0.8, 0.3], [0.5, 0.95]].map(([fx, fy]) => {
                const px = g.getImageData(Math.floor(fx * c.width), Math.floor(fy * c.height), 1, 1).data;
                return { x: Math.floor(r.left + fx * r.width), y: Math.floor(r.top + fy * r.height), rgb: [px[0], px[1], px[2]] };
              });""")
            shot = app.snapshot(os.path.join(OUTPUT, 'shell-space.png'))
            width, height, rows = read_png(shot)
            shown = all(abs(have - want) <= 24 for p in probes for have, want in zip(rows[p['y']][p['x']][:3], p['rgb']))
            if shown or time.monotonic() > end:
                break
            time.sleep(0.1)
        print(f'space screenshot: {shot}', file=sys.stderr)
        for p in probes:
            seen = rows[p['y']][p['x']][:3]
            for have, want in zip(seen, p['rgb']):
                self.assertLessEqual(abs(have - want), 24, f'screen {seen} against canvas {p}')
        # The boot screen is gone and the space has its art; the wall is lighter than the floor.
        pixels = [px[:3] for row in rows[::8] for px in row[::8]]
        boot_share = sum(1 for px in pixels if px == BOOT_COLOUR) / len(pixels)
        self.assertLess(boot_share, 0.05)
        self.assertGreater(len(set(pixels)), 40)
        self.assertGreater(sum(probes[0]['rgb']), sum(probes[2]['rgb']), 'the wall should be lighter than the floor')
        self.assertEqual(app.quit(), 0)
        self.assertIn('引擎結束', app.engine_log())

    def test_page_text_keeps_the_pixel_fonts_glyphs(self):
        """Text in the page's font at its own 12 px is drawn as the font's bitmaps, pixel for
        pixel, where the layout puts it on whole pixels and where on halves (a text centred in
        a box of odd width): dense CJK glyphs keep the gaps between their strokes."""
        with open(os.path.join(SOURCE, 'app', 'build', 'font-probe.json'), encoding='utf-8') as f:
            probes = json.load(f)['probes']
        app = self.start('glyph-reader')
        self.booted(app)
        boxes = app.eval("""
          await document.fonts.load('12px "Cubic 11"', '團靜');
          const out = [];
          for (const half of [0, 0.5]) {
            for (const [i, ch] of ['團', '靜'].entries()) {
              const d = document.createElement('div');
              d.textContent = ch;
              d.style.cssText = 'position:fixed;z-index:2147483647;left:' + (40 + 40 * i + half) + 'px;top:' + (40 + 40 * half) + 'px;' +
                'padding:6px;font:12px "Cubic 11";line-height:16px;color:#000;background:#fff';
              document.body.append(d);
              const r = d.getBoundingClientRect();
              out.push([ch, half, r.left, r.top, r.width, r.height]);
            }
          }
          await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
          return out;""")
        shot = app.snapshot(os.path.join(OUTPUT, 'shell-glyphs.png'))
        _, _, rows = read_png(shot)
        for ch, half, left, top, width, height in boxes:
            # inside the box's padding: its edges at half pixels blend with the page behind
            ink = [[sum(rows[y][x][:3]) < 3 * 128 for x in range(int(left) + 2, int(left + width) - 2)]
                   for y in range(int(top) + 2, int(top + height) - 2)]
            ys = [y for y, row in enumerate(ink) if any(row)]
            xs = [x for x in range(len(ink[0])) if any(row[x] for row in ink)]
            self.assertTrue(ys and xs, f'{ch}: nothing drawn')
            drawn = [''.join('#' if ink[y][x] else '.' for x in range(xs[0], xs[-1] + 1)) for y in range(ys[0], ys[-1] + 1)]
            self.assertEqual(drawn, probes[ch]['rows'], f'{ch} at +{half} px as drawn:\n' + '\n'.join(drawn))
        self.assertEqual(app.quit(), 0)

    def test_a_command_round_trip_through_the_webview(self):
        app = self.start('round-trip')
        self.booted(app)
        result = app.eval("return await window.__vtTest.ask('state.get', { reader: 'shell-test' });")
        self.assertIn('ok', result, result)
        self.assertEqual(result['ok']['mode'], 'dev_account')
        bad = app.eval("return await window.__vtTest.ask('no.such.command', null);")
        self.assertEqual(bad['error']['code'], 'bad_command', bad)
        snapshot = app.eval('return await window.__vtTest.snapshot();')
        self.assertIsInstance(snapshot, dict)
        self.assertIn('room_state', snapshot)
        info = app.eval("return await window.__VANTRELO_SHELL__.invoke('app_info', {});")
        self.assertEqual(info['version'], '3.16.0')
        # The build tree ships the plug-in beside the program.
        self.assertTrue(info['daw_plugin'], info)
        # An asynchronous command answers from its own thread through the window; this tree has
        # no update host.
        check = app.eval("""
          try { return 'answered ' + await window.__VANTRELO_SHELL__.invoke('app_update_check', {}); }
          catch (e) { return String(e); }""")
        self.assertEqual(check, '這個版本沒有設定更新來源')
        # Answered later, from the commands' worker: nothing of the tools in a fresh data folder.
        status = app.eval("return await window.__VANTRELO_SHELL__.invoke('youtube_status', {});")
        self.assertEqual(status, {'mb': 20, 'ready': False})
        not_video = app.eval("""
          try { await window.__VANTRELO_SHELL__.invoke('youtube_fetch', { url: 'https://example.com/' }); return 'fetched'; }
          catch (e) { return String(e); }""")
        self.assertEqual(not_video, '這不是 YouTube 影片的網址')
        refused = app.eval("""
          try { await window.__VANTRELO_SHELL__.invoke('plugin:dialog|message', { message: 'x' }); return 'admitted'; }
          catch (e) { return String(e); }""")
        self.assertIn('plugin:dialog|message', refused)
        self.assertEqual(app.eval("return await window.__VANTRELO_SHELL__.invoke('vt_start_error', {});"), None)
        self.assertEqual(app.quit(), 0)

    def test_the_setup_panel_lists_the_engines_own_devices(self):
        app = self.start('setup-player')
        self.booted(app)
        listed = app.eval("return await window.__vtTest.ask('devices.list', null);")
        self.assertIn('ok', listed, listed)
        names = [d['name'] for d in listed['ok'] if d.get('inputs', 0) > 0 or d.get('backend') == 'ASIO']
        self.assertTrue(names, f'the engine lists no input device here: {listed}')
        # Through the page's own way in: the HUD's button, then the input row's list.
        hand = Hand(self, app, self.x.display)
        hand.press_selector('#hall [data-action="setup"]')
        app.until("return window.__vtPage.openPanelName() === 'setup' && window.__vtPage.deviceChoice.devices !== null;")
        # The panel lays out its controls on the frame after the devices arrive.
        hand.press_control('field-input')
        shown = app.until("""
          const t = window.__vtPage.panelTexts();
          return %s.every((n) => t.some((x) => x.startsWith(n))) ? t : null;""" % json.dumps(names[:6]))
        print(f'setup panel lists: {names}', file=sys.stderr)
        self.assertIn('錄音介面設定', shown)
        app.snapshot(os.path.join(OUTPUT, 'shell-setup.png'))
        self.assertEqual(app.quit(), 0)

    def test_two_applications_meet_in_one_room(self):
        # Each window on a display of its own, so that each pointer reaches its own window.
        other = Xvfb()
        self.addCleanup(other.stop)
        host = self.start('shell-host')
        guest = self.start('shell-guest', display=other.display)
        self.booted(host)
        self.booted(guest)
        host_hand, guest_hand = Hand(self, host, self.x.display), Hand(self, guest, other.display)
        # the host opens a room from the hall's open dialog
        host_hand.press_selector('#hall [data-action="open"]')
        host_hand.press_selector('[data-dialog="open"] .oc-choice[data-kind="public"][data-value="0"]')
        host_hand.press_selector('[data-dialog="open"] .hd-go')
        code = host.until("""
          const s = await window.__vtTest.snapshot();
          return window.__vtPage.stage.key === 'room' && s && s.room ? s.room : null;""")
        # the guest presses the code into the hall's join dialog
        guest_hand.press_selector('#hall [data-action="join"]')
        for c in code:
            guest_hand.press_selector('[data-dialog="join"] .code-key[data-key="%s"]' % c)
        guest_hand.press_selector('[data-dialog="join"] .hd-go')
        # the entry dialog, when it asks, is answered with its own button
        entry = guest.until("""
          const go = document.querySelector('[data-dialog="entry"]:not([hidden]) .hd-go');
          return window.__vtPage.stage.key === 'room' ? 'room' : go && !go.disabled ? 'entry' : null;""")
        if entry == 'entry':
            guest_hand.press_selector('[data-dialog="entry"]:not([hidden]) .hd-go')
            guest.until("return window.__vtPage.stage.key === 'room';")
        both = """
          const s = await window.__vtTest.snapshot();
          const names = ((s && s.room_state && s.room_state.members) || []).map((m) => m.name);
          return names.includes('shell-host') && names.includes('shell-guest') ? s : null;"""
        at_host = host.until(both)
        at_guest = guest.until(both)
        for s in (at_host, at_guest):
            self.assertEqual(s['room'], code)
            self.assertTrue(has_member(s, 'shell-host') and has_member(s, 'shell-guest'))
        # each stage draws the other's character
        self.assertEqual(host.until("return window.__vtPage.walk.others.some((a) => a.name === 'shell-guest') || null;"), True)
        self.assertEqual(guest.until("return window.__vtPage.walk.others.some((a) => a.name === 'shell-host') || null;"), True)
        host.snapshot(os.path.join(OUTPUT, 'shell-room-host.png'))
        # the host moves the guest's fader in the mixer: the engine's snapshot has the guest's new level
        guest_id = [m['id'] for m in at_host['room_state']['members'] if m['name'] == 'shell-guest'][0]
        fader = "#mixer-strip .mix-ch[data-key='%d'] .mix-fader" % guest_id
        try:
            shown = host.until("return document.querySelector(%s) ? true : null;" % json.dumps(fader))
        except TimeoutError:
            shown = None
        if shown is not True:
            self.fail('no strip for the guest: ' + json.dumps(host.eval("""
              const s = await window.__vtTest.snapshot();
              return { keys: [...document.querySelectorAll('#mixer-strip .mix-ch')].map((n) => n.dataset.key),
                hidden: document.getElementById('mixer-strip') && document.getElementById('mixer-strip').hidden,
                members: s.room_state.members, you: s.room_state.you, live: window.__vtPage.pageState.live };"""), ensure_ascii=False))
        # pressed a quarter of the way up its track, the fader takes that place's level
        host_hand.press('document.querySelector(%s)' % json.dumps(fader), at=(0.5, 0.75))
        value = int(host.until("const v = document.querySelector(%s).value; return v !== '0' ? v : null;" % json.dumps(fader)))
        self.assertTrue(-25 <= value <= -8, value)
        level = host.until("""
          const s = await window.__vtTest.snapshot();
          const entry = ((s && s.channels) || []).find((c) => c[0] === %d);
          return entry && entry[1].db === %d ? entry[1] : null;""" % (guest_id, value))
        self.assertEqual(level['db'], value)
        untouched = host.eval("""
          const s = await window.__vtTest.snapshot();
          return ((s && s.channels) || []).filter((c) => c[0] !== %d && c[1].db !== 0).length;""" % guest_id)
        self.assertEqual(untouched, 0)
        # the guest leaves from the room's sidebar; the host's room is down to one member
        guest_hand.press_selector('#sidebar .sb-leave')
        guest.until("return document.body.classList.contains('hall') || null;")
        alone = host.until("""
          const s = await window.__vtTest.snapshot();
          const members = ((s && s.room_state && s.room_state.members) || []).filter((m) => !m.metronome && !m.pgm);
          return members.length === 1 && !window.__vtPage.walk.others.some((a) => a.name === 'shell-guest') ? members.map((m) => m.name) : null;""")
        self.assertEqual(alone, ['shell-host'])
        self.assertEqual(guest.quit(), 0)
        self.assertEqual(host.quit(), 0)

    def test_an_update_that_cannot_be_installed_leaves_an_engine_to_talk_to(self):
        # A signed release on a loopback update host; this build tree is no installation an
        # update may replace, so the install fails after the engine has stopped.
        with tempfile.TemporaryDirectory(prefix='vt-update-') as tmp:
            pub, sec = os.path.join(tmp, 'test.pub'), os.path.join(tmp, 'test.key')
            subprocess.run(['/usr/bin/minisign', '-G', '-W', '-p', pub, '-s', sec], check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)
            site = os.path.join(tmp, 'site')
            os.makedirs(os.path.join(site, 'app', 'update'))
            package = os.path.join(site, 'vantrelo-3.17.0.tar.gz')
            with open(package, 'wb') as f:
                f.write(b'a package')
            subprocess.run(['/usr/bin/minisign', '-S', '-s', sec, '-m', package, '-t', 'test'], check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)
            server = subprocess.Popen(['/usr/bin/python3', os.path.join(SOURCE, 'testing', 'files_standin.py'), site],
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE)
            try:
                url = json.loads(server.stdout.readline())['url']
                with open(package + '.minisig', 'rb') as f:
                    signature = base64.b64encode(f.read()).decode()
                manifest = {'version': '3.17.0', 'notes': '', 'pub_date': '2026-12-01T00:00:00Z',
                            'platforms': {'linux-x86_64': {'url': url + '/vantrelo-3.17.0.tar.gz', 'signature': signature}}}
                with open(os.path.join(site, 'app', 'update', 'windows.json'), 'w') as f:
                    json.dump(manifest, f)
                with open(pub, 'rb') as f:
                    key = base64.b64encode(f.read()).decode()
                app = self.start('updater', extra_env={'VANTRELO_UPDATE_HOST': url, 'VANTRELO_UPDATE_PUBKEY': key})
                self.booted(app)
                ask = """
                  try { return { ok: await window.__VANTRELO_SHELL__.invoke('%s', {}) }; }
                  catch (e) { return { error: String(e) }; }"""
                self.assertEqual(app.eval(ask % 'app_update_check'), {'ok': '3.17.0'})
                self.assertEqual(app.eval(ask % 'app_update_download'), {'ok': '3.17.0'})
                failed = app.eval(ask % 'app_update_install', timeout=60)
                self.assertTrue(failed.get('error', '').startswith('新版裝不上:'), failed)
                self.assertIn('不是 Vantrelo 自己的安裝資料夾', failed['error'])
                # The engine was stopped for the install and runs again: requests are answered.
                result = app.eval("return await window.__vtTest.ask('state.get', { reader: 'after-update' });",
                                  timeout=60)
                self.assertIn('ok', result, result)
                self.assertEqual(app.eval(ask % 'app_update_install'), {'error': '還沒下載新版'})
                self.assertEqual(app.quit(), 0)
            finally:
                server.stdin.close()
                server.wait(timeout=10)

    def test_a_failed_engine_start_reaches_the_page_and_quitting_still_works(self):
        app = self.start('no-server', api_url=None)
        app.until("return document.getElementById('startfail') && document.getElementById('startfail').classList.contains('show');")
        error = app.eval("return await window.__VANTRELO_SHELL__.invoke('vt_start_error', {});")
        self.assertEqual(error['message'], '引擎起不來:沒有設定 API Server(VANTRELO_API_URL),無法開房或進房。')
        self.assertTrue(error['log'].endswith('/Vantrelo/Logs/Vantrelo.log'), error)
        lost = app.eval("""
          const seen = [];
          await window.__VANTRELO_SHELL__.listen('vt', (p) => seen.push(JSON.parse(p)));
          await window.__VANTRELO_SHELL__.invoke('vt_command', { id: 5, json: '{"cmd":"state.get"}' });
          await new Promise((r) => setTimeout(r, 300));
          return seen.filter((m) => m.type === 'result' && m.data.id === 5);""")
        self.assertEqual(len(lost), 1, lost)
        self.assertEqual(lost[0]['data']['error']['code'], 'no_engine')
        self.assertEqual(app.quit(), 0)

    def test_the_run_options_open_a_room_and_join_it(self):
        host = self.start('run-host', extra_env={'VANTRELO_OPEN': '1'})
        line = host.line_starting('room: ')
        code = line.split()[1]
        self.assertNotEqual(code, 'failed:', line)
        guest = self.start('run-guest', extra_env={'VANTRELO_JOIN': code})
        self.assertEqual(guest.line_starting('room: ').split()[1], code)
        self.booted(guest)
        both = """
          const s = await window.__vtTest.snapshot();
          const names = ((s && s.room_state && s.room_state.members) || []).map((m) => m.name);
          return names.includes('run-host') && names.includes('run-guest') ? s.room : null;"""
        try:
            self.assertEqual(guest.until(both), code)
        except TimeoutError:
            self.fail('the guest never shows both: ' + json.dumps(guest.eval("""
              const s = await window.__vtTest.snapshot();
              return { scene: window.__vtPage.stage.key, room: s.room, in_room: s.in_room, joined: s.joined,
                       members: ((s.room_state && s.room_state.members) || []).map((m) => m.name) };"""), ensure_ascii=False)
                      + '\nengine log:\n' + guest.engine_log()[-3000:])
        self.assertEqual(guest.quit(), 0)
        self.assertEqual(host.quit(), 0)

    def test_a_page_whose_web_process_ends_comes_back_to_its_room(self):
        # The minute within which a second end shows the start-error screen is lengthened, so
        # that a slow machine's reload still falls within it.
        app = self.start('crash-player', extra_env={'VANTRELO_OPEN': '1', 'VANTRELO_TEST_PAGE_LOST_AGAIN_SECONDS': '600'})
        code = app.line_starting('room: ').split()[1]
        self.booted(app)
        in_room = """
          const s = await window.__vtTest.snapshot();
          const title = document.querySelector('#sidebar') ? document.querySelector('#sidebar').textContent : '';
          return window.__vtPage.stage.key === 'room' && s && s.room === %s && title.includes(%s);""" % (
            json.dumps(code), json.dumps(code))
        app.until(in_room)
        first = app.web_processes()
        self.assertEqual(len(first), 1, first)
        os.kill(first[0], signal.SIGKILL)
        # A new web process, the page loaded again and back in the room the engine is in; the
        # others never saw the player leave.
        app.until(self.BOOTED)
        app.until(in_room)
        second = app.web_processes()
        self.assertEqual(len(second), 1, second)
        self.assertNotEqual(second, first)
        self.assertIn('畫面的網頁程序當掉了(WebKitGTK: web process crashed):重新載入畫面', app.engine_log())
        members = app.eval("""
          const s = await window.__vtTest.snapshot();
          return s.room_state.members.map((m) => m.name);""")
        self.assertEqual(members, ['crash-player'])
        shot = app.snapshot(os.path.join(OUTPUT, 'shell-page-back-in-room.png'))
        _, _, rows = read_png(shot)
        self.assertGreater(len({px[:3] for row in rows[::8] for px in row[::8]}), 40, 'the window looks blank')
        # A second end so soon: the page comes back on the start-error screen with the log's path.
        os.kill(second[0], signal.SIGKILL)
        shown = app.until("""
          const box = document.getElementById('startfail');
          return box && box.classList.contains('show')
            ? [box.querySelector('.startfail-reason').textContent, box.querySelector('.startfail-path').textContent] : null;""")
        self.assertEqual(shown[0], '畫面一分鐘內停了兩次(網頁程序當掉了)。請結束 Vantrelo 再重新打開。')
        self.assertEqual(shown[1], os.path.join(app.log_dir, 'Vantrelo.log'))
        self.assertIn('一分鐘內第二次:改顯示啟動失敗的畫面', app.engine_log())
        app.snapshot(os.path.join(OUTPUT, 'shell-page-ended-twice.png'))
        self.assertEqual(app.quit(), 0)

    def test_a_room_the_run_options_cannot_join_says_why_in_the_window(self):
        # A code of the right form that names no room: the terminal and the hall say why.
        app = self.start('run-lost', extra_env={'VANTRELO_JOIN': 'ZZZZ22'})
        line = app.line_starting('room: ')
        self.assertTrue(line.startswith('room: failed: '), line)
        self.booted(app)
        shown = app.until("""
          const bar = document.querySelector('#hall .hall-message');
          return bar && !bar.hidden ? bar.querySelector('.hall-message-text').textContent : null;""")
        # The terminal says it in the hall's words, as a person reads it.
        self.assertTrue(shown, line)
        self.assertEqual(line, 'room: failed: ' + shown)
        self.assertEqual(app.eval("return window.__vtPage.stage.key;"), 'lobby')
        app.snapshot(os.path.join(OUTPUT, 'shell-join-failed.png'))
        self.assertEqual(app.quit(), 0)


if __name__ == '__main__':
    unittest.main(verbosity=2)
