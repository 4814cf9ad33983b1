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
import unittest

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

    def __init__(self, timeout=20):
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

    def __init__(self, source_dir, timeout=20):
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

    def __init__(self, pid, name, timeout=30):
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

    def eval(self, body, timeout=30):
        """Runs an async function body in the page; its JSON result."""
        return self._ask({'eval': PAGE_HELPERS + body}, timeout)

    def until(self, body, timeout=60, every=0.25):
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
        raise TimeoutError(f'{body!r} did not hold within {timeout} s (last: {last!r})')

    def line_starting(self, prefix, timeout=60):
        """The first line of the application's own output that starts with `prefix`."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            for line in list(self.lines):
                if line.startswith(prefix):
                    return line.rstrip('\n')
            time.sleep(0.1)
        raise TimeoutError(f'no line starting {prefix!r} within {timeout} s: {self.lines!r}')

    def snapshot(self, path, timeout=30):
        self._ask({'snapshot': path}, timeout)
        return path

    def dialogs(self, timeout=30):
        """What the window's open dialogs show, oldest first."""
        return self._ask({'dialogs': True}, timeout)

    def dialog(self, index=0, timeout=30, **how):
        """Answers one open dialog: button=LABEL, choose=PATH (a file chooser) or close=True."""
        return self._ask({'dialog': dict(how, index=index)}, timeout)

    def until_dialog(self, kind, timeout=60):
        """The first open dialog of this kind, once there is one."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            for d in self.dialogs():
                if d['kind'] == kind:
                    return d
            time.sleep(0.2)
        raise TimeoutError(f'no {kind} dialog within {timeout} s: {self.dialogs()!r}')

    def ended(self, timeout=30):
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

    def until_threads(self, holds, timeout=60):
        """Waits until `holds(thread names)` is true; bounded by `timeout`."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if holds(self.threads()):
                return
            time.sleep(0.05)
        raise TimeoutError(f'the threads never changed as asked within {timeout} s: {self.threads()!r}')

    def engine_log(self):
        try:
            with open(os.path.join(self.log_dir, 'Vantrelo.log'), encoding='utf-8', errors='replace') as f:
                return f.read()
        except OSError:
            return ''

    def quit(self, timeout=30):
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


class WindowTestCase(unittest.TestCase):
    """Tests of the application in one virtual X server shared by the class, against the
    stand-ins. VT_SHELL_BINARY names the application, VT_SOURCE_DIR the source tree and
    VT_TEST_OUTPUT where screenshots and logs are kept."""
    BINARY = os.environ.get('VT_SHELL_BINARY', '')
    SOURCE = os.environ.get('VT_SOURCE_DIR', os.path.join(os.path.dirname(__file__), '..', '..'))
    OUTPUT = os.environ.get('VT_TEST_OUTPUT', '/tmp/vt-shell-test-output')
    BOOTED = "return document.getElementById('boot-screen') && document.getElementById('boot-screen').hidden;"
    # The room tours would cover the room and take its keys: these tests are not about them, so
    # they count as finished, and one that a run option's room already started is put away.
    TOURS_SEEN = """
      for (const k of ['player', 'host', 'host-live', 'foh']) localStorage.setItem('vt-tour-' + k + '-seen', '1');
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
            app.until(self.BOOTED, timeout=90)
        except TimeoutError:
            self.fail('the page did not start; engine log:\n' + app.engine_log()[-3000:])
        app.eval(self.TOURS_SEEN)
