#include "inner/solve.h"

#include <cmath>
#include <algorithm>
#include <string>
#include <vector>

#include "util/lapack.h"

namespace vorel {

double ridge_for(const Mat& A) {
  double m = 1.0;
  const Eigen::Index p = std::min(A.rows(), A.cols());
  for (Eigen::Index i = 0; i < p; ++i) {
    double v = std::fabs(A.coeff(i, i));
    if (v > m) m = v;  // a NaN never compares greater
  }
  return m * 1e-12;
}

Result<Mat> cholesky(const Mat& A, std::string_view prefix) {
  auto l = lapack::cholesky_lower(A);
  if (!l) return fail(VorelError::singular(std::string(prefix) + lapack::failure_text(l.error())));
  return std::move(*l);
}

Result<PenalizedSolution> solve_penalized(const Mat& A, const Vec& r) {
  if (A.rows() != A.cols() || A.rows() != r.size())
    throw InternalFault("solve_penalized: shape mismatch");
  VOREL_TRY(Mat l1, cholesky(A));
  Mat ridged = A;
  ridged.diagonal().array() += ridge_for(A);
  VOREL_TRY(Mat l2, cholesky(ridged));
  Vec beta = back_substitute(l2, forward_substitute(l2, r));
  return PenalizedSolution{std::move(l1), std::move(beta)};
}

Vec forward_substitute(const Mat& L, const Vec& b) {
  const Eigen::Index p = L.rows();
  if (L.cols() != p || b.size() != p) throw InternalFault("forward_substitute: shape mismatch");
  Vec z(p);
  for (Eigen::Index i = 0; i < p; ++i) {
    double s = b.coeff(i);
    for (Eigen::Index k = 0; k < i; ++k) s -= L.coeff(i, k) * z.coeff(k);
    z.coeffRef(i) = s / L.coeff(i, i);
  }
  return z;
}

Vec back_substitute(const Mat& L, const Vec& z) {
  const Eigen::Index p = L.rows();
  if (L.cols() != p || z.size() != p) throw InternalFault("back_substitute: shape mismatch");
  Vec x(p);
  for (Eigen::Index i = p - 1; i >= 0; --i) {
    double s = z.coeff(i);
    // Column i of L below the diagonal is row i of L^T: contiguous in column-major storage.
    for (Eigen::Index k = i + 1; k < p; ++k) s -= L.coeff(k, i) * x.coeff(k);
    x.coeffRef(i) = s / L.coeff(i, i);
  }
  return x;
}

namespace {

// Columns of the identity solved together by inverse_from_factor: one row of the block (16
// doubles) stays in registers while the rows it depends on stream past, and the whole block
// (p rows) stays in cache.
constexpr Eigen::Index kInverseBlock = 16;
using InverseRow = Eigen::Array<double, kInverseBlock, 1>;

}  // namespace

// Column k of the inverse is back_substitute(L, forward_substitute(L, e_k)), and every entry is
// formed by exactly the operations of those two loops in the same order: kInverseBlock columns
// run side by side, each element of a row of the block doing what the single-vector loop does
// for its column. Two shortcuts leave the bits unchanged: rows above a column's unit entry are
// +0 (0 minus products with +0), and the products with those +0 entries that the loop would
// subtract from 0 or 1 change nothing, so the forward sweep of a block starts at its first
// column. The same operations as p separate solves, at a fraction of their cost: the solves read
// L across its rows (a cache miss per entry) once per column.
Mat inverse_from_factor(const Mat& L) {
  const Eigen::Index p = L.rows();
  if (L.cols() != p) throw InternalFault("inverse_from_factor: factor not square");
  Mat inv(p, p);
  if (p == 0) return inv;
  const RowMat lr = L;  // row i of L contiguous, read by the forward sweep
  // Row i of the block being solved: rows(i) holds its kInverseBlock columns.
  std::vector<InverseRow, Eigen::aligned_allocator<InverseRow>> rows(static_cast<std::size_t>(p));
  for (Eigen::Index c0 = 0; c0 < p; c0 += kInverseBlock) {
    const Eigen::Index nb = std::min(kInverseBlock, p - c0);
    // Forward sweep, L z = e: rows above c0 are zero, row i >= c0 starts from e's entry.
    for (Eigen::Index i = 0; i < c0; ++i) rows[static_cast<std::size_t>(i)].setZero();
    for (Eigen::Index i = c0; i < p; ++i) {
      InverseRow s = InverseRow::Zero();
      if (i - c0 < kInverseBlock) s[i - c0] = 1.0;
      const double* li = lr.row(i).data();
      for (Eigen::Index k = c0; k < i; ++k) s -= li[k] * rows[static_cast<std::size_t>(k)];
      rows[static_cast<std::size_t>(i)] = s / li[i];
    }
    // Back sweep, L^T x = z, in place: row i still holds z_i when it is reached.
    for (Eigen::Index i = p - 1; i >= 0; --i) {
      InverseRow s = rows[static_cast<std::size_t>(i)];
      const double* col = L.col(i).data();
      for (Eigen::Index k = i + 1; k < p; ++k) s -= col[k] * rows[static_cast<std::size_t>(k)];
      rows[static_cast<std::size_t>(i)] = s / col[i];
    }
    for (Eigen::Index c = 0; c < nb; ++c) {
      double* out = inv.col(c0 + c).data();
      for (Eigen::Index i = 0; i < p; ++i) out[i] = rows[static_cast<std::size_t>(i)][c];
    }
  }
  return inv;
}

PenaltySpan penalty_span(const FitProblem& problem, std::size_t j) {
  if (j < problem.penalty_spans.size()) {
    PenaltySpan s = problem.penalty_spans[j];
    const Eigen::Index p = problem.penalties[j].rows();
    if (s.first >= 0 && s.width >= 0 && s.first + s.width <= p) return s;
    throw InternalFault("penalty span outside the penalty matrix");
  }
  return PenaltySpan{0, problem.penalties[j].rows()};
}

Mat penalty_sum(const FitProblem& problem, const Vec& rho) {
  const auto& pens = problem.penalties;
  if (static_cast<std::size_t>(rho.size()) < pens.size())
    throw InternalFault("penalty_sum: fewer log smoothing parameters than penalties");
  // A model of parametric terms only has no penalty: S is the p x p zero matrix.
  const Eigen::Index p = pens.empty() ? problem.x.cols() : pens[0].rows();
  Mat s = Mat::Zero(p, p);
  for (std::size_t j = 0; j < pens.size(); ++j) {
    PenaltySpan sp = penalty_span(problem, j);
    const double lam = std::exp(rho[static_cast<Eigen::Index>(j)]);
    s.block(sp.first, sp.first, sp.width, sp.width) +=
        lam * pens[j].block(sp.first, sp.first, sp.width, sp.width);
  }
  return s;
}

Mat penalty_sum(const std::vector<Mat>& penalties, const Vec& rho) {
  if (penalties.empty()) throw InternalFault("penalty_sum: no penalties");
  if (static_cast<std::size_t>(rho.size()) < penalties.size())
    throw InternalFault("penalty_sum: fewer log smoothing parameters than penalties");
  Mat s = Mat::Zero(penalties[0].rows(), penalties[0].cols());
  for (std::size_t j = 0; j < penalties.size(); ++j)
    s += std::exp(rho[static_cast<Eigen::Index>(j)]) * penalties[j];
  return s;
}

double trace_product(const Mat& a, const Mat& s, PenaltySpan sp) {
  if (a.rows() != s.rows() || a.cols() != s.cols()) throw InternalFault("trace_product: shape mismatch");
  return (a.block(sp.first, sp.first, sp.width, sp.width).array() *
          s.block(sp.first, sp.first, sp.width, sp.width).array())
      .sum();
}

double penalty_quadratic(const Mat& s, const Vec& b, PenaltySpan sp) {
  auto bb = b.segment(sp.first, sp.width);
  return bb.dot(s.block(sp.first, sp.first, sp.width, sp.width) * bb);
}

double log_det_from_factor(const Mat& L) {
  double s = 0.0;
  for (Eigen::Index k = 0; k < L.rows(); ++k) s += std::log(L.coeff(k, k));
  return 2.0 * s;
}

void linear_predictor_into(const FitProblem& problem, const Vec& beta, Vec& eta) {
  lapack::a_x(problem.x, beta, eta);
  if (problem.offset) {
    if (problem.offset->size() != eta.size()) throw InternalFault("offset length differs from the rows of x");
    eta += *problem.offset;
  }
}

const Vec& minus_offset(const FitProblem& problem, const Vec& v, Vec& scratch) {
  if (!problem.offset) return v;
  if (problem.offset->size() != v.size()) throw InternalFault("offset length differs from the rows of x");
  scratch = v - *problem.offset;
  return scratch;
}

}  // namespace vorel
