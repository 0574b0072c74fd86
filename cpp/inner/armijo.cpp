#include "inner/armijo.h"

#include <algorithm>
#include <cmath>

#include "inner/counter.h"
#include "inner/gram.h"
#include "inner/latent_fit.h"
#include "inner/solve.h"
#include "util/lapack.h"
#include "util/interrupt.h"

namespace vorel {

namespace {

constexpr std::string_view kFactorPrefix = "ELF Cholesky: ";

// The ridge is larger than the penalised solve's: the ELF weights vanish for residuals far beyond
// the softness, so X^T W X can lose rank exactly where the fit is already good. A NaN diagonal
// entry makes the ridge NaN, so the factorisation reports it instead of hiding it.
Mat ridged(Mat a) {
  double m = 1.0;
  for (Eigen::Index i = 0; i < a.rows(); ++i) {
    const double v = std::fabs(a(i, i));
    if (std::isnan(v)) {
      m = v;
      break;
    }
    m = std::max(m, v);
  }
  a.diagonal().array() += 1e-7 * m;
  return a;
}

void newton_quantities(const Elf& f, const Vec& y, const Vec& eta, Vec& W, Vec& g) {
  W.resize(y.size());
  g.resize(y.size());
  for (Eigen::Index i = 0; i < y.size(); ++i) {
    const ElfNewton q = elf_newton(f, y[i] - eta[i]);
    W[i] = q.weight;
    g[i] = q.gradient;
  }
}

}  // namespace

Result<InnerFit> fit_armijo(const FitProblem& problem, const Elf& family, const Vec& rho,
                            const Vec& beta_start) {
  count_inner_fit();
  const Mat& x = problem.x;
  const Vec& y = problem.y;
  const Eigen::Index n = x.rows(), p = x.cols();
  if (y.size() != n) throw InternalFault("fit_armijo: response does not match the model matrix");
  if (beta_start.size() != 0 && beta_start.size() != p)
    throw InternalFault("fit_armijo: starting coefficients of the wrong length");

  const Mat s_rho = penalty_sum(problem, rho);
  // eta = X beta + offset; without an offset exactly the product.
  auto predictor_at = [&](const Vec& b) {
    Vec e = x * b;
    if (problem.offset) e += *problem.offset;
    return e;
  };
  auto objective = [&](const Vec& beta) {
    return elf_deviance(family, y, predictor_at(beta)) + beta.dot(s_rho * beta);
  };

  Vec beta = beta_start.size() == p ? beta_start : Vec::Zero(p);
  double f = objective(beta);
  Vec eta, W, g, work, rhs;
  Mat scaled, xtwx;
  u64 t = 0;
  bool converged = false;
  while (t < problem.max_iter) {
    VOREL_CHECK(check_interrupt());
    eta = predictor_at(beta);
    newton_quantities(family, y, eta, W, g);
    weighted_gram_into(problem, &W, scaled, xtwx);
    VOREL_TRY(Mat factor, cholesky(ridged(xtwx + s_rho), kFactorPrefix));
    // The Newton step from the gradient, (X^T W X + S_rho + delta I) d = X^T g - S_rho beta:
    // the ridge only steadies the system. Solved for the working response instead, the same
    // ridge also pulled beta towards 0 by delta beta, which near the optimum outweighs the
    // gradient: no step along it lowered the loss and the fit ended unconverged.
    lapack::at_x(x, g, rhs);
    rhs.noalias() -= s_rho * beta;
    const Vec direction = back_substitute(factor, forward_substitute(factor, rhs));

    double alpha = 1.0;
    bool accepted = false;
    Vec trial;
    double f_trial = 0.0;
    for (int h = 0; h < kArmijoMaxHalvings; ++h, alpha *= 0.5) {
      trial = beta + alpha * direction;
      f_trial = objective(trial);
      // The slack is relative: the loss is a sum over the rows, and near the optimum a step at
      // the size of the tolerance changes it by less than its rounding (about 1e-11 of it).
      if (std::isfinite(f_trial) && f_trial <= f + 1e-10 * std::max(1.0, std::fabs(f))) {
        accepted = true;
        break;
      }
    }
    if (!accepted) break;

    const double change = max_abs_change(trial, beta);
    beta = std::move(trial);
    f = f_trial;
    ++t;
    if (change < problem.tol) {
      converged = true;
      break;
    }
  }

  eta = predictor_at(beta);
  newton_quantities(family, y, eta, W, g);
  Vec z(n);
  for (Eigen::Index i = 0; i < n; ++i) z[i] = W[i] > 1e-12 ? eta[i] + g[i] / W[i] : eta[i];
  weighted_gram_into(problem, &W, scaled, xtwx);
  VOREL_TRY(Mat factor, cholesky(ridged(xtwx + s_rho), kFactorPrefix));

  const double deviance = elf_deviance(family, y, eta);
  return latent_scale_fit(std::move(beta), std::move(eta), deviance, std::move(W), std::move(z),
                          std::move(factor), t, converged);
}

}  // namespace vorel
