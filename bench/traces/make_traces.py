#!/usr/bin/python3
"""Writes the synthetic arrival traces that bench/jitter_sim and bench/jitter_compare replay.

One line per datagram that arrived, in arrival order: "<arrival µs> <sequence number>
[<send µs>]" (format described at the top of bench/replay.h). The sender emits one
64-sample frame every 4000/3 µs of its own clock; a trace whose sender clock is the
receiver's leaves out the send time (it is sequence × 4000/3). Each trace lasts 8 s (6000
frames) unless said otherwise and is reproducible (fixed seeds).

  steady.trace   wired path: 20 ms one-way delay, 0..300 µs of jitter, nothing lost
  wifi.trace     Wi-Fi-like: 0..1.5 ms of jitter through one queue (no overtaking) plus
                 stalls (power save, scans, retransmissions) of 4..40 ms every 80..600 ms;
                 what is held back arrives in a burst 60 µs apart; 0.1 % of neighbours
                 swap places
  loss2.trace    2 % of datagrams lost at random, 0..1 ms of jitter
  reorder.trace  heavy-tailed delay: 20 ms plus a Pareto tail (shape 1.5, scale 0.3 ms,
                 capped at 60 ms), each datagram on its own, so late ones are overtaken
  step30.trace   steady, then from 3 s on every datagram 30 ms later (a route change)
  drift_fast.trace, drift_slow.trace
                 steady, 30 s (22500 frames), with the sender's clock 100 ppm fast / slow
                 against the receiver's: frames arrive every 4000/3 / (1 ± 0.0001) µs;
                 these carry the send time (on the receiver's clock) as a third column
  lost_periods.trace
                 steady, 30 s of the sender's device (22500 periods), of which it loses
                 0.1..0.4 % at random (each second's share drawn in that range), as late
                 device callbacks do: no frame is made for a lost period, so the counter
                 runs on without a gap while the send times (third column) fall one period
                 further behind it at each loss; nothing is lost on the way

Run from anywhere: /usr/bin/python3 bench/traces/make_traces.py
"""

import os
import random

FRAMES = 6000
FRAME_US = 4000.0 / 3.0
BASE_US = 20000.0
HERE = os.path.dirname(os.path.abspath(__file__))


def send_time(seq):
    return seq * FRAME_US


def write(name, arrivals, comment, sends=None):
    """arrivals: (arrival µs, sequence); sends: sequence -> send µs, written as a third column."""
    arrivals.sort(key=lambda a: a[0])  # stable: swapped neighbours stay swapped
    with open(os.path.join(HERE, name), "w") as f:
        if sends is None:
            f.write("# %s\n# arrival_us sequence\n" % comment)
            for us, seq in arrivals:
                f.write("%d %d\n" % (us, seq))
        else:
            f.write("# %s\n# arrival_us sequence send_us\n" % comment)
            for us, seq in arrivals:
                f.write("%d %d %d\n" % (us, seq, sends[seq]))


def steady():
    rng = random.Random(1)
    out = [(int(send_time(s) + BASE_US + rng.uniform(0, 300)), s) for s in range(FRAMES)]
    write("steady.trace", out, "steady: 20 ms delay, 0-300 us jitter, no loss")


def wifi():
    rng = random.Random(2)
    # Stall windows on the sender's time line: packets sent inside one wait for its end.
    stalls = []
    t = rng.uniform(80000, 600000)
    end_of_trace = send_time(FRAMES)
    while t < end_of_trace:
        length = rng.uniform(4000, 40000)
        stalls.append((t, t + length))
        t += length + rng.uniform(80000, 600000)
    out = []
    stall = 0
    burst_at = None
    burst_count = 0
    for s in range(FRAMES):
        sent = send_time(s)
        while stall < len(stalls) and stalls[stall][1] <= sent:
            stall += 1
            burst_at = None
        if stall < len(stalls) and stalls[stall][0] <= sent < stalls[stall][1]:
            release = stalls[stall][1] + BASE_US
            if burst_at != release:
                burst_at, burst_count = release, 0
            arrival = release + 60 * burst_count
            burst_count += 1
        else:
            arrival = sent + BASE_US + rng.uniform(0, 1500)
        if out:  # one queue: nothing overtakes on its own
            arrival = max(arrival, out[-1][0] + 30)
        out.append([int(arrival), s])
    out.sort(key=lambda a: (a[0], a[1]))
    for i in range(len(out) - 1):
        if rng.random() < 0.001:  # a neighbour overtakes: same times, numbers swapped
            out[i][1], out[i + 1][1] = out[i + 1][1], out[i][1]
    write("wifi.trace", [tuple(a) for a in out],
          "bursty Wi-Fi-like: 0-1.5 ms jitter, 4-40 ms stalls released in bursts, 0.1 % swaps")


def loss2():
    rng = random.Random(3)
    out = []
    for s in range(FRAMES):
        jitter = rng.uniform(0, 1000)
        if rng.random() < 0.02:
            continue
        out.append((int(send_time(s) + BASE_US + jitter), s))
    write("loss2.trace", out, "2 % random loss, 0-1 ms jitter")


def reorder():
    rng = random.Random(4)
    out = []
    for s in range(FRAMES):
        tail = min(300.0 * (rng.paretovariate(1.5) - 1.0), 60000.0)
        out.append((int(send_time(s) + BASE_US + tail), s))
    write("reorder.trace", out, "heavy-tailed delay: 20 ms + Pareto(1.5) x 0.3 ms, capped at 60 ms; reorders")


def step30():
    rng = random.Random(5)
    out = []
    for s in range(FRAMES):
        sent = send_time(s)
        step = 30000.0 if sent >= 3000000.0 else 0.0
        out.append((int(sent + BASE_US + step + rng.uniform(0, 300)), s))
    write("step30.trace", out, "steady, then a 30 ms delay step at 3 s")


def drift(name, ppm, seed):
    rng = random.Random(seed)
    frames = 22500
    sends = {s: int(send_time(s) / (1.0 + ppm * 1e-6)) for s in range(frames)}
    out = [(int(sends[s] + BASE_US + rng.uniform(0, 300)), s) for s in range(frames)]
    write(name, out, "steady, 30 s, sender clock %+d ppm" % ppm, sends)


def lost_periods():
    rng = random.Random(8)
    out, sends = [], {}
    seq = 0
    share = 0.0
    for period in range(22500):
        if period % 750 == 0:
            share = rng.uniform(0.001, 0.004)
        if rng.random() < share:
            continue  # the device skipped this period: no frame made
        sent = period * FRAME_US
        sends[seq] = int(sent)
        out.append((int(sent + BASE_US + rng.uniform(0, 300)), seq))
        seq += 1
    write("lost_periods.trace", out,
          "steady, 30 s, the sender loses 0.1-0.4 %% of its periods (%d of 22500): no frame made for them"
          % (22500 - seq), sends)


if __name__ == "__main__":
    steady()
    wifi()
    loss2()
    reorder()
    step30()
    drift("drift_fast.trace", 100, 6)
    drift("drift_slow.trace", -100, 7)
    lost_periods()
