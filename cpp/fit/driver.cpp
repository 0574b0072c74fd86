// The fit driver of the seven standard families (single-smooth and additive designs).
#include <cmath>
#include <type_traits>

#include "fit/assemble.h"
#include "fit/routes.h"
#include "inner/closed_form.h"
#include "inner/pirls.h"
#include "outer/free_coordinates.h"
#include "score/envelope.h"
#include "util/worker_pool.h"

namespace vorel {

namespace {

// Pearson statistic sum w_i (y_i - m_i)^2 / V(m_i) of the families whose dispersion is estimated
// from it after the fit, V the family's own variance function. The fitted mean is floored
// first: at 1e-300 on the log link, at 1e-15 on the logit link, whose variance is then taken at
// the mean clamped below 1 as well so that it never vanishes.
template <class Fam>
double pearson_statistic(const Fam& fam, const Vec& y, const Vec& mu, const Vec* w) {
  double s = 0.0;
  for (Eigen::Index i = 0; i < y.size(); ++i) {
    const double wi = w ? w->coeff(i) : 1.0;
    const double mi = mu.coeff(i);
    double m, v;
    if constexpr (Fam::link_kind == LinkKind::Logit) {
      m = std::fmax(mi, links::kLogitLow);
      v = fam.variance(links::clamp_logit_mean(m));
    } else {
      m = std::fmax(mi, links::kMeanFloor);
      v = fam.variance(m);
    }
    const double r = y.coeff(i) - m;
    s += wi * r * r / v;
  }
  return s;
}

template <class Fam>
double reported_scale(const Fam& fam, const FitProblem& problem, const InnerFit& fit,
                      const FinalFitSummary& s) {
  const double n = static_cast<double>(problem.y.size());
  if constexpr (std::is_same_v<Fam, Gaussian>) {
    double pen = 0.0;
    for (std::size_t j = 0; j < problem.penalties.size(); ++j)
      pen += s.lambda[static_cast<Eigen::Index>(j)] *
             penalty_quadratic(problem.penalties[j], fit.beta, penalty_span(problem, j));
    const double dof = n - static_cast<double>(problem.null_space_dim);
    if (dof <= 0) return std::nan("");
    return (fit.pearson + pen) / dof;
  } else if constexpr (std::is_same_v<Fam, Poisson> || std::is_same_v<Fam, Bernoulli>) {
    return 1.0;
  } else {
    const double dof = n - s.edf_total;
    if (!(dof > 0)) return std::nan("");
    const Vec* w = problem.weights ? &*problem.weights : nullptr;
    return pearson_statistic(fam, problem.y, fit.mu, w) / dof;
  }
}

// The step of the score Hessian's central differences (as in score_with_hessian).
constexpr double kScoreHessianStep = 1e-5;

// Dispersion of the constant-mean fit, sum w_i (y_i - m)^2 / V(m) / n with m the weighted mean
// of y: it has the units of the family's scale (y^2 for the Gaussian, y for quasi-Poisson, 1/y
// for the inverse Gaussian), so 1e-8 of it is a scale floor that moves with the data. 0 for a
// constant y (whose fit is caught as degenerate before the floor matters).
template <class Fam>
double null_dispersion(const Fam& fam, const Vec& y, const Vec* w) {
  const Eigen::Index n = y.size();
  if (n == 0) return 0.0;
  double sw = 0.0, swy = 0.0;
  for (Eigen::Index i = 0; i < n; ++i) {
    const double wi = w ? w->coeff(i) : 1.0;
    sw += wi;
    swy += wi * y.coeff(i);
  }
  const double m = sw > 0 ? swy / sw : y.mean();  // negative weights can cancel the total
  double ss = 0.0;
  for (Eigen::Index i = 0; i < n; ++i) {
    const double r = y.coeff(i) - m;
    ss += std::fabs(w ? w->coeff(i) : 1.0) * r * r;
  }
  const double d = ss / fam.variance(m) / static_cast<double>(n);
  return std::isfinite(d) ? d : 0.0;
}

template <class Fam>
Result<FittedGam> fit_with(const Fam& fam, const Family& family, Design& design, u64 n,
                           const Vec& y, std::optional<Vec> weights, std::optional<Vec> offset,
                           const ProgressObserver* progress) {
  VOREL_CHECK(check_lengths(n, y, weights));
  VOREL_CHECK(check_weights(weights));
  VOREL_CHECK(check_response(family, y));
  if (static_cast<u64>(design.x.rows()) != n)
    return fail(VorelError::internal("design rows differ from the rows of x"));
  const std::size_t m = design.penalties.size();
  // m = 0 is a model of parametric terms only: the search over rho is then empty and ends at once.
  if (design.penalty_ranks.size() != m || design.penalty_log_dets.size() != m)
    return fail(VorelError::internal("design carries inconsistent penalty lists"));

  FitProblem problem = problem_from_design(design, y, std::move(weights), 1e-9, std::move(offset));
  // The PIRLS families form X^T W X and X beta at every iteration: from the design's structure
  // where it has one. The Gaussian forms X^T X once and would only pay for building it.
  if constexpr (!std::is_same_v<Fam, Gaussian>) {
    attach_cr_structure(problem, design, 0);
  }
  const Vec* w = problem.weights ? &*problem.weights : nullptr;
  if constexpr (Fam::scale_kind == ScaleKind::Profiled) problem.scale_floor = 1e-8 * null_dispersion(fam, y, w);
  if constexpr (Fam::scale_kind == ScaleKind::Fixed) problem.saturated_loglik = fam.saturated_loglik(y, 1.0);
  // Serial unless the entry point asked for threads; the results do not depend on the count.
  WorkerPool pool(fit_thread_count(1));
  // The cold start shared by the search's inner fits and the final fit (see ColdStart).
  ColdStart start;
  if constexpr (std::is_same_v<Fam, Gaussian>) {
    // X^T W X and the products with y are independent passes over X: on two threads they overlap,
    // each computed as it would be alone.
    pool.run(2, [&](unsigned, std::size_t task) {
      if (task == 0) {
        Mat scratch;
        weighted_gram_into(problem.x, w, scratch, problem.xtwx);
        return;
      }
      Vec wy, y_part;
      const Vec& target = minus_offset(problem, problem.y, y_part);
      weighted_xtv_into(problem.x, w, target, wy, problem.xtwy);
      problem.ytwy = w ? (w->array() * target.array().square()).sum() : target.squaredNorm();
    });
  }

  const FreeCoordinates map =
      FreeCoordinates::from_fixed(fixed_log_lambda(design.fixed_lambda), static_cast<Eigen::Index>(m));
  OuterResult outer;
  if (map.all_free()) {
    StandardScore standard(problem, family, pool, start, progress);
    ScoreFn score = [&](const Vec& rho) { return standard.full(rho); };
    TrialFn trial = [&](const Vec& rho) { return standard.trial(rho); };
    VOREL_TRY(outer, optimize(score, Vec::Zero(static_cast<Eigen::Index>(m)), trial, progress,
                              search_options(problem)));
  } else if (!map.none_free()) {
    ValueGradientFn eval = [&](const Vec& rho) -> Result<ValueGradient> {
      VOREL_TRY(ScoreEval e, score_eval(problem, family, rho));
      return ValueGradient{e.value, std::move(e.gradient), e.edf};
    };
    TrialFn trial = [&](const Vec& z) -> Result<double> {
      VOREL_TRY(ScoreEval e, score_eval(problem, family, map.expand(z)));
      return e.value;
    };
    VOREL_TRY(outer, optimize(score_on_free(map, std::move(eval), kScoreHessianStep),
                              Vec::Zero(static_cast<Eigen::Index>(map.free.size())), trial, progress,
                              search_options(problem)));
    outer.rho = map.expand(outer.rho);
  } else {
    // Every smoothing parameter fixed: no search, one inner fit; the score is reported there.
    outer = OuterResult{map.full, 0.0, 0, true};
  }

  InnerFit fit;
  if constexpr (std::is_same_v<Fam, Gaussian>) {
    // The record keeps no n-sized vector: after the search only the scale's deviance is read,
    // unless the score is evaluated at this fit.
    VOREL_TRY(fit, closed_form_fit(problem, outer.rho,
                                   map.none_free() ? InnerDetail::Full : InnerDetail::ResidualDeviance));
  } else {
    VOREL_TRY(fit, pirls(problem, fam, outer.rho, nullptr, nullptr, progress, &start));
  }
  if (map.none_free()) {
    VOREL_TRY(ScoreEval at, score_of_fit(problem, family, fit, outer.rho));
    outer.value = at.value;
  }

  const bool gaussian = std::is_same_v<Fam, Gaussian>;
  FinalFitSummary summary =
      summarize_final_fit(problem, fit, outer.rho, gaussian ? &problem.xtwx : nullptr);
  const double scale = reported_scale(fam, problem, fit, summary);
  // The closed-form Gaussian fit always converges, so its record carries the search's flag; the
  // PIRLS families report the final inner fit's flag alone.
  const ConvergenceReport report =
      gaussian ? ConvergenceReport::SearchAndFinalFit : ConvergenceReport::FinalFitOnly;
  Vec rho = outer.rho;
  return assemble_record(std::move(fit), report, std::move(rho), scale, std::move(summary), n,
                         outer, std::move(design.predictor), Fam::link_kind);
}

}  // namespace

Result<FittedGam> fit_standard(const Family& family, Design design, u64 n, const Vec& y,
                               std::optional<Vec> weights, std::optional<Vec> offset,
                               const ProgressObserver* progress) {
  return std::visit(
      [&](const auto& fam) -> Result<FittedGam> {
        using F = std::decay_t<decltype(fam)>;
        if constexpr (is_standard_family_v<F>) {
          return fit_with(fam, family, design, n, y, std::move(weights), std::move(offset), progress);
        } else {
          return fail(VorelError::internal("fit_standard called with a shape-aware family"));
        }
      },
      family);
}

}  // namespace vorel
