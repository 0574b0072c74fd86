"""Estimators: :class:`GAM` and :class:`GAMClassifier`.

They follow scikit-learn's conventions (the constructor only stores its parameters, ``fit``
validates and fits, fitted state lives in names ending in ``_``) without importing
scikit-learn: ``get_params``/``set_params`` are implemented here, and the tags scikit-learn
asks for are built only when scikit-learn itself asks.
"""

from __future__ import annotations

import dataclasses
import inspect
import json
import logging
import struct
import sys
import warnings
from typing import Any

import numpy as np

from vorel import _vorel_native as _native
from vorel._inspectable import InspectionMethods
from vorel._view import ModelView, TermView
from vorel.data import FactorLevels, Table, as_vector, column_text, first_bad, is_factor_like, is_integer_like
from vorel.data import column_vector_warning, missing_mask, numeric_values
from vorel.terms import (BASES, _col_text, _native_sp, AutoTerm, FactorTerm, Formula, LinearTerm, OffsetTerm,
                         RandomEffectTerm, SmoothTerm, TensorTerm, Term, as_formula, s, term_from_spec)

__all__ = ["GAM", "GAMClassifier", "NotFittedError", "QuantileFits", "load"]

_log = logging.getLogger("vorel")


def _check_verbose(verbose: Any) -> int:
    if isinstance(verbose, (bool, np.bool_)):
        return int(verbose)
    if isinstance(verbose, (int, np.integer)) and int(verbose) in (0, 1, 2):
        return int(verbose)
    raise ValueError(f"verbose must be 0, 1 or 2; got verbose={verbose!r}")


def _log_progress(kind: str, info: dict) -> None:
    """Receives the native fit's progress reports (see ``GAM(verbose=...)``)."""
    if kind == "outer":
        _log.info("outer iteration %d: score=%.10g gradient_norm=%.3g edf=%.4g", info["iteration"], info["score"],
                  info["gradient_norm"], info["edf"])
    else:
        _log.info("  inner iteration %d: deviance=%.10g penalized_deviance=%.10g step_halvings=%d",
                  info["iteration"], info["deviance"], info["penalized_deviance"], info["step_halvings"])


class NotFittedError(ValueError, AttributeError):
    """A prediction or attribute that needs a fitted estimator was asked of an unfitted one."""


def _not_fitted(message: str) -> Exception:
    """NotFittedError, which is also scikit-learn's NotFittedError when scikit-learn is in use
    (scikit-learn itself is never imported for it)."""
    sk = sys.modules.get("sklearn.exceptions")
    if sk is None:
        return NotFittedError(message)
    global _SklearnNotFitted
    if _SklearnNotFitted is None:
        _SklearnNotFitted = type("NotFittedError", (NotFittedError, sk.NotFittedError), {"__module__": __name__})
    return _SklearnNotFitted(message)


_SklearnNotFitted: Any = None


@dataclasses.dataclass(frozen=True)
class _Family:
    name: str            # canonical name
    link: str            # "identity" | "log" | "logit"
    scale_estimated: bool


_FAMILIES = {
    "gaussian": _Family("gaussian", "identity", True),
    "bernoulli": _Family("bernoulli", "logit", False),
    "binomial": _Family("bernoulli", "logit", False),
    "poisson": _Family("poisson", "log", False),
    "quasipoisson": _Family("quasipoisson", "log", True),
    "quasibinomial": _Family("quasibinomial", "logit", True),
    "gamma": _Family("gamma", "log", True),
    "inverse_gaussian": _Family("inverse_gaussian", "log", True),
    "inverse.gaussian": _Family("inverse_gaussian", "log", True),
    "negbin": _Family("negbin", "log", False),
    "nb": _Family("negbin", "log", False),
    "tdist": _Family("tdist", "identity", True),
    "scat": _Family("tdist", "identity", True),
    "tweedie": _Family("tweedie", "log", True),
    "tw": _Family("tweedie", "log", True),
    "ocat": _Family("ocat", "identity", False),
    "elf": _Family("elf", "identity", False),
    "quantile": _Family("elf", "identity", False),
}

_FAMILY_OPTIONS = ("theta", "nu", "sigma2", "tweedie_p", "tweedie_phi", "r", "tau", "elf_sigma", "elf_lambda")

# The family options each family reads (by canonical name); any other family reads none of them.
_OPTIONS_OF = {
    "negbin": ("theta",), "tdist": ("nu", "sigma2"), "tweedie": ("tweedie_p", "tweedie_phi"), "ocat": ("r",),
    "elf": ("tau", "elf_sigma", "elf_lambda", "taus"),
}


def _check_taus(taus: Any) -> tuple:
    """taus as a tuple of floats, each in (0, 1), none repeated, at least one."""
    if isinstance(taus, (str, bytes)) or not hasattr(taus, "__iter__"):
        raise TypeError(f"taus must be a list of quantile levels in (0, 1); got taus={taus!r}")
    values = list(taus)
    if not values:
        raise ValueError("taus must list at least one quantile level in (0, 1); got taus=[]")
    out = []
    for v in values:
        if isinstance(v, (bool, np.bool_)) or not isinstance(v, (int, float, np.integer, np.floating)):
            raise TypeError(f"taus must hold real numbers; got {v!r} in taus={values!r}")
        t = float(v)
        if not (0.0 < t < 1.0):
            raise ValueError(f"taus values must be in (0, 1); got {v!r} in taus={values!r}")
        if t in out:
            raise ValueError(f"taus values must be distinct; got {v!r} twice in taus={values!r}")
        out.append(t)
    return tuple(out)


class QuantileFits:
    """The quantile curves of one ``GAM(family="quantile", taus=[...])`` fit: one fitted
    :class:`GAM` per level, in increasing order of τ.

    ``taus`` (the levels), ``fits`` (the estimators, each an ordinary fitted GAM with its own
    ``tau``), ``fits[i]`` / ``at(tau)``, iteration and ``len``; ``predict(X)`` gives an array of
    shape (n, len(taus)), column i the curve of ``taus[i]``. Curves fitted separately may cross:
    ``crossings`` maps each pair of neighbouring levels (lower, upper) to the number of training
    rows where the lower level's curve lies above the upper one's (0 for curves that do not cross);
    they are reported, not corrected.
    """

    def __init__(self, fits: list, crossings: dict):
        self.fits = tuple(fits)
        self.taus = tuple(float(f.tau) for f in self.fits)
        self.crossings = dict(crossings)

    def __len__(self) -> int:
        return len(self.fits)

    def __iter__(self):
        return iter(self.fits)

    def __getitem__(self, i: int) -> "GAM":
        return self.fits[i]

    def at(self, tau: float) -> "GAM":
        """The fit of level ``tau`` (one of ``taus``)."""
        for t, f in zip(self.taus, self.fits):
            if t == float(tau):
                return f
        raise KeyError(f"no fit at tau={tau!r}; the levels are {list(self.taus)!r}")

    def predict(self, X: Any, offset: Any = None) -> np.ndarray:
        """The curves at X: shape (n, len(taus)), column i for ``taus[i]``."""
        return np.column_stack([np.asarray(f.predict(X, offset=offset)) for f in self.fits])

    def __repr__(self) -> str:
        crossed = {k: v for k, v in self.crossings.items() if v}
        return f"QuantileFits(taus={list(self.taus)!r}, crossings={crossed!r})"


@dataclasses.dataclass(frozen=True)
class _NativeColumn:
    """One column of the native matrix: a user column read as numbers or as factor codes."""

    key: Any
    encoding: str  # "numeric" or "codes"
    levels: FactorLevels | None = None
    refuse_unseen: bool = True  # False when only random effects read the codes


def _term_kinds(t: Term) -> tuple:
    """Terms of one kind may not share a column (s and s-with-by count as different kinds)."""
    if isinstance(t, SmoothTerm):
        return ("s", t.by is not None)
    return (t.kind,)


class _Model:
    """A formula resolved against training data: the terms (bare names decided), the native
    columns and the native term dicts. Everything prediction needs to rebuild the layout."""

    def __init__(self, formula: Formula, table: Table):
        self.formula = formula
        self.terms: list[Term] = []
        self.columns: list[_NativeColumn] = []
        self._index: dict[tuple, int] = {}
        self._table_kind = table.kind
        for t in formula.terms:
            self.terms.append(self._resolve(t, table))
        self._check_shared_columns()

    # --- resolution ---------------------------------------------------------------------------
    @staticmethod
    def _need(table: Table, key: Any, term: Term) -> Any:
        if not table.has(key):
            raise ValueError(table.unknown_column_message(key, term.label))
        return table.column(key)

    def _resolve(self, t: Term, table: Table) -> Term:
        for key in t.columns:
            self._need(table, key, t)
        if isinstance(t, AutoTerm):
            t = FactorTerm(t.col) if is_factor_like(table.column(t.col)) else LinearTerm(t.col)
        numeric_cols: tuple = ()
        if isinstance(t, SmoothTerm):
            numeric_cols = t.cols
            if t.by is not None:
                by = table.column(t.by)
                if not (is_factor_like(by) or is_integer_like(by)):
                    raise ValueError(f"{t.label}: the by-variable {column_text(t.by)} is not a factor (it holds "
                                     "real numbers); by= takes strings, categoricals, booleans or integers")
        elif isinstance(t, (TensorTerm, LinearTerm)):
            numeric_cols = t.columns
        for key in numeric_cols:
            if is_factor_like(table.column(key)):
                hint = f"; use f({_col_text(key)}) for a factor" if isinstance(t, LinearTerm) else ""
                dtype = getattr(table.column(key), "dtype", "object")
                raise TypeError(f"{t.label}: column {column_text(key)} is not numeric (dtype {dtype}){hint}")
        return t

    def _check_shared_columns(self) -> None:
        seen: dict[tuple, Term] = {}
        for t in self.terms:
            for key in t.columns if not isinstance(t, SmoothTerm) else t.cols:
                k = (_term_kinds(t), key)
                if k in seen:
                    raise ValueError(f"{seen[k].label} and {t.label} both use column {column_text(key)}; "
                                     "a column may appear in one term of each kind")
                seen[k] = t

    def _column_index(self, key: Any, encoding: str, refuse_unseen: bool = True) -> int:
        k = (key, encoding)
        if k not in self._index:
            self._index[k] = len(self.columns)
            self.columns.append(_NativeColumn(key, encoding, None, refuse_unseen))
        elif refuse_unseen and not self.columns[self._index[k]].refuse_unseen:
            self.columns[self._index[k]] = dataclasses.replace(self.columns[self._index[k]], refuse_unseen=True)
        return self._index[k]

    def plan(self, table: Table) -> None:
        """Assign native columns to every term, in the order of first use."""
        self.term_cols: list[list[int]] = []
        for t in self.terms:
            if isinstance(t, SmoothTerm):
                cols = [self._column_index(c, "numeric") for c in t.cols]
                if t.by is not None:
                    cols.append(self._column_index(t.by, "codes"))
            elif isinstance(t, RandomEffectTerm):
                enc = "codes" if is_factor_like(table.column(t.col)) else "numeric"
                cols = [self._column_index(t.col, enc, refuse_unseen=False)]
            elif isinstance(t, FactorTerm):
                cols = [self._column_index(t.col, "codes")]
            else:
                cols = [self._column_index(c, "numeric") for c in t.columns]
            self.term_cols.append(cols)

    def read_keys(self) -> list:
        keys = []
        for t in self.terms:
            for k in t.columns:
                if k not in keys:
                    keys.append(k)
        if self.formula.offset is not None and self.formula.offset.col not in keys:
            keys.append(self.formula.offset.col)
        return keys

    # --- native data ----------------------------------------------------------------------------
    def learn_levels(self, table: Table, keep: np.ndarray) -> None:
        for i, c in enumerate(self.columns):
            if c.encoding == "codes":
                lv = FactorLevels.from_training(table.column(c.key), keep, column_text(c.key))
                self.columns[i] = dataclasses.replace(c, levels=lv)

    def native_matrix(self, table: Table, rows: np.ndarray | None, training: bool) -> np.ndarray:
        idx = None if rows is None else np.flatnonzero(rows)
        n = table.n_rows if idx is None else len(idx)
        out = np.empty((n, len(self.columns)), dtype=np.float64, order="F")
        for j, c in enumerate(self.columns):
            raw = table.column(c.key)
            if idx is not None:
                raw = raw.iloc[idx] if hasattr(raw, "iloc") else raw[idx]
            if c.encoding == "numeric":
                out[:, j] = numeric_values(raw, f"column {column_text(c.key)}")
            else:
                unseen = "raise" if (c.refuse_unseen or training) else "minus_one"
                out[:, j] = c.levels.codes(raw, column_text(c.key), unseen)
        return out

    def native_terms(self) -> list[dict]:
        out = []
        for t, cols in zip(self.terms, self.term_cols):
            d: dict[str, Any] = {"label": t.label, "cols": list(cols)}
            if isinstance(t, SmoothTerm):
                inner = {"kind": BASES[t.bs].native, "cols": cols[: len(t.cols)], "k": t.k,
                         **{name: list(v) if isinstance(v, tuple) else v for name, v in t.options}, **_native_sp(t.sp)}
                if t.by is None:
                    d.update(inner)
                else:
                    lv = self.columns[cols[-1]].levels
                    d.update(kind="by", smooth=inner, by_col=cols[-1], n_levels=len(lv.levels),
                             levels=[str(v) for v in lv.levels])
            elif isinstance(t, TensorTerm):
                d.update(kind="te", k=list(t.k), bs=list(t.bs), m=list(t.m),
                         period=[None if p is None else list(p) for p in t.period], **_native_sp(t.sp))
            elif isinstance(t, RandomEffectTerm):
                d.update(kind="re")
            elif isinstance(t, LinearTerm):
                d.update(kind="linear")
            elif isinstance(t, FactorTerm):
                lv = self.columns[cols[0]].levels
                d.update(kind="factor", n_levels=len(lv.levels), levels=[str(v) for v in lv.levels])
            out.append(d)
        return out

    # --- checks that need the training values -----------------------------------------------------
    def check_training(self, x: np.ndarray) -> None:
        warned = set()
        factor_cols = {cols[0] for t, cols in zip(self.terms, self.term_cols) if isinstance(t, FactorTerm)}
        for t, cols in zip(self.terms, self.term_cols):
            if isinstance(t, FactorTerm):
                lv = self.columns[cols[0]].levels
                if len(lv.levels) < 2:
                    raise ValueError(f"{t.label}: column {column_text(t.col)} has a single level "
                                     f"({lv.levels[0]!r}); a factor needs at least two")
            elif isinstance(t, SmoothTerm):
                # A thin-plate basis of several columns counts distinct points, which the core checks.
                one_column = len(t.cols) == 1
                if t.by is None:
                    if one_column:
                        self._check_k(t, x[:, cols[0]], t.k, t.cols[0], "")
                else:
                    lv = self.columns[cols[-1]].levels
                    if len(lv.levels) < 2:
                        raise ValueError(f"{t.label}: the by-variable {column_text(t.by)} has a single level "
                                         f"({lv.levels[0]!r}); a factor needs at least two")
                    codes = x[:, cols[-1]]
                    for code, name in enumerate(lv.levels):
                        if one_column:
                            self._check_k(t, x[codes == code, cols[0]], t.k, t.cols[0], f" at level {name!r}")
                    if cols[-1] not in factor_cols and t.by not in warned:
                        warned.add(t.by)
                        warnings.warn(f"{t.label}: the model has no f({_col_text(t.by)}) term, so the level "
                                      "means are missing (each level's smooth is centred over its own rows); "
                                      f"add f({_col_text(t.by)})", UserWarning, stacklevel=4)
            elif isinstance(t, TensorTerm):
                for key, k, c in zip(t.cols, t.k, cols):
                    self._check_k(t, x[:, c], k, key, "")

    @staticmethod
    def _check_k(t: Term, values: np.ndarray, k: int, key: Any, where: str) -> None:
        distinct = np.unique(values).size
        if distinct < k:
            raise ValueError(f"{t.label}: column {column_text(key)} has {distinct} distinct value"
                             f"{'s' if distinct != 1 else ''}{where}, fewer than k={k}; lower k")

    # --- persistence of the resolved model ---------------------------------------------------------
    def to_spec(self) -> dict:
        return {
            "formula": _formula_spec(self.formula),
            "terms": [t._spec() for t in self.terms],
            "columns": [{"key": _json_value(c.key), "encoding": c.encoding, "refuse_unseen": c.refuse_unseen,
                         "levels": None if c.levels is None else [_json_value(v) for v in c.levels.levels]}
                        for c in self.columns],
            "term_cols": self.term_cols,
            "table_kind": self._table_kind,
        }

    @classmethod
    def from_spec(cls, d: dict) -> "_Model":
        m = cls.__new__(cls)
        m.formula = _formula_from_spec(d["formula"])
        m.terms = [term_from_spec(t) for t in d["terms"]]
        m.columns = [_NativeColumn(_from_json(c["key"]), c["encoding"],
                                   None if c["levels"] is None else FactorLevels([_from_json(v) for v in c["levels"]]),
                                   c["refuse_unseen"]) for c in d["columns"]]
        m._index = {(c.key, c.encoding): i for i, c in enumerate(m.columns)}
        m.term_cols = [list(c) for c in d["term_cols"]]
        m._table_kind = d["table_kind"]
        return m


def _own_penalties(t: Term) -> int:
    """Penalties of a smooth (of each level's, for a by term) before selection."""
    return 2 if isinstance(t, TensorTerm) else 1


def _selection_null_dim(t: Term) -> int:
    """The dimension of what a smooth's own penalties leave unpenalised after centring, as the
    core counts it: a selection penalty is added exactly when it is positive."""
    margin = {"cr": lambda m: 2, "cc": lambda m: 1, "ps": lambda m: m}
    if isinstance(t, SmoothTerm):
        if t.bs in ("cr", "cr_stable"):
            return 1
        if t.bs == "tp":
            return len(t.cols)
        if t.bs == "ps":
            return dict(t.options).get("m", 2) - 1
        return 0
    if isinstance(t, TensorTerm):
        return margin[t.bs[0]](t.m[0]) * margin[t.bs[1]](t.m[1]) - 1
    return 0


def _json_value(v: Any) -> Any:
    if isinstance(v, np.generic):
        v = v.item()
    if isinstance(v, bool):
        return {"bool": v}
    if isinstance(v, (str, int, float)) or v is None:
        return v
    raise TypeError(f"cannot save a model whose column names or levels include {v!r} ({type(v).__name__}); "
                    "pickle it instead")


def _from_json(v: Any) -> Any:
    return v["bool"] if isinstance(v, dict) else v


def _formula_spec(fm: Formula) -> dict:
    return {"terms": [t._spec() for t in fm.terms], "response": _json_value(fm.response),
            "offset": None if fm.offset is None else fm.offset._spec()}


def _formula_from_spec(d: dict) -> Formula:
    off = d["offset"]
    return Formula([term_from_spec(t) for t in d["terms"]], _from_json(d["response"]),
                   None if off is None else term_from_spec(off))


def _check_shape(table: Table) -> None:
    shape = (table.n_rows, len(table.names))
    if not table.names:
        raise ValueError(f"0 feature(s) (shape={shape}) while a minimum of 1 is required.")
    if table.n_rows == 0:
        raise ValueError(f"0 sample(s) (shape={shape}) while a minimum of 1 is required.")
    if table.n_rows == 1:
        raise ValueError("a model needs at least 2 rows; got n_samples = 1")


def _default_formula(table: Table, k: int) -> Formula:
    """The model of X without a formula: a smooth of every numeric column (k capped by its
    distinct values), a linear term for a two-valued column, a factor for a table's non-numeric
    column; constant columns carry nothing and are left out. A 2-D array is numbers throughout."""
    terms: list[Term] = []
    for key in table.names:
        col = table.column(key)
        if table.kind != "array" and is_factor_like(col):
            terms.append(FactorTerm(key))
            continue
        values = numeric_values(col, f"column {column_text(key)}")
        distinct = np.unique(values[np.isfinite(values)]).size
        if distinct >= 3:
            terms.append(s(key, k=min(k, distinct)))
        elif distinct == 2:
            terms.append(LinearTerm(key))
    if not terms:
        raise ValueError("X has no column with more than one distinct value; there is nothing to model")
    return Formula(terms)


class GAM(InspectionMethods):
    """A generalized additive model estimator.

    Parameters
    ----------
    formula : str, Term, Formula, list of terms or None
        The model: ``"y ~ s(age, k=20) + te(lon, lat) + f(region) + dose"``, or terms built
        with :func:`vorel.s`, :func:`vorel.te`, :func:`vorel.re`, :func:`vorel.l` and
        :func:`vorel.f` joined by ``+``. ``None`` (the default) models every column of a numeric
        X with a smooth (basis size ``k``).
    family : str
        Response family: "gaussian", "bernoulli"/"binomial", "poisson", "quasipoisson",
        "quasibinomial", "gamma", "inverse_gaussian", "negbin", "tdist", "tweedie", "ocat",
        "elf"/"quantile". Every family takes any model; the negative binomial θ, the scaled t
        (ν, σ²), the Tweedie (p, φ) and the ordered categorical cut points are estimated jointly
        with every smoothing parameter.
    k : int
        Basis size of the default smooths when ``formula`` is None (ignored otherwise).
    missing : "raise" or "drop"
        Rows with a missing value (NaN/None) in a column the model reads, the response, the
        weights or the offset: an error naming the column and the first such row, or dropped
        (their number is ``n_dropped_``). At prediction, "drop" gives NaN for such rows.
    select : bool
        Term selection: a second penalty, with its own smoothing parameter, on the functions
        each smooth leaves unpenalised (its linear part), so that the fit can shrink a whole term
        to zero; ``edf_per_term_`` then shows which terms it dropped (standard families).
    theta, nu, sigma2, tweedie_p, tweedie_phi, r, tau, elf_sigma, elf_lambda
        Family parameters (starting values or fixed settings) as for :func:`vorel.fit`; each is
        refused for a family that does not read it, and ``r`` is required for "ocat".
    taus : list of float or None
        Quantile family only: fit one curve per level (distinct, each in (0, 1)) from one call.
        ``fits_`` is then a :class:`QuantileFits` (one fitted GAM per level, in increasing τ, with
        the crossings of neighbouring curves on the training rows, also warned about);
        ``predict`` gives one column per level. The other fitted attributes and methods belong
        to the single fits: use ``fits_[i]`` or ``fits_.at(tau)``.
    n_threads : int or None
        Threads for the independent inner fits of a fit (the points of each finite-difference
        Hessian of the smoothing-parameter search): a positive int, or ``None`` (the default) for
        every core of the machine. Never more than the machine's cores are used, and the fitted
        model does not depend on the count.
    verbose : 0, 1 or 2
        Progress of the fit through the :mod:`logging` module (logger ``"vorel"``, level INFO;
        configure it, e.g. ``logging.basicConfig(level=logging.INFO)``, to see the records).
        1: one record per iteration of the smoothing parameter search (its starting point and
        every accepted step: the score, the largest absolute gradient component, the effective
        degrees of freedom) and one when the fit ends; 2 adds one record per iteration of the
        penalised IRLS inner fits that the search itself runs (not those of its finite-difference
        Hessian; the Gaussian family's inner fit is closed-form and has none). The per-iteration
        records come from the standard families (gaussian, binomial/bernoulli, poisson, quasi
        families, gamma, inverse_gaussian); the other families log the closing record only.

    ``score`` is the R² of the response-scale predictions. Fitted attributes end in ``_``:
    ``coef_`` (coefficients of the model matrix columns after the intercept), ``intercept_``,
    ``lambda_`` and ``rho_`` (smoothing parameters and their logs, one per penalty), ``edf_``
    (per penalty), ``edf_per_term_`` (per term label), ``edf_total_``, ``scale_``,
    ``shape_params_``, ``converged_``, ``n_iter_``, ``reml_score_``, ``n_dropped_``,
    ``n_features_in_``, ``feature_names_in_`` (for tables with string column names), ``formula_``
    (the resolved model) and ``fitted_`` (the native :class:`vorel.FittedGam`).

    Looking at a fit: ``summary()``, ``residuals(kind)``, ``loglik()``, ``aic()``, ``bic()``,
    ``partial_effect(term)``, ``check_k()`` and the plots ``plot_partial()`` and ``plot_check()``
    (see :mod:`vorel.inspect` and :mod:`vorel.plot`). They read the training data the estimator
    keeps, so they work on a fitted or unpickled model, not on one read back by :func:`load`.
    """

    _estimator_type = "regressor"
    _fixed_family: str | None = None
    # Estimators pickled before these options existed read them from here.
    n_threads: int | None = None
    verbose: int = 0

    def __init__(self, formula: Any = None, family: str = "gaussian", *, k: int = 10, missing: str = "raise",
                 select: bool = False, theta: float | None = None, nu: float | None = None,
                 sigma2: float | None = None, tweedie_p: float | None = None, tweedie_phi: float | None = None,
                 r: int | None = None, tau: float | None = None, elf_sigma: float | None = None,
                 elf_lambda: float | None = None, taus: Any = None, n_threads: int | None = None,
                 verbose: int = 0):
        self.formula = formula
        self.family = family
        self.k = k
        self.missing = missing
        self.select = select
        self.theta = theta
        self.nu = nu
        self.sigma2 = sigma2
        self.tweedie_p = tweedie_p
        self.tweedie_phi = tweedie_phi
        self.r = r
        self.tau = tau
        self.elf_sigma = elf_sigma
        self.elf_lambda = elf_lambda
        self.n_threads = n_threads
        self.verbose = verbose
        self.taus = taus

    # --- scikit-learn protocol -------------------------------------------------------------------
    @classmethod
    def _get_param_names(cls) -> list[str]:
        sig = inspect.signature(cls.__init__)
        return [p.name for p in sig.parameters.values() if p.name != "self"]

    def get_params(self, deep: bool = True) -> dict:
        """The constructor parameters (scikit-learn convention)."""
        return {name: getattr(self, name) for name in self._get_param_names()}

    def set_params(self, **params: Any) -> "GAM":
        """Set constructor parameters (scikit-learn convention); returns self."""
        valid = self._get_param_names()
        for name, value in params.items():
            if name not in valid:
                raise ValueError(f"invalid parameter {name!r} for {type(self).__name__}; valid parameters: "
                                 f"{', '.join(valid)}")
            setattr(self, name, value)
        return self

    def __repr__(self) -> str:
        sig = inspect.signature(type(self).__init__)
        parts = []
        for name, p in sig.parameters.items():
            if name == "self":
                continue
            value = getattr(self, name)
            default = p.default
            if value is default or (isinstance(value, (str, int, float)) and not isinstance(value, bool) and value == default
                                    and type(value) is type(default)):
                continue
            parts.append(f"{name}={value!r}")
        return f"{type(self).__name__}({', '.join(parts)})"

    def __sklearn_tags__(self):
        from sklearn.utils import RegressorTags, Tags, TargetTags

        return Tags(estimator_type="regressor", target_tags=TargetTags(required=True), transformer_tags=None,
                    regressor_tags=RegressorTags(), classifier_tags=None)

    def __sklearn_is_fitted__(self) -> bool:
        return hasattr(self, "fitted_") or hasattr(self, "fits_")

    # --- fitting ------------------------------------------------------------------------------------
    def _family(self) -> _Family:
        name = self._fixed_family or self.family
        if not isinstance(name, str):
            raise TypeError(f"family must be a str; got {type(name).__name__}: {name!r}")
        fam = _FAMILIES.get(name)
        if fam is None:
            raise ValueError(f"unknown family {name!r}; supported: " + ", ".join(sorted(set(_FAMILIES))))
        return fam

    def _options(self) -> dict:
        out = {name: getattr(self, name) for name in _FAMILY_OPTIONS if getattr(self, name) is not None}
        return {**out, **self._select_option(), **self._threads_option()}

    def _threads_option(self) -> dict:
        n = getattr(self, "n_threads", None)
        if n is not None and (isinstance(n, (bool, np.bool_)) or not isinstance(n, (int, np.integer)) or n < 1):
            raise ValueError(f"n_threads must be a positive integer or None; got n_threads={n!r}")
        return {"n_threads": None if n is None else int(n)}

    def _check_family_options(self, family: _Family) -> None:
        """A family option given for a family that does not read it is refused (it would be
        ignored silently otherwise), naming the option."""
        reads = _OPTIONS_OF.get(family.name, ())
        for name in _FAMILY_OPTIONS + ("taus",):
            value = getattr(self, name, None)
            if value is not None and name not in reads:
                owners = [f for f, opts in _OPTIONS_OF.items() if name in opts]
                owner = "quantile" if owners == ["elf"] else owners[0]
                raise ValueError(f"{name} applies to family={owner!r} only; got {name}={value!r} with "
                                 f"family={self.family!r}")
        if getattr(self, "taus", None) is not None and self.tau is not None:
            raise ValueError(f"give tau or taus, not both; got tau={self.tau!r} and taus={self.taus!r}")

    def _select_option(self) -> dict:
        if not isinstance(self.select, (bool, np.bool_)):
            raise TypeError(f"select must be True or False; got select={self.select!r}")
        return {"select": True} if self.select else {}

    def _response(self, table: Table, formula: Formula, y: Any) -> tuple[np.ndarray | None, Any]:
        if y is not None:
            return None, y
        if formula.response is None:
            raise ValueError(f"y is missing: {type(self).__name__} requires y to be passed, but the target y is "
                             "None; pass y to fit() or name the response in the formula ('y ~ ...')")
        if not table.has(formula.response):
            raise ValueError(table.unknown_column_message(formula.response, "the response"))
        return None, table.column(formula.response)

    def _encode_y(self, y_raw: Any, n: int) -> np.ndarray:
        return as_vector(y_raw, "y", n)

    def fit(self, X: Any, y: Any = None, sample_weight: Any = None, offset: Any = None, *, method: str = "auto",
            chunk_rows: int | None = None) -> "GAM":
        """Fit the model to the data X (a DataFrame, a dict of arrays, a table with
        ``__dataframe__``, or a 2-D array) and the response y (or the formula's response column).
        ``sample_weight`` are prior weights (finite, >= 0); ``offset`` is added to the linear
        predictor. Returns self. Nothing is changed on a failure.

        ``method="chunked"`` fits from row chunks of ``chunk_rows`` rows (default 100000) without
        forming the whole model matrix (see :mod:`vorel.chunked`); a Dask DataFrame or Array X is
        always fitted that way, on the active Dask scheduler. ``method="memory"`` is the
        in-memory fit; ``"auto"`` (default) picks by the type of X. ``fit_method_`` records the
        method used and a chunked fit sets ``n_passes_``, its number of passes over the data."""
        from vorel import chunked as _chunked

        if method not in ("auto", "memory", "chunked"):
            raise ValueError(f"method must be 'auto', 'memory' or 'chunked'; got method={method!r}")
        if chunk_rows is not None and method == "memory":
            raise ValueError("chunk_rows is taken by the chunked method only; pass method='chunked'")
        if method == "chunked" or (method == "auto" and _chunked.is_dask_collection(X)):
            return _chunked.fit(self, X, y, sample_weight, offset, chunk_rows)
        if _chunked.is_dask_collection(X):
            raise ValueError("a Dask collection X is fitted by the chunked method; pass method='auto' or 'chunked'")
        if self.missing not in ("raise", "drop"):
            raise ValueError(f"missing must be 'raise' or 'drop'; got missing={self.missing!r}")
        verbose = _check_verbose(self.verbose)
        family = self._family()
        self._check_family_options(family)
        if getattr(self, "taus", None) is not None:
            return self._fit_taus(X, y, sample_weight, offset)
        table = Table(X, "X")
        _check_shape(table)
        formula = as_formula(self.formula) if self.formula is not None else _default_formula(table, self.k)
        if formula.offset is not None and offset is not None:
            raise ValueError(f"the formula has {formula.offset.label} and fit() was given offset= as well; "
                             "use one of them")
        _, y_raw = self._response(table, formula, y)
        model = _Model(formula, table)
        model.plan(table)
        n = table.n_rows
        y_vec = self._encode_y(y_raw, n)
        w = None if sample_weight is None else as_vector(sample_weight, "sample_weight", n)
        off = self._offset(model, table, offset, n, training=True)

        # Missing values: every column the model reads, then y, weights and offset.
        drop = np.zeros(n, dtype=bool)
        checks = [(f"column {column_text(k)}", table.column(k)) for k in model.read_keys()]
        checks += [("y", y_vec)] + ([("sample_weight", w)] if w is not None else [])
        checks += [("offset", off)] if (off is not None and formula.offset is None) else []
        for what, values in checks:
            mask = missing_mask(values)
            if mask.any():
                if self.missing == "raise":
                    i = int(np.flatnonzero(mask)[0])
                    label = f" (index {table.index[i]!r})" if table.index is not None else ""
                    raise ValueError(f"{what} has a missing value (NaN/None) at row {i}{label}; "
                                     "pass missing='drop' to drop such rows")
                drop |= mask
        keep = ~drop
        if not keep.any():
            raise ValueError(f"every row has a missing value in a column the model reads ({n} rows dropped)")
        if keep.sum() < 2:
            raise ValueError(f"a model needs at least 2 rows; got n_samples = {int(keep.sum())}")
        for what, values in [(f"column {column_text(k)}", table.column(k)) for k in model.read_keys()]:
            if not is_factor_like(values):
                v = numeric_values(values, what)[keep]
                first_bad(v, ~np.isfinite(v), what, "finite")
        model.learn_levels(table, keep)
        x = model.native_matrix(table, keep if drop.any() else None, training=True)
        model.check_training(x)
        y_fit = y_vec[keep]
        first_bad(y_fit, ~np.isfinite(y_fit), "y", "finite")
        w_fit = None
        if w is not None:
            w_fit = w[keep]
            first_bad(w_fit, ~np.isfinite(w_fit) | (w_fit < 0), "sample_weight", "finite and >= 0")
            if not (w_fit > 0).any():
                raise ValueError("sample_weight is zero for every row; at least one weight must be positive")
        self._check_classes(y_fit, w_fit)
        off_fit = None if off is None else off[keep]
        if off_fit is not None:
            first_bad(off_fit, ~np.isfinite(off_fit), "offset", "finite")
        native_terms = model.native_terms()
        fitted = _native._fit_model(self._fixed_family or self.family, x, y_fit, native_terms, w_fit, off_fit,
                                    self._options(), progress=_log_progress if verbose else None,
                                    progress_inner=verbose >= 2)
        if verbose:
            _log.info("fit done: %s, n=%d, score=%.10g, edf_total=%.4g, outer iterations=%d, converged=%s",
                      self._fixed_family or self.family, len(y_fit), fitted.reml_value, fitted.edf_total,
                      fitted.n_iters, fitted.converged)
        self._set_fitted(fitted, model, family, table.names, table.kind, int(drop.sum()))
        self.fit_method_ = "memory"
        self.__dict__.pop("n_passes_", None)  # passes over the data: a chunked fit's count only
        # The training data in the native layout, kept for inspection (ModelView) and pickled
        # with the estimator: the native matrix, response, weights and offset of the rows used,
        # and the raw values of the columns the model reads.
        self._training = {"X": x, "y": y_fit, "weights": w_fit, "offset": off_fit,
                          "raw": {k: _raw_copy(table.column(k), keep) for k in model.read_keys()}}
        return self

    def _check_classes(self, y: np.ndarray, w: np.ndarray | None) -> None:
        pass

    def _fit_taus(self, X: Any, y: Any, sample_weight: Any, offset: Any) -> "GAM":
        """One fit per level of ``taus``, in increasing order; the crossings of neighbouring
        curves on the training rows are counted, warned about and kept, not corrected."""
        levels = sorted(_check_taus(self.taus))
        params = {**self.get_params(), "taus": None}
        fits = []
        for t in levels:
            fits.append(type(self)(**{**params, "tau": t}).fit(X, y, sample_weight=sample_weight, offset=offset))
        crossings = {}
        train = [f._training for f in fits]
        curves = [_native._predict_model(f.fitted_, tr["X"], tr["offset"], "response") for f, tr in zip(fits, train)]
        for (ta, a), (tb, b) in zip(zip(levels, curves), zip(levels[1:], curves[1:])):
            crossings[(ta, tb)] = int(np.count_nonzero(a > b))
        crossed = {k: v for k, v in crossings.items() if v}
        if crossed:
            pairs = ", ".join(f"tau={a} above tau={b} at {v} rows" for (a, b), v in crossed.items())
            warnings.warn(f"quantile curves cross on the training rows: {pairs}; they are reported in "
                          "fits_.crossings and left as fitted", UserWarning, stacklevel=3)
        for name in [k for k in vars(self) if k.endswith("_") and not k.startswith("_")]:
            delattr(self, name)
        self.fits_ = QuantileFits(fits, crossings)
        self.taus_ = self.fits_.taus
        self.crossings_ = self.fits_.crossings
        return self

    def _offset(self, model: _Model, table: Table, offset: Any, n: int, training: bool) -> np.ndarray | None:
        term = model.formula.offset
        if term is not None:
            if not table.has(term.col):
                raise ValueError(table.unknown_column_message(term.col, term.label))
            values = numeric_values(table.column(term.col), f"{term.label}: column {column_text(term.col)}")
            if term.log:
                bad = ~(values > 0) & ~np.isnan(values)
                first_bad(values, bad, f"{term.label}: column {column_text(term.col)}", "> 0 for the logarithm")
                with np.errstate(invalid="ignore"):
                    values = np.log(values)
            return values
        if offset is None:
            return None
        return as_vector(offset, "offset", n)

    def _set_fitted(self, fitted, model: _Model, family: _Family, names: list, kind: str, n_dropped: int) -> None:
        beta = fitted.beta
        ranges = fitted.term_col_ranges()
        edf = fitted.edf_per_term
        penalties = self._penalty_owners(model, ranges)
        per_term = {}
        for j, t in enumerate(model.terms):
            idx = [i for i, o in enumerate(penalties) if o == j]
            first, last = ranges[j]
            width = last - first
            if not idx:
                per_term[t.label] = float(width)
                continue
            # Penalties on one block (a tensor term's margins) share its rows in the core's
            # entries, so a term's entries add up to its edf: width - sum_j lambda_j tr(A^-1 S_j).
            per_term[t.label] = float(edf[idx].sum())
        for stale in ("fits_", "taus_", "crossings_"):  # left by an earlier fit with taus
            if hasattr(self, stale):
                delattr(self, stale)
        self.fitted_ = fitted
        self.formula_ = Formula(model.terms, model.formula.response, model.formula.offset)
        self.coef_ = beta[1:].copy()
        self.intercept_ = float(beta[0])
        self.lambda_ = getattr(fitted, "lambda")
        self.rho_ = fitted.rho
        self.edf_ = edf
        self.edf_per_term_ = per_term
        self.edf_total_ = fitted.edf_total
        self.scale_ = fitted.scale
        self.shape_params_ = fitted.shape_params
        self.converged_ = fitted.converged
        self.n_iter_ = fitted.n_iters
        self.reml_score_ = fitted.reml_value
        self.n_dropped_ = n_dropped
        self.n_features_in_ = len(names)
        if kind in ("pandas", "mapping") and all(isinstance(k, str) for k in names):
            self.feature_names_in_ = np.asarray(names, dtype=object)
        elif hasattr(self, "feature_names_in_"):
            del self.feature_names_in_
        self._model = model
        self._family_info = family

    def _penalty_owners(self, model: _Model, ranges: list) -> list[int]:
        """The term index of each penalty, in the native order (terms in order; a te term two,
        a by term one per level per inner penalty; with select, after each smooth's own
        penalties its selection penalty when it has functions left unpenalised)."""
        select = bool(getattr(self, "select", False))
        owners = []
        for j, t in enumerate(model.terms):
            if isinstance(t, (LinearTerm, FactorTerm)):
                continue
            levels = 1
            if isinstance(t, SmoothTerm) and t.by is not None:
                levels = len(model.columns[model.term_cols[j][-1]].levels.levels)
            count = _own_penalties(t) + (1 if select and _selection_null_dim(t) > 0 else 0)
            owners += [j] * (count * levels)
        return owners

    # --- prediction ---------------------------------------------------------------------------------
    def _require_fitted(self) -> None:
        if not hasattr(self, "fitted_"):
            if hasattr(self, "fits_"):
                raise ValueError(f"this {type(self).__name__} holds one fit per level of taus; use fits_[i] or "
                                 "fits_.at(tau) for anything but predict")
            raise _not_fitted(f"this {type(self).__name__} is not fitted yet; call fit() first")

    def _prepare(self, X: Any, offset: Any) -> tuple[Table, np.ndarray, np.ndarray | None, np.ndarray]:
        """New data in the native layout, its offset, and the rows with a missing value."""
        self._require_fitted()
        table = Table(X, "X")
        model = self._model
        n = table.n_rows
        if table.kind == "array" and len(table.names) != self.n_features_in_:
            raise ValueError(f"X has {len(table.names)} features, but {type(self).__name__} is expecting "
                             f"{self.n_features_in_} features as input")
        bad = np.zeros(n, dtype=bool)
        offset_key = model.formula.offset.col if model.formula.offset is not None else None
        for key in model.read_keys():
            if offset is not None and key == offset_key and all(key not in t.columns for t in model.terms):
                continue
            if not table.has(key):
                raise ValueError(table.unknown_column_message(key, "predict"))
            values = table.column(key)
            mask = missing_mask(values)
            if mask.any():
                if self.missing == "raise":
                    i = int(np.flatnonzero(mask)[0])
                    raise ValueError(f"column {column_text(key)} has a missing value (NaN/None) at row {i}; "
                                     "pass missing='drop' to predict NaN for such rows")
                bad |= mask
            if not is_factor_like(values):
                v = numeric_values(values, f"column {column_text(key)}")
                first_bad(v, np.isinf(v), f"column {column_text(key)}", "finite")
        rows = None if not bad.any() else ~bad
        x = model.native_matrix(table, rows, training=False) if n else np.empty((0, len(model.columns)), order="F")
        if model.formula.offset is not None and offset is None:
            off = self._offset(model, table, None, n, training=False)
        else:
            off = None if offset is None else as_vector(offset, "offset", n)
        if off is not None and rows is not None:
            off = off[rows]
        return table, x, off, bad

    @staticmethod
    def _expand(values: np.ndarray, bad: np.ndarray) -> np.ndarray:
        if not bad.any():
            return values
        out = np.full((len(bad),) + values.shape[1:], np.nan)
        out[~bad] = values
        return out

    def _wrap(self, table: Table, values: np.ndarray, name: str | None = None, columns=None):
        if table.index is None:
            return values
        import pandas as pd

        if values.ndim == 1:
            return pd.Series(values, index=table.index, name=name)
        return pd.DataFrame(values, index=table.index, columns=columns)

    def predict(self, X: Any, offset: Any = None, type: str = "response"):
        """Predictions at X: ``type="response"`` (the mean, default), ``"link"`` (the linear
        predictor) or ``"terms"`` (one column per term: each term's contribution to the linear
        predictor, without the intercept and the offset). The offset is read from X when the
        formula names it, else taken from ``offset`` (zero when not given). A pandas input gives
        a Series (a DataFrame for "terms") with the same index."""
        if type not in ("response", "link", "terms"):
            raise ValueError(f"type must be 'response', 'link' or 'terms'; got type={type!r}")
        from vorel import chunked as _chunked

        if _chunked.is_dask_collection(X):
            self._require_fitted()
            return _chunked.predict(self, X, offset, type)
        if hasattr(self, "fits_") and not hasattr(self, "fitted_") and type != "terms":
            # One column per level of taus (the identity link: response and link agree).
            return self.fits_.predict(X, offset=offset)
        table, x, off, bad = self._prepare(X, offset)
        if type == "terms":
            return self._wrap(table, self._expand(self._term_contributions(x), bad),
                              columns=[t.label for t in self._model.terms])
        scale = "link" if type == "link" else "response"
        values = _native._predict_model(self.fitted_, x, off, scale)
        return self._wrap(table, self._expand(values, bad), name=type)

    def _term_contributions(self, x: np.ndarray) -> np.ndarray:
        lp = self.fitted_.evaluate_lpmatrix(x)
        beta = self.fitted_.beta
        ranges = self.fitted_.term_col_ranges()
        out = np.empty((x.shape[0], len(ranges)))
        for j, (a, b) in enumerate(ranges):
            out[:, j] = lp[:, a:b] @ beta[a:b]
        return out

    def predict_interval(self, X: Any, level: float = 0.95, scale: str = "response", offset: Any = None):
        """Pointwise Wald intervals ``(mean, lower, upper)`` at X on the response scale (the
        link-scale band mapped through the inverse link) or, with ``scale="link"``, for the
        linear predictor. Each part is an array (a Series with X's index for pandas input; a lazy
        Dask result, computed chunk by chunk, for a Dask collection)."""
        from vorel import chunked as _chunked

        if _chunked.is_dask_collection(X):
            self._require_fitted()
            level = float(level)
            # The level and scale are checked here, by the core on no rows, so a bad one fails
            # at the call rather than when the lazy result is computed.
            _native._predict_model(self.fitted_, np.empty((0, len(self._model.columns))), None, scale, level)
            return _chunked.predict_interval(self, X, offset, level, scale)
        table, x, off, bad = self._prepare(X, offset)
        mean, lo, hi = _native._predict_model(self.fitted_, x, off, scale, float(level))
        return tuple(self._wrap(table, self._expand(v, bad), name=nm) for v, nm in
                     zip((mean, lo, hi), ("mean", "lower", "upper")))

    def _score_target(self, X: Any, y: Any) -> Any:
        """y as given, or the formula's response column of X."""
        self._require_fitted()
        if y is not None:
            return y
        response = self._model.formula.response
        if response is None:
            raise ValueError("y is missing: pass y to score() or name the response in the formula")
        return Table(X, "X").column(response)

    def score(self, X: Any, y: Any = None, sample_weight: Any = None, offset: Any = None) -> float:
        """R² of the response-scale predictions: 1 - sum w (y - mu)^2 / sum w (y - mean_w(y))^2."""
        y = self._score_target(X, y)
        yv = self._encode_y(y, Table(X, "X").n_rows)
        mu = np.asarray(self.predict(X, offset=offset))
        w = np.ones_like(yv) if sample_weight is None else as_vector(sample_weight, "sample_weight", len(yv))
        ybar = np.sum(w * yv) / np.sum(w)
        den = np.sum(w * (yv - ybar) ** 2)
        return float(1.0 - np.sum(w * (yv - mu) ** 2) / den) if den > 0 else float("nan")

    # --- inspection ---------------------------------------------------------------------------------
    def _model_view(self) -> ModelView:
        """The fitted model with its training data, for inspection and plotting."""
        self._require_fitted()
        if self._training is None:
            raise ValueError("this model was loaded from a file, which keeps no training data; "
                             "inspection needs the model as fitted (or pickled)")
        model = self._model
        ranges = self.fitted_.term_col_ranges()
        owners = self._penalty_owners(model, ranges)
        views = [TermView("(Intercept)", "intercept", (), (0, 1), ())]
        for j, t in enumerate(model.terms):
            pen = tuple(i for i, o in enumerate(owners) if o == j)
            cols = tuple(str(c) for c in t.columns)
            native = tuple(model.term_cols[j])
            first, last = ranges[j]
            if isinstance(t, SmoothTerm) and t.by is not None:
                levels = model.columns[native[-1]].levels.levels
                width = (last - first) // len(levels)
                per = len(pen) // len(levels)
                for li, lv in enumerate(levels):
                    # Each level's smooth is evaluated with the by-factor held at that level's code.
                    views.append(TermView(f"{t.label.replace(', by=' + str(t.by), '')}:{t.by}={lv}", "by", cols,
                                          (first + li * width, first + (li + 1) * width),
                                          pen[li * per:(li + 1) * per], (lv,), x_cols=native[:-1],
                                          fixed=((native[-1], float(li)),)))
                continue
            kind = {"s": "s", "te": "te", "re": "re", "l": "l", "f": "f"}[t.kind]
            levels = level_values = None
            if isinstance(t, (FactorTerm, RandomEffectTerm)):
                column = model.columns[native[0]]
                if column.encoding == "codes":
                    levels = tuple(column.levels.levels)
                else:  # a random effect of a numeric column: its levels are the distinct values
                    level_values = tuple(float(v) for v in np.unique(self._training["X"][:, native[0]]))
                    levels = level_values
            views.append(TermView(t.label, kind, cols, (first, last), pen, levels, x_cols=native,
                                  level_values=level_values))
        tr = self._training
        return ModelView(fitted=self.fitted_, family=self._family_info.name, link=self._family_info.link,
                         scale_estimated=self._family_info.scale_estimated, terms=views, X=tr["X"],
                         to_native=lambda data: self._prepare(data, None)[1],
                         column=lambda name: np.asarray(tr["raw"][name]), y=tr["y"], weights=tr["weights"],
                         offset=tr["offset"], formula=repr(self.formula_), n_dropped=self.n_dropped_,
                         family_params={"tau": getattr(self, "tau", None),
                                        "elf_lambda": getattr(self, "elf_lambda", None)},
                         selection=bool(getattr(self, "select", False)))

    # --- persistence --------------------------------------------------------------------------------
    def save(self, path: Any) -> None:
        """Write the fitted model to a file: a small header, the model description (JSON) and the
        native binary frame. :func:`vorel.load` reads it back; predictions are identical. The
        training data is not written (pickle the estimator to keep it)."""
        self._require_fitted()
        meta = {
            "class": type(self).__name__,
            "params": {k: v for k, v in self.get_params().items() if k != "formula"},
            "formula_param": None if self.formula is None else (
                self.formula if isinstance(self.formula, str) else _formula_spec(as_formula(self.formula))),
            "model": self._model.to_spec(),
            "n_dropped": self.n_dropped_,
            "n_features_in": self.n_features_in_,
            "feature_names_in": None if not hasattr(self, "feature_names_in_") else list(self.feature_names_in_),
            "extra": self._extra_state(),
        }
        body = json.dumps(meta, separators=(",", ":"), allow_nan=False).encode("utf-8")
        frame = self.fitted_.serialize()
        data = _SAVE_MAGIC + struct.pack("<IQ", _SAVE_VERSION, len(body)) + body + frame
        tmp = f"{path}.partial"
        with open(tmp, "wb") as fh:
            fh.write(data)
        import os

        os.replace(tmp, path)

    def _extra_state(self) -> dict:
        return {}

    def _restore_extra(self, extra: dict) -> None:
        pass


_SAVE_MAGIC = b"VORELGAM"
_SAVE_VERSION = 1


def _raw_copy(values: Any, keep: np.ndarray) -> np.ndarray:
    arr = values.to_numpy() if hasattr(values, "to_numpy") else np.asarray(values)
    return arr[keep].copy()


def load(path: Any) -> GAM:
    """Read a model written by :meth:`GAM.save`."""
    with open(path, "rb") as fh:
        data = fh.read()
    head = len(_SAVE_MAGIC) + 12
    if len(data) < head or data[: len(_SAVE_MAGIC)] != _SAVE_MAGIC:
        raise ValueError(f"{path!s} is not a saved vorel model (bad magic)")
    version, length = struct.unpack("<IQ", data[len(_SAVE_MAGIC): head])
    if version != _SAVE_VERSION:
        raise ValueError(f"{path!s}: unsupported saved-model version {version} (this build reads {_SAVE_VERSION})")
    if len(data) < head + length:
        raise ValueError(f"{path!s} is truncated")
    meta = json.loads(data[head: head + length].decode("utf-8"))
    fitted = _native.FittedGam.deserialize(data[head + length:])
    cls = {"GAM": GAM, "GAMClassifier": GAMClassifier}.get(meta["class"])
    if cls is None:
        raise ValueError(f"{path!s}: unknown estimator class {meta['class']!r}")
    fp = meta["formula_param"]
    formula = fp if (fp is None or isinstance(fp, str)) else _formula_from_spec(fp)
    est = cls(formula, **meta["params"])
    model = _Model.from_spec(meta["model"])
    names = meta["feature_names_in"] or list(range(meta["n_features_in"]))
    est._set_fitted(fitted, model, est._family(), names, "pandas" if meta["feature_names_in"] else "array",
                    meta["n_dropped"])
    est._training = None
    est._restore_extra(meta["extra"])
    return est


class GAMClassifier(GAM):
    """A binary classifier: a GAM of the Bernoulli family (logit link).

    ``fit(X, y)`` takes any two class labels (``classes_``, sorted; the second is the positive
    class); ``predict_proba`` gives the two class probabilities, ``predict`` the label of the
    more probable class, ``decision_function`` the linear predictor, and ``score`` the accuracy.
    Parameters are those of :class:`GAM` without ``family`` and the family options.
    """

    _estimator_type = "classifier"
    _fixed_family = "bernoulli"

    def __init__(self, formula: Any = None, *, k: int = 10, missing: str = "raise", select: bool = False,
                 n_threads: int | None = None, verbose: int = 0):
        self.formula = formula
        self.k = k
        self.missing = missing
        self.select = select
        self.n_threads = n_threads
        self.verbose = verbose

    def _options(self) -> dict:
        return {**self._select_option(), **self._threads_option()}

    def _check_classes(self, y: np.ndarray, w: np.ndarray | None) -> None:
        live = y if w is None else y[w > 0]
        if np.unique(live).size < 2:
            raise ValueError("GAMClassifier needs rows of both classes with positive sample_weight; only one "
                             "class is left")

    @property
    def family(self) -> str:
        return "bernoulli"

    def __sklearn_tags__(self):
        from sklearn.utils import ClassifierTags, Tags, TargetTags

        return Tags(estimator_type="classifier", target_tags=TargetTags(required=True), transformer_tags=None,
                    regressor_tags=None, classifier_tags=ClassifierTags(multi_class=False))

    def _encode_y(self, y_raw: Any, n: int) -> np.ndarray:
        arr = y_raw.to_numpy() if hasattr(y_raw, "to_numpy") else np.asarray(y_raw)
        if arr.ndim == 2 and arr.shape[1] == 1:
            column_vector_warning("y")
            arr = arr[:, 0]
        if arr.ndim != 1:
            raise ValueError(f"y must be one-dimensional; got shape {arr.shape}")
        if len(arr) != n:
            raise ValueError(f"y must have one value per row of X ({n} rows); got {len(arr)} values")
        return self._labels_to_codes(arr)

    def _labels_to_codes(self, arr: np.ndarray) -> np.ndarray:
        missing = missing_mask(arr)
        out = np.full(len(arr), np.nan)
        classes = getattr(self, "_classes_in_fit", None)
        if classes is None:
            classes = self.classes_
        for code, c in enumerate(classes):
            out[(arr == c) & ~missing] = code
        unknown = np.flatnonzero(np.isnan(out) & ~missing)
        if unknown.size:
            i = int(unknown[0])
            raise ValueError(f"y holds the label {arr[i]!r} at row {i}, which is not one of the classes "
                             f"{list(classes)!r}")
        return out

    def fit(self, X: Any, y: Any = None, sample_weight: Any = None, offset: Any = None) -> "GAMClassifier":
        """Fit to two-class labels y (or the formula's response column); see :meth:`GAM.fit`."""
        table = Table(X, "X")
        formula = as_formula(self.formula) if self.formula is not None else None
        raw = y
        if raw is None:
            if formula is None or formula.response is None:
                raise ValueError("y is missing: GAMClassifier requires y to be passed, but the target y is None; "
                                 "pass y to fit() or name the response in the formula ('y ~ ...')")
            if not table.has(formula.response):
                raise ValueError(table.unknown_column_message(formula.response, "the response"))
            raw = table.column(formula.response)
        arr = raw.to_numpy() if hasattr(raw, "to_numpy") else np.asarray(raw)
        if arr.ndim == 2 and arr.shape[1] == 1:
            column_vector_warning("y")
            arr = arr[:, 0].copy()
        present = arr[~missing_mask(arr)] if arr.ndim == 1 else arr
        if present.dtype.kind == "f" and np.any(present != np.round(present)):
            raise ValueError("Unknown label type: continuous. GAMClassifier takes two class labels, not "
                             "real numbers (fit a GAM for a continuous response)")
        classes = np.unique(present)
        if classes.size > 2:
            raise ValueError(f"Only binary classification is supported: GAMClassifier needs exactly two classes "
                             f"in y; got {classes.size} classes: {classes.tolist()[:10]!r}")
        if classes.size < 2:
            raise ValueError(f"GAMClassifier needs two classes in y; got one class: {classes.tolist()!r}")
        self._classes_in_fit = classes
        try:
            super().fit(X, arr if y is not None else None, sample_weight, offset)
        finally:
            del self._classes_in_fit
        self.classes_ = classes
        return self

    def predict_proba(self, X: Any, offset: Any = None):
        """Class probabilities, shape (n, 2), in the order of ``classes_``."""
        p = np.asarray(super().predict(X, offset=offset, type="response"))
        out = np.column_stack([1.0 - p, p])
        table = Table(X, "X")
        return self._wrap(table, out, columns=list(self.classes_))

    def decision_function(self, X: Any, offset: Any = None):
        """The linear predictor (log-odds of the second class)."""
        return super().predict(X, offset=offset, type="link")

    def predict(self, X: Any, offset: Any = None, type: str = "class"):
        """Class labels (``type="class"``, default), or as :meth:`GAM.predict` for "response",
        "link" and "terms"."""
        if type != "class":
            return super().predict(X, offset=offset, type=type)
        p = np.asarray(super().predict(X, offset=offset, type="response"))
        labels = self.classes_[(p > 0.5).astype(int)]
        return self._wrap(Table(X, "X"), labels, name="class")

    def score(self, X: Any, y: Any = None, sample_weight: Any = None, offset: Any = None) -> float:
        """Mean accuracy of ``predict`` (weighted by ``sample_weight``)."""
        y = self._score_target(X, y)
        truth = np.asarray(y)
        pred = np.asarray(self.predict(X, offset=offset))
        w = np.ones(len(truth)) if sample_weight is None else as_vector(sample_weight, "sample_weight", len(truth))
        return float(np.sum(w * (pred == truth)) / np.sum(w))

    def _extra_state(self) -> dict:
        return {"classes": [_json_value(c) for c in self.classes_.tolist()]}

    def _restore_extra(self, extra: dict) -> None:
        self.classes_ = np.asarray([_from_json(c) for c in extra["classes"]])
