/*
 * Fits a model whose rows arrive in chunks, using only summed cross-products and never holding all
 * rows at once. build_chunk_plan fixes the design, penalties and predictor from a sample.
 * chunk_stats turns one chunk into X^T W X, X^T W z, z^T W z, deviance, Pearson and saturated
 * totals, evaluated at a given beta or at each family's initial mean. chunk_sums packs such totals
 * into ChunkSums. working_step searches rho on the penalised working linear model those sums
 * define, and chunked_record turns the final beta and rho into a FittedGam. The ChunkPlan is
 * shared, read-only, by every later call.
 */
#include "fit/chunked.h"

#include <cmath>
#include <numbers>
#include <type_traits>

#include "design/finite.h"
#include "fit/assemble.h"
#include "fit/predict.h"
#include "inner/gram.h"
#include "inner/solve.h"
#include "outer/free_coordinates.h"
#include "outer/newton.h"
#include "score/envelope.h"
#include "score/fd_hessian.h"
#include "util/format.h"
#include "util/special.h"

namespace vorel {

namespace {

// Wraps a message as an invalid-argument failure, ready to return from a Result-returning
// function.
std::unexpected<VorelError> invalid(std::string m) { return fail(VorelError::invalid(std::move(m))); }

// The restricted likelihood of the working linear model at rho from the sums alone: the
// penalised least-squares fit, its residual sum of squares z^T W z - 2 beta^T X^T W z +
// beta^T X^T W X beta, and the score terms of the driver with a Gaussian-form saturated term
// (a known scale of 1 for the Bernoulli and Poisson families).
struct WorkingModel {
  // Held by reference, so the FitProblem must outlive the WorkingModel; working_step and eval use
  // it within one call.
  const FitProblem& problem;
  // Sum over rows of W z^2. FitProblem holds only X^T W X and X^T W z, so the residual sum of
  // squares needs this third total.
  double ztwz;
  u64 n;
  // Fixed (Bernoulli and Poisson) makes the saturated term 0; Profiled gives it the Gaussian form.
  ScaleKind kind;

  // Solves A beta = X^T W z with A = X^T W X + S(rho) in one step: the working model is linear, so
  // the fit is always one iteration and reports converged.
  Result<InnerFit> fit(const Vec& rho) const {
    Mat a = problem.xtwx;
    a += penalty_sum(problem, rho);
    VOREL_TRY(PenalizedSolution sol, solve_penalized(a, problem.xtwy));
    InnerFit f;
    f.log_det = LogDetFromFactor{};
    const double rss = ztwz - 2.0 * sol.beta.dot(problem.xtwy) + sol.beta.dot(problem.xtwx * sol.beta);
    // Cancellation among three large sums can leave a slightly negative rss; it is clamped at 0.
    // Pearson equals deviance because the working model is Gaussian.
    f.deviance = std::fmax(rss, 0.0);
    f.pearson = f.deviance;
    f.beta = std::move(sol.beta);
    f.factor = std::move(sol.factor);
    f.n = n;
    f.p = static_cast<u64>(problem.xtwx.rows());
    f.iterations = 1;
    f.converged = true;
    return f;
  }

  Result<ScoreEval> eval(const Vec& rho) const {
    VOREL_TRY(InnerFit f, fit(rho));
    const double nn = static_cast<double>(n);
    // For a profiled scale the saturated term is -n/2 log(2 pi phi); for example, n = 10 and phi =
    // 1/(2 pi) give 0.
    auto sat = [&](double phi) {
      return kind == ScaleKind::Fixed ? 0.0 : -0.5 * nn * std::log(2.0 * std::numbers::pi * phi);
    };
    return score_from_fit(problem, f, rho, kind, sat);
  }

  Result<ScoreWithHessian> with_hessian(const Vec& rho) const {
    VOREL_TRY(ScoreEval centre, eval(rho));
    // The Hessian comes from central differences of the analytic gradient with step 1e-5; each
    // difference reruns the penalised solve.
    VOREL_TRY(Mat h, central_difference_hessian(rho, 1e-5, [&](const Vec& r) -> Result<Vec> {
                VOREL_TRY(ScoreEval s, eval(r));
                return std::move(s.gradient);
              }));
    return ScoreWithHessian{centre.value, std::move(centre.gradient), std::move(h)};
  }
};

// The family's saturated log-likelihood of all rows at scale phi from the chunks' values at
// scale 1: every family's term is a sum over rows of a part in y alone and a part in phi alone.
template <class Fam>
double saturated_at(const ChunkSums& sums, double phi) {
  // Each branch adds the phi-only part to the scale-1 sum from the chunks.
  const double n = static_cast<double>(sums.n);
  if constexpr (std::is_same_v<Fam, Poisson> || std::is_same_v<Fam, Bernoulli>) {
    return sums.saturated;
  } else if constexpr (std::is_same_v<Fam, Gamma>) {
    // At phi = 1, nu = 1 and -lnGamma(1) - 1*log 1 - 1 + 1 = 0, so the chunks' scale-1 value comes
    // back unchanged, as it must.
    const double nu = 1.0 / phi;
    return sums.saturated + n * (-ln_gamma(nu) - nu * std::log(phi) - nu + 1.0);
  } else {
    // The Gaussian-form families add -n/2 log phi, which is also 0 at phi = 1.
    return sums.saturated - 0.5 * n * std::log(phi);
  }
}

// Copies the plan's penalty data and puts the summed cross-products where an in-memory FitProblem
// keeps them; xtwy holds X^T W z.
FitProblem problem_with_sums(const ChunkPlan& plan, const ChunkSums& sums) {
  FitProblem pr;
  pr.penalties = plan.penalties;
  pr.penalty_spans = plan.penalty_spans;
  pr.selection_penalty = plan.selection_penalty;
  pr.penalty_ranks = plan.penalty_ranks;
  pr.penalty_log_dets = plan.penalty_log_dets;
  pr.null_space_dim = plan.null_space_dim;
  pr.xtwx = sums.xtwx;
  pr.xtwy = sums.xtwz;
  // The in-memory drivers floor a profiled scale at 1e-8 of the constant-mean dispersion; the
  // intercept column gives sum W and sum W z, so the same floor comes from the sums.
  const double sw = sums.xtwx(0, 0), swz = sums.xtwz[0];
  // Treats column 0 as the intercept, so ss is the weighted sum of squares about the weighted
  // mean. Example: unit weights and z = 1, 3 give ztwz = 10, sw = 2, swz = 4, ss = 10 - 16/2 = 2,
  // d = 1 and a floor of 1e-8.
  const double ss = sw > 0 ? sums.ztwz - swz * swz / sw : 0.0;
  const double d = sums.n > 0 ? ss / static_cast<double>(sums.n) : 0.0;
  // A non-finite or non-positive d gives floor 0 rather than a NaN or negative floor.
  pr.scale_floor = 1e-8 * (std::isfinite(d) && d > 0 ? d : 0.0);
  return pr;
}

Status check_sums(const ChunkPlan& plan, const ChunkSums& sums) {
  const Eigen::Index p = plan.shape.beta.size();
  // The sums must match the plan's coefficient count p = plan.shape.beta.size().
  if (sums.xtwx.rows() != p || sums.xtwx.cols() != p || sums.xtwz.size() != p)
    return invalid("chunk sums must be " + fmt_u64(static_cast<u64>(p)) + " x " + fmt_u64(static_cast<u64>(p)) +
                   " and " + fmt_u64(static_cast<u64>(p)) + " long");
  // A model with fewer than 2 rows is refused here, before any solve.
  if (sums.n < 2) return invalid("a model needs at least 2 rows; got n=" + fmt_u64(sums.n));
  if (!sums.xtwx.allFinite() || !sums.xtwz.allFinite() || !std::isfinite(sums.ztwz))
    return invalid("the chunk sums are not finite");
  return {};
}

// Bernoulli and Poisson keep their scale at 1; every other chunked family, the quasi families
// included, has its scale profiled.
ScaleKind working_scale(const Family& family) {
  return std::visit(
      [](const auto& fam) {
        using F = std::decay_t<decltype(fam)>;
        return std::is_same_v<F, Poisson> || std::is_same_v<F, Bernoulli> ? ScaleKind::Fixed : ScaleKind::Profiled;
      },
      family);
}

}  // namespace

// Maps a family name to a default-parameter family; any name outside the seven listed is refused
// with the supported list.
Result<Family> chunked_family(std::string_view name) {
  if (name == "gaussian") return Family{Gaussian{}};
  if (name == "bernoulli") return Family{Bernoulli{}};
  if (name == "poisson") return Family{Poisson{}};
  if (name == "quasipoisson") return Family{QuasiPoisson{}};
  if (name == "quasibinomial") return Family{QuasiBinomial{}};
  if (name == "gamma") return Family{Gamma{}};
  if (name == "inverse_gaussian") return Family{InverseGaussian{}};
  return invalid("family " + quote_name(std::string(name)) +
                 " cannot be fitted by the chunked method; it supports gaussian, bernoulli, poisson, "
                 "quasipoisson, quasibinomial, gamma and inverse_gaussian");
}

Result<ChunkPlan> build_chunk_plan(const ModelSpec& spec, const XView& sample) {
  if (spec.terms.empty()) return invalid("a model needs at least one term; got none");
  if (!is_standard(spec.family))
    return invalid("family " + quote_name(spec.family_name) + " cannot be fitted by the chunked method");
  // The in-memory fit's own design route: the two methods must fit the very same model.
  VOREL_TRY(Design design, model_design(spec, sample));
  const std::size_t m = design.penalties.size();
  // The penalty, rank and log-determinant lists are indexed together by penalty, so they must have
  // equal lengths.
  if (design.penalty_ranks.size() != m || design.penalty_log_dets.size() != m)
    return fail(VorelError::internal("design carries inconsistent penalty lists"));
  const Eigen::Index p = design.x.cols();
  ChunkPlan plan;
  plan.family = spec.family;
  plan.penalties = std::move(design.penalties);
  plan.penalty_spans = std::move(design.penalty_spans);
  plan.selection_penalty = std::move(design.selection_penalty);
  plan.penalty_ranks = std::move(design.penalty_ranks);
  plan.penalty_log_dets = std::move(design.penalty_log_dets);
  plan.fixed_lambda = std::move(design.fixed_lambda);
  plan.null_space_dim = design.null_space_dim;
  plan.sample_rows = sample.rows;
  const auto mi = static_cast<Eigen::Index>(m);
  // plan.shape is a well-formed FittedGam: zero coefficients, unit lambda and identity vcov.
  // chunk_stats reads its predictor and beta length to build each chunk's model matrix.
  FittedGam& g = plan.shape;
  g.beta = Vec::Zero(p);
  g.rho = Vec::Zero(mi);
  g.lambda = Vec::Ones(mi);
  g.edf_per_term = Vec::Zero(mi);
  g.edf_total = 0.0;
  g.n = sample.rows;
  g.vcov = Mat::Identity(p, p);
  g.predictor = std::move(design.predictor);
  g.link_kind = link_kind_of(spec.family);
  return plan;
}

Result<ChunkStats> chunk_stats(const FittedGam& shape, const Family& family, const XView& x, const Vec& y,
                               const std::optional<Vec>& weights, const std::optional<Vec>& offset,
                               const Vec* beta, u64 first_row) {
  const u64 n = x.rows;
  // Row numbers in every message below add first_row, so they count from the start of the whole
  // data, not the chunk.
  VOREL_CHECK(check_lengths(x, y, weights, offset));
  if (beta && beta->size() != shape.beta.size())
    return invalid("beta must hold " + fmt_u64(static_cast<u64>(shape.beta.size())) + " coefficients; got " +
                   fmt_u64(static_cast<u64>(beta->size())));
  for (u64 i = 0; i < n; ++i) {
    const auto ii = static_cast<Eigen::Index>(i);
    // Stricter than check_weights: a negative weight is refused here as well as a non-finite one.
    if (weights && !(std::isfinite((*weights)[ii]) && (*weights)[ii] >= 0.0))
      return invalid("weights must be finite and >= 0; got weights=" + fmt_real((*weights)[ii]) + " at row " +
                     fmt_u64(first_row + i));
    if (offset && !std::isfinite((*offset)[ii]))
      return invalid("offset must be finite; got offset=" + fmt_real((*offset)[ii]) + " at row " +
                     fmt_u64(first_row + i));
  }
  // An empty chunk returns zero-sized-free totals of the right shape, so adding it leaves the sums
  // unchanged.
  if (n == 0) {
    // An empty chunk adds nothing (and no BLAS call is made with zero-sized operands).
    const Eigen::Index p = shape.beta.size();
    ChunkStats s;
    s.xtwx = Mat::Zero(p, p);
    s.xtwz = Vec::Zero(p);
    return s;
  }
  VOREL_TRY(Mat X, fitted_lpmatrix(shape, x));
  const auto nn = static_cast<Eigen::Index>(n);
  return std::visit(
      [&](const auto& fam) -> Result<ChunkStats> {
        using F = std::decay_t<decltype(fam)>;
        if constexpr (!is_standard_family_v<F>) {
          return fail(VorelError::internal("chunk_stats called with a family outside the standard ones"));
        } else {
          // Responses are checked per row after the model matrix is built; the first invalid row,
          // numbered from first_row, is reported.
          for (u64 i = 0; i < n; ++i) VOREL_CHECK(fam.valid_response(y[static_cast<Eigen::Index>(i)], first_row + i));
          Vec work_w(nn), z(nn), eta(nn);
          ChunkStats s;
          if (beta) {
            // With beta, eta = X beta + offset; without it, the non-Gaussian branch starts each
            // row from link(initial_mu(y)).
            eta.noalias() = X * *beta;
            if (offset) eta += *offset;
          }
          for (Eigen::Index i = 0; i < nn; ++i) {
            const double wi = weights ? (*weights)[i] : 1.0;
            const double off = offset ? (*offset)[i] : 0.0;
            const double yi = y[i];
            if constexpr (std::is_same_v<F, Gaussian>) {
              work_w[i] = wi;
              // Subtracting the offset makes the sums target X beta alone. Gaussian deviance is
              // accumulated only when beta is given.
              z[i] = yi - off;
              if (beta) {
                const double r = yi - eta[i];
                s.deviance += wi * r * r;
              }
            } else {
              if (!beta) eta[i] = fam.link(fam.initial_mu(yi));
              const double m = fam.inverse_link(eta[i]);
              const double gp = fam.link_derivative(m);
              const double v = fam.variance(m);
              // IRLS weight w/(V g'^2) and working response eta + (y - mu) g'. Example, Poisson
              // log link with mu = 2, y = 3: g' = 1/2, V = 2, ww = 2w, r = 0.5, so ww r^2 = 0.5w =
              // w(3-2)^2/2.
              const double ww = wi / (v * gp * gp);
              const double zi = eta[i] + (yi - m) * gp;
              work_w[i] = ww;
              z[i] = zi - off;
              s.deviance += wi * fam.unit_deviance(yi, m);
              const double r = zi - eta[i];
              s.pearson += ww * r * r;
            }
          }
          if constexpr (std::is_same_v<F, Gaussian>) s.pearson = s.deviance;
          Mat scratch;
          weighted_gram_into(X, &work_w, scratch, s.xtwx);
          // Releases the scratch matrix before the next product is formed, lowering peak memory.
          scratch = Mat();
          Vec wz;
          weighted_xtv_into(X, &work_w, z, wz, s.xtwz);
          s.ztwz = (work_w.array() * z.array().square()).sum();
          // Taken at scale 1; saturated_at adds the phi-dependent part once the scale is known.
          s.saturated = fam.saturated_loglik(y, 1.0);
          s.n = n;
          return s;
        }
      },
      family);
}

ChunkSums chunk_sums(const XView& xtwx, Vec xtwz, double ztwz, double deviance, double pearson, double saturated,
                     u64 n) {
  ChunkSums s{Mat(static_cast<Eigen::Index>(xtwx.rows), static_cast<Eigen::Index>(xtwx.cols)), std::move(xtwz),
              ztwz, deviance, pearson, saturated, n};
  // Copies the caller's matrix entry by entry through XView::at into an owned Eigen matrix.
  for (std::size_t j = 0; j < xtwx.cols; ++j)
    for (std::size_t i = 0; i < xtwx.rows; ++i)
      s.xtwx(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = xtwx.at(i, j);
  return s;
}

Result<WorkingStep> working_step(const ChunkPlan& plan, const ChunkSums& sums, const Vec& start) {
  VOREL_CHECK(check_sums(plan, sums));
  const FitProblem problem = problem_with_sums(plan, sums);
  const WorkingModel wm{problem, sums.ztwz, sums.n, working_scale(plan.family)};
  const auto m = static_cast<Eigen::Index>(plan.penalties.size());
  if (start.size() != 0 && start.size() != m)
    return invalid("start must hold " + fmt_u64(static_cast<u64>(m)) + " values; got " +
                   fmt_u64(static_cast<u64>(start.size())));
  // An empty start means rho = 0, lambda = 1 for every penalty.
  const Vec from = start.size() == 0 ? Vec(Vec::Zero(m)) : Vec(start);
  const FreeCoordinates map = FreeCoordinates::from_fixed(fixed_log_lambda(plan.fixed_lambda), m);
  OuterResult outer;
  // With all smoothing parameters free, Newton runs on the finite-difference Hessian. With some
  // fixed, only the free coordinates are searched and expanded back. With all fixed, a single
  // evaluation is made, reported as 0 iterations and converged.
  if (map.all_free()) {
    ScoreFn score = [&](const Vec& rho) { return wm.with_hessian(rho); };
    VOREL_TRY(outer, optimize(score, from, {}, nullptr, search_options(problem)));
  } else if (!map.none_free()) {
    ValueGradientFn eval = [&](const Vec& rho) -> Result<ValueGradient> {
      VOREL_TRY(ScoreEval e, wm.eval(rho));
      return ValueGradient{e.value, std::move(e.gradient)};
    };
    VOREL_TRY(outer, optimize(score_on_free(map, std::move(eval), 1e-5), map.restrict(from), {}, nullptr,
                              search_options(problem)));
    outer.rho = map.expand(outer.rho);
  } else {
    VOREL_TRY(ScoreEval at, wm.eval(map.full));
    outer = OuterResult{map.full, at.value, 0, true};
  }
  // The coefficients are refit at the chosen rho, because the search result carries no beta.
  VOREL_TRY(InnerFit f, wm.fit(outer.rho));
  return WorkingStep{std::move(f.beta), std::move(outer.rho), outer.value, outer.iterations, outer.converged};
}

Result<double> penalised_deviance(const ChunkPlan& plan, double deviance, const Vec& beta, const Vec& rho) {
  if (beta.size() != plan.shape.beta.size() || rho.size() != static_cast<Eigen::Index>(plan.penalties.size()))
    return invalid("_chunk_penalised_deviance: beta or rho has the wrong length");
  double pen = 0.0;
  for (std::size_t j = 0; j < plan.penalties.size(); ++j) {
    const auto jj = static_cast<Eigen::Index>(j);
    // Empty spans mean every penalty covers the whole coefficient vector.
    const PenaltySpan sp = plan.penalty_spans.empty() ? PenaltySpan{0, beta.size()} : plan.penalty_spans[j];
    pen += std::exp(rho[jj]) * penalty_quadratic(plan.penalties[j], beta, sp);
  }
  return deviance + pen;
}

// Rebuilds A from the sums at the caller's rho, so the factor, edf and vcov match the final beta,
// and reports the caller's converged flag.
Result<FittedGam> chunked_record(const ChunkPlan& plan, const ChunkSums& sums, const Vec& beta, const Vec& rho,
                                 double search_score, bool converged, u64 iterations) {
  VOREL_CHECK(check_sums(plan, sums));
  const auto m = static_cast<Eigen::Index>(plan.penalties.size());
  if (beta.size() != plan.shape.beta.size() || rho.size() != m)
    return invalid("beta and rho must hold " + fmt_u64(static_cast<u64>(plan.shape.beta.size())) + " and " +
                   fmt_u64(static_cast<u64>(m)) + " values");
  const FitProblem problem = problem_with_sums(plan, sums);
  Mat a = sums.xtwx;
  a += penalty_sum(problem, rho);
  VOREL_TRY(Mat factor, cholesky(a, "chunked fit: Cholesky failed: "));
  InnerFit fit;
  fit.log_det = LogDetFromFactor{};
  fit.beta = beta;
  fit.factor = std::move(factor);
  fit.n = sums.n;
  fit.p = static_cast<u64>(beta.size());
  fit.iterations = 1;
  fit.converged = converged;
  const double n = static_cast<double>(sums.n);
  return std::visit(
      [&](const auto& fam) -> Result<FittedGam> {
        using F = std::decay_t<decltype(fam)>;
        if constexpr (!is_standard_family_v<F>) {
          return fail(VorelError::internal("chunked_record called with a family outside the standard ones"));
        } else {
          OuterResult outer{rho, search_score, iterations, converged};
          double scale = 1.0;
          if constexpr (std::is_same_v<F, Gaussian>) {
            // Gaussian deviance is recomputed from the sums at this beta rather than taken from
            // sums.deviance. For other families the score is re-evaluated at the final fit and
            // replaces search_score as reml_value.
            const double rss = sums.ztwz - 2.0 * beta.dot(sums.xtwz) + beta.dot(sums.xtwx * beta);
            fit.deviance = fit.pearson = std::fmax(rss, 0.0);
          } else {
            fit.deviance = sums.deviance;
            fit.pearson = sums.pearson;
            auto sat = [&](double phi) { return saturated_at<F>(sums, phi); };
            const ScoreEval at = score_from_fit(problem, fit, rho, F::scale_kind, sat, std::is_same_v<F, Gamma>);
            outer.value = at.value;
          }
          FinalFitSummary summary = summarize_final_fit(problem, fit, rho, &sums.xtwx);
          if constexpr (std::is_same_v<F, Gaussian>) {
            double pen = 0.0;
            for (std::size_t j = 0; j < problem.penalties.size(); ++j)
              pen += summary.lambda[static_cast<Eigen::Index>(j)] *
                     penalty_quadratic(problem.penalties[j], fit.beta, penalty_span(problem, j));
            const double dof = n - static_cast<double>(problem.null_space_dim);
            // The Gaussian scale is (rss + penalty)/(n - null_space_dim); other profiled families
            // use Pearson/(n - edf_total); fixed-scale families keep 1. A non-positive denominator
            // gives NaN, and so an all-NaN vcov.
            scale = dof > 0 ? (fit.pearson + pen) / dof : std::nan("");
          } else if constexpr (F::scale_kind != ScaleKind::Fixed) {
            const double dof = n - summary.edf_total;
            scale = dof > 0 ? sums.pearson / dof : std::nan("");
          }
          Predictor predictor = plan.shape.predictor;
          return assemble_record(std::move(fit), ConvergenceReport::FinalFitOnly, rho, scale, std::move(summary),
                                 sums.n, outer, std::move(predictor), F::link_kind);
        }
      },
      plan.family);
}

}  // namespace vorel
