#!/usr/bin/env bash
# Round trip of one's own signal beside Debian's JackTrip and Jamulus: for each run a private
# JACK server (dummy driver, 48 kHz), one program on it whose own signal comes back through
# its server, and jack_iodelay connected through it (its output into the program's input, the
# program's output back into it). The programs:
#   vantrelo  one engine (the test client) on the JACK driver in a room of the relay stand-in,
#             hear-self and capture on;
#   jacktrip  a JackTrip hub server patching each client back to itself (-p 1) and one hub
#             client, both with their defaults;
#   jamulus   a headless Jamulus server and one headless client, with their defaults.
# The runs interleave: each round runs every program clean, then with the JACK server losing
# cycles (--lose a second: the server's process is stopped for two periods that many times
# a second, as a busy machine makes a device lose cycles), the programs' order
# turning from round to round. Each run prints the median and 95th percentile of
# jack_iodelay's readings, the cycles the server lost and the xruns it logged; the
# project's runs also print the round trip's stages (the engine's own counts on the way of
# each own frame: encode and seal, the relay stand-in, the wait for the output call, the
# queue ahead of it beside its target; the codec's delay; the device period; the output
# call's run) and the own stream's underruns and jitter target. At the end, for each
# condition, the median of the runs' medians of every program with its range, and the
# project's beside each peer's as a ratio; last, how long the benchmark took.
#
#   bench/roundtrip.sh [--seconds 8] [--settle 3] [--settle-engine 12] [--rounds 2] [--lose 10] [--period 64]
#                      [--peers vantrelo,jacktrip,jamulus] [--cores LIST] [--load N]
#                      [--build build/bench] [--beside-build DIR]
#
# --settle: seconds each peer's run waits, once the signal flows, before it measures;
# --settle-engine the same for the project's runs, whose start-up lasts longer (the own
# stream's queue starts at its 10 ms initial target and follows the measured target down
# over about ten seconds): each program is measured as it runs once started.
# --beside-build DIR also runs the test client of another tree as a further program
# ("vantrelo-beside"), in the same rounds: two versions of the engine side by side.
# --lose 0 runs clean only. --cores pins every process of the runs to those cores (taskset's
# list form; default: the last four, or all on a smaller machine), so that other work on the
# machine weighs less on them. --load N runs N busy processes beside each run on those cores.
# A peer whose program is not installed is left out with a line that says so.
# Needs the test client built in the tree (`cmake --build build/bench --target vt_test_client`).
# Everything started here is stopped on the way out; every wait is bounded.
set -euo pipefail
cd "$(dirname "$0")/.."
exec /usr/bin/python3 - "$@" <<'PY'
import argparse, json, os, queue, shutil, signal, socket, statistics, subprocess, sys, tempfile, threading, time

ap = argparse.ArgumentParser(prog="bench/roundtrip.sh")
ap.add_argument("--seconds", type=float, default=8.0)
ap.add_argument("--rounds", type=int, default=2)
ap.add_argument("--lose", type=float, default=10.0)
ap.add_argument("--period", type=int, default=64)
ap.add_argument("--peers", default="vantrelo,jacktrip,jamulus")
ap.add_argument("--cores", default=None)
ap.add_argument("--load", type=int, default=0)
ap.add_argument("--settle", type=float, default=3.0)
ap.add_argument("--settle-engine", type=float, default=12.0)
ap.add_argument("--build", default="build/bench")
ap.add_argument("--beside-build", default=None)
args = ap.parse_args()

client_bin = os.path.join(args.build, "testing/vt_test_client")
if not os.access(client_bin, os.X_OK):
    sys.exit(f"roundtrip: {client_bin} is missing; build it with: cmake --build {args.build} --target vt_test_client")
for tool in ("jackd", "jack_wait", "jack_iodelay", "jack_connect", "taskset"):
    if not shutil.which(tool):
        sys.exit(f"roundtrip: {tool} is missing (Debian packages jackd2, util-linux)")
PEER_TOOLS = {"vantrelo": None, "jacktrip": "jacktrip", "jamulus": "Jamulus"}
peers = []
for name in args.peers.split(","):
    if name not in PEER_TOOLS:
        sys.exit(f"roundtrip: unknown peer {name} (vantrelo, jacktrip, jamulus)")
    tool = PEER_TOOLS[name]
    if tool and not shutil.which(tool):
        print(f"roundtrip: {tool} is not installed (Debian package {name}): {name} left out")
        continue
    peers.append(name)
beside_bin = None
if args.beside_build:
    beside_bin = os.path.join(args.beside_build, "testing/vt_test_client")
    if not os.access(beside_bin, os.X_OK):
        sys.exit(f"roundtrip: {beside_bin} is missing")
    peers.append("vantrelo-beside")
cores_all = sorted(os.sched_getaffinity(0))
cores = args.cores or ",".join(str(c) for c in (cores_all[-4:] if len(cores_all) > 4 else cores_all))
PERIOD_S = args.period / 48000.0

work = tempfile.mkdtemp(prefix="vt-roundtrip-")
base_env = dict(os.environ, JACK_NO_AUDIO_RESERVATION="1", QT_QPA_PLATFORM="offscreen", HOME=work,
                XDG_CONFIG_HOME=os.path.join(work, "config"))
base_env.pop("VANTRELO_AUDIO_BACKEND", None)
started = []  # (name, Popen), stopped in reverse


def start(name, argv, env, **kw):
    p = subprocess.Popen(["taskset", "-c", cores] + argv, env=env, start_new_session=True, **kw)
    started.append((name, p))
    return p


def stop(p):
    if p.poll() is None:
        try:
            os.killpg(p.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            p.wait(timeout=5)
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait(timeout=5)


def stop_from(mark):
    """Stops what was started after `mark` entries, newest first."""
    while len(started) > mark:
        stop(started.pop()[1])


def lines_of(stream, q):
    for line in iter(stream.readline, ""):
        q.put(line)
    q.put(None)


class RunFailed(Exception):
    pass


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def connect(env, pairs, limit=10.0):
    until = time.monotonic() + limit  # a program registers its ports shortly after it starts
    def tool(argv):
        try:
            return subprocess.run(argv, env=env, capture_output=True, text=True, timeout=5)
        except subprocess.TimeoutExpired:
            return None
    for a, b in pairs:
        while not (done := tool(["jack_connect", a, b])) or done.returncode:
            if time.monotonic() > until:
                ports = tool(["jack_lsp"])
                raise RunFailed(f"could not connect {a} to {b} (ports: {' '.join(ports.stdout.split()) if ports else '?'})")
            time.sleep(0.2)


def loser(jackd, stop_flag, per_second):
    """Stops the JACK server's process for two periods `per_second` times a second: its timer
    then finds itself late and the server loses a cycle."""
    gap = 1.0 / per_second
    hold = 2.0 * PERIOD_S
    next_at = time.monotonic() + gap
    while not stop_flag.wait(max(0.0, next_at - time.monotonic())):
        try:
            os.kill(jackd.pid, signal.SIGSTOP)
            time.sleep(hold)
            os.kill(jackd.pid, signal.SIGCONT)
        except ProcessLookupError:
            return
        next_at += gap


class Standins:
    def __init__(self):
        self.proc = start("stand-ins", ["/usr/bin/python3", "-u", "testing/standins.py", "--idle", "0"], base_env,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        banner = queue.Queue()
        threading.Thread(target=lines_of, args=(self.proc.stdout, banner), daemon=True).start()
        self.url = self.code = None
        until = time.monotonic() + 15
        while (self.url is None or self.code is None) and time.monotonic() < until:
            try:
                line = banner.get(timeout=max(0.01, until - time.monotonic()))
            except queue.Empty:
                break
            if line is None:
                break
            parts = line.split()
            if len(parts) >= 2 and parts[0] == "API":
                self.url = parts[1]
            if len(parts) >= 2 and parts[0] == "room":
                self.code = parts[1]
        if self.url is None or self.code is None:
            sys.exit("roundtrip: the stand-ins did not start")


def vantrelo(env, standins, result, binary=client_bin):
    """Starts the engine in the room with its own signal coming back; returns its JACK ports."""
    client = start("engine", [binary, "--data-dir", os.path.join(env["VT_RUN_DIR"], "data"), "--api-url", standins.url,
                              "--dev-account", "roundtrip", "--backend", "devices", "--quiet"], env,
                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    events = queue.Queue()
    threading.Thread(target=lines_of, args=(client.stdout, events), daemon=True).start()
    next_id = [1]

    def answer(request, what, wanted, limit=20.0):
        client.stdin.write(request + "\n")
        client.stdin.flush()
        until = time.monotonic() + limit
        while time.monotonic() < until:
            try:
                line = events.get(timeout=max(0.01, until - time.monotonic()))
            except queue.Empty:
                break
            if line is None:
                raise RunFailed(f"the engine ended during {what}")
            ev = json.loads(line) if line.startswith("{") else {}
            if wanted(ev):
                return ev
        raise RunFailed(f"no reply to {what}")

    def ask(cmd, a=None, limit=20.0, must=True):
        rid = next_id[0]
        next_id[0] += 1
        ev = answer(json.dumps({"id": rid, "cmd": cmd, "args": a}), cmd,
                    lambda ev: ev.get("type") == "result" and ev["data"].get("id") == rid, limit)
        if "error" in ev["data"]:
            if must:
                raise RunFailed(f"{cmd}: {ev['data']['error']}")
            return None
        return ev["data"].get("ok")

    def own_stream():
        st = ask("state.get") or {}
        if isinstance(st, str):
            st = json.loads(st)
        net = st.get("report") or {}
        return next((s for s in net.get("streams", []) if s.get("own")), None)

    ask("device.set", {"input": "system", "output": "system", "backend": "asio"})
    ask("room.join", {"code": standins.code}, limit=30)
    ask("presence.set", {"in_room": True})
    ask("mixer.space", {"hear_self": True})
    ask("input.mute", {"on": False})
    until = time.monotonic() + 10  # the device opens after the join
    while ask("input.set", {"channel": 1}, must=False) is None:
        if time.monotonic() > until:
            raise RunFailed("the engine's input did not open")
        time.sleep(0.2)
    # Only now: a first start opens the output alone and forgets any capture asked before it.
    ask("audio.capture", {"on": True})

    def before():
        result["own_before"] = own_stream()
        result["path_before"] = answer("own-path", "own-path", lambda ev: ev.get("type") == "own_path")["data"]

    def after():
        result["own_after"] = own_stream()
        result["path_after"] = answer("own-path", "own-path", lambda ev: ev.get("type") == "own_path")["data"]

    def ready():
        return own_stream() is not None

    return ("vantrelo:in_1", "vantrelo:out_1"), ready, before, after


def jacktrip(env, standins, result):
    offset = free_port() % 1000 + 100
    start("jacktrip hub", ["jacktrip", "-S", "-p", "1", "-o", str(offset), "-U", str(free_port())], env,
          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.5)  # the hub listens
    start("jacktrip client", ["jacktrip", "-C", "127.0.0.1", "-n", "1", "-o", str(offset), "-B", str(free_port()),
                              "-J", "jtclient", "-K", "jtself", "-D"], env,
          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return ("jtclient:send_1", "jtclient:receive_1"), (lambda: True), (lambda: None), (lambda: None)


def jamulus(env, standins, result):
    port = free_port()
    start("jamulus server", ["Jamulus", "-s", "-n", "-p", str(port), "--serverbindip", "127.0.0.1", "-t"], env,
          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.5)
    start("jamulus client", ["Jamulus", "-n", "-j", "-t", "-p", str(free_port()), "-c", f"127.0.0.1:{port}",
                             "--clientname", "jmclient", "-i", os.path.join(env["VT_RUN_DIR"], "jamulus.ini")], env,
          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return ("Jamulus jmclient:input left", "Jamulus jmclient:output left"), (lambda: True), (lambda: None), (lambda: None)


PROGRAMS = {"vantrelo": vantrelo, "jacktrip": jacktrip, "jamulus": jamulus,
            "vantrelo-beside": lambda env, standins, result: vantrelo(env, standins, result, beside_bin)}


def run(peer, lose, standins, number):
    """One run of `peer` on a fresh JACK server; a dict of what it measured."""
    mark = len(started)
    run_dir = os.path.join(work, f"run{number}")
    os.makedirs(run_dir)
    server = f"vt-roundtrip-{os.getpid()}-{number}"
    env = dict(base_env, JACK_DEFAULT_SERVER=server, VT_RUN_DIR=run_dir)
    result = {"peer": peer, "lose": lose}
    stop_flag = threading.Event()
    try:
        jack_path = os.path.join(run_dir, "jackd.log")
        with open(jack_path, "w") as jack_log:
            jackd = start("jackd", ["jackd", "-n", server, "-d", "dummy", "-r", "48000", "-p", str(args.period)], env,
                          stdout=jack_log, stderr=subprocess.STDOUT)
        try:
            waited = subprocess.run(["jack_wait", "-s", server, "-w", "-t", "10"], env=env, capture_output=True, timeout=15)
        except subprocess.TimeoutExpired:
            waited = None
        if not waited or waited.returncode:
            raise RunFailed("the JACK server did not start")
        (into, out_of), ready, before, after = PROGRAMS[peer](env, standins, result)
        iodelay = start("jack_iodelay", ["stdbuf", "-oL", "jack_iodelay"], env, stdout=subprocess.PIPE,
                        stderr=subprocess.DEVNULL, text=True)
        readings = queue.Queue()
        threading.Thread(target=lines_of, args=(iodelay.stdout, readings), daemon=True).start()
        connect(env, (("jack_delay:out", into), (out_of, "jack_delay:in")))
        until = time.monotonic() + 20  # the signal flows before the way back is awaited
        while not ready():
            if time.monotonic() > until:
                raise RunFailed("the own signal did not come back")
            time.sleep(0.2)
        for _ in range(args.load):
            start("load", ["/usr/bin/python3", "-c", "while True: pass"], env)
        if lose > 0:
            threading.Thread(target=loser, args=(jackd, stop_flag, lose), daemon=True).start()
        # The receiving ends settle on the signal and the condition: the engine's own stream
        # starts with its queue at the 10 ms initial target, which comes down to the measured
        # target over about ten seconds (the target falls 2 ms a second, the queue follows it
        # at the 0.05 % playout rate).
        time.sleep(args.settle_engine if peer.startswith("vantrelo") else args.settle)
        while not readings.empty():
            readings.get_nowait()
        with open(jack_path) as f:
            lost_before = sum(1 for l in f if l.startswith("JackTimedDriver::Process XRun"))
        before()
        time.sleep(args.seconds)
        after()
        stop_flag.set()
        ms = []
        while not readings.empty():
            line = readings.get_nowait()
            if line and "ms total roundtrip latency" in line:
                ms.append(float(line.split()[2]))
        with open(jack_path) as f:
            log = f.read().splitlines()
        result["lost_per_s"] = (sum(1 for l in log if l.startswith("JackTimedDriver::Process XRun")) - lost_before) / args.seconds
        result["late_clients"] = sum(1 for l in log if l.startswith("JackEngine::XRun: client"))
        result["ms"] = sorted(ms)
    except RunFailed as e:
        result["failed"] = str(e)
    finally:
        stop_flag.set()
        stop_from(mark)
    return result


def show(r):
    cond = f"losing {r['lose']:g} cycles a second" if r["lose"] else "clean"
    print(f"-- {r['peer']}, {cond}")
    if "failed" in r:
        print(f"  failed: {r['failed']}")
        return
    ms = r["ms"]
    if ms:
        p95 = ms[min(len(ms) - 1, int(0.95 * len(ms)))]
        print(f"  jack_iodelay readings {len(ms)}: median {statistics.median(ms):.2f} ms  p95 {p95:.2f} ms  "
              f"min {ms[0]:.2f} ms  max {ms[-1]:.2f} ms")
    else:
        print("  jack_iodelay: no reading (signal below threshold: the own signal did not come back)")
    print(f"  JACK server: cycles lost {r['lost_per_s']:.1f} a second (its timer late), "
          f"xruns of a client not finished in its period {r['late_clients']}")
    if not r["peer"].startswith("vantrelo"):
        return
    path_before, path_after = r.get("path_before"), r.get("path_after")
    if path_before and path_after:
        # Where the round trip goes: the means over the run of what the engine counted on the
        # own signal's way, in the order it goes; the codec's delay, measured by the client
        # through the room codec; and the one device period that a loop between two programs
        # adds (a loop through a program that only copies its input to its output reads one).
        d = {k: path_after[k] - path_before[k] for k in path_after}

        def mean(total, count, scale=1000.0):
            return total / count / scale if count else None
        stages = [
            ("encode and seal", mean(d["encode_us_sum"], d["sends"]), "the input call's start to the send"),
            ("relay stand-in", mean(d["transit_us_sum"], d["transits"]), "the send to the copy's arrival"),
            ("wait for the output call", mean(d["wait_us_sum"], d["arrivals"]), "its arrival to the output call that takes it"),
            ("queue", mean(d["ahead_samples_sum"], d["arrivals"], 48.0),
             "what its jitter buffer holds ahead of it, target %s ms" % (
                 "%.2f" % mean(d["target_samples_sum"], d["arrivals"], 48.0) if d["arrivals"] else "-")),
            ("codec", path_after["codec_delay_samples"] / 48.0, "the decoder's output trails the encoder's input"),
            ("device period", PERIOD_S * 1000.0, "the one buffer period the loop between the two programs adds"),
        ]
        mix_ms = mean(d["output_us_sum"], d["output_calls"])
        print("  the round trip's stages (means over the run):")
        for name, value, what in stages:
            print(f"    {name:<26} {'%6.2f ms' % value if value is not None else '     - ms'}  {what}")
        print(f"    {'decode and mix':<26} {'%6.2f ms' % mix_ms if mix_ms is not None else '     - ms'}  "
              "the output call's run, inside its device period")
        known = [value for _, value, _ in stages if value is not None]
        total = sum(known) if len(known) == len(stages) else None
        ms = r["ms"]
        beside = (f"jack_iodelay's mean {statistics.fmean(ms):.2f} ms (median {statistics.median(ms):.2f} ms)"
                  if ms else "no jack_iodelay reading")
        print(f"    {'sum':<26} {'%6.2f ms' % total if total is not None else '     - ms'}  beside {beside}")
    a, b = r.get("own_before"), r.get("own_after")
    if a and b:
        r["underruns"] = b["underruns"] - a["underruns"]
        print(f"  own stream: underruns {r['underruns']}  skipped {b['skipped'] - a['skipped']}  "
              f"jitter target {a['target_ms']:.1f} -> {b['target_ms']:.1f} ms")
    else:
        print("  own stream: gone during the run")


signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
began = time.monotonic()
try:
    load1, load5, _ = os.getloadavg()
    conditions = [0.0] + ([args.lose] if args.lose > 0 else [])
    print(f"round trip of one's own signal, JACK dummy 48 kHz / {args.period} frames, {args.seconds:g} s a run "
          f"after {args.settle_engine:g} s (the engine) or {args.settle:g} s (the peers), "
          f"{args.rounds} interleaved rounds, on cores {cores}, load {args.load}; "
          f"load average {load1:.2f} {load5:.2f} at the start")
    standins = Standins()
    results = []
    number = 0
    for rnd in range(args.rounds):
        order = peers[rnd % len(peers):] + peers[:rnd % len(peers)] if peers else []
        for lose in conditions:
            for peer in order:
                number += 1
                r = run(peer, lose, standins, number)
                show(r)
                results.append(r)
    load1, load5, _ = os.getloadavg()
    print(f"== round trip, median of the runs' medians (range), load average {load1:.2f} {load5:.2f} at the end")
    medians = {}
    for lose in conditions:
        cond = f"losing {lose:g} cycles a second" if lose else "clean"
        runs_lost = [r["lost_per_s"] for r in results if r["lose"] == lose and "lost_per_s" in r]
        print(f"  {cond} (the server lost {statistics.fmean(runs_lost) if runs_lost else 0:.1f} cycles a second):")
        for peer in peers:
            got = [statistics.median(r["ms"]) for r in results if r["peer"] == peer and r["lose"] == lose and r.get("ms")]
            under = [r["underruns"] for r in results if r["peer"] == peer and r["lose"] == lose and "underruns" in r]
            if not got:
                print(f"    {peer:<9} no reading")
                continue
            medians[(peer, lose)] = statistics.median(got)
            extra = f"  own-stream underruns {sum(under)}" if under else ""
            print(f"    {peer:<9} {medians[(peer, lose)]:6.2f} ms  ({min(got):.2f}-{max(got):.2f}, {len(got)} runs){extra}")
        mine = medians.get(("vantrelo", lose))
        for peer in peers:
            theirs = medians.get((peer, lose))
            if peer != "vantrelo" and mine and theirs:
                print(f"    vantrelo / {peer}: {mine / theirs:.2f}")
    print(f"the benchmark took {time.monotonic() - began:.0f} s ({number} runs)")
finally:
    stop_from(0)
    shutil.rmtree(work, ignore_errors=True)
PY
