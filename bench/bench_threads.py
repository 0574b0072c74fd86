"""Concurrency benchmark: two fits in two Python threads against the same two fits one after
the other, and how soon Ctrl-C stops a long fit.

The fits run without the interpreter lock, so on a machine with two free cores the threaded
pair should take about half the serial time (ratio <= 0.6 is the bar). The interrupt latency is
the time from SIGINT to the KeyboardInterrupt reaching Python in a child process; the ticker
share is how much a Python thread that only sleeps and counts gets done while fits run. All are
quoted with the time of one X^T W X formation of the fit's model matrix, measured in the same
run. Medians of several repeats (the machine is shared).

    python bench/bench_threads.py [--repeat 5] [--n 200000]
"""

import argparse
import os
import signal
import statistics
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import _measure  # noqa: E402  (sets the BLAS thread count before numpy loads)

import numpy as np  # noqa: E402


def data(n, seed):
    rng = np.random.default_rng(seed)
    x = rng.uniform(0.0, 1.0, (n, 1))
    y = rng.poisson(np.exp(1.0 + np.sin(2.0 * np.pi * x[:, 0]))).astype(np.float64)
    return x, y


def serial_and_threaded(jobs, repeat):
    """Medians over `repeat` rounds of the wall time of the jobs one after the other and of the
    same jobs each in its own thread."""
    serial, threaded = [], []
    for _ in range(repeat):
        t0 = time.perf_counter()
        for job in jobs:
            job()
        serial.append(time.perf_counter() - t0)
        threads = [threading.Thread(target=job) for job in jobs]
        t0 = time.perf_counter()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        threaded.append(time.perf_counter() - t0)
    return statistics.median(serial), statistics.median(threaded)


def pair_times(n, repeat):
    import vorel

    sets = [data(n, 1), data(n, 2)]
    one = lambda s: vorel.fit("poisson", s[0], s[1], k=20)  # noqa: E731
    one(sets[0])  # warm up
    serial, threaded = serial_and_threaded([lambda s=s: one(s) for s in sets], repeat)
    fit = one(sets[0])
    X = fit.evaluate_lpmatrix(sets[0][0])
    g = _measure.gram_time(X, fit.predict_response(sets[0][0]))
    return serial, threaded, g


CHILD = """
import sys, time, numpy as np, vorel
rng = np.random.default_rng(0)
n = int(sys.argv[1])
x = rng.uniform(0.0, 1.0, (n, 1))
y = rng.poisson(np.exp(1.0 + np.sin(2.0 * np.pi * x[:, 0]))).astype(np.float64)
print("ready", flush=True)
try:
    while True:
        vorel.fit("poisson", x, y, k=40)
except KeyboardInterrupt:
    print(time.monotonic(), flush=True)
"""


def reference_ratio(repeat):
    """The same threaded / serial ratio for work known to run without the interpreter lock (a
    matrix product through NumPy's BLAS): what the machine allows right now, since a shared
    machine may not have two free cores."""
    a = np.random.default_rng(0).uniform(size=(1200, 1200))
    work = lambda: [a @ a for _ in range(4)]  # noqa: E731
    serial, threaded = serial_and_threaded([work, work], repeat)
    return threaded / serial


def ticker_share(n, seconds=2.0):
    """Ticks a Python thread counts (1 ms sleeps) while fits run, over its idle rate: near 1
    when fits leave the interpreter free, near 0 when they hold it."""
    import vorel

    x, y = data(n, 3)

    def rate(busy):
        ticks, done = [0], threading.Event()

        def tick():
            while not done.is_set():
                ticks[0] += 1
                time.sleep(0.001)

        t = threading.Thread(target=tick)
        t.start()
        t0 = time.perf_counter()
        while time.perf_counter() - t0 < seconds:
            busy()
        done.set()
        t.join()
        return ticks[0] / (time.perf_counter() - t0)

    idle = rate(lambda: time.sleep(0.05))
    return rate(lambda: vorel.fit("poisson", x, y, k=20)) / idle


def interrupt_latency(n, wait=1.5):
    child = subprocess.Popen([sys.executable, "-c", CHILD, str(n)], stdout=subprocess.PIPE, text=True)
    assert child.stdout.readline().strip() == "ready"
    time.sleep(wait)
    sent = time.monotonic()
    child.send_signal(signal.SIGINT)
    line = child.stdout.readline()
    child.wait()
    return float(line) - sent


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--n", type=int, default=200_000)
    args = ap.parse_args()
    serial, threaded, g = pair_times(args.n, args.repeat)
    lat = statistics.median(interrupt_latency(args.n) for _ in range(args.repeat))
    share = statistics.median(ticker_share(args.n // 4) for _ in range(3))
    ref = reference_ratio(args.repeat)
    print(f"n={args.n} poisson cr k=20, medians of {args.repeat}; one X^T W X = {1e3 * g:.2f} ms")
    print(f"two fits serial   {serial:8.3f} s  ({serial / g:8.0f} x XtWX)")
    print(f"two fits threaded {threaded:8.3f} s  ({threaded / g:8.0f} x XtWX)")
    print(f"threaded / serial {threaded / serial:8.3f}   (bar <= 0.6 on two free cores)")
    print(f"reference ratio   {ref:8.3f}   (NumPy matrix products in the same two threads: what the "
          "machine allows now)")
    print(f"Ctrl-C latency    {lat:8.3f} s  ({lat / g:8.0f} x XtWX)   (bar <= 0.5 s)")
    print(f"ticker thread during fits: {100 * share:5.1f} % of its idle rate")


if __name__ == "__main__":
    main()
