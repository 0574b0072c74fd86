"""Cyclic, P-spline and thin-plate smooths, their tensor margins, fixed smoothing parameters and
term selection, through the test-only extension (designs from term dicts, fits returned as
frames that FittedGam.deserialize turns into the object users get)."""
import math
import re
import struct

import numpy as np
import pytest

import vorel

t = pytest.importorskip("vorel._vorel_testing")


def fit_model(family, x, y, terms, weights=None, select=False):
    return vorel.FittedGam.deserialize(t.fit_terms(family, x, y, terms, weights, select))


def col(v):
    return np.asarray(v, dtype=float).reshape(-1, 1)


def rotate2(x, degrees, shift):
    a = math.radians(degrees)
    r = np.array([[math.cos(a), -math.sin(a)], [math.sin(a), math.cos(a)]])
    return x @ r.T + np.asarray(shift)


# ---------------------------------------------------------------------------------------------
# cyclic cubic regression spline


@pytest.fixture(scope="module")
def hours():
    """Hour-of-day data: a periodic truth over (0, 24) observed away from the join."""
    rng = np.random.default_rng(24)
    x = rng.uniform(0.3, 23.7, 400)
    truth = lambda v: np.sin(2 * np.pi * v / 24) + 0.5 * np.cos(4 * np.pi * v / 24)
    return x, truth, truth(x) + rng.normal(0.0, 0.3, x.size)


def one_sided_derivatives(fit, at, h):
    """First and second derivative at `at` from four points at + h * (0, 1, 2, 3): the formulas
    are exact for cubics, and a spline is one cubic within an interval, so only rounding is left
    (about eps |f| / h^2 for the second derivative)."""
    f = fit.predict(col(at + h * np.arange(4)))
    d1 = (-11 * f[0] + 18 * f[1] - 9 * f[2] + 2 * f[3]) / (6 * h)
    d2 = (2 * f[0] - 5 * f[1] + 4 * f[2] - f[3]) / h**2
    return f[0], d1, d2


@pytest.mark.parametrize("period", [None, (0.0, 24.0)], ids=["data-range", "period"])
def test_cyclic_fit_and_two_derivatives_join_up(hours, period):
    x, _, y = hours
    fit = fit_model("gaussian", col(x), y, [dict(kind="cc", cols=[0], k=12, period=period)])
    lo, hi = period or (x.min(), x.max())
    h = (hi - lo) * 1e-2  # three steps stay inside the first and last knot intervals
    v0, a1, a2 = one_sided_derivatives(fit, lo, h)
    v1, b1, b2 = one_sided_derivatives(fit, hi, -h)  # backwards from the other end
    assert abs(v0 - v1) < 1e-8
    assert abs(a1 - b1) < 1e-8
    assert abs(a2 - b2) < 1e-8
    assert abs(a1) > 1e-3  # the join is not trivially flat
    # Outside the period the curve repeats.
    np.testing.assert_allclose(fit.predict(col([lo + 1.0, lo + 1.0 + 3 * (hi - lo)])),
                               fit.predict(col([lo + 1.0] * 2)), rtol=0, atol=1e-12)


def test_cyclic_beats_cr_on_a_periodic_truth(hours):
    x, truth, y = hours
    grid = np.linspace(0.3, 23.7, 500)
    rmse = {}
    for kind in ("cc", "cr"):
        term = dict(kind=kind, cols=[0], k=10, period=(0.0, 24.0) if kind == "cc" else None)
        fit = fit_model("gaussian", col(x), y, [term])
        rmse[kind] = np.sqrt(np.mean((fit.predict(col(grid)) - truth(grid)) ** 2))
    assert rmse["cc"] < rmse["cr"]


def test_cyclic_penalty_is_the_integrated_squared_second_derivative():
    knots = np.array([0.0, 0.7, 1.1, 2.5, 3.0, 4.2, 5.0])  # uneven, period 5
    beta = np.random.default_rng(1).normal(size=6)
    grid = np.linspace(0.0, 5.0, 200001)
    f = t.cc_basis(knots, grid) @ beta
    step = grid[1] - grid[0]
    second = (f[2:] - 2 * f[1:-1] + f[:-2]) / step**2
    # The last interval wraps round to the first knot: it is integrated like every other one.
    np.testing.assert_allclose(beta @ t.cc_penalty(knots) @ beta, np.sum(second**2) * step, rtol=1e-5)


def test_cyclic_basis_is_cardinal_and_periodic():
    knots = np.array([-1.0, 0.0, 0.5, 2.0, 3.0])
    at_knots = t.cc_basis(knots, knots)
    np.testing.assert_allclose(at_knots[:4], np.eye(4), atol=1e-15)
    np.testing.assert_allclose(at_knots[4], at_knots[0], atol=1e-15)  # the two ends are one point
    pts = np.array([-0.9, 0.2, 1.3, 2.99])
    rows = t.cc_basis(knots, pts)
    np.testing.assert_allclose(rows.sum(axis=1), 1.0, atol=1e-14)
    for shift in (4.0, -8.0, 40.0):
        np.testing.assert_allclose(t.cc_basis(knots, pts + shift), rows, atol=1e-12)
    assert np.isnan(t.cc_basis(knots, np.array([np.nan, np.inf]))).all()


# ---------------------------------------------------------------------------------------------
# P-splines


def test_pspline_basis_partitions_unity_and_continues_linearly():
    knots = t.ps_knots(np.array([-1.0, 2.0]), 8)
    assert len(knots) == 12 and knots[3] == -1.0 and knots[8] == 2.0
    np.testing.assert_allclose(np.diff(knots), 3.0 / 5.0, rtol=1e-12)
    inside = np.linspace(-1.0, 2.0, 37)
    b = t.ps_basis(knots, inside)
    np.testing.assert_allclose(b.sum(axis=1), 1.0, atol=1e-14)
    assert (b >= -1e-15).all() and ((b > 1e-15).sum(axis=1) <= 4).all()
    # Beyond the ends each function continues along a straight line that meets it with the
    # same value and slope.
    for end, sgn in ((2.0, 1.0), (-1.0, -1.0)):
        at = lambda d: t.ps_basis(knots, np.array([end + sgn * d]))[0]
        np.testing.assert_allclose(at(2.0) - 2 * at(1.0) + at(0.0), 0.0, atol=1e-13)
        delta = 1e-6
        np.testing.assert_allclose((at(delta) - at(0.0)) / delta, (at(0.0) - at(-delta)) / delta, atol=1e-4)


@pytest.mark.parametrize("m", [1, 2, 3])
def test_difference_penalty_sums_squared_differences(m):
    beta = np.random.default_rng(m).normal(size=9)
    assert beta @ t.difference_penalty(9, m) @ beta == pytest.approx(np.sum(np.diff(beta, m) ** 2), rel=1e-12)


def test_pspline_fit_is_as_good_as_cr():
    rng = np.random.default_rng(5)
    x = rng.uniform(0.0, 1.0, 400)
    truth = lambda v: np.sin(3 * np.pi * v) * np.exp(-v)
    y = truth(x) + rng.normal(0.0, 0.2, x.size)
    grid = np.linspace(0.0, 1.0, 300)
    rmse = {}
    for kind in ("ps", "cr"):
        fit = fit_model("gaussian", col(x), y, [dict(kind=kind, cols=[0], k=12)])
        rmse[kind] = np.sqrt(np.mean((fit.predict(col(grid)) - truth(grid)) ** 2))
    assert rmse["ps"] < 1.1 * rmse["cr"]


# ---------------------------------------------------------------------------------------------
# thin-plate regression splines


def surface(x):
    return np.sin(3 * x[:, 0]) * np.cos(3 * x[:, 1])


def rotate3(x, degrees, shift):
    a = math.radians(degrees)
    r = np.array([[math.cos(a), 0.0, -math.sin(a)], [0.0, 1.0, 0.0], [math.sin(a), 0.0, math.cos(a)]])
    return x @ r.T + np.asarray(shift)


# n = 400 keeps every point as a knot; 900 draws a subset of the distinct points; 4000 samples
# rows for the subset.
@pytest.mark.parametrize("dim,n,max_knots", [(2, 400, 0), (2, 900, 300), (2, 4000, 200), (3, 600, 250)])
def test_thin_plate_fit_is_unchanged_by_rotation_and_translation(dim, n, max_knots):
    rng = np.random.default_rng(dim * 1000 + n)
    x = rng.uniform(0.0, 1.0, (n, dim))
    y = surface(x) + (x[:, 2] if dim == 3 else 0.0) + rng.normal(0.0, 0.3, n)
    moved = rotate2(x, 30.0, (3.0, -7.0)) if dim == 2 else rotate3(x, 30.0, (3.0, -7.0, 0.5))
    term = dict(kind="tp", cols=list(range(dim)), k=30, max_knots=max_knots)
    a = fit_model("gaussian", x, y, [term])
    b = fit_model("gaussian", moved, y, [term])
    np.testing.assert_allclose(b.predict(moved), a.predict(x), rtol=0, atol=1e-6)
    np.testing.assert_allclose(b.reml_value, a.reml_value, rtol=1e-9)


def test_thin_plate_recovers_a_surface():
    rng = np.random.default_rng(50)
    x = rng.uniform(0.0, 1.0, (5000, 2))
    noise = 0.3
    y = surface(x) + rng.normal(0.0, noise, 5000)
    fit = fit_model("gaussian", x, y, [dict(kind="tp", cols=[0, 1], k=50)])
    rmse = np.sqrt(np.mean((fit.predict(x) - surface(x)) ** 2))
    assert rmse < 0.25 * noise


def test_one_dimensional_thin_plate_with_every_knot_is_the_cubic_smoothing_spline():
    # Both span the natural cubic splines with knots at the data and penalise the integrated
    # squared second derivative (up to a constant the smoothing parameter absorbs).
    rng = np.random.default_rng(9)
    x = np.sort(rng.uniform(0.0, 3.0, 60))
    y = np.sin(2 * x) + rng.normal(0.0, 0.2, 60)
    tp = fit_model("gaussian", col(x), y, [dict(kind="tp", cols=[0], k=60, max_knots=0)])
    cr = fit_model("gaussian", col(x), y, [dict(kind="cr", cols=[0], k=60)])
    np.testing.assert_allclose(tp.predict(col(x)), cr.predict(col(x)), atol=1e-5)
    assert tp.edf_total == pytest.approx(cr.edf_total, abs=1e-4)


@pytest.mark.parametrize("dim", [1, 2, 3])
def test_thin_plate_basis_satisfies_its_constraint_and_penalty_shape(dim):
    rng = np.random.default_rng(dim)
    x = rng.normal(size=(300, dim)) * [1.0, 10.0, 0.1][:dim]
    k = 15
    d = t.build_design([dict(kind="tp", cols=list(range(dim)), k=k)], x)
    pred = d["predictor"]["term_predictors"][0]
    u = (pred["knots"] - pred["shift"]) / pred["scale"]
    poly = np.column_stack([np.ones(len(u)), u])
    # delta = U_k Z_k gamma is orthogonal to the polynomials at the knots.
    assert np.abs(poly.T @ pred["weights"]).max() < 1e-10 * np.abs(pred["weights"]).max() * len(u)
    s = d["penalties"][0]
    ev = np.linalg.eigvalsh(s)
    assert ev.min() > -1e-10 * ev.max()
    assert d["penalty_ranks"] == [k - dim - 1] and d["null_space_dim"] == dim + 1
    assert d["x"].shape == (300, k)


def test_two_dimensional_radial_function_is_accurate_everywhere():
    r2 = np.concatenate([10.0 ** np.linspace(-300.0, 300.0, 6001), [0.0, 1.0, 2.0, 0.5, 1e-310, 5e-324]])
    exact = np.array([v * math.log(v) / (16 * math.pi) if v > 0 else 0.0 for v in r2])
    got = t.scaled_r2_log_r2(r2, 1.0 / (16 * math.pi))
    assert np.all(np.abs(got - exact) <= 4e-16 * np.abs(exact))
    # Four lanes at a time with a padded tail: every length, and every position in a block,
    # gives the same bits for the same distance.
    for n in range(1, 9):
        np.testing.assert_array_equal(t.scaled_r2_log_r2(r2[:n], 2.5), [t.scaled_r2_log_r2(r2[i:i + 1], 2.5)[0] for i in range(n)])
    assert t.tp_eta(2, 0.0) == 0.0 and not math.copysign(1.0, t.tp_eta(2, 0.0)) < 0


def test_thin_plate_knots_are_distinct_points_in_row_order():
    x = np.array([[0.0, 1.0], [-0.0, 1.0], [2.0, 3.0], [0.0, 1.0], [5.0, 5.0]])
    pts, distinct = t.tp_choose_knots(x, [0, 1], 0)
    assert distinct == 3
    np.testing.assert_array_equal(pts, [[0.0, 1.0], [2.0, 3.0], [5.0, 5.0]])
    big = np.random.default_rng(3).uniform(size=(5000, 2))
    for max_knots in (40, 1000):  # row sampling (5000 > 16 * 40), and a subset of the points
        a, _ = t.tp_choose_knots(big, [0, 1], max_knots)
        assert len(np.unique(a, axis=0)) == max_knots
        b, _ = t.tp_choose_knots(rotate2(big, 30.0, (1.0, 2.0)), [0, 1], max_knots)
        np.testing.assert_allclose(b, rotate2(a, 30.0, (1.0, 2.0)), atol=1e-12)


# ---------------------------------------------------------------------------------------------
# tensor products with cc and ps margins


def test_tensor_with_a_cyclic_margin_is_periodic_in_it():
    rng = np.random.default_rng(8)
    x = np.column_stack([rng.uniform(0.0, 24.0, 600), rng.uniform(0.0, 1.0, 600)])
    y = np.sin(2 * np.pi * x[:, 0] / 24) * x[:, 1] + rng.normal(0.0, 0.2, 600)
    term = dict(kind="te", cols=[0, 1], k=[8, 5], bs=["cc", "ps"], period=[(0.0, 24.0), None])
    fit = fit_model("gaussian", x, y, [term])
    b = np.linspace(0.0, 1.0, 7)
    np.testing.assert_allclose(fit.predict(np.column_stack([np.zeros(7), b])),
                               fit.predict(np.column_stack([np.full(7, 24.0), b])), atol=1e-10)
    assert np.ptp(fit.predict(np.column_stack([np.full(7, 6.0), b]))) > 0.5


# ---------------------------------------------------------------------------------------------
# design shapes: block widths, penalty ranks and the selection penalties of every kind


@pytest.fixture(scope="module")
def x4():
    rng = np.random.default_rng(44)
    x = rng.uniform(0.0, 1.0, (300, 4))
    x[:, 3] = np.floor(x[:, 3] * 5)
    return x


# term, block width, ranks of its own penalties, rank of its selection penalty (None: none added)
SHAPES = [
    ("cr", dict(kind="cr", cols=[0], k=8), 7, [6], 1),
    ("cc", dict(kind="cc", cols=[0], k=8), 6, [6], None),
    ("ps-m1", dict(kind="ps", cols=[0], k=8, m=1), 7, [7], None),
    ("ps-m2", dict(kind="ps", cols=[0], k=8), 7, [6], 1),
    ("ps-m3", dict(kind="ps", cols=[0], k=8, m=3), 7, [5], 2),
    ("tp-1", dict(kind="tp", cols=[0], k=8), 7, [6], 1),
    ("tp-2", dict(kind="tp", cols=[0, 1], k=12), 11, [9], 2),
    ("tp-3", dict(kind="tp", cols=[0, 1, 2], k=12), 11, [8], 3),
    ("te-cr-cr", dict(kind="te", cols=[0, 1], k=[4, 5]), 19, [10, 12], 3),
    ("te-cc-ps", dict(kind="te", cols=[0, 1], k=[5, 6], bs=["cc", "ps"]), 23, [18, 16], 1),
    ("te-cc-cc", dict(kind="te", cols=[0, 1], k=[5, 6], bs=["cc", "cc"]), 19, [15, 16], None),
    ("re", dict(kind="re", cols=[3]), 5, [5], None),
]


@pytest.mark.parametrize("name,term,width,ranks,null_rank", SHAPES, ids=[s[0] for s in SHAPES])
def test_design_shapes_and_selection_penalties(x4, name, term, width, ranks, null_rank):
    plain = t.build_design([term], x4)
    assert plain["x"].shape == (300, 1 + width)
    assert plain["penalty_ranks"] == ranks
    sel = t.build_design([term], x4, select=True)
    if null_rank is None:
        assert sel["penalty_ranks"] == ranks
        return
    assert sel["penalty_ranks"] == ranks + [null_rank]
    own = sum(plain["penalties"])
    extra = sel["penalties"][-1]
    # The selection penalty lives exactly on the null space of the term's own penalties.
    np.testing.assert_allclose(extra @ own, 0.0, atol=1e-9 * np.abs(own).max())
    assert np.linalg.matrix_rank(own + extra, tol=1e-9 * np.abs(own).max()) == width
    # Only the intercept is left unpenalised (a tensor's two overlapping penalties already
    # count more ranks than columns, which floors the count at 0).
    assert sel["null_space_dim"] == (0 if term["kind"] == "te" else 1)


# ---------------------------------------------------------------------------------------------
# prediction and persistence of the new kinds


NEW_TERMS = [
    ("cc", [dict(kind="cc", cols=[0], k=7, period=(-0.5, 1.5))]),
    ("ps", [dict(kind="ps", cols=[1], k=9, m=3)]),
    ("tp", [dict(kind="tp", cols=[2, 0], k=12)]),
    ("te-ps-cc", [dict(kind="te", cols=[1, 2], k=[5, 4], bs=["ps", "cc"])]),
    ("mixed", [dict(kind="cr", cols=[0], k=5), dict(kind="tp", cols=[1], k=6), dict(kind="cc", cols=[2], k=5)]),
]


@pytest.mark.parametrize("name,terms", NEW_TERMS, ids=[n for n, _ in NEW_TERMS])
def test_new_kinds_predict_reproduce_their_design_and_round_trip(x4, name, terms):
    y = np.sin(4 * x4[:, 0]) + x4[:, 1] ** 2 + np.random.default_rng(2).normal(0.0, 0.1, 300)
    frame = t.fit_terms("gaussian", x4, y, terms)
    assert struct.unpack("<I", frame[5:9])[0] == 2
    fit = vorel.FittedGam.deserialize(frame)
    assert fit.serialize() == frame
    design = t.build_design(terms, x4)["x"]
    assert np.array_equal(fit.evaluate_lpmatrix(x4), design)  # same bits as the training matrix
    again = vorel.FittedGam.deserialize(fit.serialize())
    new = np.random.default_rng(3).uniform(-1.0, 2.0, (25, 4))
    assert np.array_equal(again.predict(new), fit.predict(new))
    mean, lo, hi = fit.predict_ci(new)
    assert np.all(lo <= mean) and np.all(mean <= hi)


def test_frames_of_the_first_kinds_stay_version_1(x4):
    y = x4[:, 0] + np.random.default_rng(4).normal(0.0, 0.1, 300)
    frame = t.fit_terms("gaussian", x4, y, [dict(kind="cr", cols=[0], k=5), dict(kind="te", cols=[1, 2], k=[3, 3])])
    assert struct.unpack("<I", frame[5:9])[0] == 1


@pytest.mark.parametrize("terms,message", [
    ([dict(kind="cc", cols=[0], k=5)], 'predictor kind "cc" needs format_version 2; got 1'),
    ([dict(kind="tp", cols=[1, 2], k=5)], 'predictor kind "tp" needs format_version 2; got 1'),
    ([dict(kind="te", cols=[0, 1], k=[4, 4], bs=["cr", "ps"])], 'bs_b: margin basis "ps" needs format_version 2; got 1'),
])
def test_a_version_1_frame_cannot_hold_the_new_kinds(x4, terms, message):
    frame = t.fit_terms("gaussian", x4, x4[:, 0] + 0.1 * x4[:, 1], terms)
    old = frame[:5] + struct.pack("<I", 1) + frame[9:]
    with pytest.raises(ValueError, match="JSON decode failed at byte [0-9]+: .*" + re.escape(message)):
        vorel.FittedGam.deserialize(old)


# ---------------------------------------------------------------------------------------------
# fixed smoothing parameters


def inner_fit_at(terms, x, y, family, rho):
    d = t.build_design(terms, x)
    pr = t.make_problem(d["x"], y, None, d["penalties"], d["penalty_ranks"], d["penalty_log_dets"],
                        d["null_space_dim"])
    fit = t.closed_form_fit(pr, rho) if family == "gaussian" else t.pirls(pr, family, rho)
    return fit, t.score_eval(pr, family, rho)[0]


@pytest.mark.parametrize("family", ["gaussian", "poisson"])
def test_all_fixed_is_the_inner_fit_at_those_parameters(x4, family):
    rng = np.random.default_rng(12)
    eta = np.sin(3 * x4[:, 0]) + np.cos(2 * x4[:, 1])
    y = eta + rng.normal(0.0, 0.3, 300) if family == "gaussian" else rng.poisson(np.exp(eta)).astype(float)
    sp = [0.3, 2.0, 50.0]
    terms = [dict(kind="ps", cols=[0], k=8, sp=[sp[0]]), dict(kind="te", cols=[1, 2], k=[4, 4], sp=sp[1:])]
    fit = fit_model(family, x4, y, terms)
    rho = np.log(sp)
    inner, score = inner_fit_at(terms, x4, y, family, rho)
    np.testing.assert_allclose(fit.beta, inner["beta"], rtol=0, atol=1e-12)
    np.testing.assert_array_equal(fit.rho, rho)
    assert fit.n_iters == 0 and fit.converged
    assert fit.reml_value == pytest.approx(score, rel=1e-12)


@pytest.mark.parametrize("which", [0, 1])
def test_fixing_one_at_its_fitted_value_reproduces_the_free_fit(x4, which):
    rng = np.random.default_rng(13)
    y = np.sin(3 * x4[:, 0]) + (x4[:, 1] - 0.5) ** 2 + rng.normal(0.0, 0.2, 300)
    terms = [dict(kind="cc", cols=[0], k=8), dict(kind="tp", cols=[1], k=8)]
    free = fit_model("gaussian", x4, y, terms)
    terms[which] = {**terms[which], "sp": [float(getattr(free, "lambda")[which])]}
    half = fit_model("gaussian", x4, y, terms)
    other = 1 - which
    assert half.rho[other] == pytest.approx(free.rho[other], abs=1e-6)
    assert half.rho[which] == pytest.approx(free.rho[which], rel=1e-14)
    np.testing.assert_allclose(half.predict(x4), free.predict(x4), atol=1e-6)


def test_nan_leaves_a_tensor_parameter_to_the_fit(x4):
    y = np.sin(3 * x4[:, 0]) * x4[:, 1] + np.random.default_rng(14).normal(0.0, 0.2, 300)
    fit = fit_model("gaussian", x4, y, [dict(kind="te", cols=[0, 1], k=[5, 5], sp=[float("nan"), 4.0])])
    assert fit.rho[1] == math.log(4.0) and fit.n_iters > 0


def test_shape_aware_fit_with_a_fixed_smoothing_parameter(x4):
    rng = np.random.default_rng(15)
    y = rng.negative_binomial(3.0, 3.0 / (3.0 + np.exp(1.0 + np.sin(3 * x4[:, 0])))).astype(float)
    terms = [dict(kind="cc", cols=[0], k=8)]
    free = fit_model("negbin", x4, y, terms)
    fixed = fit_model("negbin", x4, y, [{**terms[0], "sp": [float(getattr(free, "lambda")[0])]}])
    assert fixed.rho[0] == free.rho[0]
    assert fixed.shape_params[0] == pytest.approx(free.shape_params[0], rel=1e-5)


# ---------------------------------------------------------------------------------------------
# term selection


def test_selection_shrinks_noise_terms_and_keeps_the_real_ones():
    # Three real and three pure-noise covariates; on this seed REML removes every noise term.
    rng = np.random.default_rng(1007)
    n = 2000
    x = rng.uniform(0.0, 1.0, (n, 6))
    y = np.sin(2 * np.pi * x[:, 0]) + np.exp(2 * x[:, 1]) / 3 + 0.8 * np.cos(3 * x[:, 2]) + rng.normal(0.0, 1.0, n)
    terms = [dict(kind="cr", cols=[c], k=10) for c in range(6)]
    plain = fit_model("gaussian", x, y, terms)
    sel = fit_model("gaussian", x, y, terms, select=True)
    assert len(sel.rho) == 12  # a selection penalty after each term's own
    edf = sel.edf_per_term.reshape(6, 2).sum(axis=1)
    assert (edf[:3] > 1.5).all() and (edf[3:] < 0.05).all()
    assert (plain.edf_per_term[3:] > 0.99).all()  # without selection the linear part stays
    # A term's entries add up to its columns' effective degrees of freedom.
    assert sel.edf_per_term.sum() + 1.0 == pytest.approx(sel.edf_total, rel=1e-9)


# Real terms sin(2 pi x), exp(2x)/3 and 0.8 cos(3x) (the first n_real of them), then pure-noise
# columns; the response with each real term as it is and again centred, which moves y by a
# constant only and so must not move the fit. The search used to stop short on one of the two:
# the parameters of shrunk terms, on the flat asymptote of the score, took every capped step and
# stalled the others. n = 500: the line search gave up with the noise terms at edf 5.6 and 3.6
# (reported as not converged); n = 2000: the 50 steps ran out. `shrunk`: the noise terms REML
# removes on that seed (on the larger one it keeps the others, at edf 1.3 and 0.6, with a score
# 1.1 and 0.3 lower than with either removed).
@pytest.mark.parametrize("seed, n, n_real, n_noise, shrunk", [(116, 500, 2, 2, [2, 3]), (1000, 2000, 3, 3, [4])],
                         ids=["line-search-gave-up", "steps-ran-out"])
def test_selection_search_reaches_the_shrunk_noise_terms(seed, n, n_real, n_noise, shrunk):
    rng = np.random.default_rng(seed)
    x = rng.uniform(0.0, 1.0, (n, n_real + n_noise))
    truth = [np.sin(2 * np.pi * x[:, 0]), np.exp(2 * x[:, 1]) / 3, 0.8 * np.cos(3 * x[:, 2])][:n_real]
    noise = rng.normal(0.0, 1.0, n)
    terms = [dict(kind="ps", cols=[c], k=10) for c in range(x.shape[1])]
    edfs = []
    for fs in (truth, [f - f.mean() for f in truth]):
        fit = fit_model("gaussian", x, sum(fs) + noise, terms, select=True)
        assert fit.converged and fit.n_iters < 50
        edfs.append(fit.edf_per_term.reshape(-1, 2).sum(axis=1))
    np.testing.assert_allclose(edfs[0], edfs[1], atol=1e-3)
    assert (edfs[0][:n_real] > 1.5).all() and (edfs[0][shrunk] < 0.01).all()


def test_selection_penalties_are_searched_when_the_others_are_fixed(x4):
    y = np.sin(3 * x4[:, 0]) + np.random.default_rng(16).normal(0.0, 0.3, 300)
    fit = fit_model("gaussian", x4, y, [dict(kind="cr", cols=[0], k=6, sp=[2.0])], select=True)
    assert len(fit.rho) == 2 and fit.rho[0] == pytest.approx(math.log(2.0), rel=1e-15) and fit.n_iters > 0


# ---------------------------------------------------------------------------------------------
# bad input: each a ValueError naming the term and the value


BAD = [
    ("tp-k-small", dict(kind="tp", cols=[0, 1], k=3, label="s(a, b)"),
     's(a, b): thin-plate basis dimension k must be at least 4 (its null space of dimension 3 plus one) for 2 columns; got k=3'),
    ("tp-4-cols", dict(kind="tp", cols=[0, 1, 2, 3], k=10, label="s(a, b, c, d)"),
     "s(a, b, c, d): thin-plate term takes 1 to 3 columns; got 4 columns"),
    ("tp-collinear", dict(kind="tp", cols=[0, 4], k=10, label="s(a, e)"),
     "s(a, e): thin-plate basis needs points that do not all lie on one line"),
    ("tp-k-above-points", dict(kind="tp", cols=[3], k=9, label="s(d)"),
     "s(d): thin-plate basis dimension k cannot exceed the number of distinct points (5); got k=9"),
    ("cc-period", dict(kind="cc", cols=[0], k=6, period=(0.0, 0.5), label="s(a)"),
     "s(a): period must contain the data; got period=(0, 0.5) but x ranges over ["),
    ("cc-period-order", dict(kind="cc", cols=[0], k=6, period=(1.0, 0.0)),
     "term 0: period must be two finite values lo < hi; got period=(1, 0)"),
    ("cc-k", dict(kind="cc", cols=[0], k=3), "term 0: cyclic spline needs k ≥ 4; got k=3"),
    ("ps-k", dict(kind="ps", cols=[0], k=3), "term 0: P-spline needs k ≥ 4; got k=3"),
    ("ps-m", dict(kind="ps", cols=[0], k=6, m=6), "term 0: P-spline difference order m must be at least 1 and below k=6; got m=6"),
    ("ps-m0", dict(kind="ps", cols=[0], k=6, m=0), "term 0: P-spline difference order m must be at least 1 and below k=6; got m=0"),
    ("te-margin", dict(kind="te", cols=[0, 1], k=[3, 5], bs=["cc", "cr"], label="te(a, b)"),
     "te(a, b): cyclic spline needs k ≥ 4; got k=3"),
    ("sp-negative", dict(kind="cr", cols=[0], sp=[-1.0], label="s(a)"),
     "s(a): sp values must be positive and finite (NaN leaves one to the fit); got sp[0]=-1"),
    ("sp-zero", dict(kind="cc", cols=[0], sp=[0.0]),
     "term 0: sp values must be positive and finite (NaN leaves one to the fit); got sp[0]=0"),
    ("sp-inf", dict(kind="te", cols=[0, 1], sp=[1.0, float("inf")]),
     "term 0: sp values must be positive and finite (NaN leaves one to the fit); got sp[1]=inf"),
    ("sp-length", dict(kind="te", cols=[0, 1], sp=[1.0], label="te(a, b)"),
     "te(a, b): sp must give 2 smoothing parameters (NaN leaves one to the fit); got 1 value"),
]


@pytest.mark.parametrize("name,term,message", BAD, ids=[b[0] for b in BAD])
def test_bad_terms_name_the_term_and_the_value(x4, name, term, message):
    x = np.column_stack([x4, 2.0 * x4[:, 0] + 1.0])
    with pytest.raises(ValueError) as e:
        t.build_design([dict(kind="cr", cols=[1], k=5), term] if name == "cc-k" else [term], x)
    expected = message.replace("term 0", "term 1") if name == "cc-k" else message
    assert str(e.value).startswith(expected)
