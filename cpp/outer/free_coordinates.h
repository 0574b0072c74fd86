// A search over some coordinates of a score's argument while the others stay where the caller
// put them (smoothing parameters fixed by the user). The optimiser is unchanged: it is handed a
// score of the free coordinates only, built around the full score.
#pragma once

#include <functional>
#include <limits>
#include <utility>
#include <vector>

#include "outer/newton.h"
#include "util/eigen.h"
#include "util/error.h"

namespace vorel {

struct FreeCoordinates {
  Vec full;                         // the fixed coordinates hold their values
  std::vector<Eigen::Index> free;   // positions moved by the search, ascending

  // Every coordinate free when `fixed` is empty; otherwise fixed[i] is the value of coordinate i,
  // NaN where it is free. `n` is the number of coordinates.
  static FreeCoordinates from_fixed(const std::vector<double>& fixed, Eigen::Index n);

  bool all_free() const { return static_cast<Eigen::Index>(free.size()) == full.size(); }
  bool none_free() const { return free.empty(); }
  Vec expand(const Vec& z) const;    // free values -> full vector
  Vec restrict(const Vec& v) const;  // full vector -> its free entries
};

// log(lambda) of fixed smoothing parameters, NaN kept where the fit chooses them.
std::vector<double> fixed_log_lambda(const std::vector<double>& fixed_lambda);

// The joint vector (rho_1 .. rho_m, shape coordinates...) of n coordinates, m the length of
// fixed_lambda when it is given: rho_j fixed at log(fixed_lambda[j]) where that is not NaN, the
// shape coordinates always free.
FreeCoordinates joint_coordinates(const std::vector<double>& fixed_lambda, Eigen::Index n);

struct ValueGradient {
  double value = 0.0;
  Vec gradient;  // over all coordinates
  double edf = std::numeric_limits<double>::quiet_NaN();  // for progress reports; NaN: not known
};
using ValueGradientFn = std::function<Result<ValueGradient>(const Vec&)>;

// The score of the free coordinates: value and restricted gradient of `eval` at expand(z); the
// Hessian from central differences (step `step`) of that restricted gradient along the free
// coordinates only, symmetrised. So a search with f fixed of m coordinates costs 2 (m - f) + 1
// evaluations per point, as if the fixed ones did not exist.
ScoreFn score_on_free(FreeCoordinates map, ValueGradientFn eval, double step);

// The search of a route whose score `full` gives value, gradient and Hessian over every
// coordinate, from `start` (all coordinates; the fixed ones are taken from map.full): `full`
// itself when every coordinate is free; one evaluation of `value_gradient` when none is
// (iterations 0, converged); otherwise the search on score_on_free. The result's rho holds
// every coordinate.
// `trial` (optional, over every coordinate) gives the value alone for the line-search trials, as
// in optimize; `options` are the search's.
Result<OuterResult> optimize_on_free(const FreeCoordinates& map, const ScoreFn& full,
                                     const ValueGradientFn& value_gradient, const Vec& start, double step,
                                     const TrialFn& trial = {}, SearchOptions options = {});

}  // namespace vorel
