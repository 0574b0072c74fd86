"""The chunked method: in memory (method="chunked") and on a real Dask cluster.

The Gaussian chunked fit must equal the in-memory fit of the same design; the other families
are checked against the in-memory Laplace fit within the difference their criteria allow.
"""

import os
import pickle
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import vorel
from vorel import GAM, chunked

pd = pytest.importorskip("pandas")

# The worker processes of a cluster started under the sanitizer preload each load the sanitizer
# runtime and its shadow memory; the in-memory chunked tests run the same native code there.
SANITIZED = "asan" in os.environ.get("LD_PRELOAD", "")
needs_cluster = pytest.mark.skipif(SANITIZED, reason="Dask worker processes under the sanitizer preload are too "
                                                     "slow to start; the in-memory chunked tests cover the native code")

FORMULAS = ["y ~ s(x0)", "y ~ s(x0) + te(x1, x2, k=(4, 4)) + f(g) + x3"]


def make_frame(n, family="gaussian", seed=1):
    rng = np.random.default_rng(seed)
    d = pd.DataFrame({f"x{j}": rng.uniform(0, 1, n) for j in range(4)})
    d["g"] = rng.choice(["a", "b", "c"], n)
    eta = np.sin(2 * np.pi * d.x0) + np.sin(2 * np.pi * d.x1) * np.cos(2 * np.pi * d.x2) + d.g.map({"a": 0.0, "b": 0.3, "c": -0.2}) \
        + 0.4 * d.x3
    eta = eta.to_numpy()
    if family == "gaussian":
        d["y"] = eta + rng.normal(0, 0.4, n)
    elif family == "poisson":
        d["y"] = rng.poisson(np.exp(0.5 + eta)).astype(float)
    else:
        d["y"] = (rng.uniform(size=n) < 1 / (1 + np.exp(-eta))).astype(float)
    d["w"] = rng.uniform(0.5, 2.0, n)
    d["off"] = rng.normal(0, 0.1, n)
    return d


def rel(a, b):
    a, b = np.asarray(a, float), np.asarray(b, float)
    return float(np.max(np.abs(a - b)) / max(np.max(np.abs(b)), 1e-300))


def assert_same_fit(c, m, beta=1e-8, rho=1e-8, score=1e-10):
    assert np.max(np.abs(c.rho_ - m.rho_), initial=0.0) < rho
    assert rel(np.r_[c.intercept_, c.coef_], np.r_[m.intercept_, m.coef_]) < beta
    assert abs(c.reml_score_ - m.reml_score_) <= score * abs(m.reml_score_)
    assert c.edf_total_ == pytest.approx(m.edf_total_, rel=1e-8)
    assert c.scale_ == pytest.approx(m.scale_, rel=1e-8)


@pytest.fixture(scope="module")
def gaussian_frame():
    return make_frame(4000, "gaussian", seed=3)


@pytest.fixture(scope="module")
def client():
    distributed = pytest.importorskip("distributed")
    cluster = distributed.LocalCluster(n_workers=2, processes=True, threads_per_worker=1, dashboard_address=":0",
                                       silence_logs=40)
    c = distributed.Client(cluster)
    yield c
    c.close()
    cluster.close()


# --- Gaussian: the chunked fit is the in-memory fit ------------------------------------------------
@pytest.mark.parametrize("formula", FORMULAS)
@pytest.mark.parametrize("chunk_rows", [997, 4000])
def test_gaussian_chunked_equals_memory(gaussian_frame, formula, chunk_rows):
    d = gaussian_frame
    m = GAM(formula).fit(d, sample_weight=d.w, offset=d.off)
    c = GAM(formula).fit(d, sample_weight=d.w, offset=d.off, method="chunked", chunk_rows=chunk_rows)
    assert c.fit_method_ == "chunked" and c.n_passes_ == 1
    assert c.converged_ == m.converged_
    assert_same_fit(c, m)
    np.testing.assert_allclose(c.predict(d), m.predict(d), rtol=1e-8, atol=1e-10)


@needs_cluster
def test_gaussian_on_cluster_equals_memory(client, gaussian_frame):
    dd = pytest.importorskip("dask.dataframe")
    d = gaussian_frame
    formula = FORMULAS[1]
    m = GAM(formula).fit(d, sample_weight=d.w, offset=d.off)
    ddf = dd.from_pandas(d, npartitions=5)
    c = GAM(formula).fit(ddf, sample_weight=ddf.w, offset=ddf.off)
    assert_same_fit(c, m)
    lazy = c.predict(ddf)
    assert hasattr(lazy, "dask")  # a Dask collection, computed chunk by chunk
    np.testing.assert_allclose(lazy.compute().to_numpy(), m.predict(d), rtol=1e-8, atol=1e-10)
    bands = c.predict_interval(ddf, level=0.9)
    assert all(hasattr(b, "dask") for b in bands)
    for got, want in zip(dask_compute(*bands), m.predict_interval(d, level=0.9)):
        np.testing.assert_allclose(got.to_numpy(), want.to_numpy(), rtol=1e-8, atol=1e-10)
        np.testing.assert_array_equal(got.index, d.index)
    # A bad level fails at the call, not when the lazy result is computed.
    with pytest.raises(ValueError, match="level must be in"):
        c.predict_interval(ddf, level=1.5)


def dask_compute(*collections):
    import dask

    return dask.compute(*collections)


def test_chunked_fit_is_an_ordinary_fit(gaussian_frame, tmp_path):
    d = gaussian_frame
    c = GAM(FORMULAS[1]).fit(d, method="chunked", chunk_rows=1500)
    again = pickle.loads(pickle.dumps(c))
    np.testing.assert_array_equal(again.predict(d), c.predict(d))
    c.save(tmp_path / "m.vorel")
    np.testing.assert_array_equal(vorel.load(tmp_path / "m.vorel").predict(d), c.predict(d))
    mean, lo, hi = c.predict_interval(d.iloc[:50])
    assert np.all(lo < mean) and np.all(mean < hi)
    text = str(c.summary())
    assert "s(x0)" in text and "f(g)" in text
    terms = c.predict(d.iloc[:20], type="terms")
    assert terms.shape == (20, 4)


# --- other families: performance iteration against the Laplace fit ---------------------------------
@pytest.mark.parametrize("family", ["poisson", "bernoulli"])
def test_glm_family_close_to_laml(family):
    d = make_frame(100_000, family, seed=5)
    formula = "y ~ s(x0) + te(x1, x2, k=(4, 4)) + f(g) + x3"
    m = GAM(formula, family=family).fit(d)
    c = GAM(formula, family=family).fit(d, method="chunked", chunk_rows=25_000)
    assert c.converged_ and c.n_passes_ <= 15
    mu_m, mu_c = m.predict(d).to_numpy(), c.predict(d).to_numpy()
    fitted_rel = float(np.max(np.abs(mu_c - mu_m) / np.abs(mu_m)))
    edf_rel = abs(c.edf_total_ - m.edf_total_) / m.edf_total_
    print(f"\n{family}: passes {c.n_passes_}, max rel fitted diff {fitted_rel:.2e}, edf {c.edf_total_:.3f} vs "
          f"{m.edf_total_:.3f} ({edf_rel:.2%}), LAML {c.reml_score_:.6f} vs {m.reml_score_:.6f}")
    assert fitted_rel < 1e-2
    assert edf_rel < 0.05
    # The Laplace score at the chunked fit cannot be below the in-memory fit's optimum by more
    # than the search tolerance.
    assert c.reml_score_ >= m.reml_score_ - 1e-6 * abs(m.reml_score_)


def test_formula_offset_and_weights():
    d = make_frame(3000, "poisson", seed=3)
    d["t"] = np.exp(d.off)
    formula = "y ~ s(x0) + f(g) + offset(log(t))"
    m = GAM(formula, family="poisson").fit(d, sample_weight=d.w)
    c = GAM(formula, family="poisson").fit(d, sample_weight=d.w, method="chunked", chunk_rows=900)
    assert c.converged_
    assert rel(c.predict(d), m.predict(d)) < 1e-6
    assert c.edf_total_ == pytest.approx(m.edf_total_, rel=1e-5)


@pytest.mark.parametrize("family", ["quasipoisson", "gamma"])
def test_profiled_scale_families(family):
    rng = np.random.default_rng(8)
    n = 5000
    x = rng.uniform(0, 1, n)
    mu = np.exp(1 + np.sin(2 * np.pi * x))
    y = rng.poisson(mu).astype(float) if family == "quasipoisson" else rng.gamma(2.0, mu / 2.0)
    d = pd.DataFrame({"x": x, "y": y})
    m = GAM("y ~ s(x)", family=family).fit(d)
    c = GAM("y ~ s(x)", family=family).fit(d, method="chunked", chunk_rows=1000)
    assert c.converged_
    assert rel(c.predict(d), m.predict(d)) < 1e-2
    assert c.scale_ == pytest.approx(m.scale_, rel=0.05)


# --- the result does not depend on how the rows are cut or who sums them ---------------------------
@needs_cluster
def test_independent_of_chunks_and_workers(client):
    dask = pytest.importorskip("dask")
    dd = pytest.importorskip("dask.dataframe")
    d = make_frame(20_000, "poisson", seed=9)
    formula = "y ~ s(x0) + te(x1, x2, k=(4, 4)) + f(g)"
    fits = [GAM(formula, family="poisson").fit(d, method="chunked", chunk_rows=1500),
            GAM(formula, family="poisson").fit(dd.from_pandas(d, npartitions=3)),
            GAM(formula, family="poisson").fit(dd.from_pandas(d, npartitions=7))]
    with dask.config.set(scheduler="synchronous"):  # one worker: the calling thread
        fits.append(GAM(formula, family="poisson").fit(dd.from_pandas(d, npartitions=7)))
    ref = fits[0]
    for f in fits[1:]:
        assert rel(np.r_[f.intercept_, f.coef_], np.r_[ref.intercept_, ref.coef_]) < 1e-10
        assert np.max(np.abs(f.rho_ - ref.rho_)) < 1e-10
        assert f.n_passes_ == ref.n_passes_
    assert rel(fits[3].coef_, fits[2].coef_) == 0.0  # same partitions, same tree: the same sums


def test_knot_sample_rule(monkeypatch, gaussian_frame):
    """Above EXACT_ROWS the design comes from a fixed-seed sample: two fits agree exactly, and
    the in-memory data follow the same rule as a Dask collection."""
    monkeypatch.setattr(chunked, "EXACT_ROWS", 1000)
    monkeypatch.setattr(chunked, "SAMPLE_ROWS", 800)
    d = gaussian_frame
    a = GAM(FORMULAS[1]).fit(d, method="chunked", chunk_rows=700)
    b = GAM(FORMULAS[1]).fit(d, method="chunked", chunk_rows=1300)
    m = GAM(FORMULAS[1]).fit(d)
    assert rel(a.coef_, b.coef_) < 1e-10
    assert a.fitted_.n == len(d)
    assert rel(a.coef_, m.coef_) > 1e-6  # knots from 800 rows, not from all 4000
    dd = pytest.importorskip("dask.dataframe")
    dask = pytest.importorskip("dask")
    with dask.config.set(scheduler="synchronous"):
        c = GAM(FORMULAS[1]).fit(dd.from_pandas(d, npartitions=4))
    assert rel(c.coef_, a.coef_) < 1e-10


# --- bad input --------------------------------------------------------------------------------------
def _bad_frame(gaussian_frame):
    d = gaussian_frame.copy()
    d.loc[2345, "x1"] = np.nan
    return d


def test_nan_names_column_and_global_row(gaussian_frame):
    d = _bad_frame(gaussian_frame)
    with pytest.raises(ValueError, match=r"column 'x1' has a missing value \(NaN/None\) at row 2345"):
        GAM(FORMULAS[1]).fit(d, method="chunked", chunk_rows=1000)
    dd = pytest.importorskip("dask.dataframe")
    dask = pytest.importorskip("dask")
    monkey = d.copy()
    with dask.config.set(scheduler="synchronous"):
        with pytest.raises(ValueError, match=r"column 'x1' has a missing value \(NaN/None\) at row 2345"):
            GAM(FORMULAS[1]).fit(dd.from_pandas(monkey, npartitions=4))
    # missing="drop" drops the row, as in memory.
    m = GAM(FORMULAS[1], missing="drop").fit(d)
    c = GAM(FORMULAS[1], missing="drop").fit(d, method="chunked", chunk_rows=1000)
    assert c.n_dropped_ == m.n_dropped_ == 1
    assert_same_fit(c, m)


def test_bad_response_names_the_global_row():
    d = make_frame(3000, "poisson", seed=2)
    d.loc[2222, "y"] = -1.0
    with pytest.raises(ValueError, match=r"Poisson requires y ≥ 0; got y=-1(\.0)? at row 2222"):
        GAM("y ~ s(x0)", family="poisson").fit(d, method="chunked", chunk_rows=500)


def test_nan_beyond_the_knot_sample(monkeypatch, gaussian_frame):
    """A NaN in a row the knot sample skipped still fails the fit in its pass, naming the row."""
    monkeypatch.setattr(chunked, "EXACT_ROWS", 1000)
    monkeypatch.setattr(chunked, "SAMPLE_ROWS", 500)
    rng = np.random.default_rng(chunked.SAMPLE_SEED)
    in_sample = set(np.sort(rng.choice(len(gaussian_frame), size=500, replace=False)).tolist())
    row = next(i for i in range(3000, 4000) if i not in in_sample)
    d = gaussian_frame.copy()
    d.loc[row, "x0"] = np.nan
    with pytest.raises(ValueError, match=rf"column 'x0' has a missing value \(NaN/None\) at row {row}"):
        GAM(FORMULAS[1]).fit(d, method="chunked", chunk_rows=1000)


def test_missing_column_refused_before_any_pass(gaussian_frame):
    dd = pytest.importorskip("dask.dataframe")

    def explode(part):
        raise RuntimeError("a pass over the data was started")

    ddf = dd.from_pandas(gaussian_frame, npartitions=3).map_partitions(explode, meta=gaussian_frame.iloc[:0])
    with pytest.raises(ValueError, match="unknown column 'nope'"):
        GAM("y ~ s(x0) + s(nope)").fit(ddf)
    with pytest.raises(ValueError, match="the response: unknown column 'z'"):
        GAM("z ~ s(x0)").fit(ddf)


def test_unknown_chunk_sizes_are_computed_once(gaussian_frame):
    da = pytest.importorskip("dask.array")
    dask = pytest.importorskip("dask")
    d = gaussian_frame
    arr = d[["x0", "x1", "x2", "y"]].to_numpy()
    known = da.from_array(arr, chunks=(1100, 4))
    unknown = known[known[:, 0] > -1.0]  # a filter that keeps every row but loses the sizes
    assert np.isnan(unknown.chunks[0][0])
    formula = "y ~ s(0) + te(1, 2, k=(4, 4))"
    with dask.config.set(scheduler="synchronous"):
        a = GAM(formula).fit(unknown[:, :3], unknown[:, 3])
        b = GAM(formula).fit(known[:, :3], known[:, 3])
        m = GAM(formula).fit(arr[:, :3], arr[:, 3])
        assert_same_fit(a, m)
        assert rel(a.coef_, b.coef_) < 1e-12
        lazy = a.predict(known[:, :3])
        np.testing.assert_allclose(lazy.compute(), m.predict(arr[:, :3]), rtol=1e-8, atol=1e-10)
        bands = a.predict_interval(known[:, :3], scale="link")
        for got, want in zip(dask.compute(*bands), m.predict_interval(arr[:, :3], scale="link")):
            np.testing.assert_allclose(got, want, rtol=1e-8, atol=1e-10)


@pytest.mark.parametrize("kwargs, options, message", [
    ({"family": "negbin", "theta": 2.0}, {}, "family 'negbin' cannot be fitted by the chunked method"),
    ({"family": "ocat", "r": 3}, {}, "family 'ocat' cannot be fitted by the chunked method"),
    ({}, {"chunk_rows": 0}, "chunk_rows must be a positive integer"),
    ({}, {"method": "stream"}, "method must be 'auto', 'memory' or 'chunked'"),
])
def test_refusals(gaussian_frame, kwargs, options, message):
    opts = {"method": "chunked", **options}
    with pytest.raises(ValueError, match=message):
        GAM("y ~ s(x0)", **kwargs).fit(gaussian_frame, **opts)


def test_native_entries_refuse_bad_shapes(gaussian_frame):
    from vorel import _vorel_native as nat

    d = gaussian_frame.iloc[:400]
    c = GAM("y ~ s(x0)").fit(d, method="chunked")
    shape, x, y = c.fitted_, d[["x0"]].to_numpy(), d.y.to_numpy()
    p = shape.beta.size
    empty = nat._chunk_stats(shape, "gaussian", x[:0], y[:0])
    assert empty[6] == 0 and not empty[0].any()
    bad_calls = [
        (lambda: nat._chunk_stats(shape, "gaussian", x, y[:-1]), "same number of rows"),
        (lambda: nat._chunk_stats(shape, "gaussian", x, y, beta=np.zeros(p + 1)), "beta must hold"),
        (lambda: nat._chunk_stats(shape, "gaussian", np.zeros((5, 0)), y[:5]), "column"),
        (lambda: nat._chunk_stats(shape, "negbin", x, y), "cannot be fitted by the chunked method"),
        (lambda: nat._chunk_stats(shape, "poisson", x, y, np.full(len(y), np.inf)), "weights must be finite"),
    ]
    for call, message in bad_calls:
        with pytest.raises(ValueError, match=message):
            call()
    plan = nat._chunk_plan("gaussian", x, c._model.native_terms())
    with pytest.raises(ValueError, match="chunk sums must be"):
        nat._chunk_step(plan, np.eye(2), np.zeros(2), 1.0, 400)
    with pytest.raises(ValueError, match="at least 2 rows"):
        nat._chunk_step(plan, np.eye(p), np.zeros(p), 1.0, 1)


def test_import_vorel_does_not_import_dask():
    code = ("import sys, numpy as np, vorel; x = np.linspace(0, 1, 300); "
            "vorel.GAM('y ~ s(0)').fit(x[:, None], np.sin(6 * x), method='chunked', chunk_rows=100); "
            "assert not any(m == 'dask' or m.startswith(('dask.', 'distributed')) for m in sys.modules), 'dask'")
    subprocess.run([sys.executable, "-c", code], check=True)


# --- a worker lost mid-fit (last: the cluster restarts the worker) -----------------------------------
@needs_cluster
def test_worker_killed_mid_fit(client):
    dd = pytest.importorskip("dask.dataframe")
    d = make_frame(40_000, "poisson", seed=13)
    formula = "y ~ s(x0) + te(x1, x2, k=(4, 4))"
    ref = GAM(formula, family="poisson").fit(d, method="chunked", chunk_rows=5000)
    def slow(part):  # data produced lazily and slowly, so that the kill lands inside the fit
        time.sleep(0.3)
        return part

    ddf = dd.from_pandas(d, npartitions=8).map_partitions(slow, meta=d.iloc[:0])
    out = {}

    def run():
        try:
            out["fit"] = GAM(formula, family="poisson").fit(ddf)
        except BaseException as e:  # reported below
            out["error"] = e

    pids = list(client.run(os.getpid).values())
    t = threading.Thread(target=run, daemon=True)
    t.start()
    time.sleep(2.5)
    os.kill(pids[0], signal.SIGKILL)
    t.join(timeout=300)
    assert not t.is_alive(), "the fit hung after a worker was killed"
    assert "error" not in out, out.get("error")
    f = out["fit"]
    assert rel(np.r_[f.intercept_, f.coef_], np.r_[ref.intercept_, ref.coef_]) < 1e-10
    assert f.n_passes_ == ref.n_passes_
    client.wait_for_workers(2, timeout=60)
