#!/usr/bin/env bash
# Round trip of one's own signal: a private JACK server (dummy driver, 48 kHz), the relay and
# API stand-ins, one engine on the JACK driver in a room with hear-self and capture on, and
# jack_iodelay connected through it (its output into the engine's input, the engine's output
# back into it). Prints the median and 95th percentile of jack_iodelay's readings, the xruns
# the server logged, the round trip's stages with their sum beside jack_iodelay's mean (the
# engine's own counts on the way of each own frame: encode and seal, the relay stand-in, the
# wait for the output call, the queue ahead of it beside its target; the codec's delay; the
# device period; the output call's run), and the own stream's underruns and jitter target.
#
#   bench/roundtrip.sh [--seconds 20] [--period 64] [--load N] [--build build/bench]
#
# --load N runs N busy processes beside it (a CPU load that makes callbacks late).
# Needs the test client built in the tree (`cmake --build build/bench --target vt_test_client`).
# Everything started here is stopped on the way out; every wait is bounded.
set -euo pipefail
cd "$(dirname "$0")/.."
exec /usr/bin/python3 - "$@" <<'PY'
import argparse, json, os, queue, shutil, signal, statistics, subprocess, sys, tempfile, threading, time

ap = argparse.ArgumentParser(prog="bench/roundtrip.sh")
ap.add_argument("--seconds", type=float, default=20.0)
ap.add_argument("--period", type=int, default=64)
ap.add_argument("--load", type=int, default=0)
ap.add_argument("--build", default="build/bench")
args = ap.parse_args()

client_bin = os.path.join(args.build, "testing/vt_test_client")
if not os.access(client_bin, os.X_OK):
    sys.exit(f"roundtrip: {client_bin} is missing; build it with: cmake --build {args.build} --target vt_test_client")
for tool in ("jackd", "jack_wait", "jack_iodelay", "jack_connect"):
    if not shutil.which(tool):
        sys.exit(f"roundtrip: {tool} is missing (Debian package jackd2)")

work = tempfile.mkdtemp(prefix="vt-roundtrip-")
server = f"vt-roundtrip-{os.getpid()}"
env = dict(os.environ, JACK_DEFAULT_SERVER=server, JACK_NO_AUDIO_RESERVATION="1")
env.pop("VANTRELO_AUDIO_BACKEND", None)
started = []  # (name, Popen), stopped in reverse


def start(name, argv, **kw):
    p = subprocess.Popen(argv, env=env, start_new_session=True, **kw)
    started.append((name, p))
    return p


def stop_all():
    for name, p in reversed(started):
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
    shutil.rmtree(work, ignore_errors=True)


def lines_of(stream, q):
    for line in iter(stream.readline, ""):
        q.put(line)
    q.put(None)


def fail(why):
    print(f"roundtrip: {why}", file=sys.stderr)
    sys.exit(1)


signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
try:
    jack_log = open(os.path.join(work, "jackd.log"), "w")
    start("jackd", ["jackd", "-n", server, "-d", "dummy", "-r", "48000", "-p", str(args.period)],
          stdout=jack_log, stderr=subprocess.STDOUT)
    if subprocess.run(["jack_wait", "-s", server, "-w", "-t", "10"], env=env, capture_output=True, timeout=15).returncode:
        fail("the JACK server did not start")

    standins = start("stand-ins", ["/usr/bin/python3", "-u", "testing/standins.py", "--idle", "0"],
                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    banner = queue.Queue()
    threading.Thread(target=lines_of, args=(standins.stdout, banner), daemon=True).start()
    url = code = None
    until = time.monotonic() + 15
    while (url is None or code is None) and time.monotonic() < until:
        try:
            line = banner.get(timeout=max(0.01, until - time.monotonic()))
        except queue.Empty:
            break
        if line is None:
            break
        parts = line.split()
        if len(parts) >= 2 and parts[0] == "API":
            url = parts[1]
        if len(parts) >= 2 and parts[0] == "room":
            code = parts[1]
    if url is None or code is None:
        fail("the stand-ins did not start")

    client = start("engine", [client_bin, "--data-dir", os.path.join(work, "data"), "--api-url", url,
                              "--dev-account", "roundtrip", "--backend", "devices", "--quiet"],
                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    events = queue.Queue()
    threading.Thread(target=lines_of, args=(client.stdout, events), daemon=True).start()
    next_id = [1]

    def answer(request, what, wanted, limit=20.0):
        """Writes one input line to the client and gives the first event that `wanted` takes."""
        client.stdin.write(request + "\n")
        client.stdin.flush()
        until = time.monotonic() + limit
        while time.monotonic() < until:
            try:
                line = events.get(timeout=max(0.01, until - time.monotonic()))
            except queue.Empty:
                break
            if line is None:
                fail(f"the engine ended during {what}")
            ev = json.loads(line) if line.startswith("{") else {}
            if wanted(ev):
                return ev
        fail(f"no reply to {what}")

    def ask(cmd, a=None, limit=20.0, must=True):
        rid = next_id[0]
        next_id[0] += 1
        ev = answer(json.dumps({"id": rid, "cmd": cmd, "args": a}), cmd,
                    lambda ev: ev.get("type") == "result" and ev["data"].get("id") == rid, limit)
        if "error" in ev["data"]:
            if must:
                fail(f"{cmd}: {ev['data']['error']}")
            return None
        return ev["data"].get("ok")

    def own_path():
        return answer("own-path", "own-path", lambda ev: ev.get("type") == "own_path")["data"]

    def own_stream():
        st = ask("state.get") or {}
        if isinstance(st, str):
            st = json.loads(st)
        net = st.get("report") or {}
        return next((s for s in net.get("streams", []) if s.get("own")), None)

    ask("device.set", {"input": "system", "output": "system", "backend": "asio"})
    ask("room.join", {"code": code}, limit=30)
    ask("presence.set", {"in_room": True})
    ask("mixer.space", {"hear_self": True})
    ask("input.mute", {"on": False})
    until = time.monotonic() + 10  # the device opens after the join
    while ask("input.set", {"channel": 1}, must=False) is None:
        if time.monotonic() > until:
            fail("the engine's input did not open")
        time.sleep(0.2)
    # Only now: a first start opens the output alone and forgets any capture asked before it.
    ask("audio.capture", {"on": True})
    iodelay = start("jack_iodelay", ["stdbuf", "-oL", "jack_iodelay"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    readings = queue.Queue()
    threading.Thread(target=lines_of, args=(iodelay.stdout, readings), daemon=True).start()
    until = time.monotonic() + 10  # jack_iodelay registers its ports shortly after it starts
    for a, b in (("jack_delay:out", "vantrelo:in_1"), ("vantrelo:out_1", "jack_delay:in")):
        while subprocess.run(["jack_connect", a, b], env=env, capture_output=True, timeout=5).returncode:
            if time.monotonic() > until:
                fail(f"could not connect {a} to {b}")
            time.sleep(0.2)

    # Its signal flows before the own stream is awaited (the dummy driver's capture is silence).
    until = time.monotonic() + 20
    while own_stream() is None and time.monotonic() < until:
        time.sleep(0.2)
    if own_stream() is None:
        st = ask("state.get") or {}
        st = json.loads(st) if isinstance(st, str) else st
        keys = ('in_room', 'audio_on', 'input', 'input_levels', 'muted', 'mic_pending', 'no_input', 'echo_paused', 'audio_error', 'report')
        fail(f"the own stream did not come back through the relay: {json.dumps({k: st.get(k) for k in keys})}")

    hogs = [start("load", ["/usr/bin/python3", "-c", "while True: pass"]) for _ in range(args.load)]
    time.sleep(2)  # the jitter buffer settles on the new signal
    while not readings.empty():
        readings.get_nowait()
    before, path_before = own_stream(), own_path()
    time.sleep(args.seconds)
    after, path_after = own_stream(), own_path()
    for h in hogs:
        os.killpg(h.pid, signal.SIGTERM)

    ms = []
    while not readings.empty():
        line = readings.get_nowait()
        if line and "ms total roundtrip latency" in line:
            ms.append(float(line.split()[2]))
    jack_log.flush()
    with open(os.path.join(work, "jackd.log")) as f:
        log = f.read().splitlines()
    # The server logs each period our client had not finished, and each its own timer missed.
    late_client = sum(1 for l in log if l.startswith("JackEngine::XRun: client = vantrelo"))
    late_driver = sum(1 for l in log if l.startswith("JackTimedDriver::Process XRun"))
    print(f"round trip through the relay stand-in, JACK dummy 48 kHz / {args.period} frames, "
          f"{args.seconds:g} s, load {args.load}")
    if ms:
        ms.sort()
        p95 = ms[min(len(ms) - 1, int(0.95 * len(ms)))]
        print(f"  jack_iodelay readings {len(ms)}: median {statistics.median(ms):.2f} ms  p95 {p95:.2f} ms  "
              f"min {ms[0]:.2f} ms  max {ms[-1]:.2f} ms")
    else:
        print("  jack_iodelay: no reading (signal below threshold: the own stream did not come back)")
    print(f"  xruns in the server's log: engine not finished in its period {late_client}, "
          f"driver's own timer late {late_driver}")
    # Where the round trip goes: the means over the run of what the engine counted on the own
    # signal's way, in the order it goes; the codec's delay, measured by the client through the
    # room codec; and the one device period that a loop between two programs adds (a loop
    # through a program that only copies its input to its output reads one period).
    d = {k: path_after[k] - path_before[k] for k in path_after}
    period_ms = args.period / 48.0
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
        ("device period", period_ms, "the one buffer period the loop between the two programs adds"),
    ]
    mix_ms = mean(d["output_us_sum"], d["output_calls"])
    print("  the round trip's stages (means over the run):")
    for name, value, what in stages:
        print(f"    {name:<26} {'%6.2f ms' % value if value is not None else '     - ms'}  {what}")
    print(f"    {'decode and mix':<26} {'%6.2f ms' % mix_ms if mix_ms is not None else '     - ms'}  "
          "the output call's run, inside its device period")
    known = [value for _, value, _ in stages if value is not None]
    total = sum(known) if len(known) == len(stages) else None
    beside = (f"jack_iodelay's mean {statistics.fmean(ms):.2f} ms (median {statistics.median(ms):.2f} ms)"
              if ms else "no jack_iodelay reading")
    print(f"    {'sum':<26} {'%6.2f ms' % total if total is not None else '     - ms'}  beside {beside}")
    if before and after:
        print(f"  own stream: underruns {after['underruns'] - before['underruns']}  "
              f"skipped {after['skipped'] - before['skipped']}  "
              f"jitter target {before['target_ms']:.1f} -> {after['target_ms']:.1f} ms")
    else:
        print("  own stream: gone during the run")
finally:
    stop_all()
PY
