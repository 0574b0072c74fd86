/*
 * Runs a search over only some coordinates of a score's argument. from_fixed splits the
 * coordinates into fixed values kept in `full` and an ascending list of free positions. expand and
 * restrict translate between the free vector and the full one. score_on_free wraps a full
 * value-and-gradient function so that the optimiser sees only the free coordinates, and
 * optimize_on_free picks between the full score, a single evaluation and that wrapped search.
 */
#include "outer/free_coordinates.h"

#include <cmath>

#include "score/fd_hessian.h"

namespace vorel {

FreeCoordinates FreeCoordinates::from_fixed(const std::vector<double>& fixed, Eigen::Index n) {
  FreeCoordinates map;
  map.full = Vec::Zero(n);
  for (Eigen::Index i = 0; i < n; ++i) {
    const auto u = static_cast<std::size_t>(i);
    // A coordinate past the end of `fixed`, or NaN there, is free. For example, fixed {0.5, NaN}
    // with n = 3 gives full (0.5, 0, 0) and free {1, 2}. The zeros are overwritten by expand.
    if (u < fixed.size() && !std::isnan(fixed[u])) map.full[i] = fixed[u];
    else map.free.push_back(i);
  }
  return map;
}

std::vector<double> fixed_log_lambda(const std::vector<double>& fixed_lambda) {
  std::vector<double> out(fixed_lambda.size());
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = std::isnan(fixed_lambda[i]) ? fixed_lambda[i] : std::log(fixed_lambda[i]);
  return out;
}

FreeCoordinates joint_coordinates(const std::vector<double>& fixed_lambda, Eigen::Index n) {
  std::vector<double> fixed(static_cast<std::size_t>(n), std::nan(""));
  const std::vector<double> fixed_rho = fixed_log_lambda(fixed_lambda);
  // Entries of fixed_lambda beyond n are dropped, and coordinates beyond its length stay NaN, so
  // they are free.
  for (std::size_t i = 0; i < fixed_rho.size() && i < fixed.size(); ++i) fixed[i] = fixed_rho[i];
  return FreeCoordinates::from_fixed(fixed, n);
}

Vec FreeCoordinates::expand(const Vec& z) const {
  if (z.size() != static_cast<Eigen::Index>(free.size())) throw InternalFault("FreeCoordinates::expand: size");
  Vec v = full;
  for (std::size_t i = 0; i < free.size(); ++i) v[free[i]] = z[static_cast<Eigen::Index>(i)];
  return v;
}

Vec FreeCoordinates::restrict(const Vec& v) const {
  if (v.size() != full.size()) throw InternalFault("FreeCoordinates::restrict: size");
  Vec z(static_cast<Eigen::Index>(free.size()));
  for (std::size_t i = 0; i < free.size(); ++i) z[static_cast<Eigen::Index>(i)] = v[free[i]];
  return z;
}

ScoreFn score_on_free(FreeCoordinates map, ValueGradientFn eval, double step) {
  return [map = std::move(map), eval = std::move(eval), step](const Vec& z) -> Result<ScoreWithHessian> {
    VOREL_TRY(ValueGradient centre, eval(map.expand(z)));
    // Differences are taken in z only, and each one evaluates at a full vector whose fixed entries
    // come from map.full.
    VOREL_TRY(Mat h, central_difference_hessian(z, step, [&](const Vec& zz) -> Result<Vec> {
                VOREL_TRY(ValueGradient g, eval(map.expand(zz)));
                return map.restrict(g.gradient);
              }));
    return ScoreWithHessian{centre.value, map.restrict(centre.gradient), std::move(h), centre.edf};
  };
}

Result<OuterResult> optimize_on_free(const FreeCoordinates& map, const ScoreFn& full,
                                     const ValueGradientFn& value_gradient, const Vec& start, double step,
                                     const TrialFn& trial, SearchOptions options) {
  // The start is passed unrestricted, since every coordinate moves.
  if (map.all_free()) return optimize(full, start, trial, nullptr, options);
  if (map.none_free()) {
    VOREL_TRY(ValueGradient at, value_gradient(map.full));
    // The start is ignored: rho is map.full, with 0 iterations and converged.
    return OuterResult{map.full, at.value, 0, true};
  }
  TrialFn free_trial;
  // Capturing by reference is valid because free_trial is only called inside the optimize call
  // below.
  if (trial) free_trial = [&](const Vec& z) { return trial(map.expand(z)); };
  VOREL_TRY(OuterResult outer,
            optimize(score_on_free(map, value_gradient, step), map.restrict(start), free_trial, nullptr, options));
  // The optimiser returns free coordinates only; expanding restores the fixed ones.
  outer.rho = map.expand(outer.rho);
  return outer;
}

}  // namespace vorel
