"""Iterations per inner fit and wall time of the scaled t fit at n = 1e5 (one cr smooth, k = 10,
y = sin(2 pi x) + 0.3 t_4 noise), for one or more builds in the same run so that their figures
share the machine's load.

Run: python bench/bench_tdist_inner.py [PKG_DIR ...]     (default: build/dev/pkg)
Each PKG_DIR is a built package directory (holding vorel/); the builds are measured in turn,
`--rounds` times, in fresh interpreters.
"""

import argparse
import json
import os
import subprocess
import sys

WORKER = r"""
import json, sys, time
import numpy as np
import vorel
import vorel._vorel_testing as vt

n, seed = 100_000, 20261213
rng = np.random.default_rng(seed)
x = rng.uniform(0, 1, (n, 1))
y = np.sin(2 * np.pi * x[:, 0]) + 0.3 * rng.standard_t(4, n)

t0 = time.perf_counter()
f = vorel.fit("tdist", x, y, k=10)
wall = time.perf_counter() - t0
sigma2, nu = float(np.exp(f.shape_params[0])), 2.0 + float(np.exp(f.shape_params[1]))

# Inner fits at the fitted parameters and around them, as the joint search visits them.
d = vt.build_cr_design(x, 10)
prob = vt.make_problem(d["x"], y, None, d["penalties"], d["penalty_ranks"], d["penalty_log_dets"],
                       d["null_space_dim"])
iters, t_inner = [], 0.0
for drho in (-2.0, 0.0, 2.0):
    for s2 in (0.5 * sigma2, sigma2, 2.0 * sigma2):
        for v in (3.0, nu, 10.0):
            t1 = time.perf_counter()
            r = vt.tdist_pirls(prob, v, s2, float(np.median(y)), f.rho + drho)
            t_inner += time.perf_counter() - t1
            assert r["converged"]
            iters.append(int(r["iterations"]))
# How far the inner fit at the default tolerance stops from the optimum (a run to tol 1e-14).
fits_at = [vt.tdist_pirls(vt.make_problem(d["x"], y, None, d["penalties"], d["penalty_ranks"],
                                          d["penalty_log_dets"], d["null_space_dim"], max_iter=500, tol=tol),
                          nu, sigma2, float(np.median(y)), f.rho)["beta"] for tol in (1e-9, 1e-14)]
inner_err = float(np.abs(fits_at[0] - fits_at[1]).max())
_, fits = vt.shape_fit_counted("tdist", x, y, 10, 5.0, 1.0)
print(json.dumps({"wall": wall, "iters": iters, "inner_s": t_inner / len(iters), "fits": int(fits), "inner_err": inner_err,
                  "nu": nu, "sigma2": sigma2, "rho": f.rho.tolist(), "beta": f.beta.tolist()}))
"""


def run(pkg):
    env = dict(os.environ, PYTHONPATH=os.path.abspath(pkg))
    out = subprocess.run([sys.executable, "-c", WORKER], env=env, capture_output=True, text=True, check=True,
                         cwd="/tmp")
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("pkgs", nargs="*", default=["build/dev/pkg"])
    ap.add_argument("--rounds", type=int, default=3)
    a = ap.parse_args()
    res = {p: [] for p in a.pkgs}
    for _ in range(a.rounds):
        for p in a.pkgs:
            res[p].append(run(p))
    for p, rs in res.items():
        it = rs[0]["iters"]
        print(f"{p}\n  fit wall s (min of {len(rs)}): {min(r['wall'] for r in rs):.3f}"
              f"   inner fit s (min): {min(r['inner_s'] for r in rs):.4f}"
              f"   inner iterations mean {sum(it) / len(it):.2f} (min {min(it)}, max {max(it)})"
              f"   inner fits per fit {rs[0]['fits']}"
              f"   inner fit's distance from the optimum {rs[0]['inner_err']:.2g}")
        print(f"  nu {rs[0]['nu']:.10g} sigma2 {rs[0]['sigma2']:.10g} rho {rs[0]['rho']}")
    if len(a.pkgs) == 2:
        r0, r1 = (res[p] for p in a.pkgs)
        db = max(abs(u - v) for u, v in zip(r0[0]["beta"], r1[0]["beta"]))
        print(f"ratio wall {min(r['wall'] for r in r0) / min(r['wall'] for r in r1):.2f}x, "
              f"inner fit {min(r['inner_s'] for r in r0) / min(r['inner_s'] for r in r1):.2f}x; "
              f"max |beta difference| {db:.3g}")


if __name__ == "__main__":
    main()
