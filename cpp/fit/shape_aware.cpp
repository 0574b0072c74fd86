// Fit routes of the negative binomial, scaled t and Tweedie families: checks in the documented
// order, the joint search over (rho_1 .. rho_m, shape coordinates), the final fit and the record.
#include "fit/shape_aware.h"

#include <algorithm>
#include <thread>
#include <vector>

#include "fit/assemble.h"
#include "inner/pirls.h"
#include "outer/free_coordinates.h"
#include "score/shape_aware.h"

namespace vorel {

namespace {

Status check_design(const Design& design, u64 n) {
  if (static_cast<u64>(design.x.rows()) != n)
    return fail(VorelError::internal("design rows differ from the rows of x"));
  const std::size_t m = design.penalties.size();
  if (design.penalty_ranks.size() != m || design.penalty_log_dets.size() != m)
    return fail(VorelError::internal("design carries inconsistent penalty lists"));
  return {};
}

// What multiplies A^-1 in the record's covariance. The Tweedie working weights leave phi out,
// so phi scales A^-1; the scaled t weights already divide by sigma^2, and the negative binomial
// has no dispersion beyond its shape theta, so A^-1 is the covariance itself for both.
double covariance_dispersion(const NegBin&) { return 1.0; }
double covariance_dispersion(const TDist&) { return 1.0; }
double covariance_dispersion(const Tweedie& f) { return f.phi; }

// Median of the response (0 for none); the scaled t fit starts halfway to it.
double median_of(const Vec& y) {
  if (y.size() == 0) return 0.0;
  std::vector<double> v(y.data(), y.data() + y.size());
  const auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
  std::nth_element(v.begin(), mid, v.end());
  if (v.size() % 2 == 1) return *mid;
  return 0.5 * (*mid + *std::max_element(v.begin(), mid));
}

// The gradient of the joint score from central differences of its values (step 1e-4) in each
// free coordinate of `map`; 0 in the fixed ones.
template <class Model>
Result<Vec> value_gradient(const JointScore<Model>& score, const Vec& z, const FreeCoordinates& map) {
  constexpr double kStep = 1e-4;
  Vec g = Vec::Zero(z.size());
  for (const Eigen::Index k : map.free) {
    Vec up = z, dn = z;
    up[k] += kStep;
    dn[k] -= kStep;
    VOREL_TRY(JointEval a, score.eval_value(up));
    VOREL_TRY(JointEval b, score.eval_value(dn));
    g[k] = (a.value - b.value) / (2.0 * kStep);
  }
  return g;
}

// Joint search from (rho = 0, shape0), final fit at the optimum, record. `scale_of` maps the
// unpacked family to the reported dispersion.
template <class Model, class ScaleOf>
Result<FittedGam> joint_fit(Model model, const Vec& shape0, Design& design, u64 n, const Vec& y,
                            std::optional<Vec> weights, ScaleOf scale_of, ShapeFitStats* stats,
                            std::optional<Vec> offset) {
  const Eigen::Index m = static_cast<Eigen::Index>(design.penalties.size());
  Vec z0(m + shape0.size());
  z0.head(m).setZero();
  z0.tail(shape0.size()) = shape0;
  const FreeCoordinates map = joint_coordinates(design.fixed_lambda, z0.size());
  FitProblem problem = problem_from_design(design, y, std::move(weights), 1e-9, std::move(offset));
  attach_cr_structure(problem, design, kStructuredShapeSearchFromP);
  JointScore<Model> score(problem, model);
  // Two workers pay on two cores (measured in bench/bench_shape.py); the helper thread lives
  // only inside one Hessian evaluation.
  score.set_workers(stats ? stats->workers : (std::thread::hardware_concurrency() >= 2 ? 2 : 1));
  // A line-search trial is judged on the score's value alone: one inner fit, not a Hessian. Its
  // evaluation is kept for the point the search accepts, and that point's Hessian is worked out
  // only where the search may step from it (not where it stops on the gradient).
  struct Kept {
    JointEval score;
  };
  TrialMemo<Kept> memo;
  ScoreFn f = [&](const Vec& z) -> Result<ScoreWithHessian> {
    VOREL_TRY(Kept at, memo.take_or(z, [&]() -> Result<Kept> {
      VOREL_TRY(JointEval e, score.eval_value(z));
      return Kept{std::move(e)};
    }));
    VOREL_TRY(JointEval centre, score.eval_grad_from(z, std::move(at.score)));
    ScoreWithHessian out{centre.value, std::move(centre.gradient), Mat()};
    out.deferred_hessian = [&score, z, c = std::move(centre.centre)]() { return score.hessian_at(z, c); };
    return out;
  };
  ValueGradientFn vg = [&](const Vec& z) -> Result<ValueGradient> {
    VOREL_TRY(JointEval e, score.eval_grad(z));
    return ValueGradient{e.value, std::move(e.gradient)};
  };
  TrialFn trial = [&](const Vec& z) -> Result<double> {
    return memo.trial(z, [&]() -> Result<Kept> {
      VOREL_TRY(JointEval e, score.eval_value(z));
      return Kept{std::move(e)};
    });
  };
  auto outer_r = optimize_on_free(map, f, vg, z0, 1e-5, trial, search_options(problem));
  if (outer_r && !outer_r->converged) {
    // The smoothing-parameter components are envelope gradients, exact only where the inner fit
    // minimises the penalised deviance with working weights that do not move with beta. Where
    // they are not, the search can stop where the envelope gradient
    // still points uphill of the score itself. From there, a search with the gradient taken from
    // the score's values in every coordinate, on the Hessian of the point it starts from, ends
    // at the score's own minimum. It gets a bounded number of evaluations (each 2 K + 1 inner
    // fits); the point it reaches is kept only when its score is no worse.
    const auto start = score.eval_value_grad_hess(outer_r->rho);
    if (start) {
      const Mat h0 = start->hessian;
      int budget = 40;
      auto exact = [&](const Vec& z) -> Result<ValueGradient> {
        if (--budget < 0) return fail(VorelError::internal("joint search: evaluation budget spent"));
        VOREL_TRY(JointEval e, score.eval_value(z));
        VOREL_TRY(Vec g, value_gradient(score, z, map));
        return ValueGradient{e.value, std::move(g)};
      };
      ScoreFn fe = [&](const Vec& z) -> Result<ScoreWithHessian> {
        VOREL_TRY(ValueGradient e, exact(z));
        return ScoreWithHessian{e.value, std::move(e.gradient), h0};
      };
      ScoreFn fe_free = [&](const Vec& zf) -> Result<ScoreWithHessian> {
        VOREL_TRY(ValueGradient e, exact(map.expand(zf)));
        Mat hf(static_cast<Eigen::Index>(map.free.size()), static_cast<Eigen::Index>(map.free.size()));
        for (std::size_t i = 0; i < map.free.size(); ++i)
          for (std::size_t j = 0; j < map.free.size(); ++j)
            hf(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = h0(map.free[i], map.free[j]);
        return ScoreWithHessian{e.value, map.restrict(e.gradient), std::move(hf)};
      };
      Result<OuterResult> polished = fail(VorelError::internal("unset"));
      if (map.all_free()) {
        polished = optimize(fe, outer_r->rho, {}, nullptr, search_options(problem));
      } else {
        polished = optimize(fe_free, map.restrict(outer_r->rho), {}, nullptr, search_options(problem));
        if (polished) polished->rho = map.expand(polished->rho);
      }
      if (polished && polished->value <= outer_r->value) {
        polished->iterations += outer_r->iterations;
        outer_r = std::move(polished);
      }
    }
  }
  if (stats) stats->inner_fits = score.inner_fits();
  if (!outer_r) return fail(std::move(outer_r).error());
  OuterResult outer = std::move(*outer_r);

  const auto fam = score.family_at(outer.rho);
  Vec rho = outer.rho.head(m);
  if (stats) stats->inner_fits += 1;
  VOREL_TRY(InnerFit fit, pirls(problem, fam, rho));
  FinalFitSummary summary = summarize_final_fit(problem, fit, rho);
  const double scale = scale_of(fam);
  Vec shape = outer.rho.tail(outer.rho.size() - m);
  return assemble_record(std::move(fit), ConvergenceReport::SearchAndFinalFit, rho, scale,
                         std::move(summary), n, outer, std::move(design.predictor),
                         decltype(fam)::link_kind, std::move(shape), covariance_dispersion(fam));
}

}  // namespace

Result<FittedGam> fit_negbin_counted(const NegBin& family, Design design, u64 n, const Vec& y,
                                     std::optional<Vec> weights, ShapeFitStats* stats,
                                     std::optional<Vec> offset) {
  VOREL_CHECK(check_lengths(n, y, weights));
  VOREL_CHECK(check_weights(weights));
  VOREL_CHECK(negbin_check_init(family));
  VOREL_CHECK(check_each_response(family, y));
  VOREL_CHECK(check_design(design, n));
  Vec s0(1);
  s0 << std::log(family.theta);
  return joint_fit(NegBinModel{}, s0, design, n, y, std::move(weights),
                   [](const NegBin& f) { return f.theta; }, stats, std::move(offset));
}

Result<FittedGam> fit_tdist_counted(const TDist& family, Design design, u64 n, const Vec& y,
                                    std::optional<Vec> weights, ShapeFitStats* stats,
                                     std::optional<Vec> offset) {
  VOREL_CHECK(check_lengths(n, y, weights));
  VOREL_CHECK(check_weights(weights));
  VOREL_CHECK(tdist_check_init(family));
  VOREL_CHECK(check_each_response(family, y));
  VOREL_CHECK(check_design(design, n));
  Vec s0(2);
  s0 << std::log(family.sigma2), std::log(family.nu - 2.0);
  TDistModel model;
  model.y_centre = median_of(y);
  return joint_fit(model, s0, design, n, y, std::move(weights),
                   [](const TDist& f) { return f.sigma2; }, stats, std::move(offset));
}

Result<FittedGam> fit_tweedie_counted(const Tweedie& family, Design design, u64 n, const Vec& y,
                                      std::optional<Vec> weights, ShapeFitStats* stats,
                                     std::optional<Vec> offset) {
  VOREL_CHECK(check_lengths(n, y, weights));
  VOREL_CHECK(check_weights(weights));
  VOREL_CHECK(tweedie_check_init(family));
  VOREL_CHECK(check_each_response(family, y));
  VOREL_CHECK(check_design(design, n));
  Vec s0(2);
  s0 << std::log(family.phi), std::log((family.p - 1.0) / (2.0 - family.p));
  return joint_fit(TweedieModel{}, s0, design, n, y, std::move(weights),
                   [](const Tweedie& f) { return f.phi; }, stats, std::move(offset));
}

Result<FittedGam> fit_negbin(const NegBin& family, Design design, u64 n, const Vec& y,
                             std::optional<Vec> weights, std::optional<Vec> offset) {
  return fit_negbin_counted(family, std::move(design), n, y, std::move(weights), nullptr, std::move(offset));
}
Result<FittedGam> fit_tdist(const TDist& family, Design design, u64 n, const Vec& y,
                            std::optional<Vec> weights, std::optional<Vec> offset) {
  return fit_tdist_counted(family, std::move(design), n, y, std::move(weights), nullptr, std::move(offset));
}
Result<FittedGam> fit_tweedie(const Tweedie& family, Design design, u64 n, const Vec& y,
                              std::optional<Vec> weights, std::optional<Vec> offset) {
  return fit_tweedie_counted(family, std::move(design), n, y, std::move(weights), nullptr, std::move(offset));
}

}  // namespace vorel
