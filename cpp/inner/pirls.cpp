#include "inner/pirls.h"

namespace vorel::pirls_detail {

// The Laplace approximation for this family uses the observed information
// H = X^T diag(W_obs) X + S_lambda rather than the expected one of the loop, so the score gets
// log|H| directly and a correction for the dependence of W_obs on beta-hat (through eta-hat)
// in the first gradient component:
//   d/d rho_1 of (1/2) log|H| = (lambda_1 / 2) [tr(H^-1 S_1) + sum_i a_i b_i c_i]
// with a_i = x_i^T H^-1 x_i, b_i = dW_obs_i / d eta_i and c_i = d eta_i / d lambda_1
// = x_i^T (-H^-1 S_1 beta-hat). trace0 and c are taken per unit lambda_1 (S_1 alone) so that
// the score multiplies both by lambda_1 once; b carries the prior weight because W_obs does.
void inverse_gaussian_observed_information(const FitProblem& problem, const Vec* w,
                                           const Mat& s_lambda, Mat& scratch,
                                           InnerFit& fit) {
  const Mat& x = problem.x;
  const Vec& y = problem.y;
  const Eigen::Index n = x.rows(), p = x.cols();
  const Vec& mu = fit.mu;

  // 1. observed-information weights.
  Vec alpha(n), w_obs(n);
  for (Eigen::Index i = 0; i < n; ++i) {
    const double mi = mu.coeff(i);
    const double m = std::fmax(mi, 1e-300);
    const double v = std::fmax(mi * mi * mi, 1e-300);
    const double gp = 1.0 / m;
    const double al = 1.0 + (y.coeff(i) - mi) * (3.0 * mi * mi / v - 1.0 / m);
    alpha.coeffRef(i) = al;
    const double wo = (w ? w->coeff(i) : 1.0) * al / (v * gp * gp);
    if (!std::isfinite(wo)) return;
    w_obs.coeffRef(i) = wo;
  }

  // 2. H, log|H| and H^-1. A positive definite H (the usual case) through its Cholesky factor:
  // p^3 / 3 flops and the blocked inverse, where the eigendecomposition costs about 9 p^3 (most
  // of a fit's time at large p). Otherwise from the eigenvalues, whose moduli count an indefinite
  // H too.
  Mat h;
  weighted_gram_into(problem, &w_obs, scratch, h);
  h += s_lambda;
  Mat h_inv, h_factor;  // the factor stays empty for an indefinite H
  double log_det = 0.0;
  if (auto l = lapack::cholesky_lower(h)) {
    log_det = log_det_from_factor(*l);
    h_inv = inverse_from_factor(*l);
    h_factor = std::move(*l);
  } else {
    auto eig = lapack::symmetric_eigen(h);
    if (!eig) return;
    for (Eigen::Index k = 0; k < p; ++k) {
      const double e = eig->values.coeff(k);
      if (!std::isfinite(e) || std::fabs(e) < 1e-300) return;
      log_det += std::log(std::fabs(e));
    }
    // H^-1 = V diag(1/e) V^T.
    const Mat& ev = eig->vectors;
    h_inv = ev * eig->values.cwiseInverse().asDiagonal() * ev.transpose();
  }
  fit.log_det = LogDetGiven{log_det};

  // 3. s_i = alpha_i / (V g'^2), the unweighted observed weight, must be finite.
  for (Eigen::Index i = 0; i < n; ++i) {
    const double mi = mu.coeff(i);
    const double m = std::fmax(mi, 1e-300);
    const double v = std::fmax(mi * mi * mi, 1e-300);
    const double gp = 1.0 / m;
    if (!std::isfinite(alpha.coeff(i) / (v * gp * gp))) return;
  }

  // 4. a_i = x_i^T H^-1 x_i; c = X d with d = -H^-1 S_1 beta-hat.
  const PenaltySpan sp = penalty_span(problem, 0);
  const Mat& s1 = problem.penalties[0];
  Vec s1_beta = Vec::Zero(p);
  s1_beta.segment(sp.first, sp.width) =
      s1.block(sp.first, sp.first, sp.width, sp.width) * fit.beta.segment(sp.first, sp.width);
  Vec d = -(h_inv * s1_beta);

  LamlCorrection corr;
  corr.a.resize(n);
  corr.b.resize(n);
  corr.c.resize(n);
  // From the design's structure where it has one and H is positive definite (O(n) + O(p^3)
  // instead of n p^2). Else a block of rows of X H^-1 at a time (about 16 MiB: no n x p product is allocated, and each
  // block is long enough for the product to pay for packing H^-1 again), and the row sums of its
  // product with X's rows a column at a time (contiguous, where a row of either is strided).
  const Eigen::Index block = std::max<Eigen::Index>(256, (Eigen::Index{1} << 21) / std::max<Eigen::Index>(p, 1));
  const CrGram* g = structure_of(problem);
  if (g && h_factor.size() > 0) cr_inverse_quadratic_rows(*g, h_factor, corr.a);
  else for (Eigen::Index r0 = 0; r0 < n; r0 += block) {
    const Eigen::Index rows = std::min(block, n - r0);
    lapack::a_b_rows(x, r0, rows, h_inv, scratch);
    auto a = corr.a.segment(r0, rows).array();
    a.setZero();
    for (Eigen::Index j = 0; j < p; ++j) a += scratch.col(j).array() * x.col(j).segment(r0, rows).array();
  }
  lapack::a_x(x, d, corr.c);

  for (Eigen::Index i = 0; i < n; ++i) {
    const double mi = mu.coeff(i);
    const double m = std::fmax(mi, 1e-300);
    const double v = std::fmax(mi * mi * mi, 1e-300);
    const double gp = 1.0 / m;
    if (gp < 1e-12) {
      corr.b.coeffRef(i) = 0.0;
      continue;
    }
    const double r = y.coeff(i) - mi;
    const double hd = 3.0 * mi * mi / v;
    const double he = -(1.0 / (m * m)) / gp;
    const double al = alpha.coeff(i);
    const double al_prime = (6.0 * mi / v - hd * hd + (2.0 / (m * m * m)) / gp - he * he) * r - (hd + he);
    // s_i = alpha_i u_i with u_i = 1 / (V g'^2), so ds_i/d eta_i = m u_i (alpha' - alpha (hd + 2 he)).
    // Written without dividing by alpha: alpha <= 0 (any y below half its mean) is common.
    const double u = 1.0 / (v * gp * gp);
    const double wi = w ? w->coeff(i) : 1.0;
    corr.b.coeffRef(i) = wi * m * u * (al_prime - al * (hd + 2.0 * he));
  }

  // 5. tr(H^-1 S_1).
  corr.trace0 = trace_product(h_inv, s1, sp);
  fit.laml_correction = std::move(corr);
}

}  // namespace vorel::pirls_detail
