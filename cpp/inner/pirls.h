// Penalised iteratively re-weighted least squares with step halving.
//
// The loop is a template over the family struct; a family type `Fam` must provide these const
// members (see family/standard.h for the standard families):
//   double initial_mu(double y)          starting mean
//   double link(double mu)               eta = g(mu), clamped so that it is finite
//   double inverse_link(double eta)      mu = g^-1(eta)
//   double link_derivative(double mu)    g'(mu)
//   double variance(double mu)           V(mu), floored
//   double unit_deviance(double y, double mu)
//   static constexpr LinkKind link_kind
// Working weights are W = w / (V g'^2) and the working response z = eta + (y - mu) g'. A family
// whose likelihood is not of exponential form (the scaled t, see family/tdist.h) provides
//   double working_weight(double y, double mu)   loop weight per unit prior weight, W g'^2 / w
//   double information_weight(double mu)         expected information per unit prior weight
// instead of taking W from V. Its loop weights then serve the iteration only: the finished fit
// reports W = w information_weight / g'^2, z = eta + (loop W / W) (y - mu) g' (the same score),
// and the factor of X^T W X + S_lambda with that W, which is what the score and the record use.
// Such a family may also provide
//   double observed_weight(double y, double mu)  observed information per unit prior weight
// (on the linear predictor's scale; may be negative). From the second iteration on, the loop then
// first tries the Newton step (X^T W_obs X + S_lambda) beta = X^T (W_obs eta + w * loop W * (y - mu))
// (identity link); it is taken when that matrix is positive definite and the step passes the
// penalised-deviance test below without halving, and otherwise the loop-weight step is taken as
// usual (a refused candidate costs one more system per iteration). Both steps zero the same
// gradient at a fixed point, so the converged fit is the same; the Newton step only gets there in
// fewer iterations where the loop-weight step converges linearly.
//
// Each iteration solves one penalised weighted least-squares system and accepts the new
// coefficients only when the penalised deviance does not grow by more than a relative
// tolerance (the first iteration accepts any finite step); otherwise the step is halved
// towards the current coefficients, at most 100 times. All n-sized buffers are allocated once
// per call, before the loop.
//
// For InverseGaussian the finished iterate is followed by an observed-information step that
// gives the score an exact log-determinant and a first-component gradient correction.
#pragma once

#include <cmath>
#include <concepts>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "family/standard.h"
#include "inner/counter.h"
#include "inner/gram.h"
#include "inner/problem.h"
#include "inner/solve.h"
#include "util/eigen.h"
#include "util/error.h"
#include "util/lapack.h"
#include "util/interrupt.h"
#include "util/progress.h"

namespace vorel {

namespace pirls_detail {

inline constexpr double kSqrtEps = 1.4901161193847656e-8;
inline constexpr int kMaxHalvings = 100;

// A failed solve inside the loop is reported with the loop's own prefix.
inline VorelError wrap_solve_error(VorelError e) {
  if (e.kind == ErrorKind::SingularSystem) e.message = "PIRLS factor: " + e.message;
  return e;
}

// Observed-information step of the inverse Gaussian loop; `fit` is the finished iterate and
// `w` the prior weights (nullptr: all ones). Leaves `fit` unchanged where a quantity is not
// finite, as documented on LamlCorrection.
void inverse_gaussian_observed_information(const FitProblem& problem, const Vec* w,
                                           const Mat& s_lambda, Mat& scratch,
                                           InnerFit& fit);

template <class Fam>
inline constexpr bool has_own_weights = requires(const Fam& f, double v) {
  { f.working_weight(v, v) } -> std::convertible_to<double>;
  { f.information_weight(v) } -> std::convertible_to<double>;
};

template <class Fam>
inline constexpr bool information_free_of_mean = requires { requires Fam::information_free_of_mean; };

template <class Fam>
inline constexpr bool has_observed_weights = has_own_weights<Fam> && requires(const Fam& f, double v) {
  { f.observed_weight(v, v) } -> std::convertible_to<double>;
};

// Perfectly separated binary data: the fitted probabilities head for the 0 and 1 responses,
// their working weights collapse and the solve of the unpenalised directions (intercept, linear
// trends) fails. No finite fit exists, so this is said in words
// rather than as the failed factorisation.
template <class Fam>
std::optional<VorelError> separation_error(const Vec& y, const Vec& mu) {
  if constexpr (requires { Fam::display_name; } && Fam::link_kind == LinkKind::Logit) {
    // Every row on the side of 1/2 its 0/1 response lies on: the current linear predictor
    // separates the data, and the failed solve says that its unpenalised part runs off to infinity.
    for (Eigen::Index i = 0; i < y.size(); ++i) {
      const double yi = y.coeff(i);
      if (!(yi == 0.0 || yi == 1.0) || !(std::fabs(yi - mu.coeff(i)) < 0.5)) return std::nullopt;
    }
    return VorelError::invalid(std::string(Fam::display_name) +
                               " data are perfectly separated: the fit drives every fitted probability "
                               "to its 0 or 1 response, and the unpenalised part of the model (intercept "
                               "and linear trends) has no finite estimate");
  }
  return std::nullopt;
}

}  // namespace pirls_detail

// true: the candidate must be halved. `all_finite` says whether every eta, mu and unit
// deviance of the candidate is finite.
inline bool halving_predicate(double dp_new, bool all_finite, bool first, double dp_old,
                              double delta) {
  if (!std::isfinite(dp_new)) return true;
  if (!all_finite) return true;
  if (first) return false;
  return dp_new - dp_old > delta;
}

// `eta_start` (or else problem.eta_start) is the linear predictor the loop starts from, typically
// that of an earlier fit at nearby smoothing parameters; without either the loop starts cold
// from the family's initial means. `scratch` (optional) holds the loop's candidate buffers across
// calls; the result does not depend on what it held before. `progress` (may be null) is told of
// every accepted iteration. `start` (optional) is the cold start shared by the fits of a search
// (see ColdStart), used when the loop starts cold and may run two iterations or more.
template <class Fam>
Result<InnerFit> pirls(const FitProblem& problem, const Fam& family, const Vec& rho,
                       const Vec* eta_start = nullptr, InnerScratch* scratch = nullptr,
                       const ProgressObserver* progress = nullptr, ColdStart* start = nullptr) {
  const Mat& x = problem.x;
  const Vec& y = problem.y;
  const Eigen::Index n = x.rows(), p = x.cols();
  if (y.size() != n || (problem.weights && problem.weights->size() != n))
    throw InternalFault("pirls: response or weights length differs from the rows of x");
  if (!eta_start && problem.eta_start) eta_start = &*problem.eta_start;
  if (eta_start && eta_start->size() != n)
    throw InternalFault("pirls: starting linear predictor has the wrong length");
  const Vec* w = problem.weights ? &*problem.weights : nullptr;
  const Mat s_lambda = penalty_sum(problem, rho);
  count_inner_fit();

  // Loop state and candidate buffers, allocated once (the candidates taken from the caller's
  // scratch when it keeps one).
  InnerScratch own;
  InnerScratch& sc = scratch ? *scratch : own;
  Vec beta = Vec::Zero(p), beta_new(p);
  Vec eta(n), mu(n);
  Vec& eta_c = sc.eta_c;
  Vec& mu_c = sc.mu_c;
  eta_c.resize(n);
  mu_c.resize(n);
  Vec work_w = Vec::Ones(n);
  Vec work_z = y;
  Vec& wz = sc.wz;
  Vec& rhs = sc.rhs;
  Vec& z_part = sc.z_part;
  Mat& scaled = sc.scaled;
  Mat a(p, p), factor;
  bool have_factor = false;

  // a. working weights and response from the current mean (step a of the loop below).
  auto working_from = [&](const Vec& mu_now, const Vec& eta_now) {
    for (Eigen::Index i = 0; i < n; ++i) {
      const double m = mu_now.coeff(i);
      const double wi = w ? w->coeff(i) : 1.0;
      const double gp = family.link_derivative(m);
      if constexpr (pirls_detail::has_own_weights<Fam>) {
        work_w.coeffRef(i) = wi * family.working_weight(y.coeff(i), m) / (gp * gp);
      } else {
        const double v = family.variance(m);
        work_w.coeffRef(i) = wi / (v * gp * gp);
      }
      work_z.coeffRef(i) = eta_now.coeff(i) + (y.coeff(i) - m) * gp;
    }
  };
  // The cold start: eta and mu at the family's initial means.
  auto cold_start = [&] {
    for (Eigen::Index i = 0; i < n; ++i) eta.coeffRef(i) = family.link(family.initial_mu(y.coeff(i)));
    for (Eigen::Index i = 0; i < n; ++i) mu.coeffRef(i) = family.inverse_link(eta.coeff(i));
  };

  // With a shared start, the first iteration's products come from it and the cold eta and mu are
  // worked out only where the loop reads them (a failed first solve or first step); it may then
  // read the first iteration's working weights and response as well.
  const bool shared_start = start != nullptr && !eta_start && problem.max_iter >= 2;
  bool start_pending = false;
  double d_old = 0.0;
  if (shared_start) {
    std::call_once(start->filled, [&] {
      cold_start();
      start->deviance = family_deviance(family, y, mu, w);
      working_from(mu, eta);
      weighted_gram_into(problem, &work_w, scaled, start->gram);
      weighted_xtv_into(problem, &work_w, minus_offset(problem, work_z, z_part), wz, start->xtwz);
    });
    d_old = start->deviance;
    start_pending = true;
    // Not read before materialize_start fills them; NaN makes a read that skipped it show.
    eta.setConstant(std::numeric_limits<double>::quiet_NaN());
    mu.setConstant(std::numeric_limits<double>::quiet_NaN());
  } else {
    if (eta_start) {
      eta = *eta_start;
      for (Eigen::Index i = 0; i < n; ++i) mu.coeffRef(i) = family.inverse_link(eta.coeff(i));
    } else {
      cold_start();
    }
    d_old = family_deviance(family, y, mu, w);
  }
  double dp_old = d_old;
  auto materialize_start = [&] {
    if (!start_pending) return;
    cold_start();
    working_from(mu, eta);
    start_pending = false;
  };

  // eta_c = X beta_c, mu_c, and the deviance of the candidate in one pass after the product.
  auto evaluate = [&](const Vec& b, double& dev, double& dev_pen) -> bool {
    linear_predictor_into(problem, b, eta_c);
    bool finite = true;
    double d = 0.0;
    for (Eigen::Index i = 0; i < n; ++i) {
      const double e = eta_c.coeff(i);
      const double m = family.inverse_link(e);
      mu_c.coeffRef(i) = m;
      const double ud = family.unit_deviance(y.coeff(i), m);
      if (!std::isfinite(e) || !std::isfinite(m) || !std::isfinite(ud)) finite = false;
      d += w ? w->coeff(i) * ud : ud;
    }
    dev = d;
    dev_pen = d + b.dot(s_lambda * b);
    return finite;
  };

  // Newton candidate of a family with observed weights (see the head of this file): true when it
  // is acceptable, with beta_new, eta_c, mu_c, dev, dev_pen and step_factor set. work_w and
  // work_z serve as scratch; step a refills them when the candidate is refused.
  [[maybe_unused]] Mat scaled_neg;
  [[maybe_unused]] auto newton_candidate = [&](double delta, double& dev, double& dev_pen,
                                               Mat& step_factor) -> bool {
    if constexpr (pirls_detail::has_observed_weights<Fam>) {
      static_assert(Fam::link_kind == LinkKind::Identity,
                    "pirls: the Newton step is written for the identity link");
      const Vec& eta_part = minus_offset(problem, eta, z_part);
      for (Eigen::Index i = 0; i < n; ++i) {
        const double m = mu.coeff(i);
        const double yi = y.coeff(i);
        const double wi = w ? w->coeff(i) : 1.0;
        const double w_obs = wi * family.observed_weight(yi, m);
        work_w.coeffRef(i) = w_obs;
        work_z.coeffRef(i) = w_obs * eta_part.coeff(i) + wi * family.working_weight(yi, m) * (yi - m);
      }
      if (!work_w.allFinite() || !work_z.allFinite()) return false;
      if (structure_of(problem)) weighted_gram_into(problem, &work_w, scaled, a);
      else signed_weighted_gram_into(x, work_w, scaled, scaled_neg, a);
      a += s_lambda;
      weighted_xtv_into(problem, nullptr, work_z, wz, rhs);
      auto sol = solve_penalized(a, rhs);
      if (!sol) return false;  // not positive definite: no Newton step from here
      beta_new = std::move(sol->beta);
      const bool finite = evaluate(beta_new, dev, dev_pen);
      if (halving_predicate(dev_pen, finite, false, dp_old, delta)) return false;
      step_factor = std::move(sol->factor);
      return true;
    } else {
      (void)delta, (void)dev, (void)dev_pen, (void)step_factor;
      return false;
    }
  };

  bool converged = false;
  u64 iterations = 0;
  const u64 max_iter = problem.max_iter;
  for (u64 k = 0; k < max_iter; ++k) {
    VOREL_CHECK(check_interrupt());
    double dev = 0.0, dev_pen = 0.0;
    int halvings = 0;
    Mat step_factor;
    const double delta = 10.0 * pirls_detail::kSqrtEps * (std::fabs(dp_old) + 0.1);
    const bool newton = k >= 1 && newton_candidate(delta, dev, dev_pen, step_factor);
    if (!newton) {
      if (start_pending) {
        // a-b. the shared start's products (k == 0).
        a = start->gram;
        a += s_lambda;
        rhs = start->xtwz;
      } else {
        // a. working weights and response from the current mean.
        working_from(mu, eta);
        // b. A = X^T W X + S_lambda, r = X^T W z.
        weighted_gram_into(problem, &work_w, scaled, a);
        a += s_lambda;
        weighted_xtv_into(problem, &work_w, minus_offset(problem, work_z, z_part), wz, rhs);
      }
      // c. solve.
      auto sol = solve_penalized(a, rhs, &sc.solve);
      if (!sol) {
        materialize_start();
        if (auto sep = pirls_detail::separation_error<Fam>(y, mu)) return fail(std::move(*sep));
        return fail(pirls_detail::wrap_solve_error(std::move(sol).error()));
      }
      beta_new = std::move(sol->beta);
      // d-f. candidate, then halving towards the current coefficients.
      bool finite = evaluate(beta_new, dev, dev_pen);
      const bool first = (k == 0);
      while (halving_predicate(dev_pen, finite, first, dp_old, delta) &&
             halvings < pirls_detail::kMaxHalvings) {
        beta_new = 0.5 * (beta_new + beta);
        finite = evaluate(beta_new, dev, dev_pen);
        ++halvings;
      }
      // g. the step cannot be made acceptable: keep the current iterate.
      if (halving_predicate(dev_pen, finite, first, dp_old, delta)) {
        materialize_start();
        converged = false;
        iterations = k + 1;
        break;
      }
      step_factor = std::move(sol->factor);
    }
    // h. accept.
    start_pending = false;
    std::swap(beta, beta_new);
    eta.swap(eta_c);
    mu.swap(mu_c);
    // The factor it replaces becomes the storage of the next solve's.
    std::swap(factor, step_factor);
    sc.solve.factor = std::move(step_factor);
    have_factor = true;
    report_inner(progress, InnerProgress{k + 1, dev, dev_pen, static_cast<u64>(halvings)});
    // i. relative change of the unpenalised deviance, never at the first iteration.
    if (k >= 1 && std::fabs(d_old - dev) / (std::fabs(d_old) + 1e-30) < problem.tol) {
      d_old = dev;
      converged = true;
      iterations = k + 1;
      break;
    }
    // j.
    d_old = dev;
    dp_old = dev_pen;
    iterations = k + 1;
  }

  // No accepted iteration: the ridged factor of the prior-weighted system stands in.
  if (!have_factor) {
    weighted_gram_into(problem, w, scaled, a);
    a += s_lambda;
    a.diagonal().array() += ridge_for(a);
    VOREL_TRY(factor, cholesky(a));
  }

  // A family with its own loop weights: the reported weights, working response and factor are
  // those of its expected information at the finished fit.
  if constexpr (pirls_detail::has_own_weights<Fam>) {
    for (Eigen::Index i = 0; i < n; ++i) {
      const double m = mu.coeff(i);
      const double gp = family.link_derivative(m);
      const double wi = w ? w->coeff(i) : 1.0;
      const double loop_w = wi * family.working_weight(y.coeff(i), m) / (gp * gp);
      const double info_w = wi * family.information_weight(m) / (gp * gp);
      work_w.coeffRef(i) = info_w;
      work_z.coeffRef(i) = eta.coeff(i) + (info_w > 0.0 ? loop_w / info_w : 0.0) * (y.coeff(i) - m) * gp;
    }
    if constexpr (pirls_detail::information_free_of_mean<Fam>) {
      if (start) {
        std::call_once(start->information_filled,
                       [&] { weighted_gram_into(problem, &work_w, scaled, start->information_gram); });
        a = start->information_gram;
      } else {
        weighted_gram_into(problem, &work_w, scaled, a);
      }
    } else {
      weighted_gram_into(problem, &work_w, scaled, a);
    }
    a += s_lambda;
    auto info_factor = cholesky(a);
    if (!info_factor) return fail(pirls_detail::wrap_solve_error(std::move(info_factor).error()));
    factor = std::move(*info_factor);
  }

  InnerFit out;
  out.log_det = LogDetFromFactor{};
  double pearson = 0.0;
  for (Eigen::Index i = 0; i < n; ++i) {
    const double r = work_z.coeff(i) - eta.coeff(i);
    pearson += work_w.coeff(i) * r * r;
  }
  out.beta = std::move(beta);
  out.eta = std::move(eta);
  out.mu = std::move(mu);
  out.working_weights = std::move(work_w);
  out.working_response = std::move(work_z);
  out.factor = std::move(factor);
  out.deviance = d_old;
  out.pearson = pearson;
  out.n = static_cast<u64>(n);
  out.p = static_cast<u64>(p);
  out.iterations = iterations;
  out.converged = converged;
  if constexpr (std::is_same_v<Fam, InverseGaussian>) {
    pirls_detail::inverse_gaussian_observed_information(problem, w, s_lambda, scaled, out);
  }
  return out;
}

}  // namespace vorel
