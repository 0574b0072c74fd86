"""vorel: generalized additive models with automatic smoothness selection."""

# The one place the version is written: pyproject.toml reads it from here.
__version__ = "0.1.0"

from vorel._vorel_native import FittedGam, InternalFailure, fit, fit_additive
from vorel._vorel_native import __all__  # noqa: F401  ["FittedGam", "fit", "fit_additive"]
from vorel import _pickling  # noqa: E402,F401  (registers how a FittedGam pickles)
from vorel.model import GAM, GAMClassifier, NotFittedError, QuantileFits, load
from vorel.terms import Formula, f, l, parse_formula, re, s, te

# Looking at fits: numbers in `vorel.inspect`, pictures in `vorel.plot` (which imports
# matplotlib only when it draws).
from vorel import inspect, plot  # noqa: E402,F401
from vorel._view import ModelView, TermView, view_from_fitted  # noqa: E402,F401
