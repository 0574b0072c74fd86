"""Term selection: three real and three pure-noise covariates (n = 2000, 40 replicates), each a
smooth with k = 10 (cr, then tp, then ps), fitted with select=True. Prints, per basis and noise term, the share of replicates
in which its effective degrees of freedom (the sum over its penalties) is below 0.5, and the
ratio of the real terms' RMSE against the truth to that of a fit of the real terms alone.

Where a noise term keeps edf >= 0.5, the same model is fitted without it: its REML score is the
limit of the full model's score as that term's smoothing parameters go to infinity (its two
penalties together have full rank on its block). A positive difference (score without the term
minus score with it) says that REML itself prefers the term kept at that edf; a negative one
would be an optimum the search missed. The last line gives their count and spread.

Needs the test-only extension (it fits term dicts directly, without the modelling layer):

    python bench/bench_select.py [replicates] [-v]
"""

import sys

import numpy as np

import vorel
from vorel import _vorel_testing as vt

N = 2000
KINDS = ["cr", "tp", "ps"]


def truth(x):
    return [np.sin(2 * np.pi * x[:, 0]), np.exp(2 * x[:, 1]) / 3.0, 0.8 * np.cos(3 * x[:, 2])]


def terms(kind, cols):
    return [dict(kind=kind, cols=[c], k=10) for c in cols]


def term_values(fit, x, n_terms):
    X = fit.evaluate_lpmatrix(x)
    return [X[:, a:b] @ fit.beta[a:b] for a, b in fit.term_col_ranges()[:n_terms]]


def run(kind, reps):
    shrunk = np.zeros(3)
    ratios = []
    failed = []
    kept_cost = []  # score without a kept noise term minus the score with it
    unconverged = 0
    for rep in range(reps):
        rng = np.random.default_rng(1000 + rep)
        x = rng.uniform(0.0, 1.0, (N, 6))
        fs = [f - f.mean() for f in truth(x)]
        y = sum(fs) + rng.normal(0.0, 1.0, N)
        try:
            full = vorel.FittedGam.deserialize(vt.fit_terms("gaussian", x, y, terms(kind, range(6)), None, True))
        except RuntimeError as e:  # counted against the share below
            failed.append(f"replicate {rep}: {e}")
            continue
        edf = full.edf_per_term.reshape(6, -1).sum(axis=1)
        shrunk += edf[3:] < 0.5
        unconverged += not full.converged
        for c in range(3, 6):
            if edf[c] >= 0.5:
                cols = [j for j in range(6) if j != c]
                without = vorel.FittedGam.deserialize(vt.fit_terms("gaussian", x, y, terms(kind, cols), None, True))
                kept_cost.append(without.reml_value - full.reml_value)
                if kept_cost[-1] <= 0 and "-v" in sys.argv:
                    print(f"  {kind} replicate {rep}: noise term {c} kept at edf {edf[c]:.2f}, score "
                          f"{-kept_cost[-1]:.3f} lower without it", flush=True)
        alone = vorel.FittedGam.deserialize(vt.fit_terms("gaussian", x, y, terms(kind, range(3)), None, True))
        err = lambda fit: np.sqrt(np.mean([np.mean((e - f) ** 2) for e, f in zip(term_values(fit, x, 3), fs)]))
        ratios.append(err(full) / err(alone))
    print(f"{kind}: noise edf < 0.5 in {', '.join(f'{100 * s / reps:.0f}%' for s in shrunk)} of {reps} replicates; "
          f"real-term RMSE with/without the noise terms: mean {np.mean(ratios):.3f}, max {np.max(ratios):.3f}",
          flush=True)
    cost = np.array(kept_cost)
    up, down = cost[cost > 0], -cost[cost <= 0]
    if up.size:
        print(f"  {kind}: of {cost.size} kept noise terms, dropping one raises the REML score in {up.size} "
              f"(by {up.min():.3f} to {up.max():.3f}, median {np.median(up):.3f})", flush=True)
    if down.size:
        print(f"  {kind}: ... and lowers it in {down.size} (by {', '.join(f'{d:.3f}' for d in np.sort(down))})", flush=True)
    if unconverged:
        print(f"  {kind}: {unconverged} fits reported not converged")
    for f in failed:
        print(f"  {kind} fit failed, {f}")


if __name__ == "__main__":
    args = [a for a in sys.argv[1:] if a != "-v"]
    reps = int(args[0]) if args else 40
    for kind in KINDS:
        run(kind, reps)
