"""Runs the desktop application under a virtual X server for tests and drives its page
through the test builds' driver: JavaScript evaluated in the real webview, screenshots of
what it shows. Every wait is bounded."""
import ctypes
import errno
import json
import os
import queue
import select
import shutil
import subprocess
import tempfile
import threading
import time
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..'))
from poll import BOUND, until as poll_until  # noqa: E402
from x_input import XInput  # noqa: E402

PAGE_HELPERS = r"""
if (!window.__vtTest) {
  const shell = window.__VANTRELO_SHELL__;
  if (!shell) throw new Error('no shell interface in the page');
  const waiting = new Map();
  await shell.listen('vt', (payload) => {
    const m = JSON.parse(payload);
    if (m.type === 'result' && waiting.has(m.data.id)) { waiting.get(m.data.id)(m.data); waiting.delete(m.data.id); }
  });
  let next = 800000;
  window.__vtTest = {
    ask(cmd, args) {
      const id = next++;
      return new Promise((resolve, reject) => {
        const timer = setTimeout(() => { waiting.delete(id); reject(new Error('no result for ' + cmd)); }, 20000);
        waiting.set(id, (data) => { clearTimeout(timer); resolve(data); });
        shell.invoke('vt_command', { id, json: JSON.stringify({ cmd, args: args === undefined ? null : args }) })
          .catch((e) => { clearTimeout(timer); reject(e); });
      });
    },
    async snapshot() {
      const text = await shell.invoke('vt_snapshot', {});
      return text === null ? null : JSON.parse(text);
    },
  };
}
"""

# A short description of a page element, for messages: tag#id.classes "text".
DESCRIBE = r"""
const describe = (e) => {
  if (!e) return 'nothing';
  const id = e.id ? '#' + e.id : '';
  const cls = typeof e.className === 'string' && e.className.trim() ? '.' + e.className.trim().split(/\s+/).join('.') : '';
  const text = (e.textContent || '').replace(/\s+/g, ' ').trim().slice(0, 40);
  return e.tagName.toLowerCase() + id + cls + (text ? ' "' + text + '"' : '');
};
"""

PAGE_NOTES = DESCRIBE + r"""
const s = await window.__vtTest.snapshot().catch(() => null);
const fail = document.getElementById('startfail');
const notes = {
  echo_paused: !!(s && s.echo_paused),
  recording: s && s.recording ? { phase: s.recording.phase, error: s.recording.error || null } : null,
  start_error: fail && !fail.hidden ? (fail.textContent || '').replace(/\s+/g, ' ').trim().slice(0, 120) : null,
  middle: describe(document.elementFromPoint(innerWidth / 2, innerHeight / 2)),
};
return notes;
"""

# Where to press an element (a page expression): its centre on the page, when it is shown and
# nothing covers that point; else why not.
PLACE = DESCRIBE + r"""
const e = %s;
if (!e) return { why: 'no such element' };
if (e.disabled) return { why: describe(e) + ' is disabled' };
const r = e.getBoundingClientRect();
if (r.width < 2 || r.height < 2) return { why: describe(e) + ' is not shown' };
const x = r.left + r.width * %s, y = r.top + r.height * %s;
const top = document.elementFromPoint(x, y);
if (!top || !(top === e || e.contains(top))) return { why: describe(e) + ' is covered by ' + describe(top) };
return { at: [x, y] };
"""

# Where to press a control of the open canvas panel: as above, the panel's own hit test in place
# of the document's.
CONTROL_PLACE = DESCRIBE + r"""
const place = window.__vtPage.controlPlace(%s);
if (!place.at) return place;
const top = document.elementFromPoint(place.at[0], place.at[1]);
if (top !== place.canvas) return { why: 'the panel is covered by ' + describe(top) };
return { at: place.at };
"""


def descendants(root):
    """The process and all its descendants now, the process first."""
    children = {}
    for name in os.listdir('/proc'):
        if not name.isdigit():
            continue
        try:
            with open(f'/proc/{name}/stat') as f:
                ppid = int(f.read().rsplit(')', 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(ppid, []).append(int(name))
    out, todo = [], [root]
    while todo:
        pid = todo.pop()
        out.append(pid)
        todo.extend(children.get(pid, []))
    return out


def wait_or_kill(proc, timeout):
    """The exit status within `timeout`; otherwise the process is killed and the answer is None."""
    try:
        return proc.wait(timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(10)
        return None


class Xvfb:
    """A virtual X server on a free display, found by the server itself."""

    def __init__(self, timeout=BOUND):
        read, write = os.pipe()
        self.proc = subprocess.Popen(
            ['Xvfb', '-displayfd', str(write), '-screen', '0', '1280x1024x24', '-nolisten', 'tcp'],
            pass_fds=[write], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write)
        text = b''
        end = time.monotonic() + timeout
        while not text.endswith(b'\n'):
            ready, _, _ = select.select([read], [], [], max(0.0, end - time.monotonic()))
            if not ready:
                self.stop()
                raise RuntimeError('Xvfb did not start')
            chunk = os.read(read, 64)
            if not chunk:
                self.stop()
                raise RuntimeError('Xvfb ended before naming its display')
            text += chunk
        os.close(read)
        self.display = ':' + text.decode().strip()

    def stop(self):
        self.proc.terminate()
        wait_or_kill(self.proc, 10)


class Standins:
    """The relay and API stand-ins in one process."""

    def __init__(self, source_dir, timeout=BOUND):
        self.proc = subprocess.Popen(
            ['/usr/bin/python3', '-u', os.path.join(source_dir, 'testing', 'standins.py'), '--idle', '600',
             # a room shows with the relay's periodic state: the welcome comes before the key
             '--state-every-ms', '250'],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        lines = queue.Queue()
        threading.Thread(target=lambda: [lines.put(line) for line in self.proc.stdout], daemon=True).start()
        self.api_url = None
        end = time.monotonic() + timeout
        while self.api_url is None:
            try:
                line = lines.get(timeout=max(0.01, end - time.monotonic()))
            except queue.Empty:
                self.stop()
                raise RuntimeError('the stand-ins did not start')
            if line.strip().startswith('API '):
                self.api_url = line.split()[-1]

    def stop(self):
        self.proc.terminate()
        wait_or_kill(self.proc, 10)
        self.proc.stdout.close()


class FrozenThread:
    """One thread of a running program held still (ptrace), the rest running on: how an engine
    thread that stops answering looks from outside. Released by `thaw`, or when this process
    ends."""
    PTRACE_SEIZE, PTRACE_INTERRUPT, PTRACE_DETACH = 0x4206, 0x4207, 17
    WALL = 0x40000000

    FUTEX_WAIT_BITSET = 9  # what a condition variable's wait asks of the kernel

    def __init__(self, pid, name, timeout=BOUND):
        """Holds the thread while it waits on a condition variable, so it holds no mutex that
        other threads may need; a thread caught elsewhere is let go and caught again."""
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]
        self.pid = pid
        self.tid = self._find(pid, name, timeout)
        end = time.monotonic() + timeout
        while True:
            self._hold(name)
            if self._waiting_on_condition():
                return
            self.thaw_only()
            if time.monotonic() > end:
                raise TimeoutError(f'thread {name} never waited on a condition within {timeout} s')
            time.sleep(0.002)

    def _hold(self, name):
        self._call(self.PTRACE_SEIZE, 'seize')
        self._call(self.PTRACE_INTERRUPT, 'interrupt')
        status = ctypes.c_int()
        if self.libc.waitpid(self.tid, ctypes.byref(status), self.WALL) != self.tid:
            raise OSError(ctypes.get_errno(), f'thread {name} did not stop')

    def _waiting_on_condition(self):
        # /proc/…/syscall: the call number (futex is 202 on x86-64) and its arguments.
        with open(f'/proc/{self.pid}/task/{self.tid}/syscall') as f:
            fields = f.read().split()
        return len(fields) > 2 and fields[0] == '202' and (int(fields[2], 16) & 0x7f) == self.FUTEX_WAIT_BITSET

    def thaw_only(self):
        self._call(self.PTRACE_DETACH, 'detach')

    @staticmethod
    def _find(pid, name, timeout):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            try:
                for tid in os.listdir(f'/proc/{pid}/task'):
                    with open(f'/proc/{pid}/task/{tid}/comm') as f:
                        if f.read().strip() == name:
                            return int(tid)
            except OSError:
                pass
            time.sleep(0.005)
        raise TimeoutError(f'no thread {name} in process {pid} within {timeout} s')

    def _call(self, request, what):
        if self.libc.ptrace(request, self.tid, None, None) != 0:
            raise OSError(ctypes.get_errno(), f'ptrace {what} of thread {self.tid}')

    def thaw(self):
        """Lets the thread run again. When its process has ended meanwhile the thread is gone
        but still ours to collect: until then the process cannot finish ending."""
        if self.tid is None:
            return
        tid, self.tid = self.tid, None
        if self.libc.ptrace(self.PTRACE_DETACH, tid, None, None) == 0:
            return
        if ctypes.get_errno() != errno.ESRCH:
            raise OSError(ctypes.get_errno(), f'ptrace detach of thread {tid}')
        status = ctypes.c_int()
        end = time.monotonic() + 10
        while self.libc.waitpid(tid, ctypes.byref(status), self.WALL | os.WNOHANG) == 0 and time.monotonic() < end:
            time.sleep(0.01)


class App:
    """One application process with its own data and log folders."""

    def __init__(self, binary, display, api_url, account, keep_dir=None, extra_env=None):
        self.root = tempfile.mkdtemp(prefix='vt-shell-')
        run = os.path.join(self.root, 'run')
        os.makedirs(run, mode=0o700)
        home = os.path.join(self.root, 'home')
        os.makedirs(home)
        env = {
            'PATH': os.environ.get('PATH', '/usr/bin:/bin'),
            'HOME': home,
            'DISPLAY': display,
            'XDG_RUNTIME_DIR': run,
            'XDG_DATA_HOME': os.path.join(self.root, 'data'),
            'XDG_STATE_HOME': os.path.join(self.root, 'state'),
            'XDG_CACHE_HOME': os.path.join(self.root, 'cache'),
            'XDG_CONFIG_HOME': os.path.join(self.root, 'config'),
            'VANTRELO_API_URL': api_url,
            'VANTRELO_DEV_ACCOUNT': account,
            'VANTRELO_AUDIO_BACKEND': 'null',
            'VANTRELO_TEST_SOFTWARE_RENDERING': '1',
            # The window kit and the webview keep caches for the process's life: not leaks.
            'ASAN_OPTIONS': 'detect_leaks=0:abort_on_error=1',
            'UBSAN_OPTIONS': os.environ.get('UBSAN_OPTIONS', 'print_stacktrace=1:halt_on_error=1'),
            'NO_AT_BRIDGE': '1',
            'GDK_BACKEND': 'x11',
        }
        if api_url is None:
            del env['VANTRELO_API_URL']
        env.update(extra_env or {})
        self.log_dir = os.path.join(self.root, 'state', 'Vantrelo', 'Logs')
        self.stderr_path = os.path.join(self.root, 'stderr.txt')
        self.keep_dir = keep_dir
        self.account = account
        with open(self.stderr_path, 'wb') as stderr:
            self.proc = subprocess.Popen([binary], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                         stderr=stderr, text=True, bufsize=1)
        self.answers = queue.Queue()
        self.lines = []
        self.seq = 0
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append(line)
            try:
                self.answers.put(json.loads(line))
            except ValueError:
                pass

    def _ask(self, request, timeout):
        self.seq += 1
        request['seq'] = self.seq
        self.proc.stdin.write(json.dumps(request) + '\n')
        self.proc.stdin.flush()
        end = time.monotonic() + timeout
        while True:
            left = end - time.monotonic()
            if left <= 0:
                raise TimeoutError(f'no answer to {request} within {timeout} s')
            try:
                answer = self.answers.get(timeout=left)
            except queue.Empty:
                continue
            if answer.get('seq') == self.seq:
                if not answer.get('ok'):
                    raise RuntimeError(answer.get('error'))
                return answer.get('value')

    def eval(self, body, timeout=BOUND):
        """Runs an async function body in the page; its JSON result."""
        return self._ask({'eval': PAGE_HELPERS + body}, timeout)

    def until(self, body, timeout=BOUND, every=0.25):
        """Evaluates `body` until its value is truthy, and gives that value; bounded by `timeout`.
        An evaluation that fails (the page still loading) counts as not yet."""
        end = time.monotonic() + timeout
        last = None
        while time.monotonic() < end:
            try:
                last = self.eval(body, timeout=max(1.0, end - time.monotonic()))
                if last:
                    return last
            except RuntimeError as e:
                last = f'error: {e}'
            time.sleep(every)
        raise TimeoutError(f'{body!r} did not hold within {timeout} s (last: {last!r}); {self.notes()}')

    def notes(self):
        """What the window showed that a test may trip over, for a failure's message: the echo
        pause, a fatal or start-error screen, the recording's phase, what covers the middle."""
        try:
            n = self.eval(PAGE_NOTES, timeout=10)
        except (RuntimeError, TimeoutError, OSError, ValueError) as e:
            return f'the page could not be read ({e})'
        seen = []
        if n.get('echo_paused'):
            seen.append('the echo pause (the engine took the input for an echo of the headphones)')
        if n.get('start_error'):
            seen.append(f'the start-error screen: {n["start_error"]}')
        if n.get('recording'):
            seen.append(f'recording {n["recording"]["phase"]}' + (f' ({n["recording"]["error"]})' if n['recording']['error'] else ''))
        seen.append(f'at the middle: {n.get("middle")}')
        return 'the page showed: ' + '; '.join(seen)

    def line_starting(self, prefix, timeout=BOUND):
        """The first line of the application's own output that starts with `prefix`."""
        found = poll_until(lambda: next((line for line in list(self.lines) if line.startswith(prefix)), None),
                           f'a line starting {prefix!r}', timeout, every=0.1, describe=lambda: repr(self.lines))
        return found.rstrip('\n')

    def snapshot(self, path, timeout=BOUND):
        self._ask({'snapshot': path}, timeout)
        return path

    def dialogs(self, timeout=BOUND):
        """What the window's open dialogs show, oldest first."""
        return self._ask({'dialogs': True}, timeout)

    def dialog(self, index=0, timeout=BOUND, **how):
        """Answers one open dialog: button=LABEL, choose=PATH (a file chooser) or close=True."""
        return self._ask({'dialog': dict(how, index=index)}, timeout)

    def until_selected(self, path, timeout=BOUND):
        """Waits until the first open dialog (a chooser) has `path` selected: a chooser lists a
        folder before it can select in it."""
        poll_until(lambda: (lambda d: d and d[0]['selected'] == path)(self.dialogs()),
                   f'the chooser selecting {path}', timeout, every=0.2, describe=lambda: repr(self.dialogs()))

    def until_dialog(self, kind, timeout=BOUND):
        """The first open dialog of this kind, once there is one."""
        return poll_until(lambda: next((d for d in self.dialogs() if d['kind'] == kind), None),
                          f'a {kind} dialog', timeout, every=0.2, describe=lambda: repr(self.dialogs()))

    def ended(self, timeout=BOUND):
        """The exit status once the application ends on its own, within `timeout`."""
        status = wait_or_kill(self.proc, timeout)
        if status is None:
            raise TimeoutError(f'the application did not end within {timeout} s')
        return status

    def threads(self):
        """The names of the application's threads now (empty once it has ended)."""
        names = []
        try:
            for tid in os.listdir(f'/proc/{self.proc.pid}/task'):
                try:
                    with open(f'/proc/{self.proc.pid}/task/{tid}/comm') as f:
                        names.append(f.read().strip())
                except OSError:
                    pass  # the thread ended meanwhile
        except OSError:
            pass
        return names

    def web_processes(self):
        """The pids of the application's web processes now (the webview's page processes, under
        its sandbox too)."""
        found = []
        for pid in descendants(self.proc.pid)[1:]:
            try:
                with open(f'/proc/{pid}/comm') as f:
                    if f.read().startswith('WebKitWebProces'):  # the name is cut to 15 characters
                        found.append(pid)
            except OSError:
                pass  # it ended meanwhile
        return found

    def until_threads(self, holds, timeout=BOUND):
        """Waits until `holds(thread names)` is true; bounded by `timeout`."""
        poll_until(lambda: holds(self.threads()), 'the threads changing as asked', timeout,
                   describe=lambda: repr(self.threads()))

    def engine_log(self):
        try:
            with open(os.path.join(self.log_dir, 'Vantrelo.log'), encoding='utf-8', errors='replace') as f:
                return f.read()
        except OSError:
            return ''

    def quit(self, timeout=BOUND):
        """Ends the input: the application stops its engine and exits; its exit status."""
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        status = wait_or_kill(self.proc, timeout)
        if status is None:
            raise TimeoutError(f'the application did not end within {timeout} s of its input ending')
        return status

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            wait_or_kill(self.proc, 10)
        for stream in (self.proc.stdin, self.proc.stdout):
            try:
                stream.close()
            except OSError:
                pass
        if self.keep_dir:
            os.makedirs(self.keep_dir, exist_ok=True)
            for name, source in (('engine-' + self.account + '.log', os.path.join(self.log_dir, 'Vantrelo.log')),
                                 ('stderr-' + self.account + '.txt', self.stderr_path)):
                if os.path.exists(source):
                    shutil.copy(source, os.path.join(self.keep_dir, name))
        shutil.rmtree(self.root, ignore_errors=True)


class Hand:
    """One window's pointer and keyboard, the display's own (XTest): every press lands at the
    control's place on the screen, once nothing covers it, as a person's click would."""

    def __init__(self, test, app, display):
        self.test = test
        self.app = app
        self.input = XInput(display)
        test.addCleanup(self.input.close)
        self.offset = self._calibrate()

    def _calibrate(self):
        """Where the page's origin lies on the screen, from where the pointer's moves arrive."""
        self.app.eval("""
          if (!window.__vtSeenOn) {
            window.__vtSeenOn = true;
            addEventListener('pointermove', (e) => { window.__vtSeen = [e.clientX, e.clientY]; }, true);
          }
          window.__vtSeen = null;
          return true;""")
        offsets = []
        for x, y in ((400, 300), (430, 350)):
            self.app.eval('window.__vtSeen = null; return true;')
            self.input.move(x, y)
            cx, cy = self.app.until('return window.__vtSeen;')
            offsets.append((x - cx, y - cy))
        self.test.assertEqual(offsets[0], offsets[1], 'the page moved under the pointer')
        return offsets[0]

    def _place(self, script, what, timeout):
        # The place counts once two reads a moment apart agree: a dialog whose content is still
        # arriving grows and moves its buttons, and a press aimed at where one was lands elsewhere.
        end = time.monotonic() + timeout
        last = seen = None
        while True:
            try:
                last = self.app.eval(script, timeout=max(1.0, end - time.monotonic()))
                at = last.get('at') if last else None
                if at and at == seen:
                    return at
                seen = at
                if at:
                    last = {'why': f'it moved, last to {at}'}
            except RuntimeError as e:
                last, seen = {'why': f'the page could not be read ({e})'}, None
            if time.monotonic() > end:
                self.test.fail(f'{what} could not be pressed within {timeout} s: '
                               f'{(last or {}).get("why")}; {self.app.notes()}')
            time.sleep(0.1 if seen else 0.2)

    def press(self, element, timeout=BOUND, at=(0.5, 0.5)):
        """Clicks the element (a page expression) at its centre, or at the fractions `at` of its
        width and height."""
        x, y = self._place(PLACE % (element, at[0], at[1]), element, timeout)
        self.input.click(x + self.offset[0], y + self.offset[1])

    def press_selector(self, selector, timeout=BOUND):
        """Clicks the first element matching the CSS selector."""
        self.press('document.querySelector(%s)' % json.dumps(selector), timeout)

    def press_control(self, control_id, timeout=BOUND):
        """Clicks a control of the open canvas panel at its place."""
        x, y = self._place(CONTROL_PLACE % json.dumps(control_id), f'the panel control {control_id}', timeout)
        self.input.click(x + self.offset[0], y + self.offset[1])

    def write(self, field, text, timeout=BOUND):
        """Clicks into the field and types the text, then Enter."""
        self.press(field)
        self.app.until('return document.activeElement === %s;' % field, timeout)
        self.input.type(text + '\n')

    def key(self, name):
        """One press and release of a key (its keysym name) in the focused window."""
        self.input.key(name)


class WindowTestCase(unittest.TestCase):
    """Tests of the application in one virtual X server shared by the class, against the
    stand-ins. VT_SHELL_BINARY names the application, VT_SOURCE_DIR the source tree and
    VT_TEST_OUTPUT where screenshots and logs are kept."""
    BINARY = os.environ.get('VT_SHELL_BINARY', '')
    SOURCE = os.environ.get('VT_SOURCE_DIR', os.path.join(os.path.dirname(__file__), '..', '..'))
    OUTPUT = os.environ.get('VT_TEST_OUTPUT', '/tmp/vt-shell-test-output')
    BOOTED = "return document.getElementById('boot-screen') && document.getElementById('boot-screen').hidden;"
    # The room tours would cover the room and take its keys, the hall's first-visit tips its
    # tabs: these tests are not about them, so they count as seen, and what already shows of
    # them (a run option's room started a tour, the first hall its tip) is put away.
    TOURS_SEEN = """
      for (const k of ['player', 'host', 'host-live', 'foh']) localStorage.setItem('vt-tour-' + k + '-seen', '1');
      for (const k of ['vt-help-tip-seen', 'vt-wardrobe-tip-seen']) localStorage.setItem(k, '1');
      const tips = window.__vtPage && window.__vtPage.tipState;
      if (tips) {
        for (const id of ['help-tip', 'wardrobe-tip']) tips.seen[id] = true;
        for (const box of document.querySelectorAll('.hall-tip')) box.hidden = true;
      }
      const t = window.__vtPage && window.__vtPage.tourState;
      if (t) {
        for (const g of t.groups) t.seen.set(g.id, true);
        t.group = null;
        t.visible = false;
        const card = document.getElementById('tour');
        if (card) card.hidden = true;
      }
      return true;"""

    @classmethod
    def setUpClass(cls):
        if not cls.BINARY:
            raise unittest.SkipTest('VT_SHELL_BINARY is not set')
        os.makedirs(cls.OUTPUT, exist_ok=True)
        cls.x = Xvfb()
        try:
            cls.standins = Standins(cls.SOURCE)
        except Exception:
            cls.x.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.standins.stop()
        cls.x.stop()

    def start(self, account, api_url='stand-ins', extra_env=None, display=None):
        """An application on the class's display, or on `display` (an Xvfb's name)."""
        url = self.standins.api_url if api_url == 'stand-ins' else api_url
        app = App(self.BINARY, display or self.x.display, url, account, keep_dir=self.OUTPUT, extra_env=extra_env)
        self.addCleanup(app.close)
        return app

    def booted(self, app):
        try:
            app.until(self.BOOTED)
        except TimeoutError:
            self.fail('the page did not start; engine log:\n' + app.engine_log()[-3000:])
        app.eval(self.TOURS_SEEN)
