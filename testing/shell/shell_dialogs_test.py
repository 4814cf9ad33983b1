#!/usr/bin/python3
"""The window's own doors in a virtual X server: files dropped on it from another program
(a real XDND drag by the display's pointer), the system's file and folder dialogs the page
opens, the start-up watchdog's dialog when the page never reports, and the page's own failure
screen (with no dialog) when the engine stops answering.

    shell_dialogs_test.py           (VT_SHELL_BINARY names the application, VT_SOURCE_DIR the
                                     source tree, VT_TEST_OUTPUT where logs are kept)
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from app_driver import FrozenThread, Hand, WindowTestCase  # noqa: E402
from poll import until  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
# The window opens at the top left of a display without a window manager; the source sits
# to its right.
SOURCE_AT = (1150, 40)
DROP_AT = (550, 420)

LISTEN = """
if (!window.__drops) {
  window.__drops = [];
  await window.__VANTRELO_SHELL__.listen('file-drop', (payload) => window.__drops.push(payload));
}
return true;"""


def pick(command):
    """Starts a picker command in the page; its outcome lands in window.__picked."""
    return """
      window.__picked = undefined;
      window.__VANTRELO_SHELL__.invoke(%s, {}).then(
        (value) => { window.__picked = { value }; }, (error) => { window.__picked = { error: String(error) }; });
      return true;""" % json.dumps(command)


PICKED = "return window.__picked === undefined ? null : window.__picked;"


class ShellDialogsTest(WindowTestCase):
    def setUp(self):
        self.files = tempfile.mkdtemp(prefix='vt-drop-')
        self.addCleanup(shutil.rmtree, self.files, True)

    def file(self, name):
        path = os.path.join(self.files, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, 'wb') as f:
            f.write(b'RIFF')
        return path

    def drag(self, *args):
        env = dict(os.environ, DISPLAY=self.x.display, NO_AT_BRIDGE='1', GDK_BACKEND='x11')
        run = subprocess.run(
            ['/usr/bin/python3', os.path.join(HERE, 'drag_source.py'), '--at', '%d,%d' % SOURCE_AT,
             '--to', '%d,%d' % DROP_AT, *args], env=env, capture_output=True, text=True, timeout=40)
        self.assertEqual(run.returncode, 0, run.stderr)
        return run.stdout.strip()

    def test_dropped_files_reach_the_page_with_their_exact_paths(self):
        app = self.start('drop-player')
        self.booted(app)
        start_url = app.eval('return location.href;')
        self.assertTrue(app.eval(LISTEN))
        names = ['take one.wav', '練習 曲 #2.mp3', '100% mix;v2.flac', 'ünïcode/ドラム ループ.m4a']
        paths = [self.file(n) for n in names]
        # Drops without files give no event: a text, and addresses that are no files.
        print('text drop:', self.drag('--text', 'just some words'), file=sys.stderr)
        print('address drop:', self.drag('--uri', 'https://example.com/song.mp3'), file=sys.stderr)
        # Files beside an address: the files' paths, exactly and in order.
        mixed = ['--file', paths[0], '--uri', 'https://example.com/x.wav'] + [a for p in paths[1:] for a in ('--file', p)]
        print('file drop:', self.drag(*mixed), file=sys.stderr)
        first = app.until("return window.__drops.length >= 1 ? window.__drops : null;")
        self.assertEqual(first, [{'paths': paths}])
        # A second drop is its own: one path, nothing left over from the first; offered as the
        # address list alone, which the webview reads in another order.
        print('second file drop:', self.drag('--file', paths[1], '--list-only'), file=sys.stderr)
        drops = app.until("return window.__drops.length >= 2 ? window.__drops : null;")
        time.sleep(1)  # a stray late event would land meanwhile
        self.assertEqual(app.eval('return window.__drops;'), [{'paths': paths}, {'paths': [paths[1]]}], drops)
        # The page stays where it was: dropping a file does not open it in the webview.
        self.assertEqual(app.eval('return location.href;'), start_url)
        self.assertTrue(app.eval(self.BOOTED))
        self.assertEqual(app.quit(), 0)

    def test_the_pickers_are_the_systems_dialogs_in_the_window(self):
        app = self.start('picker-player')
        self.booted(app)
        track = self.file('練習 曲/01 take one.m4a')
        folder = os.path.dirname(self.file('my recordings 錄音/keep'))

        # The audio file: the system's open dialog over the window with the one filter.
        app.eval(pick('app_pick_audio_file'))
        shown = app.until_dialog('open-file')
        self.assertEqual(shown['parent'], 'Vantrelo')
        self.assertTrue(shown['modal'])
        self.assertEqual(shown['buttons'], ['_Cancel', '_Open'])
        self.assertEqual([f['name'] for f in shown['filters']], ['音檔'])
        patterns = shown['filters'][0]['patterns']
        self.assertEqual([p for p in patterns if p == p.lower()],
                         ['*.wav', '*.mp3', '*.m4a', '*.aac', '*.flac', '*.ogg', '*.aif', '*.aiff'])
        self.assertEqual(sorted(p.lower() for p in patterns if p != p.lower()), sorted(p for p in patterns if p == p.lower()))
        # the page's other commands are answered while the dialog is open
        self.assertEqual(app.eval("return (await window.__VANTRELO_SHELL__.invoke('app_info', {})).version;"), '3.16.0')
        self.assertIsNone(app.eval(PICKED))
        app.dialog(choose=track)
        app.until_selected(track)
        app.dialog(button='_Open')
        self.assertEqual(app.until(PICKED), {'value': track})
        self.assertEqual(app.dialogs(), [])

        # Cancelled, and closed by its frame: no choice.
        for how in ({'button': '_Cancel'}, {'close': True}):
            app.eval(pick('app_pick_audio_file'))
            app.until_dialog('open-file')
            app.dialog(**how)
            self.assertEqual(app.until(PICKED), {'value': None}, how)

        # The folder: the system's folder dialog, no filter.
        app.eval(pick('app_pick_folder'))
        shown = app.until_dialog('select-folder')
        self.assertEqual((shown['parent'], shown['modal'], shown['filters']), ('Vantrelo', True, []))
        self.assertEqual(shown['buttons'], ['_Cancel', '_Open'])
        app.dialog(choose=folder)
        app.until_selected(folder)
        app.dialog(button='_Open')
        self.assertEqual(app.until(PICKED), {'value': folder})
        app.eval(pick('app_pick_folder'))
        app.until_dialog('select-folder')
        app.dialog(close=True)
        self.assertEqual(app.until(PICKED), {'value': None})
        self.assertEqual(app.quit(), 0)


    def test_the_watchdog_dialog_when_the_page_never_reports(self):
        # A page that never calls in (here: no page at all at the start address) leaves only the
        # shell's own watchdog, here at 5 s of visible time instead of 30 (the watchdog's own
        # tests count the 30 s on a hand clock); two windows, one closed by the button, one by
        # its frame.
        limit = 5
        never = {'VANTRELO_TEST_START_PATH': '/app/never-starts.html', 'VANTRELO_TEST_WATCHDOG_SECONDS': str(limit)}
        apps = [self.start('watchdog-button', extra_env=never), self.start('watchdog-frame', extra_env=never)]
        started = time.monotonic()
        shown = [app.until_dialog('error') for app in apps]
        waited = time.monotonic() - started
        self.assertGreaterEqual(waited, limit, f'the dialog came before {limit} s of visible time')
        for app, dialog in zip(apps, shown):
            log = os.path.join(app.log_dir, 'Vantrelo.log')
            version = app.engine_log()
            self.assertEqual(dialog['title'], 'Vantrelo 開不起來')
            self.assertEqual(dialog['buttons'], ['結束 Vantrelo'])
            self.assertEqual((dialog['parent'], dialog['modal']), ('Vantrelo', True))
            lines = dialog['text'].split('\n\n')
            self.assertEqual(len(lines), 3, dialog['text'])
            self.assertEqual(lines[0], f'畫面 {limit} 秒都沒有開起來。')
            self.assertRegex(lines[1], r'^系統:Linux,WebKitGTK \d+\.\d+\.\d+$')
            self.assertEqual(lines[2], f'紀錄檔:{log}(出問題時請把這個檔傳給我們)')
            self.assertIn(f'頁面在視窗看得到的 {limit} 秒內沒開起來({lines[1]})', version)
            self.assertNotIn('頁面開好了', version)
        apps[0].dialog(button='結束 Vantrelo')
        apps[1].dialog(close=True)
        for app in apps:
            self.assertEqual(app.ended(30), 0)
            self.assertIn('引擎結束', app.engine_log())

    def test_an_engine_that_stops_answering_ends_the_start_on_the_pages_screen(self):
        # The engine's command thread is held still before the page asks its first question;
        # the page's own wait reports the stall and shows its failure screen, which ends the
        # shell's watchdog (its thread ends): no dialog comes after its 30 s. Quitting gives the
        # teardown its limit (here 3 s instead of 20), then ends the application without the
        # engine.
        stop_limit = 3
        app = self.start('stalled', extra_env={'VANTRELO_TEST_START_PATH': '/app/never-starts.html',
                                               'VANTRELO_TEST_STOP_LIMIT_SECONDS': str(stop_limit)})
        app.until_threads(lambda names: 'boot-watchdog' in names)
        frozen = FrozenThread(app.proc.pid, 'commands')
        self.addCleanup(frozen.thaw)
        app.until("setTimeout(() => location.replace('/app/index.html'), 50); return true;")
        failure = app.until("""
          const box = document.querySelector('#startfail.show');
          return box && { reason: box.querySelector('.startfail-reason').textContent,
                          log: box.querySelector('.startfail-path').textContent,
                          boot_hidden: document.getElementById('boot-screen').hidden };""")
        log = os.path.join(app.log_dir, 'Vantrelo.log')
        # The state comes from the engine's own pushes when one arrived first, else by asking.
        self.assertRegex(failure.pop('reason'), r'^卡在「向引擎要(狀態|設定)」:15 秒都沒有回應。$')
        self.assertEqual(failure, {'log': log, 'boot_hidden': True})
        self.assertRegex(app.engine_log(), r'頁面開機失敗\(engine_state\):卡在「向引擎要(狀態|設定)」:15 秒都沒有回應。\n')
        # The watchdog's thread ends without a dialog or its log line once the page reported.
        app.until_threads(lambda names: 'boot-watchdog' not in names)
        self.assertEqual(app.dialogs(), [], 'the shell showed its own dialog after the page reported')
        self.assertNotIn('秒內沒開起來', app.engine_log())
        Hand(self, app, self.x.display).press_selector('#startfail .startfail-quit')
        clicked = time.monotonic()
        until(lambda: '直接結束' in app.engine_log(), 'the shell ending without its engine',
              describe=lambda: app.engine_log()[-2000:])
        self.assertGreaterEqual(time.monotonic() - clicked, stop_limit - 1)
        self.assertIn(f'引擎 {stop_limit} 秒都沒有停下來,直接結束 Vantrelo', app.engine_log())
        frozen.thaw()  # the held thread is collected, so the ending process can finish
        self.assertEqual(app.ended(20), 0)
        self.assertNotIn('引擎結束', app.engine_log())


if __name__ == '__main__':
    unittest.main(verbosity=2)
