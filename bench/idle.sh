#!/usr/bin/env bash
# The application's cost while nothing moves: the desktop application under Xvfb (the tests'
# rendering switch, no audio device) on the lobby, then two applications in one room standing
# still, each time beside a bare webview page (bench/bare_webview: the same window host showing
# one static page) running at the same time, so that the machine's load weighs on both alike.
# Then the room is rendered both ways side by side: two more members join it, one drawn as
# scripts/run.sh draws on this display and one the other way (software rendering without GPU
# compositing, or the webview's default), and it says which way run.sh uses here.
# The room is also measured beside the Jamulus window (Debian's jamulus, idle and not connected,
# its audio on a JACK server with the dummy driver), over the same window.
# Prints the CPU share (of one core) of each one's processes (the application or the bare
# program with its web and network processes) over the same window, and their ratios.
# Targets: the lobby at most 2x the bare page; each member of the room at most 0.15 of a core.
#
#   bench/idle.sh [--seconds 20] [--build build/bench] [--threads N]
#
# --threads N also prints each measured program's N busiest threads (process/thread name).
#
# Needs the application and the bare page built in the tree
# (`cmake --build build/bench --target vantrelo bare_webview`). Everything started here is
# stopped on the way out; every wait is bounded.
set -euo pipefail
cd "$(dirname "$0")/.."
exec /usr/bin/python3 - "$@" <<'PY'
import argparse, os, shutil, subprocess, sys, tempfile, threading, time

sys.path.insert(0, os.path.join(os.getcwd(), "testing", "shell"))
from app_driver import App, Standins, Xvfb, descendants as tree, wait_or_kill  # noqa: E402

ap = argparse.ArgumentParser(prog="bench/idle.sh")
ap.add_argument("--seconds", type=float, default=20.0)
ap.add_argument("--build", default="build/bench")
ap.add_argument("--threads", type=int, default=0, metavar="N")
args = ap.parse_args()

app_bin = os.path.join(args.build, "src/shell/vantrelo")
bare_bin = os.path.join(args.build, "bench/bare_webview")
for path in (app_bin, bare_bin):
    if not os.access(path, os.X_OK):
        sys.exit(f"idle: {path} is missing; build it with: cmake --build {args.build} --target vantrelo bare_webview")
for tool, package in (("Jamulus", "jamulus"), ("jackd", "jackd2"), ("jack_wait", "jackd2"), ("xwininfo", "x11-utils")):
    if not shutil.which(tool):
        sys.exit(f"idle: {tool} is missing (Debian package {package}; scripts/setup.sh installs it)")
TARGET = 2.0
ROOM_TARGET = 0.15  # of one core, per member of a room standing still
SETTLE = 3.0  # after the screen is up: the page's start-up work ends
BOOTED = "return document.getElementById('boot-screen') && document.getElementById('boot-screen').hidden;"


def cpu_ns(pid):
    """One process's CPU time in ns: each live thread's (the scheduler's own count, by thread id)
    and the whole process's in clock ticks, whose count keeps the threads that have ended; None
    once the process is gone."""
    threads = {}
    try:
        for tid in os.listdir(f"/proc/{pid}/task"):
            try:
                with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                    threads[tid] = int(f.read().split()[0])
            except (OSError, IndexError, ValueError):
                pass
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        ticks = int(fields[11]) + int(fields[12])  # utime + stime
    except (OSError, IndexError, ValueError):
        return None
    return threads, ticks * 1e9 / os.sysconf("SC_CLK_TCK")


def used_ns(before, now):
    """CPU time used between two readings of one process: its threads' own counts, or, when a
    thread ended in between (its time is gone from their sum), at least the process's tick count,
    which keeps it."""
    threads_then, ticks_then = before if before else ({}, 0.0)
    threads_now, ticks_now = now
    by_threads = sum(t - threads_then.get(tid, 0) for tid, t in threads_now.items() if t >= threads_then.get(tid, 0))
    if threads_then.keys() <= threads_now.keys():
        return float(by_threads)
    return max(by_threads, ticks_now - ticks_then, 0.0)


def comm(path):
    try:
        with open(path) as f:
            return f.read().strip()
    except OSError:
        return "?"


def measure(roots, seconds):
    """Each root's CPU share of one core over the same `seconds`, its whole tree counted; with
    --threads, also each root's busiest live threads as (share, "process/thread")."""
    before = {r: {p: cpu_ns(p) for p in tree(r)} for r in roots}
    start = time.monotonic()
    time.sleep(seconds)
    took = time.monotonic() - start
    shares, busiest = {}, {}
    for r in roots:
        used, threads = 0.0, []
        for p in tree(r):
            now = cpu_ns(p)
            if now is None:
                continue
            used += used_ns(before[r].get(p), now)
            then = before[r].get(p)[0] if before[r].get(p) else {}
            for tid, t in now[0].items():
                if t > then.get(tid, 0):
                    name = comm(f"/proc/{p}/comm") + "/" + comm(f"/proc/{p}/task/{tid}/comm")
                    threads.append(((t - then.get(tid, 0)) / 1e9 / took, name))
        shares[r] = used / 1e9 / took
        busiest[r] = sorted(threads, reverse=True)[:args.threads]
    return shares, busiest


def threads_of(busiest, root):
    """The lines of --threads for one measured root (none without the option)."""
    return "".join(f"      {share:7.4f}  {name}\n" for share, name in busiest.get(root, []))


class Bare:
    """The bare webview page, on the same display."""

    def __init__(self, display, timeout=60):
        self.dir = tempfile.mkdtemp(prefix="vt-idle-bare-")
        env = dict(os.environ, DISPLAY=display, HOME=self.dir, XDG_RUNTIME_DIR=self.dir, NO_AT_BRIDGE="1", GDK_BACKEND="x11")
        os.chmod(self.dir, 0o700)
        self.proc = subprocess.Popen([bare_bin, "--data", self.dir, "--software-rendering", "--no-sandbox"], env=env,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        loaded = threading.Event()
        threading.Thread(target=lambda: [loaded.set() for line in self.proc.stdout if line.strip() == "loaded"],
                         daemon=True).start()
        if not loaded.wait(timeout):
            self.stop()
            raise RuntimeError("the bare page did not load")

    def stop(self):
        self.proc.terminate()
        wait_or_kill(self.proc, 10)
        shutil.rmtree(self.dir, ignore_errors=True)


class Jamulus:
    """The Jamulus window on the same display, idle, its audio on a JACK server of its own with the
    dummy driver at the engine's 48 kHz / 64 frames. Only the window's process is measured."""

    def __init__(self, display, timeout=60):
        self.dir = tempfile.mkdtemp(prefix="vt-idle-jamulus-")
        os.chmod(self.dir, 0o700)
        server = f"vt-idle-{os.getpid()}"
        env = dict(os.environ, DISPLAY=display, HOME=self.dir, XDG_RUNTIME_DIR=self.dir, JACK_DEFAULT_SERVER=server,
                   QT_QPA_PLATFORM="xcb", NO_AT_BRIDGE="1")
        self.jack = subprocess.Popen(["jackd", "-n", server, "-d", "dummy", "-r", "48000", "-p", "64"], env=env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.proc = None
        try:
            if subprocess.run(["jack_wait", "-s", server, "-w", "-t", "10"], env=env, capture_output=True,
                              timeout=15).returncode:
                raise RuntimeError("the JACK server for the Jamulus window did not start")
            self.proc = subprocess.Popen(["Jamulus", "--notranslation", "--inifile", os.path.join(self.dir, "Jamulus.ini")],
                                         env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            # up once its window is mapped on the display
            end = time.monotonic() + timeout
            while not self._shown(display):
                if self.proc.poll() is not None:
                    raise RuntimeError(f"Jamulus ended ({self.proc.returncode}) before its window showed")
                if time.monotonic() > end:
                    raise RuntimeError("the Jamulus window did not show")
                time.sleep(0.25)
        except BaseException:
            self.stop()
            raise

    @staticmethod
    def _shown(display):
        out = subprocess.run(["xwininfo", "-root", "-tree", "-display", display], capture_output=True, text=True,
                             timeout=10).stdout
        return any('"Jamulus": ("Jamulus"' in row for row in out.splitlines())

    def stop(self):
        for proc in (self.proc, self.jack):
            if proc is not None and proc.poll() is None:
                proc.terminate()
                wait_or_kill(proc, 10)
        shutil.rmtree(self.dir, ignore_errors=True)


def start_app(x, standins, account, env=None):
    app = App(app_bin, x.display, standins.api_url, account, extra_env=env)
    app.until(BOOTED, timeout=90)
    return app


def line(name, share, bare):
    ratio = share / bare if bare > 0 else float("inf")
    return f"  {name:<38} {share:7.4f}   {ratio:6.1f}x the bare page"


x = Xvfb()
standins = Standins(os.getcwd())
running = []
try:
    print(f"-- idle CPU share of one core over {args.seconds:.0f} s, beside a bare webview page at the same time")
    # The lobby: the hall's room list over the stage.
    bare = Bare(x.display)
    running.append(bare)
    lobby = start_app(x, standins, "idle-lobby")
    running.append(lobby)
    lobby.until("return document.body.classList.contains('hall') && !!document.querySelector('#hall .hall-tools');", timeout=60)
    time.sleep(SETTLE)
    s, busy = measure([lobby.proc.pid, bare.proc.pid], args.seconds)
    b = s[bare.proc.pid]
    print(f"  {'bare webview page':<38} {b:7.4f}")
    print(threads_of(busy, bare.proc.pid), end="")
    print(line("lobby", s[lobby.proc.pid], b)
          + ("   (target <= %.0fx: %s)" % (TARGET, "met" if s[lobby.proc.pid] <= TARGET * b else "NOT MET")))
    print(threads_of(busy, lobby.proc.pid), end="")
    lobby.quit()
    lobby.close()
    running.remove(lobby)

    # A room with two members standing still, beside the Jamulus window.
    jamulus = Jamulus(x.display)
    running.append(jamulus)
    host = start_app(x, standins, "idle-host", {"VANTRELO_OPEN": "1"})
    running.append(host)
    code = host.line_starting("room: ").split()[1]
    guest = start_app(x, standins, "idle-guest", {"VANTRELO_JOIN": code})
    running.append(guest)
    both = """
      const s = await window.__vtTest.snapshot();
      const names = ((s && s.room_state && s.room_state.members) || []).map((m) => m.name);
      return window.__vtPage.stage.key === 'room' && names.includes('idle-host') && names.includes('idle-guest');"""
    host.until(both, timeout=90)
    guest.until(both, timeout=90)
    time.sleep(SETTLE)
    frames = "return window.__vtPage.frames.count();"
    counted = {app: app.eval(frames) for app in (host, guest)}
    s, busy = measure([host.proc.pid, guest.proc.pid, jamulus.proc.pid, bare.proc.pid], args.seconds)
    counted = {app: (app.eval(frames) - n) / args.seconds for app, n in counted.items()}
    b = s[bare.proc.pid]
    jam = s[jamulus.proc.pid]
    print(f"  {'bare webview page':<38} {b:7.4f}")
    print(threads_of(busy, bare.proc.pid), end="")
    print(f"  {'Jamulus window (idle)':<38} {jam:7.4f}")
    print(threads_of(busy, jamulus.proc.pid), end="")
    for name, app in (("host", host), ("guest", guest)):
        share = s[app.proc.pid]
        print(line("room, two members: " + name, share, b)
              + "   %6.1fx Jamulus   (target <= %.2f: %s)" % (share / jam if jam > 0 else float("inf"), ROOM_TARGET,
                                                           "met" if share <= ROOM_TARGET else "NOT MET")
              + "   %.1f page frames/s" % counted[app])
        print(threads_of(busy, app.proc.pid), end="")
    jamulus.stop()
    running.remove(jamulus)

    # The same room drawn both ways: run.sh's choice for this display (as run.sh runs it, the
    # web process in its sandbox) and the other one, beside the tests' two members.
    chosen = subprocess.run(["bash", "scripts/display-rendering.sh"], env=dict(os.environ, DISPLAY=x.display),
                            capture_output=True, text=True, timeout=60, check=True).stdout.strip()
    software = {"VANTRELO_TEST_SOFTWARE_RENDERING": "0", "VANTRELO_SOFTWARE_RENDERING": "1"}
    default = {"VANTRELO_TEST_SOFTWARE_RENDERING": "0"}
    ways = [("software rendering", software), ("the webview's default", default)]
    if not chosen.startswith("software"):
        ways.reverse()
    print(f"-- the room both ways: run.sh draws with {ways[0][0]} here {chosen.split(' ', 1)[1]}")
    members = []
    for i, (name, env) in enumerate(ways):
        account = f"idle-way-{i}"
        app = start_app(x, standins, account, dict(env, VANTRELO_JOIN=code))
        running.append(app)
        members.append((("run.sh's way: " if i == 0 else "the other way: ") + name, app, account))
    everyone = f"""
      const s = await window.__vtTest.snapshot();
      const names = ((s && s.room_state && s.room_state.members) || []).map((m) => m.name);
      return window.__vtPage.stage.key === 'room' && {[a for _, _, a in members] + ['idle-host', 'idle-guest']!r}.every((n) => names.includes(n));"""
    for _, app, _ in members:
        app.until(everyone, timeout=90)
    time.sleep(SETTLE)
    roots = [host.proc.pid, guest.proc.pid] + [app.proc.pid for _, app, _ in members] + [bare.proc.pid]
    s, busy = measure(roots, args.seconds)
    b = s[bare.proc.pid]
    print(f"  {'bare webview page':<38} {b:7.4f}")
    print(line("the tests' switch: host", s[host.proc.pid], b))
    print(line("the tests' switch: guest", s[guest.proc.pid], b))
    for name, app, _ in members:
        print(line(name, s[app.proc.pid], b))
        print(threads_of(busy, app.proc.pid), end="")
finally:
    for r in reversed(running):
        if isinstance(r, App):
            r.close()
        else:
            r.stop()
    standins.stop()
    x.stop()
PY
