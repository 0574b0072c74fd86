"""The negative binomial, scaled t, Tweedie, ordered categorical and quantile families in a model
of three smooth terms (s(x1) + s(x2) + s(x3), k = 10: 28 coefficients) at n = 1e4 and 1e5: wall
time (median of the runs), inner fits per fit, time per inner fit over one X^T W X formation of
the same design measured in the same run, and the ratio to the Poisson fit of the same design
(a Poisson response of the same linear predictor). With --quality, the estimates at n = 5000
against the truth as well (the bars of the test suite, at full size).

Run: PYTHONPATH=build/dev/pkg python bench/bench_families.py [--runs 3] [--sizes 10000,100000]

Measured on the shared two-core machine (BLAS on one thread; medians of 3 runs at 1e4, one run
at 1e5), before and after the searches shared each family's cold start among their inner fits,
kept a trial's evaluation for the accepted point and deferred the Hessian of the last point (the
same bits; "fit/XtWX" is the time per inner fit over one X^T W X of the 28-column design, "x
Poisson" the ratio to the Poisson fit of the same build):

  family        n   before s  after s  inner fits  fit/XtWX  x Poisson
  poisson   10000      0.240    0.137      57           3.9       1.00
  negbin    10000      0.858    0.694     224 -> 217    5.2       5.06
  tdist     10000      1.682    1.060     460 -> 453    3.8       7.73
  tweedie   10000      0.532    0.439      66 -> 60    11.9       3.20
  ocat      10000      1.941    1.658     446           6.1      12.09
  quantile  10000      0.272    0.219      58           6.2       1.60
  poisson  100000      1.941    1.340      58 -> 52     3.2       1.00
  negbin   100000     11.516    8.839     303 -> 294    3.7       6.60
  tdist    100000     18.581   11.713     515 -> 507    2.8       8.74
  tweedie  100000      6.549    5.053      74 -> 67     9.3       3.77
  ocat     100000     18.666   17.988     451           4.9      13.43
  quantile 100000      1.722    1.734      57           3.7       1.29

The Poisson fit gained the most (its inner fits run few iterations, so the shared first one is a
large share), which raises the other families' ratios although each is as fast or faster. The
negative binomial, scaled t and ordered categorical shape gradients are differences of refitted
values, and their Hessians refit every column: that, not the inner fits (a few X^T W X each), is
what the ratios above the Poisson fit are made of.
"""

import argparse
import statistics
import sys
import time

import numpy as np

sys.path.insert(0, __file__.rsplit("/", 1)[0])
from _measure import gram_time  # noqa: E402  (also pins BLAS to one thread)

from vorel import GAM, s  # noqa: E402
from vorel import _vorel_native as native  # noqa: E402

FORMULA = s("x1") + s("x2") + s("x3")
FAMILIES = [("negbin", {}), ("tdist", {}), ("tweedie", {}), ("ocat", {"r": 4}), ("quantile", {"tau": 0.5})]


def tweedie_sample(rng, mu, p, phi):
    counts = rng.poisson(mu ** (2 - p) / (phi * (2 - p)))
    out = np.zeros_like(mu)
    pos = counts > 0
    out[pos] = rng.gamma((2 - p) / (p - 1) * counts[pos], (phi * (p - 1) * mu ** (p - 1))[pos])
    return out


def design(n, seed):
    rng = np.random.default_rng(seed)
    x1, x2, x3 = rng.uniform(0, 1, (3, n))
    effects = [np.sin(2 * np.pi * x1), 6 * (x2 - 0.5) ** 2, 0.7 * np.cos(2 * np.pi * x3 ** 2)]
    effects = [e - e.mean() for e in effects]
    return rng, {"x1": x1, "x2": x2, "x3": x3}, effects


def response(family, rng, eta, n):
    if family == "negbin":
        mu = np.exp(1.2 + eta)
        return rng.negative_binomial(3, 3 / (3 + mu)).astype(float)
    if family == "tdist":
        return eta + 0.5 * rng.standard_t(5, n)
    if family == "tweedie":
        return tweedie_sample(rng, np.exp(0.8 + eta), 1.5, 1.2)
    if family == "ocat":
        return np.digitize(0.4 + 1.5 * eta + rng.logistic(0, 1, n), [-1.0, 0.5, 2.0]) + 1.0
    if family == "poisson":
        return rng.poisson(np.exp(1.2 + eta)).astype(float)
    return eta + rng.normal(0, 0.5, n)


def timed_fit(family, options, data, y, runs):
    times, fits, model = [], None, None
    for _ in range(runs):
        before = native._inner_fits_counted()
        t = time.perf_counter()
        model = GAM(FORMULA, family=family, **options).fit(data, y)
        times.append(time.perf_counter() - t)
        fits = native._inner_fits_counted() - before
    return statistics.median(times), fits, model


def bench(sizes, runs):
    print(f"{'family':9} {'n':>7} {'median s':>9} {'inner fits':>10} {'s/inner fit':>11} {'XtWX s':>9} "
          f"{'fit/XtWX':>9} {'x Poisson':>9} conv")
    for n in sizes:
        rng, data, effects = design(n, 1)
        eta = sum(effects)
        r = runs if n <= 10_000 else max(1, runs // 2)
        t_pois, fits_pois, m = timed_fit("poisson", {}, data, response("poisson", rng, eta, n), r)
        x = np.asarray(m.fitted_.evaluate_lpmatrix(m._training["X"]))
        g = statistics.median(gram_time(x, np.ones(n)) for _ in range(3))
        print(f"{'poisson':9} {n:>7} {t_pois:9.3f} {fits_pois:>10} {t_pois / fits_pois:11.5f} {g:9.5f} "
              f"{t_pois / fits_pois / g:9.1f} {1.0:9.2f} {m.converged_}")
        for family, options in FAMILIES:
            y = response(family, rng, eta, n)
            t, fits, m = timed_fit(family, options, data, y, r)
            print(f"{family:9} {n:>7} {t:9.3f} {fits:>10} {t / fits:11.5f} {g:9.5f} {t / fits / g:9.1f} "
                  f"{t / t_pois:9.2f} {m.converged_}", flush=True)


def quality():
    """The quality bars at n = 5000 (fixed seeds), printed with the estimates."""
    n = 5000
    print("quality at n = 5000, three smooth terms")
    for family, options in FAMILIES[:4]:
        rng, data, effects = design(n, 2026)
        eta = sum(effects)
        y = response(family, rng, eta, n)
        m = GAM(FORMULA, family=family, **options).fit(data, y)
        terms = np.asarray(m.predict(data, type="terms"))
        if family == "ocat":
            cuts = np.concatenate([[-1.0], -1.0 + np.cumsum(np.exp(m.shape_params_))])
            corr = [np.corrcoef(terms[:, j], effects[j])[0, 1] for j in range(3)]
            print(f"  ocat: cut points {np.round(cuts[1:] + m.intercept_ - 0.4, 3)} (truth [0.5 2.0]), "
                  f"term correlations {np.round(corr, 4)}")
            continue
        if family == "negbin":
            mu = np.exp(1.2 + eta)
            noise = float(np.sqrt(np.mean(1 / mu + 1 / 3)))
            shape = f"theta {m.scale_:.3f} (truth 3)"
        elif family == "tdist":
            noise = 0.5 * np.sqrt(5 / 3)
            shape = (f"nu {2 + np.exp(m.shape_params_[1]):.3f} (truth 5), "
                     f"sigma2 {np.exp(m.shape_params_[0]):.4f} (truth 0.25)")
        else:
            mu = np.exp(0.8 + eta)
            noise = float(np.sqrt(np.mean(1.2 * mu ** -0.5)))
            p = 1 + 1 / (1 + np.exp(-m.shape_params_[1]))
            shape = f"p {p:.4f} (truth 1.5), phi {m.scale_:.4f} (truth 1.2)"
        rmse = [float(np.sqrt(np.mean((terms[:, j] - terms[:, j].mean() - effects[j]) ** 2))) for j in range(3)]
        print(f"  {family}: {shape}; term RMSE / noise scale {np.round(np.array(rmse) / noise, 4)}")
    rng, data, effects = design(n, 2026)
    y = response("quantile", rng, sum(effects), n)
    m = GAM(FORMULA, family="quantile", taus=[0.1, 0.5, 0.9]).fit(data, y)
    below = (y[:, None] < m.predict(data)).mean(axis=0)
    print(f"  quantile: fraction below the curves of tau 0.1, 0.5, 0.9: {np.round(below, 4)}, "
          f"crossings {m.crossings_}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--sizes", default="10000,100000")
    ap.add_argument("--quality", action="store_true")
    args = ap.parse_args()
    if args.quality:
        quality()
    bench([int(v) for v in args.sizes.split(",")], args.runs)


if __name__ == "__main__":
    main()
