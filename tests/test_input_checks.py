"""Inputs that used to come back as a NaN fit, a bare numerical failure or an internal fault:
each must give a ValueError that names the argument and the value, or a sound fit."""

import numpy as np
import pytest

import vorel

RNG = np.random.default_rng(16)
N = 120
X = RNG.uniform(0.0, 1.0, (N, 3))
Y = np.sin(2 * np.pi * X[:, 0]) + RNG.normal(0.0, 0.3, N)
POSITIVE = np.exp(Y)


# --- non-finite responses and prior weights --------------------------------------------------

FINITE_Y_FAMILIES = [
    ("gaussian", "Gaussian", Y, {}),
    ("poisson", "Poisson", np.round(POSITIVE), {}),
    ("quasipoisson", "QuasiPoisson", np.round(POSITIVE), {}),
    ("gamma", "Gamma", POSITIVE, {}),
    ("inverse_gaussian", "InverseGaussian", POSITIVE, {}),
    ("negbin", "NegBin", np.round(POSITIVE), {}),
    ("tweedie", "Tweedie", np.round(POSITIVE), {}),
    ("tdist", "scat/TDist", Y, {}),
]


@pytest.mark.parametrize("bad", [np.nan, np.inf], ids=["nan", "inf"])
@pytest.mark.parametrize("family, display, y, kwargs", FINITE_Y_FAMILIES, ids=[f[0] for f in FINITE_Y_FAMILIES])
def test_non_finite_response_is_refused_by_every_family(family, display, y, kwargs, bad):
    y = y.copy()
    y[3] = bad
    text = "NaN" if np.isnan(bad) else "inf"
    with pytest.raises(ValueError, match=rf"^{display} requires finite y; got y={text} at row 3$"):
        vorel.fit(family, X, y, k=6, **kwargs)


def test_minus_infinity_keeps_the_domain_message():
    y = np.round(POSITIVE)
    y[5] = -np.inf
    with pytest.raises(ValueError, match=r"^Poisson requires y ≥ 0; got y=-inf at row 5$"):
        vorel.fit("poisson", X, y)


def _weights(row_value=None, all_zero=False):
    w = np.zeros(N) if all_zero else np.ones(N)
    if row_value is not None:
        w[7] = row_value
    return w


WEIGHT_CASES = [
    ("nan", _weights(np.nan), "^weights must be finite; got weights=NaN at row 7$"),
    ("inf", _weights(np.inf), "^weights must be finite; got weights=inf at row 7$"),
    ("minus-inf", _weights(-np.inf), "^weights must be finite; got weights=-inf at row 7$"),
    ("all-zero", _weights(all_zero=True), f"^weights must not all be zero; got weights=0 in all {N} rows$"),
]
WEIGHT_ROUTES = [
    ("gaussian", lambda w: vorel.fit("gaussian", X, Y, weights=w)),
    ("poisson-additive", lambda w: vorel.fit_additive("poisson", X, np.round(POSITIVE), [(0, "cr"), (1, "cr")],
                                                      weights=w)),
    ("negbin", lambda w: vorel.fit("negbin", X, np.round(POSITIVE), weights=w)),
    ("ocat", lambda w: vorel.fit("ocat", X, np.clip(np.round(POSITIVE), 1, 3), r=3, weights=w)),
]


@pytest.mark.parametrize("route", [r[1] for r in WEIGHT_ROUTES], ids=[r[0] for r in WEIGHT_ROUTES])
@pytest.mark.parametrize("w, message", [c[1:] for c in WEIGHT_CASES], ids=[c[0] for c in WEIGHT_CASES])
def test_unusable_prior_weights_are_refused(route, w, message):
    with pytest.raises(ValueError, match=message):
        route(w)


def test_negative_and_partly_zero_weights_stay_accepted():
    w = np.ones(N)
    w[:10] = 0.0
    w[10] = -0.5
    fit = vorel.fit("gaussian", X, Y, weights=w)
    assert np.all(np.isfinite(fit.beta))


# --- covariates at any scale -------------------------------------------------------------------


@pytest.fixture(scope="module")
def unit_fits():
    y01 = (Y > 0).astype(float)
    return {
        "gaussian-cr": vorel.fit("gaussian", X, Y),
        "bernoulli-cr_stable": vorel.fit("bernoulli", X, y01, design="cr_stable"),
        "gaussian-te": vorel.fit_additive("gaussian", X, Y, [((0, 1), "te", (4, 4)), (2, "cr", 5)]),
    }


# The tensor term's margin penalties are divided by their largest eigenvalue, which no scale of x
# leaves bit for bit; its second smoothing parameter sits where the score is flat, so rounding
# alone moves it, and only the fitted values are compared, to the optimiser's accuracy.
SCALED_ROUTES = [
    ("gaussian-cr", lambda x: vorel.fit("gaussian", x, Y), 1e-10),
    ("bernoulli-cr_stable", lambda x: vorel.fit("bernoulli", x, (Y > 0).astype(float), design="cr_stable"), 1e-8),
    ("gaussian-te", lambda x: vorel.fit_additive("gaussian", x, Y, [((0, 1), "te", (4, 4)), (2, "cr", 5)]), None),
]


@pytest.mark.parametrize("scale", [1e-300, 1e-12, 3.0, 1e300], ids=["1e-300", "1e-12", "3", "1e300"])
@pytest.mark.parametrize("name, route, tol", SCALED_ROUTES, ids=[r[0] for r in SCALED_ROUTES])
def test_fit_does_not_depend_on_the_units_of_x(unit_fits, name, route, tol, scale):
    # The spline is evaluated on knots rescaled to a unit range, so 1e-300 and 1e300 fit as well
    # as 1 (they used to fail as non-increasing knots and as an internal fault).
    ref = unit_fits[name]
    fit = route(X * scale)
    if tol is None:
        np.testing.assert_allclose(fit.predict(X * scale), ref.predict(X), rtol=0, atol=1e-4)
        return
    np.testing.assert_allclose(fit.rho, ref.rho, rtol=0, atol=tol)
    np.testing.assert_allclose(fit.edf_total, ref.edf_total, rtol=tol)
    np.testing.assert_allclose(fit.predict(X * scale), ref.predict(X), rtol=0, atol=tol)


def test_power_of_two_scale_of_x_is_bit_identical(unit_fits):
    fit = vorel.fit("gaussian", X * 2.0**-900, Y)
    assert fit.beta.tolist() == unit_fits["gaussian-cr"].beta.tolist()


COLUMN_ERRORS = [
    ("constant", lambda: vorel.fit("gaussian", np.full((N, 1), 2.5), Y),
     "^x column 0 has 1 distinct value; a cr smooth with k=10 needs at least 2$"),
    ("one-row", lambda: vorel.fit("gaussian", X[:1], Y[:1], design="cr_stable"),
     "^x column 0 has 1 distinct value; a cr smooth with k=10 needs at least 2$"),
    ("te-margin-constant", lambda: vorel.fit_additive("gaussian", np.column_stack([X[:, 0], np.ones(N)]), Y,
                                                      [((0, 1), "te", (4, 5))]),
     "^x column 1 has 1 distinct value; a cr smooth with k=5 needs at least 2$"),
    ("subnormal", lambda: vorel.fit("gaussian", X * 1e-310, Y, k=6),
     f"^x column 0 has {N} distinct values too close together to place k=6 strictly increasing knots; "
     r"got a range of 0\.0+\d+$"),
    # No rows at all: these used to fail as a singular system, as an internal fault, or by reading
    # past the term list (the intercept's column is zero when there are no rows).
    ("no-rows", lambda: vorel.fit("poisson", X[:0, :1], Y[:0]),
     "^x column 0 has no values; a cr smooth with k=10 needs at least 2$"),
    ("no-rows-additive", lambda: vorel.fit_additive("gaussian", X[:0], Y[:0], [(0, "cr"), (1, "cr")]),
     "^x column 0 has no values; a cr smooth with k=10 needs at least 2$"),
    ("no-rows-linear", lambda: native_fit_model(X[:0], Y[:0], [{"kind": "linear", "label": "a", "cols": [0]}]),
     r"^x must have at least one row; got shape \(0, 3\)$"),
    ("no-rows-ps", lambda: native_fit_model(X[:0], Y[:0], [{"kind": "ps", "label": "a", "cols": [0], "k": 6}]),
     r"^x must have at least one row; got shape \(0, 3\)$"),
]


def native_fit_model(x, y, terms):
    from vorel import _vorel_native as native

    return native._fit_model("gaussian", x, y, terms)


@pytest.mark.parametrize("call, message", [c[1:] for c in COLUMN_ERRORS], ids=[c[0] for c in COLUMN_ERRORS])
def test_columns_without_room_for_knots_are_named(call, message):
    with pytest.raises(ValueError, match=message):
        call()


# --- designs sized before anything is allocated ------------------------------------------------

X_CONT = RNG.uniform(size=(2000, 2))
SIZE_ERRORS = [
    ("k-2^31", lambda: vorel.fit("gaussian", X, Y, k=2**31),
     "^k=2147483648 gives 2147483648 coefficients; a fit takes at most 1000$"),
    ("k-2000", lambda: vorel.fit("poisson", X, np.round(POSITIVE), k=2000),
     "^k=2000 gives 2000 coefficients; a fit takes at most 1000$"),
    ("k-max-stable", lambda: vorel.fit("gaussian", X, Y, k=2**64 - 1, design="cr_stable"),
     "^k=18446744073709551615 gives 18446744073709551615 coefficients; a fit takes at most 1000$"),
    ("k-501-negbin", lambda: vorel.fit("negbin", X, np.round(POSITIVE), k=1001),
     "^k=1001 gives 1001 coefficients; a fit takes at most 1000$"),
    ("te-200x200", lambda: vorel.fit_additive("gaussian", X, Y, [((0, 1), "te", (200, 200))]),
     r"^Additive term 0 \(te, k=\(200, 200\)\) brings the model to 40000 coefficients; a fit takes at most 1000$"),
    ("te-overflow", lambda: vorel.fit_additive("gaussian", X, Y, [(2, "cr"), ((0, 1), "te", (2**32, 2**32))]),
     r"^Additive term 1 \(te, k=\(4294967296, 4294967296\)\) brings the model to 18446744073709551615 or more "
     "coefficients; a fit takes at most 1000$"),
    ("cr-sum", lambda: vorel.fit_additive("gaussian", X, Y, [(0, "cr", 600), (1, "cr_stable", 600)]),
     r"^Additive term 1 \(cr_stable, k=600\) brings the model to 1199 coefficients; a fit takes at most 1000$"),
    ("re-continuous", lambda: vorel.fit("gaussian", X_CONT, X_CONT[:, 1], design="re"),
     "^design='re' with 2000 levels in x column 0 gives 2001 coefficients; a fit takes at most 1000$"),
    ("re-continuous-additive", lambda: vorel.fit_additive("gaussian", X_CONT, X_CONT[:, 1], [(1, "cr"), (0, "re")]),
     "^re with 2000 levels in x column 0 gives 2001 coefficients; a fit takes at most 1000$"),
    ("n-times-p", lambda: vorel.fit("gaussian", np.linspace(0, 1, 1_100_000)[:, None], np.zeros(1_100_000), k=1000),
     "^the model matrix would hold 1100000 x 1000 = 1100000000 entries; a fit holds at most 1073741824$"),
    ("ocat-r-11", lambda: vorel.fit("ocat", X, np.ones(N), r=31),
     "^ocat r must be at most 30 ordered categories; got r=31$"),
    ("ocat-r-1e12", lambda: vorel.fit("ocat", X, np.ones(N), r=10**12),
     "^ocat r must be at most 30 ordered categories; got r=1000000000000$"),
    ("ocat-r-max", lambda: vorel.fit("ocat", X, np.ones(N), r=2**64 - 1),
     "^ocat r must be at most 30 ordered categories; got r=18446744073709551615$"),
]


@pytest.mark.parametrize("call, message", [c[1:] for c in SIZE_ERRORS], ids=[c[0] for c in SIZE_ERRORS])
def test_oversized_designs_are_refused_before_allocation(call, message):
    with pytest.raises(ValueError, match=message):
        call()


def test_size_limit_is_inclusive():
    t = pytest.importorskip("vorel._vorel_testing")
    assert t.build_cr_design(X, 1000)["x"].shape == (N, 1000)
    with pytest.raises(ValueError, match="^k=1001 gives 1001 coefficients"):
        t.build_cr_design(X, 1001)


# --- responses at any scale ------------------------------------------------------------------


@pytest.mark.parametrize("scale", [1e-8, 1e-4, 1e8], ids=["1e-8", "1e-4", "1e8"])
@pytest.mark.parametrize("family, y", [("gaussian", Y), ("gamma", POSITIVE)], ids=["gaussian", "gamma"])
def test_fit_does_not_depend_on_the_units_of_y(family, y, scale):
    # An absolute floor of 1e-8 on the profiled scale turned y * 1e-6 into a linear fit, and
    # stopping and line-search tests relative to |V| (which the units shift by a constant)
    # stopped the scaled fits at other points.
    ref = vorel.fit(family, X, y)
    fit = vorel.fit(family, X, y * scale)
    np.testing.assert_allclose(fit.rho, ref.rho, rtol=0, atol=1e-6)
    np.testing.assert_allclose(fit.edf_total, ref.edf_total, rtol=0, atol=1e-6)
    expected = ref.predict(X) * scale if family == "gaussian" else ref.predict(X) + np.log(scale)
    np.testing.assert_allclose(fit.predict(X), expected, rtol=1e-6, atol=1e-6 * scale)


@pytest.mark.parametrize("scale", [1e-6, 1e-3, 1e3, 1e6], ids=["1e-6", "1e-3", "1e3", "1e6"])
@pytest.mark.parametrize("tau", [0.1, 0.5, 0.9])
def test_quantile_fit_does_not_depend_on_the_units_of_y(tau, scale):
    # The quantile fit's absolute tolerances met y at whatever spread it came in: with y in
    # thousands the search stopped at rho = 0 with every observation on one side of the curve.
    rng = np.random.default_rng(40)
    x = rng.uniform(0.0, 1.0, (400, 1))
    y = 600 + 200 * np.sin(2 * np.pi * x[:, 0]) + (50 + 100 * x[:, 0]) * rng.normal(size=400)
    ref = vorel.fit("quantile", x, y, tau=tau)
    fit = vorel.fit("quantile", x, y * scale, tau=tau)
    assert fit.converged == ref.converged
    np.testing.assert_allclose(fit.edf_total, ref.edf_total, rtol=0, atol=1e-6)
    np.testing.assert_allclose(fit.rho, ref.rho + 2 * np.log(1 / scale), rtol=0, atol=1e-6)
    np.testing.assert_allclose(fit.predict(x), ref.predict(x) * scale, rtol=1e-6)
    np.testing.assert_allclose(fit.scale, ref.scale * scale, rtol=1e-6)
    np.testing.assert_allclose(fit.vcov(), ref.vcov() * scale**2, rtol=1e-5, atol=1e-8 * scale**2)
    assert abs(np.mean(y < ref.predict(x)) - tau) < 0.05


def test_quantile_model_with_an_offset_and_a_fixed_parameter_in_other_units():
    pd = pytest.importorskip("pandas")
    rng = np.random.default_rng(41)
    d = pd.DataFrame({"x": rng.uniform(size=300), "e": rng.normal(size=300)})
    d["y"] = 40 * np.sin(3 * d.x) + 10 * d.e + rng.normal(0, 5, 300)
    ref = vorel.GAM("y ~ s(x, sp=2.0)", family="quantile", tau=0.3).fit(d, offset=10 * d.e)
    big = d.assign(y=d.y * 1e4)
    fit = vorel.GAM("y ~ s(x, sp=2e-8)", family="quantile", tau=0.3).fit(big, offset=1e5 * d.e)
    assert fit.lambda_[0] == 2e-8 and fit.n_iter_ == 0
    np.testing.assert_allclose(fit.predict(big, offset=1e5 * d.e), ref.predict(d, offset=10 * d.e) * 1e4, rtol=1e-8)
    np.testing.assert_allclose(fit.edf_total_, ref.edf_total_, rtol=1e-8)


# --- identifiability ---------------------------------------------------------------------------

X_TWIN = np.column_stack([X[:, 0], X[:, 0], X[:, 2]])
NOT_IDENTIFIABLE = [
    ("same-column", X, [(0, "cr"), (0, "cr")], r"^Additive terms 0 \(cr, k=10\) and 1 \(cr, k=10\) are not identifiable"),
    ("same-column-other-k", X, [(2, "re"), (0, "cr", 5), (0, "cr_stable", 8)],
     r"^Additive terms 1 \(cr, k=5\) and 2 \(cr_stable, k=8\) are not identifiable together"),
    ("cr-inside-te", X, [(1, "cr"), ((0, 1), "te", (5, 5))],
     r"^Additive terms 0 \(cr, k=10\) and 1 \(te, k=\(5, 5\)\) are not identifiable together"),
    ("identical-columns", X_TWIN, [(0, "cr"), (1, "cr")],
     r"^Additive terms 0 \(cr, k=10\) and 1 \(cr, k=10\) are not identifiable together"),
]


@pytest.mark.parametrize("x, terms, message", [c[1:] for c in NOT_IDENTIFIABLE], ids=[c[0] for c in NOT_IDENTIFIABLE])
@pytest.mark.parametrize("family", ["gaussian", "poisson"])
def test_unidentifiable_designs_name_their_terms(family, x, terms, message):
    with pytest.raises(ValueError, match=message):
        vorel.fit_additive(family, x, np.round(POSITIVE), terms)


def test_shared_column_with_a_random_effect_stays_identifiable():
    # A random effect has no unpenalised direction: it may share the column of a smooth.
    fit = vorel.fit_additive("gaussian", np.floor(X * 6), Y, [(0, "cr", 5), (0, "re")])
    assert np.all(np.isfinite(fit.beta))


@pytest.mark.parametrize("family", ["bernoulli", "binomial", "quasibinomial"])
@pytest.mark.parametrize("additive", [False, True], ids=["fit", "fit_additive"])
def test_perfectly_separated_binary_data_are_named(family, additive):
    # The smooth part is bounded by its penalty, but the unpenalised linear trend runs off to
    # infinity: no finite fit exists, which is said instead of a failed factorisation.
    y = (X[:, 0] > 0.5).astype(float)
    display = "QuasiBinomial" if family == "quasibinomial" else "Bernoulli"
    with pytest.raises(ValueError, match=f"^{display} data are perfectly separated"):
        if additive:
            vorel.fit_additive(family, X, y, [(0, "cr"), (1, "cr")])
        else:
            vorel.fit(family, X, y)


# --- term and option dicts of the modelling layer's private entry point ----------------------
# The core reads them (the binding only converts the Python values), with the messages and
# exception types of the interpreter's own conversions where those apply.

S = {"kind": "cr", "label": "s(x0)", "cols": [0], "k": 5}
TERM_DICT_CASES = [
    ("not-a-dict", [5], None, TypeError, "_fit_model: term 0 must be a dict"),
    ("cols-not-list", [dict(S, cols=0)], None, TypeError,
     '_fit_model: term 0 (s(x0)): "cols" must be a list of integers'),
    ("k-bool", [dict(S, k=True)], None, TypeError, '_fit_model: term 0 (s(x0)): "k" must be an integer'),
    ("k-negative-numpy", [dict(S, k=np.int64(-2))], None, ValueError,
     '_fit_model: term 0 (s(x0)): "k" must be an integer in [0, 2**63); got -2'),
    ("k-beyond-int64", [dict(S, k=2**63)], None, ValueError,
     '_fit_model: term 0 (s(x0)): "k" must be an integer in [0, 2**63); got 9223372036854775808'),
    ("k-array", [dict(S, k=np.array([1.0]))], None, TypeError,
     "only integer scalar arrays can be converted to a scalar index"),
    ("unknown-kind", [dict(S, kind="10")], None, ValueError,
     '_fit_model: term 0 (s(x0)): unknown kind "10"; expected "cr", "cr_stable", "cc", "ps", "tp", "re", "te", '
     '"linear", "factor" or "by"'),
    ("sp-length", [dict(S, sp=[1.0, 2.0])], None, ValueError,
     '_fit_model: term 0 (s(x0)): "sp" must list 1 entry; got 2'),
    ("te-margin", [{"kind": "te", "label": "te", "cols": [0, 1], "bs": ["cr", "xx"]}], None, ValueError,
     '_fit_model: term 0 (te): "bs"[1] must be "cr", "cc" or "ps"; got "xx"'),
    ("by-smooth", [{"kind": "by", "label": "b", "cols": [0, 2], "smooth": [1], "by_col": 2, "n_levels": 5}], None,
     TypeError, '_fit_model: term 0 (b): "smooth" must be a dict'),
    ("levels-not-str", [{"kind": "factor", "label": "f", "cols": [2], "n_levels": 3, "levels": ["a", 3]}], None,
     TypeError, '_fit_model: term 0 (f): "levels" must be a list of str'),
    # A label the core cannot hold as UTF-8 is refused as the interpreter refuses it, not as an
    # internal fault.
    ("label-surrogate", [dict(S, label="s(\udc80)")], None, UnicodeEncodeError, None),
    ("option-unknown", [S], {"bogus": 1}, ValueError,
     '_fit_model: unknown option "bogus"; expected theta, nu, sigma2, tweedie_p, tweedie_phi, r, tau, elf_sigma, '
     "elf_lambda, select or n_threads"),
    ("option-name", [S], {1: 1}, TypeError, "_fit_model: option names must be str"),
    ("option-select", [S], {"select": 1}, TypeError, '_fit_model: option "select" must be a bool'),
    ("option-theta-list", [S], {"theta": [1]}, TypeError, "must be real number, not list"),
    ("option-theta-huge", [S], {"theta": 10**400}, OverflowError, "int too large to convert to float"),
    ("threads-numpy-zero", [S], {"n_threads": np.int64(0)}, ValueError,
     "n_threads must be a positive integer or None; got n_threads=" + repr(np.int64(0))),
]


@pytest.mark.parametrize("terms, options, exc, message", [c[1:] for c in TERM_DICT_CASES],
                         ids=[c[0] for c in TERM_DICT_CASES])
def test_model_term_and_option_dicts_are_read_with_fixed_messages(terms, options, exc, message):
    from vorel import _vorel_native as native

    with pytest.raises(exc) as info:
        native._fit_model("gaussian", X, Y, terms, None, None, options)
    assert type(info.value) is exc
    if message is not None:
        assert str(info.value) == message
