// Fitting a model of named terms: the checks on the arrays, the choice of route (the family's
// own route: the standard driver, or the joint searches of the shape-aware, ordered categorical
// and quantile families), and the offset carried into the inner solvers.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "design/model.h"
#include "family/family.h"
#include "fit/record.h"
#include "util/eigen.h"
#include "util/error.h"
#include "util/progress.h"
#include "util/xview.h"

namespace vorel {

struct ModelSpec {
  std::string family_name;  // as the caller spelled it, for messages
  Family family;            // resolved, with its parameters already checked
  std::vector<ModelTerm> terms;
  bool select = false;      // a selection penalty on every smooth's null space
  // Watches a fit of the standard families (may be null); the other families' routes do not
  // report progress.
  const ProgressObserver* progress = nullptr;
};

// The lengths of y, weights and offset against the rows of x: the first checks of fit_model and
// of the chunked method's statistics.
Status check_lengths(const XView& x, const Vec& y, const std::optional<Vec>& weights,
                     const std::optional<Vec>& offset);

// Errors, in order: no terms; y, weights or offset of the wrong length; a weight that is
// negative or not finite; an offset that is not finite; then the design build and the fit.
//
// A model of exactly one cr, cr_stable or re term (without fixed smoothing parameters or
// selection) is fitted from the same design as the single-smooth entry (every family), so both
// give the same fit; its predictor is an additive one of that single term, reading the term's own
// column. Every other model goes through the model design and the family's route, which searches
// every smoothing parameter (and the family's shape parameters, cut points or nothing more).
// The design a model's fit builds from x: a model of one cr, cr_stable or re smooth (no select,
// no fixed sp) through the single-smooth entry's design, so both entries fit the same model;
// every other model through the additive model design.
Result<Design> model_design(const ModelSpec& spec, const XView& x);

Result<FittedGam> fit_model(const ModelSpec& spec, const XView& x, const Vec& y,
                            std::optional<Vec> weights, std::optional<Vec> offset);

}  // namespace vorel
