// The fixed texts of the Python surface: the docstrings (with the interpreter's text signatures,
// "name(...)\n--\n\n", where a callable carries one) of the entry points, of FittedGam and of
// its properties and methods. They describe the families, designs and limits of the fit routes
// and the fields of the record, so they are kept here beside those, as plain strings; the
// binding attaches them unchanged.
#pragma once

namespace vorel::docs {

// The text describes an exception type deriving from BaseException rather than Exception, so a
// plain `except Exception` does not catch it.
inline constexpr char kInternalFailureDoc[] =
    "Signals a failure inside the vorel extension: the native core met a state it treats as\n"
    "impossible (an index outside an array, a decomposition assumed not to fail, a record\n"
    "lacking a required element). No ordinary input is meant to reach it.\n"
    "\n"
    "It derives directly from BaseException, not Exception, so ordinary `except Exception`\n"
    "handlers do not swallow it; like SystemExit it normally propagates to the top of the\n"
    "program. Please report it together with the input that triggered it.";

inline constexpr char kFitDoc[] =
    "fit(family_name, x, y, weights=None, k=10, design='cr', theta=None, nu=None, sigma2=None, "
    "tweedie_p=None, tweedie_phi=None, r=None, tau=None, elf_sigma=None, elf_lambda=None)\n"
    "--\n"
    "\n"
    "Fit a GAM with one smooth of the first column of `x`.\n"
    "\n"
    "`family_name` and `design` are exact, case-sensitive names; the family's own parameters\n"
    "are checked before any work starts.\n"
    "\n"
    "Families (link; parameters and their defaults):\n"
    "  \"gaussian\"                              identity link\n"
    "  \"bernoulli\", \"binomial\"                 logit link\n"
    "  \"poisson\"                               log link\n"
    "  \"quasipoisson\"                          log link, estimated scale\n"
    "  \"quasibinomial\"                         logit link, estimated scale\n"
    "  \"gamma\"                                 log link\n"
    "  \"inverse_gaussian\", \"inverse.gaussian\"  log link\n"
    "  \"negbin\", \"nb\"                          log link; theta, defaults to 2.0\n"
    "  \"tdist\", \"scat\"                         identity link; nu and sigma2, defaults 5.0 and 1.0\n"
    "  \"tweedie\", \"tw\"                         log link; tweedie_p and tweedie_phi, defaults\n"
    "                                          1.5 and 1.0\n"
    "  \"ocat\"                                  identity link; r (>= 3 ordered categories)\n"
    "                                          required; thresholds start at r - 2 zeros\n"
    "  \"elf\", \"quantile\"                       identity link; tau, elf_sigma and elf_lambda,\n"
    "                                          defaults 0.5, 0 and 0\n"
    "\n"
    "The shape parameters of negbin, tdist, tweedie and ocat are estimated together with the\n"
    "smoothing parameter, starting from the values given.\n"
    "\n"
    "Designs: \"cr\" (cubic regression spline with `k` knots), \"cr_stable\" (its stably\n"
    "reparametrised variant, `k` knots) and \"re\" (random effect of the distinct values of\n"
    "column 0; `k` is ignored).\n"
    "\n"
    "`x` is a 2-D float64 array (any memory layout), `y` and `weights` 1-D float64 arrays;\n"
    "parameters the chosen family does not use are ignored. Returns a FittedGam.\n"
    "\n"
    "`y` and `weights` must be finite; weights may be negative but not all zero. Designs are\n"
    "sized before anything is allocated: a fit takes at most 1000 coefficients (`k` for \"cr\"\n"
    "and \"cr_stable\", one per level plus the intercept for \"re\"), a model matrix of at\n"
    "most 2**30 entries (rows x coefficients), and \"ocat\" at most r = 30 categories.";

// The families it calls single-smooth are exactly the non-standard entries of kFamilies, which
// dispatch_fit_additive refuses. A tensor term counts as one term with two smoothing parameters,
// so its penalties outnumber its terms.
inline constexpr char kFitAdditiveDoc[] =
    "fit_additive(family_name, x, y, terms, weights=None)\n"
    "--\n"
    "\n"
    "Fit a multi-smooth additive model `y ~ s(x_{c_0}) + s(x_{c_1}) + ...`.\n"
    "\n"
    "`terms` is a Python list of `(col, basis_name, k)` tuples, one per smoothing term, with\n"
    "`basis_name` one of \"cr\", \"cr_stable\" or \"re\"; `k` is the basis size used by \"cr\"\n"
    "and \"cr_stable\" and ignored by \"re\" (it may be omitted, defaulting to 10). A\n"
    "tensor-product term of two columns is written `((col_a, col_b), \"te\", (k_a, k_b))`.\n"
    "Each term gets its own smoothing parameter (a tensor term two).\n"
    "\n"
    "Family names are those of `fit` minus the families that require a single smooth (tdist,\n"
    "scat, negbin, tweedie, ocat, elf, quantile), which fail with a message directing the\n"
    "caller back to `fit`. Returns a FittedGam.\n"
    "\n"
    "The limits of `fit` apply to the whole model: at most 1000 coefficients over all terms and\n"
    "the intercept, and a model matrix of at most 2**30 entries.";

// One entry per penalty, not per term: a model with one cr term and one tensor term has rho of
// length 3.
inline constexpr char kRhoDoc[] =
    "Fitted log smoothing parameters `ρ` as a 1-D float64 array.\n\n"
    "Length 1 for single-smooth fits (\"cr\", \"re\", \"cr_stable\") and one per term for additive\n"
    "fits; with tensor terms the length is J, one per penalty (a tensor term has two).";
// Coefficient order follows the column order of term_col_ranges, with the intercept at index 0.
inline constexpr char kBetaDoc[] =
    "Fitted coefficients `β̂` as a 1-D float64 array of length p.\n\n"
    "The intercept first, then each term's columns in term order (see `term_col_ranges`).";
// For the fixed-scale families the value reported is 1, not an estimate.
inline constexpr char kScaleDoc[] =
    "The scale (dispersion) of the fit, a float.\n\n"
    "Estimated for families with a free scale (gaussian, the quasi families, gamma, inverse\n"
    "gaussian); otherwise the value the family fixes (1 for poisson and bernoulli).";
inline constexpr char kEdfTotalDoc[] =
    "Total effective degrees of freedom of the fit, the intercept included (a float).";
// Documents the row count of the fitted data, as n is taken from x.rows in dispatch_fit.
inline constexpr char kNDoc[] = "Number of rows (observations) the fit used, an int.";
// A fit whose smoothing parameters are all fixed reports 0 here because no search ran.
inline constexpr char kNItersDoc[] =
    "Number of steps the smoothing-parameter search took, an int (0 when every smoothing\n"
    "parameter was fixed).";
// True only when every test that ran passed, the coefficient iterations and, if present, the
// smoothing-parameter search.
inline constexpr char kConvergedDoc[] =
    "Whether the fit met its convergence tests, a bool: the iterations for the coefficients and,\n"
    "where one ran, the search over the smoothing parameters.";
// Which criterion is reported depends on the family: REML for gaussian, LAML for the others.
inline constexpr char kRemlValueDoc[] =
    "The minimised smoothness-selection criterion at the fitted smoothing parameters, a float:\n"
    "the restricted likelihood (REML) for gaussian responses, its Laplace approximation (LAML)\n"
    "otherwise.";
// Element-wise exp of rho, in the same order; for example rho = 0 gives lambda = 1 and rho = 2
// about 7.39.
inline constexpr char kLambdaDoc[] =
    "Fitted smoothing parameters `λ_j = exp(ρ_j)` per term.\n\n"
    "1-D float64 array of shape `(J,)`, in the order of `rho`.";
// The intercept's one degree of freedom is excluded, so edf_total 5.2 means these entries sum to
// 4.2.
inline constexpr char kEdfPerTermDoc[] =
    "Per-term effective degrees of freedom.\n\n"
    "1-D float64 array of shape `(J,)`, one entry per penalty; the entries sum to\n"
    "`edf_total - 1`, the intercept excluded.";
// For the ordered categorical family, R categories give R - 2 thresholds, the same count as the
// zeros family_value starts from; R = 5 gives three thresholds and six boundaries.
inline constexpr char kShapeParamsDoc[] =
    "Family-specific fitted shape parameters as a 1-D float64 array.\n\n"
    "Empty for families without any (Gaussian, Bernoulli, Poisson, ...). For the ordered\n"
    "categorical family: the R - 2 log-gap thresholds θ_j, which map to the R + 1 category\n"
    "boundaries; [log σ², log(ν - 2)] for the scaled t family; [log θ] for the negative\n"
    "binomial; the fitted Tweedie pair for the Tweedie family.";

// "$self" marks the bound instance and "/" makes the preceding parameters positional-only in the
// text signature. The covariance is the estimated scale times the inverse penalised Hessian, or
// the inverse alone when the scale is fixed at 1.
inline constexpr char kDoc_vcov[] =
    "vcov($self, /)\n--\n\n"
    "Posterior covariance of β̂ — `σ̂² · A⁻¹`.\n\n"
    "A fresh p x p float64 array: the scale estimate times the inverse of the penalised\n"
    "Hessian at the optimum (unscaled when the scale is fixed at 1).";

// Ranges are half-open; a single-smooth fit with p = 10 gives [(1, 10)], covering columns 1 to 9,
// with column 0 the intercept.
inline constexpr char kDoc_term_col_ranges[] =
    "term_col_ranges($self, /)\n--\n\n"
    "Per-term column ranges into the lpmatrix `[1 | C_1 | C_2 | …]`.\n\n"
    "A list of `(first, last_exclusive)` pairs, one per term in term order (a tensor term has\n"
    "one pair although it has two penalties); a single-smooth fit gives `[(1, p)]`. The\n"
    "intercept always sits at column 0, outside any term range.";

// The returned matrix has the same column layout as term_col_ranges, so slicing it by a term's
// range isolates that term's contribution.
inline constexpr char kDoc_evaluate_lpmatrix[] =
    "evaluate_lpmatrix($self, /, x_new)\n--\n\n"
    "Rebuild the design matrix (lpmatrix) at new `x_new`.\n\n"
    "Returns an `(n_new, p)` float64 array: column 0 is the intercept and columns 1..p the\n"
    "per-term blocks (see `term_col_ranges`). Use it with the coefficients for partial or\n"
    "subset predictions, or with `vcov()` for posterior sampling.";

// Only the linear predictor, with no offset; the offset form goes through kPredictModelDoc.
inline constexpr char kDoc_predict[] =
    "predict($self, /, x_new)\n--\n\n"
    "Predict η (linear predictor) on new x.\n\n"
    "`x_new` is a float64 array of shape `(n_new, n_input_dims)`; returns η = X β as an\n"
    "array of shape `(n_new,)`.";

// The inverse link is applied to each eta separately, so no interval or covariance enters.
inline constexpr char kDoc_predict_response[] =
    "predict_response($self, /, x_new)\n--\n\n"
    "Predict μ (response scale) by inverse-linking η elementwise.";

// The bounds for "response" are the link-scale bounds mapped through the inverse link, not a
// separate interval computed on the mean scale.
inline constexpr char kDoc_predict_ci[] =
    "predict_ci($self, /, x_new, level=0.95, scale='response')\n--\n\n"
    "Wald-style CI for predictions at `x_new`.\n\n"
    "Returns `(mean, lo, hi)`, three float64 arrays of shape `(n_new,)`, from the posterior\n"
    "covariance and the two-sided normal critical value at `level`. `scale` accepts \"link\"\n"
    "(η) or \"response\" (μ, the bounds mapped through the inverse link).";

// The frame is magic, format version and payload length ahead of a JSON body, which deserialize
// reads back.
inline constexpr char kDoc_serialize[] =
    "serialize($self, /)\n--\n\n"
    "Serialize the fit to a length-framed binary buffer (magic + format version + payload\n"
    "length + JSON body).\n\n"
    "The fit round-trips bit for bit through `FittedGam.deserialize`; predictions are\n"
    "identical after a reload.";

// "cls" marks it as a classmethod in the text signature; each listed failure raises ValueError,
// not the internal failure type.
inline constexpr char kDoc_deserialize[] =
    "deserialize(cls, /, bytes)\n--\n\n"
    "Classmethod: rebuild a :class:`FittedGam` from the bytes produced by `serialize`.\n\n"
    "Raises ValueError on a bad magic, an unsupported version, a truncated body or\n"
    "unparseable JSON.";

// Pickling reuses serialize and deserialize, so a pickle holds the same binary frame and
// round-trips the same way.
inline constexpr char kDoc_reduce[] =
    "__reduce__($self, /)\n--\n\n"
    "Pickle support: `pickle.dumps(fit)` and `pickle.loads(...)` work by routing through\n"
    "`serialize` and `FittedGam.deserialize`, so the pickle stream carries the same compact\n"
    "binary frame.";

// Broadcasting applies only when one side has a single row: x_a with 1 row and x_b with 4 rows
// gives four contrasts, while 2 rows against 4 is refused.
inline constexpr char kDoc_predict_diff[] =
    "predict_diff($self, /, x_a, x_b, level=0.95)\n--\n\n"
    "Wald CI for the contrast `Δ = predict(x_a) - predict(x_b)`.\n\n"
    "Returns `(diff, lo, hi)` on the η (link) scale. When one of the arrays has a single row\n"
    "it is broadcast against every row of the other; otherwise the row counts must match.";

// The only constructors are the fit entry points and deserialize; properties hand back copies, so
// changing one leaves the fit unchanged.
inline constexpr char kClassDoc[] =
    "A fitted generalized additive model.\n\n"
    "Returned by `fit` and `fit_additive` (and `FittedGam.deserialize`); there is no public\n"
    "constructor. The object is immutable: properties return fresh copies, and the methods\n"
    "predict on new data, give Wald intervals and serialize the fit.";

// Documents the private entry of the modelling layer. Inner progress calls happen only when
// progress_inner is set, and only for the standard families.
inline constexpr char kFitModelDoc[] =
    "Fit a model of named terms (private: the modelling layer's entry point).\n\n"
    "`terms` is a list of dicts, one per term, each with \"kind\", \"label\" and \"cols\"; "
    "`options` holds the family parameters, \"select\" and \"n_threads\" (threads of the "
    "independent inner fits: a positive int, or None for every core). `progress`, a callable, "
    "is called as progress(\"outer\", {iteration, score, gradient_norm, edf}) at each point the "
    "smoothing parameter search accepts and, with `progress_inner`, as progress(\"inner\", "
    "{iteration, deviance, penalized_deviance, step_halvings}) at each inner iteration "
    "(standard families).";

// Documents the private call served by predict_on_scale in dispatch.cpp: the scale name is checked
// first, then the level decides between eta or mu and the (mean, lo, hi) band.
inline constexpr char kPredictModelDoc[] =
    "Predictions with an offset (private): eta or mu at `x_new`, or with `level` the Wald band "
    "(mean, lo, hi).";

}  // namespace vorel::docs
