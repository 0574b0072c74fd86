// The quantile regression fit path: the loss parameters are fixed first (from a penalised
// least-squares warm start when the caller leaves them to us), then only the smoothing
// parameters are searched, with the Armijo inner fit.
#include "fit/quantile.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "fit/assemble.h"
#include "fit/routes.h"
#include "inner/armijo.h"
#include "inner/solve.h"
#include "outer/free_coordinates.h"
#include "score/quantile.h"
#include "util/format.h"
#include "util/lapack.h"
#include "util/worker_pool.h"

namespace vorel {

namespace {

constexpr double kLn4 = 1.3862943611198906;
constexpr double kTwoPi = 6.283185307179586;

Status check_tau(double tau) {
  if (!(tau > 0.0 && tau < 1.0))
    return fail(VorelError::invalid("elf/quantile tau must be in (0, 1); got tau=" + fmt_real(tau)));
  return {};
}

// A user sigma or lambda of +inf would pass the "> 0" test and turn every weight into 0 and the
// saturated term into NaN; zero, negative and NaN values already select the automatic choice.
Status check_finite_user_value(const char* name, double v) {
  if (v == INFINITY)
    return fail(VorelError::invalid(std::string(name) + " must be finite; got " + name + "=" + fmt_real(v)));
  return {};
}

// Residual at the k-th order statistic, k = round((n - 1) tau) (half away from zero) capped at
// n - 1.
double residual_quantile(Vec e, double tau) {
  const Eigen::Index n = e.size();
  if (n == 0) return 0.0;
  std::sort(e.data(), e.data() + n);
  double k = std::round(static_cast<double>(n - 1) * tau);
  if (!(k >= 0.0)) k = 0.0;
  const Eigen::Index idx = std::min<Eigen::Index>(static_cast<Eigen::Index>(k), n - 1);
  return e[idx];
}

// The spread the quantile fit measures y in: the mean absolute deviation of y from its median,
// or 1 for a y without spread.
double response_spread(const Vec& y) {
  const Eigen::Index n = y.size();
  if (n == 0) return 1.0;
  Vec sorted = y;
  std::sort(sorted.data(), sorted.data() + n);
  const double median = n % 2 == 1 ? sorted[n / 2] : 0.5 * (sorted[n / 2 - 1] + sorted[n / 2]);
  double s = 0.0;
  for (Eigen::Index i = 0; i < n; ++i) s += std::fabs(y[i] - median);
  s /= static_cast<double>(n);
  return std::isfinite(s) && s > 0.0 ? s : 1.0;
}

}  // namespace

Result<ElfStart> elf_warm_start(const FitProblem& problem, double tau, double sigma_user,
                                double lambda_user) {
  const Mat& x = problem.x;
  const Vec& y = problem.y;
  const Eigen::Index n = x.rows();
  Mat a0(x.cols(), x.cols());
  lapack::gram(x, a0);
  // Every penalty at unit weight (rho = 0), where the search starts too.
  for (const Mat& s : problem.penalties) a0 += s;
  VOREL_TRY(const Mat l, cholesky(a0, "ELF warm-start Cholesky: "));
  auto solve = [&](const Vec& r) { return back_substitute(l, forward_substitute(l, r)); };

  // The least-squares start explains y less the offset.
  Vec y_part;
  const Vec& target = minus_offset(problem, y, y_part);
  Vec xty;
  lapack::at_x(x, target, xty);
  const Vec beta_ls = solve(xty);
  const Vec e = target - x * beta_ls;
  const double v = e.squaredNorm() / std::max<double>(static_cast<double>(n), 1.0);
  const double q = residual_quantile(e, tau);
  Vec xtq;
  lapack::at_x(x, Vec::Constant(n, q), xtq);

  ElfStart s;
  s.beta0 = beta_ls + solve(xtq);
  s.sigma = sigma_user > 0.0 ? sigma_user
                             : 0.05 * std::sqrt(kTwoPi * std::max(v, 1e-6)) / kLn4 *
                                   std::max(1.0, 1.0 / (4.0 * tau * (1.0 - tau)));
  s.lambda = lambda_user > 0.0 ? lambda_user : s.sigma;
  return s;
}

Result<FittedGam> fit_elf(const Elf& family, Design design, u64 n, const Vec& y,
                          std::optional<Vec> weights, std::optional<Vec> offset) {
  VOREL_CHECK(check_tau(family.tau));
  VOREL_CHECK(check_lengths(n, y, weights));
  VOREL_CHECK(elf_check_response(y));
  VOREL_CHECK(check_finite_user_value("elf_sigma", family.sigma));
  VOREL_CHECK(check_finite_user_value("elf_lambda", family.lambda));
  // The fit runs on y / s, s the spread of y, so that the absolute tolerances and floors of the
  // warm start, the Armijo inner fit and its ridge meet y at unit spread whatever its units (with
  // y in thousands the search stopped at rho = 0 with nothing fitted). Everything in the units of
  // y is divided by s on the way in (offset, a user sigma or lambda, a fixed smoothing parameter,
  // which multiplies beta^2, times s^2) and mapped back in the record.
  const double spread = response_spread(y);
  const double log_spread = std::log(spread);
  if (offset) *offset /= spread;
  const std::vector<double> fixed_user = design.fixed_lambda;
  for (double& l : design.fixed_lambda) l *= spread * spread;  // NaN (free) stays NaN
  const Vec y_unit = y / spread;
  // The prior weights were only checked for length: the quantile loss does not use them.
  const std::size_t m = design.penalties.size();
  if (design.penalty_ranks.size() != m || design.penalty_log_dets.size() != m)
    return fail(VorelError::internal("design carries inconsistent penalty lists"));
  FitProblem problem = problem_from_design(design, y_unit, std::nullopt, 1e-7, std::move(offset));
  attach_cr_structure(problem, design, kStructuredShapeSearchFromP);
  const Eigen::Index mi = static_cast<Eigen::Index>(m);

  VOREL_TRY(ElfStart start, elf_warm_start(problem, family.tau, family.sigma / spread, family.lambda / spread));
  const Elf tuned{family.tau, start.sigma, start.lambda};
  const FreeCoordinates map = joint_coordinates(design.fixed_lambda, mi);
  // Line-search trials cost one inner fit; the Hessian's inner fits run on the pool (serial
  // unless the entry point asked for threads; the results do not depend on the count).
  WorkerPool pool(fit_thread_count(1));
  ElfScore score(problem, tuned, start.beta0, pool);
  ScoreFn full = [&](const Vec& rho) { return score.full(rho); };
  ValueGradientFn vg = [&](const Vec& rho) -> Result<ValueGradient> {
    VOREL_TRY(ScoreWithHessian e, full(rho));
    return ValueGradient{e.value, std::move(e.gradient)};
  };
  TrialFn trial = [&](const Vec& rho) { return score.trial(rho); };
  VOREL_TRY(OuterResult outer, optimize_on_free(map, full, vg, Vec::Zero(mi), 1e-5, trial, search_options(problem)));

  VOREL_TRY(InnerFit fit, fit_armijo(problem, tuned, outer.rho, start.beta0));
  FinalFitSummary summary = summarize_final_fit(problem, fit, outer.rho);
  FittedGam g = assemble_record(std::move(fit), ConvergenceReport::SearchAndFinalFit, outer.rho,
                                tuned.sigma, std::move(summary), n, outer, std::move(design.predictor),
                                LinkKind::Identity, Vec(), /*dispersion=*/1.0);
  // Back to the units of y: beta, sigma and the covariance scale with y, lambda against beta^2;
  // the score gains log s for each of the n - Mp dimensions of y / s it does not integrate out
  // (the density's normalisation less the log-determinants of A and S_lambda).
  g.beta *= spread;
  g.scale *= spread;
  g.vcov *= spread * spread;
  g.rho.array() -= 2.0 * log_spread;
  g.lambda /= spread * spread;
  for (std::size_t i = 0; i < fixed_user.size() && i < static_cast<std::size_t>(g.rho.size()); ++i) {
    if (std::isnan(fixed_user[i])) continue;
    g.lambda[static_cast<Eigen::Index>(i)] = fixed_user[i];  // exactly as the caller gave it
    g.rho[static_cast<Eigen::Index>(i)] = std::log(fixed_user[i]);
  }
  g.reml_value += (static_cast<double>(y.size()) - static_cast<double>(problem.null_space_dim)) * log_spread;
  return g;
}

}  // namespace vorel
