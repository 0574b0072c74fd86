"""One cubic regression smooth with many coefficients (k up to the coefficient limit) at
n = 1e4, for each standard family the fit is slowest at: wall time of one fit and the inner fits
it took. The cost per inner fit grows like n p^2 (the weighted cross-product) plus a few p^3
(factorisations and the inverse the score's traces read), so at large k these cases show
whether the promise of no ordinary fit past 10 s at n <= 1e4 holds.

Run: PYTHONPATH=build/dev/pkg python bench/bench_large_p.py [--k 300,1000] [--families gaussian,poisson]

Measured on the shared two-core machine under a load of about 5 (so wall times run up to twice
the CPU times, which are the figures to compare): CPU seconds of one fit, before and after the
blocked inverse, the dropped subnormal basis values and the Gram sums mirrored once; every
result (rho, beta, score, scale) is bit for bit the same.

  family       k   cpu before   cpu after   inner fits
  gaussian   300         0.70        0.20           32
  gaussian  1000        39.19        4.71           39
  poisson    300         5.33        3.96           28
  poisson   1000        79.14       42.74           28
  bernoulli  300         4.33        2.91           25
  bernoulli 1000        61.71       29.05           25
  negbin     300        53.67       39.43
  negbin    1000            -      204.87          122
  tdist      300        64.78       51.34

At k = 1000 the families fitted by PIRLS spend three quarters of their time in X^T W X (n p^2
per PIRLS iteration, at the BLAS's speed), and the negative binomial and scaled t fits take
about four times the inner fits of the Poisson one.

Since then the standard families form X^T W X, X beta and X^T v of a one-smooth cr design from
its knot intervals (O(n + k^2)). Seconds of one fit (CPU = wall here, the machine otherwise idle),
before and after, and the inner fits. The products round differently, and where the score is
this flat in rho the search may stop an iteration earlier: the Gamma fit at k = 1000 took 9 outer
iterations instead of 10, its rho moved by 6e-7 relative and its score by 2e-11 (at k = 20 and
n = 2e4 every standard family agrees to 1.3e-13 in rho):

  family              k   before    after   inner fits
  poisson           300     3.28     0.55   26 -> 26
  poisson          1000    34.57     9.37   28 -> 28
  bernoulli         300     2.24     0.34   25 -> 25
  bernoulli        1000    22.99     6.63   25 -> 23
  gamma             300     4.89     0.75   35 -> 35
  gamma            1000    67.61    11.61   44 -> 29
  inverse_gaussian  300     9.32     5.82   23 -> 23
  inverse_gaussian 1000   132.74    91.89   26 -> 28

Then: the PIRLS solves reuse their k x k storage (a Gamma fit at k = 1000 took 1.01 M page faults,
now 74 k), the one-smoothing-parameter searches of the canonical links start their inner fits
from the nearest earlier one, the inverse Gaussian's observed information is factored by Cholesky
and read from the structure, and the shape-aware, ordered categorical and quantile searches take
the structure from 100 coefficients on. Wall seconds of one fit (the machine under a load of
about 1; CPU above wall is the searches' second thread), before -> after:

  family              k   before    after   inner fits before -> after
  poisson           300     0.48     0.25   26 -> 26
  poisson          1000     9.37     5.93   28 -> 28
  bernoulli         300     0.35     0.24   25 -> 25
  bernoulli        1000     6.63     5.35   23 -> 25
  gamma             300     0.58     0.55   35 -> 35
  gamma            1000    13.89    12.00   29 -> 29   (same session, same bits: page faults 1.01 M -> 74 k)
  inverse_gaussian  300     5.64     0.65   23 -> 23
  inverse_gaussian 1000    91.89    19.10   28 -> 26
  negbin            300    18.46     2.11   234 -> 212
  negbin           1000  ~205 cpu   84.8   - -> 387
  tdist             300    23.53     2.34   327 -> 327
  tdist            1000        -    106.0   570
  tweedie           300     2.40     0.49   25 -> 25
  tweedie          1000        -     10.6   35
  ocat              300    33.72     4.71   281 -> 281
  ocat             1000        -    225.3   433
  quantile          300     3.80     0.83   28 -> 28
  quantile         1000        -     28.5   30

(before at k = 300: main's build in the same session; at k = 1000: the table above.)

What is left at k = 1000: two Cholesky factorisations per PIRLS iteration (of the system and of
its ridged copy) and the inverse the score's traces read, O(k^3) each, times the inner fits; the
shape-aware and ordered categorical searches run ten to twenty times the inner fits of a
standard family (finite-difference Hessians over the shape coordinates as well).
"""

import argparse
import resource
import sys
import time

import numpy as np

sys.path.insert(0, __file__.rsplit("/", 1)[0])
import _measure  # noqa: E402,F401  (BLAS on one thread, as the core runs it)

import vorel  # noqa: E402
from vorel import _vorel_native as native  # noqa: E402

FAMILIES = ("gaussian", "poisson", "bernoulli", "gamma", "inverse_gaussian", "negbin", "tdist", "tweedie",
            "ocat", "quantile")
# Family arguments beyond the defaults.
OPTIONS = {"ocat": {"r": 4}, "quantile": {"tau": 0.9}}


def responses(n):
    rng = np.random.default_rng(1)
    x = rng.uniform(0, 1, (n, 1))
    f = np.sin(2 * np.pi * x[:, 0])
    ys = {
        "gaussian": f + rng.normal(0, 0.3, n),
        "poisson": rng.poisson(np.exp(f)).astype(float),
        "bernoulli": (rng.uniform(size=n) < 1 / (1 + np.exp(-f))).astype(float),
        "gamma": rng.gamma(2.0, np.exp(f) / 2.0),
        "inverse_gaussian": rng.wald(np.exp(f), 4.0),
        "negbin": rng.poisson(np.exp(f)).astype(float),
        "tdist": f + rng.standard_t(4, n) * 0.3,
        "ocat": 1.0 + np.digitize(f + rng.logistic(size=n), [-1.0, 0.0, 1.0]).astype(float),
        "quantile": f + rng.normal(0, 0.3, n),
    }
    # Tweedie with p = 1.4, phi = 1.5: compound Poisson-gamma, zero where the count is zero.
    mu, p, phi = np.exp(0.5 + f), 1.4, 1.5
    counts = rng.poisson(mu ** (2 - p) / (phi * (2 - p)))
    ys["tweedie"] = np.zeros(n)
    pos = counts > 0
    ys["tweedie"][pos] = rng.gamma((2 - p) / (p - 1) * counts[pos], (phi * (p - 1) * mu ** (p - 1))[pos])
    return x, ys


def cpu_seconds():
    """User plus system time of this process, all threads: what the fit cost the machine, which
    on a shared machine says more than the wall time."""
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--k", default="300,1000")
    ap.add_argument("--families", default=",".join(FAMILIES))
    ap.add_argument("--n", type=int, default=10000)
    args = ap.parse_args()
    x, ys = responses(args.n)
    print(f"{'family':10s} {'k':>5s} {'wall s':>8s} {'cpu s':>8s} {'inner fits':>10s} {'edf':>8s} converged")
    for fam in args.families.split(","):
        for k in (int(v) for v in args.k.split(",")):
            before = native._inner_fits_counted()
            t, c = time.perf_counter(), cpu_seconds()
            r = vorel.fit(fam, x, ys[fam], k=k, **OPTIONS.get(fam, {}))
            dt, dc = time.perf_counter() - t, cpu_seconds() - c
            fits = native._inner_fits_counted() - before
            print(f"{fam:10s} {k:5d} {dt:8.2f} {dc:8.2f} {fits:10d} {r.edf_total:8.3f} {r.converged}", flush=True)


if __name__ == "__main__":
    main()
