"""Chunked fitting: data processed in row chunks, in memory or on a Dask cluster.

The model matrix is never formed whole. A plan — the design built once from a sample of rows,
which fixes knots, factor codes, constraints and penalties — lets the native core rebuild any
chunk's model matrix through the model's predictor (the code that predicts). Each chunk gives
its sufficient statistics for the current working linear model (X^T W X, X^T W z, z^T W z, the
deviance and the row count); the chunks' statistics are summed in a fixed binary tree (the same
tree for every scheduler, chunk placement and worker count), and everything after the sums is
p x p work on the calling process.

* Gaussian: one pass. The restricted likelihood depends on the data only through the sums, so
  the fit equals the in-memory fit of the same design to rounding.
* Other standard families: performance iteration. Each pass is one penalised IRLS step; between
  passes the smoothing parameters minimise the restricted likelihood of the current working
  linear model, from the sums alone. The iteration stops when the deviance changes by less than
  ``DEVIANCE_TOL`` (relative) and no log smoothing parameter below ``RHO_CAP`` in size moves by
  more than ``RHO_TOL``, or after ``MAX_PASSES`` passes (``converged_`` is then False). A step
  that raises the penalised deviance is halved towards the previous coefficients, at the cost
  of a pass.
* Knots and factor levels: from every row when the data have at most ``EXACT_ROWS`` rows,
  otherwise from a uniform sample of ``SAMPLE_ROWS`` rows drawn with the fixed seed
  ``SAMPLE_SEED``, so a fit is reproducible; the in-memory data follow the same rule when
  ``method="chunked"``. Factor levels of a Dask collection come from one pass over its factor
  columns.

Dask is imported here only, and only for a Dask collection.
"""

from __future__ import annotations

import copy
import dataclasses
import pickle
from typing import Any

import numpy as np

from vorel import _vorel_native as _native
from vorel.data import FactorLevels, Table, as_vector, column_text, is_factor_like, missing_mask, numeric_values

__all__ = ["EXACT_ROWS", "SAMPLE_ROWS", "SAMPLE_SEED", "DEFAULT_CHUNK_ROWS", "MAX_PASSES", "DEVIANCE_TOL",
           "RHO_TOL", "RHO_CAP", "is_dask_collection"]

EXACT_ROWS = 1_000_000
SAMPLE_ROWS = 1_000_000
SAMPLE_SEED = 20_130_613
DEFAULT_CHUNK_ROWS = 100_000
MAX_PASSES = 30
MAX_HALVINGS = 10
DEVIANCE_TOL = 1e-8
RHO_TOL = 1e-3
RHO_CAP = 15.0

_FAMILIES = ("gaussian", "bernoulli", "poisson", "quasipoisson", "quasibinomial", "gamma", "inverse_gaussian")


def is_dask_collection(obj: Any) -> bool:
    """Whether obj is a Dask DataFrame, Series or Array (decided without importing Dask)."""
    mod = type(obj).__module__ or ""
    return (mod == "dask" or mod.startswith("dask.") or mod.startswith("dask_expr")) and hasattr(obj, "dask")


# --- the work of one chunk (runs wherever the chunk is) ----------------------------------------------
@dataclasses.dataclass
class _Job:
    """What every chunk task needs: the resolved model, the record whose predictor builds the
    model matrix, the family and where the response, weights and offset come from."""

    model: Any
    shape: Any
    family: str
    response: Any          # column key of the response, or None (given per chunk)
    offset_term: Any       # the formula's offset term, or None
    missing: str



def _missing_error(what: str, row: int) -> ValueError:
    return ValueError(f"{what} has a missing value (NaN/None) at row {row}; pass missing='drop' to drop such rows")


def _chunk_arrays(part: Any, y_part: Any, w_part: Any, off_part: Any, job: _Job, first_row: int):
    """The native matrix, response, weights and offset of one chunk, with the checks of an
    in-memory fit; rows are numbered in the whole data (first_row is the chunk's first)."""
    table = Table(part, "X")
    n = table.n_rows
    model = job.model
    drop = np.zeros(n, dtype=bool)
    checks = []
    for key in model.read_keys():
        if not table.has(key):
            raise ValueError(table.unknown_column_message(key, "chunked fit"))
        checks.append((f"column {column_text(key)}", table.column(key)))
    if job.response is not None:
        if not table.has(job.response):
            raise ValueError(table.unknown_column_message(job.response, "the response"))
        y = as_vector(table.column(job.response), "y", n)
    else:
        y = as_vector(y_part, "y", n)
    checks.append(("y", y))
    w = None if w_part is None else as_vector(w_part, "sample_weight", n)
    if w is not None:
        checks.append(("sample_weight", w))
    off = None
    if job.offset_term is not None:
        term = job.offset_term
        off = numeric_values(table.column(term.col), f"{term.label}: column {column_text(term.col)}")
        if term.log:
            bad = np.flatnonzero(~(off > 0) & ~np.isnan(off))
            if bad.size:
                i = int(bad[0])
                raise ValueError(f"{term.label}: column {column_text(term.col)} must be > 0 for the logarithm; "
                                 f"got {off[i]!r} at row {first_row + i}")
            with np.errstate(invalid="ignore"):
                off = np.log(off)
    elif off_part is not None:
        off = as_vector(off_part, "offset", n)
        checks.append(("offset", off))
    for what, values in checks:
        mask = missing_mask(values)
        if mask.any():
            if job.missing == "raise":
                raise _missing_error(what, first_row + int(np.flatnonzero(mask)[0]))
            drop |= mask
    keep = ~drop
    for what, values in checks[: len(model.read_keys())]:
        if not is_factor_like(values):
            v = numeric_values(values, what)
            bad = np.flatnonzero(~np.isfinite(v) & keep)
            if bad.size:
                i = int(bad[0])
                raise ValueError(f"{what} must be finite; got {v[i]!r} at row {first_row + i}")
    rows = keep if drop.any() else None
    x = model.native_matrix(table, rows, training=False) if n else np.empty((0, len(model.columns)), order="F")
    if rows is not None:
        y = y[rows]
        w = None if w is None else w[rows]
        off = None if off is None else off[rows]
    return x, y, w, off, int(drop.sum())


def _chunk_task(part: Any, y_part: Any, w_part: Any, off_part: Any, job: _Job, beta: Any, first_row: int):
    x, y, w, off, dropped = _chunk_arrays(part, y_part, w_part, off_part, job, first_row)
    if x.shape[0] == 0:
        p = job.shape.beta.shape[0]
        return (np.zeros((p, p)), np.zeros(p), 0.0, 0.0, 0.0, 0.0, 0, dropped)
    stats = _native._chunk_stats(job.shape, job.family, x, y, w, off, beta, first_row)
    return stats + (dropped,)


def _add(a: tuple, b: tuple) -> tuple:
    return tuple(u + v for u, v in zip(a, b))


def _tree_levels(items: list, combine) -> Any:
    """Adjacent pairs, level by level: the same tree whatever runs the leaves."""
    while len(items) > 1:
        items = [combine(items[i], items[i + 1]) if i + 1 < len(items) else items[i] for i in range(0, len(items), 2)]
    return items[0]


def _take(part: Any, y_part: Any, w_part: Any, off_part: Any, idx: Any):
    """Rows idx (all rows for None) of a chunk and its response, weights and offset."""
    def sub(v):
        if v is None or idx is None:
            return v
        return v.iloc[idx] if hasattr(v, "iloc") else np.asarray(v)[idx]
    return sub(part), sub(y_part), sub(w_part), sub(off_part)


def _concat(pieces: list) -> Any:
    first = next((p for p in pieces if p is not None), None)
    if first is None:
        return None
    if hasattr(first, "iloc"):
        import pandas as pd

        return pd.concat(pieces, ignore_index=True)
    if isinstance(first, dict):
        return {k: np.concatenate([np.asarray(p[k]) for p in pieces]) for k in first}
    return np.concatenate([np.asarray(p) for p in pieces])


# --- where the chunks come from ---------------------------------------------------------------------
class _Chunks:
    """The chunks of the data: per chunk the X part and the y, weight and offset parts (None
    where absent), and the first global row of each chunk."""

    dask = False

    def __init__(self, parts: list, starts: list[int], n: int, meta: Any, kind: str):
        self.parts = parts
        self.starts = starts
        self.n = n
        self.meta = meta       # something Table() reads for the column names and kinds
        self.kind = kind

    def run(self, job: _Job, beta: Any) -> tuple:
        return _tree_levels([_chunk_task(*p, job, beta, s) for p, s in zip(self.parts, self.starts)], _add)

    def gather(self, idx_per_chunk: list) -> tuple:
        if all(idx is None for idx in idx_per_chunk):
            return self.whole
        return tuple(_concat(list(c)) for c in zip(*[_take(*p, idx) for p, idx in zip(self.parts, idx_per_chunk)]))

    def unique(self, key: Any) -> Any:
        return None


def _slice(v: Any, a: int, b: int) -> Any:
    if v is None:
        return None
    if hasattr(v, "iloc"):
        return v.iloc[a:b]
    if isinstance(v, dict):
        return {k: (c.iloc[a:b] if hasattr(c, "iloc") else np.asarray(c)[a:b]) for k, c in v.items()}
    return v[a:b]


def _memory_chunks(X: Any, y: Any, w: Any, off: Any, chunk_rows: int) -> _Chunks:
    table = Table(X, "X")
    n = table.n_rows
    if table.kind == "array":
        X = table._array
    elif table.kind == "mapping":
        X = table._columns
    else:
        X = table._frame
    for name, v in (("y", y), ("sample_weight", w), ("offset", off)):
        if v is not None and not isinstance(v, str) and len(v) != n:
            raise ValueError(f"{name} must have one value per row of X ({n} rows); got {len(v)} values")
    y, w, off = (None if v is None else (v if hasattr(v, "iloc") else np.asarray(v)) for v in (y, w, off))
    starts = list(range(0, n, chunk_rows))
    parts = [(_slice(X, a, a + chunk_rows), _slice(y, a, a + chunk_rows), _slice(w, a, a + chunk_rows),
              _slice(off, a, a + chunk_rows)) for a in starts]
    out = _Chunks(parts, starts, n, X, table.kind)
    out.whole = (X, y, w, off)
    return out


class _DaskChunks(_Chunks):
    dask = True

    def run(self, job: _Job, beta: Any) -> tuple:
        import dask

        job_d = dask.delayed(job)
        leaves = [dask.delayed(_chunk_task)(*p, job_d, beta, s) for p, s in zip(self.parts, self.starts)]
        root = _tree_levels(leaves, lambda a, b: dask.delayed(_add)(a, b))
        (out,) = dask.compute(root)
        return out

    def gather(self, idx_per_chunk: list) -> tuple:
        import dask

        taken = [dask.delayed(_take, nout=4)(*p, idx) for p, idx in zip(self.parts, idx_per_chunk)]
        (got,) = dask.compute(taken)
        return tuple(_concat(list(c)) for c in zip(*got))


def _dask_parts(v: Any, name: str, n_parts: int, lengths: list[int]) -> list:
    """Per-chunk pieces of y, weights or offset: a Dask collection partitioned like X, or an
    in-memory array cut at X's chunk boundaries."""
    if v is None:
        return [None] * n_parts
    if is_dask_collection(v):
        if hasattr(v, "to_delayed") and hasattr(v, "npartitions"):
            if v.npartitions != n_parts:
                raise ValueError(f"{name} has {v.npartitions} partitions but X has {n_parts}; partition them alike")
            return list(v.to_delayed())
        if getattr(v, "ndim", 1) != 1:
            raise ValueError(f"{name} must be one-dimensional; got a Dask array of shape {v.shape}")
        if any(np.isnan(c) for c in v.chunks[0]):
            v = v.compute_chunk_sizes()
        if sum(v.chunks[0]) != sum(lengths):
            raise ValueError(f"{name} must have one value per row of X ({sum(lengths)} rows); got {sum(v.chunks[0])}")
        return list(v.rechunk((tuple(lengths),)).to_delayed())
    arr = np.asarray(v)
    if len(arr) != sum(lengths):
        raise ValueError(f"{name} must have one value per row of X ({sum(lengths)} rows); got {len(arr)} values")
    cuts = np.cumsum([0] + lengths)
    return [arr[a:b] for a, b in zip(cuts[:-1], cuts[1:])]


def _dask_chunks(X: Any, y: Any, w: Any, off: Any) -> _Chunks:
    if hasattr(X, "to_delayed") and hasattr(X, "npartitions") and hasattr(X, "columns"):
        # A Dask DataFrame: partition lengths are not known in advance; one pass counts them.
        import dask

        parts_x = list(X.to_delayed())
        (lengths,) = dask.compute([dask.delayed(len)(p) for p in parts_x])
        lengths = [int(v) for v in lengths]
        meta = X._meta
        kind = "pandas"
    elif hasattr(X, "chunks") and hasattr(X, "ndim"):
        if X.ndim != 2:
            raise ValueError(f"X must be a 2-D Dask array; got {X.ndim} dimension(s)")
        if any(np.isnan(c) for c in X.chunks[0]):
            # Unknown chunk sizes (after a boolean filter, say): computed once.
            X = X.compute_chunk_sizes()
        X = X.rechunk({1: -1})
        lengths = [int(c) for c in X.chunks[0]]
        parts_x = list(X.to_delayed()[:, 0])
        meta = np.empty((0, X.shape[1]), dtype=X.dtype)
        kind = "array"
    else:
        raise TypeError(f"X must be a Dask DataFrame or a 2-D Dask Array; got {type(X).__name__}")
    n_parts = len(parts_x)
    py = _dask_parts(y, "y", n_parts, lengths)
    pw = _dask_parts(w, "sample_weight", n_parts, lengths)
    po = _dask_parts(off, "offset", n_parts, lengths)
    starts = [int(s) for s in np.cumsum([0] + lengths[:-1])]
    out = _DaskChunks(list(zip(parts_x, py, pw, po)), starts, int(sum(lengths)), meta, kind)
    out.collection = X
    out.lengths = lengths
    return out


def _sample_indices(chunks: _Chunks) -> tuple[list, np.ndarray | None]:
    """Per chunk the local rows of the knot sample (None: every row), and their global rows."""
    n = chunks.n
    if n <= EXACT_ROWS:
        return [None] * len(chunks.starts), None
    rng = np.random.default_rng(SAMPLE_SEED)
    rows = np.sort(rng.choice(n, size=SAMPLE_ROWS, replace=False))
    bounds = list(chunks.starts) + [n]
    cut = np.searchsorted(rows, bounds)
    return [rows[cut[i]:cut[i + 1]] - bounds[i] for i in range(len(chunks.starts))], rows


# --- the fit --------------------------------------------------------------------------------------
def fit(est: Any, X: Any, y: Any, sample_weight: Any, offset: Any, chunk_rows: Any) -> Any:
    """GAM.fit by the chunked method (see the module text)."""
    from vorel.model import Formula, _Model, _check_shape, _default_formula
    from vorel.terms import as_formula

    if est.missing not in ("raise", "drop"):
        raise ValueError(f"missing must be 'raise' or 'drop'; got missing={est.missing!r}")
    family = est._family()
    if family.name not in _FAMILIES:
        raise ValueError(f"family {est.family!r} cannot be fitted by the chunked method; it supports "
                         + ", ".join(_FAMILIES))
    if hasattr(est, "predict_proba"):
        raise ValueError(f"{type(est).__name__} does not take the chunked method; fit GAM(family='bernoulli') to "
                         "a 0/1 response instead")
    options = {k: v for k, v in est._options().items() if k not in ("select", "n_threads")}
    if options:
        raise ValueError(f"the chunked method fits the standard families without parameters; got "
                         f"{', '.join(sorted(options))}")
    if chunk_rows is None:
        chunk_rows = DEFAULT_CHUNK_ROWS
    if isinstance(chunk_rows, bool) or not isinstance(chunk_rows, (int, np.integer)) or chunk_rows < 1:
        raise ValueError(f"chunk_rows must be a positive integer; got chunk_rows={chunk_rows!r}")
    on_dask = any(is_dask_collection(v) for v in (X, y, sample_weight, offset))
    if on_dask and not is_dask_collection(X):
        raise TypeError("y, sample_weight or offset is a Dask collection but X is not; pass X as a Dask "
                        "DataFrame or Array too")

    # The formula is resolved against the columns before any pass over the data, so a missing
    # column is refused at once.
    if on_dask:
        meta_table = Table(X._meta if hasattr(X, "columns") else np.empty((0, X.shape[1])), "X")
    else:
        meta_table = Table(X, "X")
        _check_shape(meta_table)
    formula = as_formula(est.formula) if est.formula is not None else None
    if formula is not None:
        if formula.offset is not None and offset is not None:
            raise ValueError(f"the formula has {formula.offset.label} and fit() was given offset= as well; "
                             "use one of them")
        if y is None:
            if formula.response is None:
                raise ValueError(f"y is missing: {type(est).__name__} requires y to be passed, but the target y is "
                                 "None; pass y to fit() or name the response in the formula ('y ~ ...')")
            if not meta_table.has(formula.response):
                raise ValueError(meta_table.unknown_column_message(formula.response, "the response"))
        for t in list(formula.terms) + ([formula.offset] if formula.offset is not None else []):
            for key in t.columns:
                if not meta_table.has(key):
                    raise ValueError(meta_table.unknown_column_message(key, t.label))
    elif y is None:
        raise ValueError(f"y is missing: {type(est).__name__} requires y to be passed, but the target y is None; "
                         "pass y to fit() or name the response in the formula ('y ~ ...')")

    chunks = _dask_chunks(X, y, sample_weight, offset) if on_dask else \
        _memory_chunks(X, y, sample_weight, offset, int(chunk_rows))
    if chunks.n < 2:
        raise ValueError(f"a model needs at least 2 rows; got n_samples = {chunks.n}")

    # The knot sample: every row up to EXACT_ROWS, else a fixed-seed uniform sample.
    local, global_rows = _sample_indices(chunks)
    sx, sy, sw, so = chunks.gather(local)
    if global_rows is None:
        global_rows = np.arange(chunks.n)
    sample = Table(sx, "X")
    if formula is None:
        formula = _default_formula(sample, est.k)
    model = _Model(formula, sample)
    model.plan(sample)
    response = formula.response if y is None else None
    s_y = as_vector(sample.column(response) if response is not None else sy, "y", sample.n_rows)
    drop = np.zeros(sample.n_rows, dtype=bool)
    for key in model.read_keys():
        mask = missing_mask(sample.column(key))
        if mask.any():
            if est.missing == "raise":
                raise _missing_error(f"column {column_text(key)}", int(global_rows[np.flatnonzero(mask)[0]]))
            drop |= mask
    keep = ~drop & ~np.isnan(s_y)
    if not keep.any():
        raise ValueError("every row of the knot sample has a missing value in a column the model reads")
    for key in model.read_keys():
        values = sample.column(key)
        if not is_factor_like(values):
            v = numeric_values(values, f"column {column_text(key)}")
            bad = np.flatnonzero(~np.isfinite(v) & keep)
            if bad.size:
                raise ValueError(f"column {column_text(key)} must be finite; got {v[bad[0]]!r} at row "
                                 f"{int(global_rows[bad[0]])}")
    _learn_levels(model, chunks, sample, keep)
    x_sample = model.native_matrix(sample, keep if not keep.all() else None, training=True)
    model.check_training(x_sample)
    plan = _native._chunk_plan(family.name, x_sample, model.native_terms(), bool(est.select))
    job = _Job(model, plan.shape, family.name, response, formula.offset, est.missing)

    fitted, passes, n_dropped = _iterate(plan, chunks, job, family.name == "gaussian")
    est._set_fitted(fitted, model, family, list(meta_table.names), chunks.kind, n_dropped)
    est.n_passes_ = passes
    est.fit_method_ = "chunked"
    # Inspection reads training data: the rows of an in-memory fit, the knot sample of a Dask one.
    w_s = None if sw is None else as_vector(sw, "sample_weight", sample.n_rows)[keep]
    if formula.offset is not None:
        o_s = est._offset(model, sample, None, sample.n_rows, training=True)
        o_s = None if o_s is None else o_s[keep]
    else:
        o_s = None if so is None else as_vector(so, "offset", sample.n_rows)[keep]
    from vorel.model import _raw_copy

    est._training = {"X": x_sample, "y": s_y[keep], "weights": w_s, "offset": o_s,
                     "raw": {k: _raw_copy(sample.column(k), keep) for k in model.read_keys()}}
    return est


def _learn_levels(model: Any, chunks: _Chunks, sample: Table, keep: np.ndarray) -> None:
    """Factor levels from every row: the data themselves in memory, one pass over the factor
    columns of a Dask collection (a level missing from the knot sample still gets its code)."""
    if not chunks.dask:
        full = Table(chunks.meta, "X")
        if full.n_rows == sample.n_rows:
            model.learn_levels(sample, keep)
            return
        model.learn_levels(full, ~_missing_rows(model, full))
        return
    coded = [c for c in model.columns if c.encoding == "codes"]
    if not coded:
        return
    import dask

    if chunks.kind != "pandas":
        model.learn_levels(sample, keep)
        return
    coll = chunks.collection
    keys = [c.key for c in coded]
    # Distinct values per partition, merged here: a map and a small gather, no shuffle.
    (per_part,) = dask.compute([dask.delayed(_distinct)(p[0], keys) for p in chunks.parts])
    import pandas as pd

    found = {}
    for j, c in enumerate(coded):
        v = pd.unique(pd.Series(np.concatenate([np.asarray(u[j], dtype=object) for u in per_part]), dtype=object))
        series = pd.Series(v, dtype=object).astype(coll._meta[c.key].dtype)
        found[c.key] = FactorLevels.from_training(series, np.ones(len(series), dtype=bool), column_text(c.key))
    for i, c in enumerate(model.columns):
        if c.encoding == "codes":
            model.columns[i] = dataclasses.replace(c, levels=found[c.key])


def _distinct(part: Any, keys: list) -> list:
    import pandas as pd

    return [pd.unique(part[k].dropna()) for k in keys]


def _missing_rows(model: Any, table: Table) -> np.ndarray:
    drop = np.zeros(table.n_rows, dtype=bool)
    for key in model.read_keys():
        drop |= missing_mask(table.column(key))
    return drop


def _iterate(plan: Any, chunks: _Chunks, job: _Job, gaussian: bool):
    """Passes over the chunks until the fit settles; (fitted record, passes, rows dropped)."""
    sums = chunks.run(job, None)
    passes = 1
    n_dropped = int(sums[7])
    if gaussian:
        beta, rho, score, iters, conv = _native._chunk_step(plan, sums[0], sums[1], sums[2], int(sums[6]))
        fitted = _native._chunk_record(plan, *sums[:7], beta, rho, score, conv, iters)
        return fitted, passes, n_dropped
    beta_cur = None
    rho = None
    converged = False
    score = 0.0
    while True:
        beta_new, rho_new, score, _, _ = _native._chunk_step(plan, sums[0], sums[1], sums[2], int(sums[6]), rho)
        new = chunks.run(job, beta_new)
        passes += 1
        if beta_cur is not None:
            # A step that raises the penalised deviance (at the new smoothing parameters) is
            # halved towards the current coefficients.
            dp_old = _native._chunk_penalised_deviance(plan, sums[3], beta_cur, rho_new)
            delta = 10.0 * 1.4901161193847656e-8 * (abs(dp_old) + 0.1)
            halvings = 0
            while halvings < MAX_HALVINGS and passes < MAX_PASSES and not (
                    np.isfinite(new[3]) and
                    _native._chunk_penalised_deviance(plan, new[3], beta_new, rho_new) <= dp_old + delta):
                beta_new = 0.5 * (beta_new + beta_cur)
                new = chunks.run(job, beta_new)
                passes += 1
                halvings += 1
        rel_dev = abs(new[3] - sums[3]) / (abs(new[3]) + 0.1)
        if rho is None or rho.size == 0:
            moved = 0.0 if rho is not None else np.inf
        else:
            small = (np.abs(rho) < RHO_CAP) | (np.abs(rho_new) < RHO_CAP)
            moved = float(np.max(np.abs(rho_new - rho)[small])) if small.any() else 0.0
        beta_cur, rho, sums = beta_new, rho_new, new
        if rel_dev < DEVIANCE_TOL and moved < RHO_TOL:
            converged = True
            break
        if passes >= MAX_PASSES:
            break
    fitted = _native._chunk_record(plan, *sums[:7], beta_cur, rho, score, converged, passes)
    return fitted, passes, n_dropped


# --- prediction on a Dask collection ----------------------------------------------------------------
class _Frozen:
    """An object carried as its pickle bytes, pickled once on the caller and unpickled once per
    process that uses it (not once per chunk)."""

    def __init__(self, obj: Any):
        self.data = pickle.dumps(obj)
        self._obj = obj

    def __getstate__(self):
        return {"data": self.data}

    def __setstate__(self, state):
        self.data = state["data"]
        self._obj = None

    def get(self) -> Any:
        if self._obj is None:
            self._obj = pickle.loads(self.data)
        return self._obj


def _predict_part(part: Any, est: Any, kind: str):
    return est.get().predict(part, type=kind)


def _interval_part(part: Any, est: Any, level: float, scale: str):
    """One chunk's (mean, lower, upper), as a three-column frame or an (n, 3) array."""
    bands = est.get().predict_interval(part, level=level, scale=scale)
    if hasattr(part, "columns"):
        import pandas as pd

        return pd.DataFrame(dict(zip(_BAND_NAMES, bands)), index=part.index)
    return np.column_stack(bands) if len(part) else np.empty((0, 3))


_BAND_NAMES = ("mean", "lower", "upper")


def _light(est: Any) -> _Frozen:
    """The estimator without its training data, as shipped to every chunk."""
    light = copy.copy(est)
    light._training = None
    return _Frozen(light)


def _as_2d_dask_array(X: Any) -> Any:
    if hasattr(X, "map_blocks") and getattr(X, "ndim", 0) == 2:
        return X.rechunk({1: -1})
    raise TypeError(f"X must be a Dask DataFrame or a 2-D Dask Array; got {type(X).__name__}")


def _no_offset(offset: Any) -> None:
    if offset is not None:
        raise ValueError("offset= is not taken with a Dask X; name the offset in the formula (offset(col))")


def predict(est: Any, X: Any, offset: Any, kind: str):
    """A lazy Dask result: est.predict applied chunk by chunk."""
    _no_offset(offset)
    light = _light(est)
    if hasattr(X, "columns") and hasattr(X, "map_partitions"):
        import pandas as pd

        if kind == "terms":
            meta = pd.DataFrame({t.label: pd.Series(dtype=float) for t in est._model.terms})
        else:
            meta = pd.Series(dtype=float, name=kind)
        return X.map_partitions(_predict_part, light, kind, meta=meta)
    X = _as_2d_dask_array(X)
    if kind == "terms":
        return X.map_blocks(_predict_part, light, kind, dtype=float, chunks=(X.chunks[0], (len(est._model.terms),)))
    return X.map_blocks(_predict_part, light, kind, dtype=float, drop_axis=1)


def predict_interval(est: Any, X: Any, offset: Any, level: float, scale: str) -> tuple:
    """Lazy Dask (mean, lower, upper): each chunk's band computed once, however many of the
    three parts are asked for in one compute."""
    _no_offset(offset)
    light = _light(est)
    if hasattr(X, "columns") and hasattr(X, "map_partitions"):
        import pandas as pd

        meta = pd.DataFrame({nm: pd.Series(dtype=float) for nm in _BAND_NAMES})
        bands = X.map_partitions(_interval_part, light, level, scale, meta=meta)
        return tuple(bands[nm] for nm in _BAND_NAMES)
    X = _as_2d_dask_array(X)
    bands = X.map_blocks(_interval_part, light, level, scale, dtype=float, chunks=(X.chunks[0], (3,)))
    return tuple(bands[:, j] for j in range(3))
