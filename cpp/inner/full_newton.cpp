#include "inner/full_newton.h"

#include <algorithm>
#include <mutex>
#include <cmath>
#include <utility>
#include <vector>

#include "inner/counter.h"
#include "inner/gram.h"
#include "inner/latent_fit.h"
#include "inner/solve.h"
#include "util/interrupt.h"

namespace vorel {

namespace {

// Everything that stays fixed during one inner fit.
struct OcatSetup {
  std::vector<double> cuts;
  std::vector<u64> cats;
};

// Midpoint of each observation's category interval; the open end intervals are closed one unit
// beyond their finite cut point.
Vec category_midpoints(const OcatSetup& s) {
  const u64 r = s.cuts.size() - 1;
  Vec eta(static_cast<Eigen::Index>(s.cats.size()));
  for (std::size_t i = 0; i < s.cats.size(); ++i) {
    const u64 k = s.cats[i];
    const double lo = k == 1 ? -2.0 : s.cuts[k - 1];
    const double hi = k == r ? s.cuts[r - 1] + 1.0 : s.cuts[k];
    eta[static_cast<Eigen::Index>(i)] = 0.5 * (lo + hi);
  }
  return eta;
}

// The observations' tail terms at one linear predictor and the deviance they give: the
// deviance of a candidate iterate is needed anyway for the step-halving test, and the Newton
// weights of the iterate accepted are then formed from the same tail terms instead of new ones.
struct OcatState {
  std::vector<OcatTails> tails;
  double deviance = 0.0;
};

// The tail terms and D = sum_i w_i (-2 log P_i) at eta, summed as ocat_deviance sums them.
void ocat_state_into(const OcatSetup& s, const Vec& eta, const std::optional<Vec>& w, OcatState& out) {
  const u64 r = s.cuts.size() - 1;
  const Eigen::Index n = eta.size();
  out.tails.resize(static_cast<std::size_t>(n));
  double d = 0.0;
  for (Eigen::Index i = 0; i < n; ++i) {
    const u64 k = s.cats[static_cast<std::size_t>(i)];
    if (k < 1 || k > r) throw InternalFault("ocat category outside 1..R");
    const double a = ocat_lower_distance(s.cuts, k, eta[i]);
    const double b = ocat_upper_distance(s.cuts, k, eta[i]);
    const OcatTails t = ocat_tails(a, b);
    out.tails[static_cast<std::size_t>(i)] = t;
    const double wi = w ? (*w)[i] : 1.0;
    d += wi * ocat_unit_deviance(k, r, a, b, t);
  }
  out.deviance = d;
}

// Newton weights W = max(w g2 / 2, 1e-12) and working response z = eta - g1 / max(g2, 1e-12),
// from the tail terms worked out at eta.
void newton_working_values(const OcatSetup& s, const Vec& eta, const OcatState& state,
                           const std::optional<Vec>& w, Vec& W, Vec& z) {
  const u64 r = s.cuts.size() - 1;
  const Eigen::Index n = eta.size();
  W.resize(n);
  z.resize(n);
  for (Eigen::Index i = 0; i < n; ++i) {
    const u64 k = s.cats[static_cast<std::size_t>(i)];
    const double a = ocat_lower_distance(s.cuts, k, eta[i]);
    const double b = ocat_upper_distance(s.cuts, k, eta[i]);
    const OcatDerivatives d = ocat_derivatives(k, r, a, b, state.tails[static_cast<std::size_t>(i)]);
    const double wi = w ? (*w)[i] : 1.0;
    W[i] = std::max(0.5 * wi * d.g2, 1e-12);
    z[i] = eta[i] - d.g1 / std::max(d.g2, 1e-12);
  }
}

bool all_finite(const Vec& v) { return v.allFinite(); }

}  // namespace

Result<InnerFit> fit_full_newton(const FitProblem& problem, const Ocat& family, const Vec& rho,
                                 const Vec* eta_start, ColdStart* start) {
  const Mat& x = problem.x;
  const Eigen::Index n = x.rows(), p = x.cols();
  if (problem.y.size() != n || (problem.weights && problem.weights->size() != n))
    throw InternalFault("fit_full_newton: response or weights do not match the model matrix");
  if (!eta_start && problem.eta_start) eta_start = &*problem.eta_start;
  if (eta_start && eta_start->size() != n)
    throw InternalFault("fit_full_newton: starting linear predictor of the wrong length");

  count_inner_fit();
  const OcatSetup setup{ocat_cut_points(family), ocat_categories(problem.y, family.n_cats)};
  const Mat s_lambda = penalty_sum(problem, rho);
  // Fills `state` at eta as a side effect; the penalised deviance is its deviance plus the
  // penalty.
  auto penalised_deviance = [&](const Vec& eta, const Vec& beta, OcatState& state) {
    ocat_state_into(setup, eta, problem.weights, state);
    return state.deviance + beta.dot(s_lambda * beta);
  };

  // eta = X beta + offset; without an offset exactly the product.
  auto predictor_at = [&](const Vec& b) {
    Vec e = x * b;
    if (problem.offset) e += *problem.offset;
    return e;
  };

  Vec eta;
  Vec beta = Vec::Zero(p);
  // `state` belongs to eta, `trial` to eta_new.
  OcatState state, trial;
  Vec W, z, wz, rhs, eta_new, z_part;
  Mat scaled, xtwx;

  // With a shared start, the first iteration's products come from it, and the category midpoints
  // and their tail terms are worked out only if the loop reads them back (a first step that
  // cannot be made finite).
  bool start_pending = false;
  double dp = 0.0;
  if (start != nullptr && !eta_start && problem.max_iter >= 1) {
    std::call_once(start->filled, [&] {
      eta = category_midpoints(setup);
      ocat_state_into(setup, eta, problem.weights, state);
      start->deviance = state.deviance;
      newton_working_values(setup, eta, state, problem.weights, W, z);
      weighted_gram_into(problem, &W, scaled, start->gram);
      weighted_xtv_into(problem, &W, minus_offset(problem, z, z_part), wz, start->xtwz);
    });
    dp = start->deviance + beta.dot(s_lambda * beta);
    start_pending = true;
  } else {
    eta = eta_start ? *eta_start : category_midpoints(setup);
    dp = penalised_deviance(eta, beta, state);
  }

  u64 t = 0;
  bool converged = false;
  while (t < problem.max_iter) {
    VOREL_CHECK(check_interrupt());
    if (start_pending) {
      xtwx = start->gram;
      rhs = start->xtwz;
    } else {
      newton_working_values(setup, eta, state, problem.weights, W, z);
      weighted_gram_into(problem, &W, scaled, xtwx);
    }
    VOREL_TRY(Mat factor, cholesky(xtwx + s_lambda));
    if (!start_pending) weighted_xtv_into(problem, &W, minus_offset(problem, z, z_part), wz, rhs);
    Vec beta_new = back_substitute(factor, forward_substitute(factor, rhs));
    eta_new = predictor_at(beta_new);
    double dp_new = penalised_deviance(eta_new, beta_new, trial);

    bool stop = false;
    for (int h = 0;; ++h) {
      bool halve = false;
      if (!std::isfinite(dp_new)) {
        if (h >= kFullNewtonMaxHalvings) {
          stop = true;
          break;
        }
        halve = true;
      } else if (!all_finite(eta_new)) {
        halve = h < kFullNewtonMaxHalvings;
      } else if (t > 0) {
        const double tol_h = (std::fabs(dp) + 0.1) * 10.0 * 1.4901161193847656e-8;
        halve = dp_new - dp > tol_h && h < kFullNewtonMaxHalvings;
      }
      if (!halve) break;
      beta_new = 0.5 * (beta_new + beta);
      eta_new = predictor_at(beta_new);
      dp_new = penalised_deviance(eta_new, beta_new, trial);
    }
    if (stop) {
      if (start_pending) {
        eta = category_midpoints(setup);
        ocat_state_into(setup, eta, problem.weights, state);
      }
      break;
    }

    start_pending = false;
    const double change = max_abs_change(beta_new, beta);
    beta = std::move(beta_new);
    eta = eta_new;
    std::swap(state, trial);
    dp = dp_new;
    const bool first = t == 0;
    ++t;
    if (!first && change < problem.tol) {
      converged = true;
      break;
    }
  }

  newton_working_values(setup, eta, state, problem.weights, W, z);
  weighted_gram_into(problem, &W, scaled, xtwx);
  VOREL_TRY(Mat factor, cholesky(xtwx + s_lambda));

  const double deviance = state.deviance;
  return latent_scale_fit(std::move(beta), std::move(eta), deviance, std::move(W), std::move(z),
                          std::move(factor), t, converged);
}

}  // namespace vorel
