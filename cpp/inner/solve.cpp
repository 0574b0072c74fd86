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

Result<Mat> cholesky(Mat A, std::string_view prefix) {
  auto l = lapack::cholesky_lower(std::move(A));
  if (!l) return fail(VorelError::singular(std::string(prefix) + lapack::failure_text(l.error())));
  return std::move(*l);
}

Result<PenalizedSolution> solve_penalized(const Mat& A, const Vec& r, SolveBuffers* buffers) {
  if (A.rows() != A.cols() || A.rows() != r.size())
    throw InternalFault("solve_penalized: shape mismatch");
  SolveBuffers own;
  SolveBuffers& b = buffers ? *buffers : own;
  // Assigned into the buffers' storage (kept when the size matches), factored in place.
  b.factor = A;
  VOREL_TRY(Mat l1, cholesky(std::move(b.factor)));
  b.ridged = A;
  b.ridged.diagonal().array() += ridge_for(A);
  VOREL_TRY(Mat l2, cholesky(std::move(b.ridged)));
  Vec beta = back_substitute(l2, forward_substitute(l2, r));
  b.ridged = std::move(l2);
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

// The two sweeps of inverse_from_factor for one block of columns, W = N * lanes(V) of them side
// by side: row i of the block is buf[i * W .. i * W + W), and one row's N vectors stay in
// registers while the rows it depends on stream past (the block, p rows, stays in cache). V is a
// vector of doubles; every lane does exactly what the single-vector loop does for its column
// (a product, then a difference, then a quotient, each rounded: this file is compiled without
// contraction into fused multiply-adds).
template <class V, int N>
[[gnu::always_inline]] inline void inverse_block(const double* lr, const double* lc, Eigen::Index p,
                                                  Eigen::Index c0, double* buf) {
  constexpr Eigen::Index lanes = sizeof(V) / sizeof(double);
  constexpr Eigen::Index w = N * lanes;
  auto row = [&](Eigen::Index i) { return reinterpret_cast<V*>(buf + i * w); };
  // Forward sweep, L z = e: rows above c0 are zero, row i >= c0 starts from e's entry.
  std::fill(buf, buf + c0 * w, 0.0);
  for (Eigen::Index i = c0; i < p; ++i) {
    double* ri = buf + i * w;
    std::fill(ri, ri + w, 0.0);
    if (i - c0 < w) ri[i - c0] = 1.0;
    V s[N];
    for (int j = 0; j < N; ++j) s[j] = row(i)[j];
    const double* li = lr + i * p;
    for (Eigen::Index k = c0; k < i; ++k) {
      const V* rk = row(k);
      const double l = li[k];
      for (int j = 0; j < N; ++j) s[j] = s[j] - l * rk[j];
    }
    const double d = li[i];
    for (int j = 0; j < N; ++j) row(i)[j] = s[j] / d;
  }
  // Back sweep, L^T x = z, in place: row i still holds z_i when it is reached.
  for (Eigen::Index i = p - 1; i >= 0; --i) {
    V s[N];
    for (int j = 0; j < N; ++j) s[j] = row(i)[j];
    const double* col = lc + i * p;  // column i of L: its entries below the diagonal contiguous
    for (Eigen::Index k = i + 1; k < p; ++k) {
      const V* rk = row(k);
      const double l = col[k];
      for (int j = 0; j < N; ++j) s[j] = s[j] - l * rk[j];
    }
    const double d = col[i];
    for (int j = 0; j < N; ++j) row(i)[j] = s[j] / d;
  }
}

using Vec2 = double __attribute__((vector_size(16)));
constexpr Eigen::Index kBaseWidth = 16;  // 8 vectors of 2: the baseline x86-64 registers

void inverse_block_base(const double* lr, const double* lc, Eigen::Index p, Eigen::Index c0, double* buf) {
  inverse_block<Vec2, 8>(lr, lc, p, c0, buf);
}

#if defined(__GNUC__) && defined(__x86_64__)
#define VOREL_WIDE_INVERSE 1
// Processors with AVX-512 (or AVX2) get wider vectors: the same operations per lane, four (two)
// times as many lanes per instruction.
using Vec8 = double __attribute__((vector_size(64)));
using Vec4 = double __attribute__((vector_size(32)));
constexpr Eigen::Index kAvx512Width = 64, kAvx2Width = 32;

[[gnu::target("avx512f")]] void inverse_block_avx512(const double* lr, const double* lc, Eigen::Index p,
                                                     Eigen::Index c0, double* buf) {
  inverse_block<Vec8, 8>(lr, lc, p, c0, buf);
}
[[gnu::target("avx2")]] void inverse_block_avx2(const double* lr, const double* lc, Eigen::Index p,
                                                Eigen::Index c0, double* buf) {
  inverse_block<Vec4, 8>(lr, lc, p, c0, buf);
}
#endif

}  // namespace

// Column k of the inverse is back_substitute(L, forward_substitute(L, e_k)), and every entry is
// formed by exactly the operations of those two loops in the same order: a block of columns runs
// side by side, each lane of a vector doing what the single-vector loop does for its column.
// Two shortcuts leave the bits unchanged: rows above a column's unit entry are +0 (0 minus
// products with +0), and the products with those +0 entries that the loop would subtract from
// 0 or 1 change nothing, so the forward sweep of a block starts at its first column. The same
// operations as p separate solves, at a fraction of their cost: the solves read L across its
// rows (a cache miss per entry) once per column, one lane at a time.
Mat inverse_from_factor(const Mat& L) {
  const Eigen::Index p = L.rows();
  if (L.cols() != p) throw InternalFault("inverse_from_factor: factor not square");
  Mat inv(p, p);
  if (p == 0) return inv;
  const RowMat lr = L;  // row i of L contiguous, read by the forward sweep
  auto sweeps = &inverse_block_base;
  Eigen::Index w = kBaseWidth;
#ifdef VOREL_WIDE_INVERSE
  if (__builtin_cpu_supports("avx512f")) {
    sweeps = &inverse_block_avx512;
    w = kAvx512Width;
  } else if (__builtin_cpu_supports("avx2")) {
    sweeps = &inverse_block_avx2;
    w = kAvx2Width;
  }
#endif
  // Rows of w doubles (a multiple of 8) on 64-byte boundaries, as the widest vectors load them.
  struct alignas(64) Line {
    double v[8];
  };
  std::vector<Line> lines(static_cast<std::size_t>(p * w / 8));
  double* const buf = lines.front().v;
  for (Eigen::Index c0 = 0; c0 < p; c0 += w) {
    sweeps(lr.data(), L.data(), p, c0, buf);
    const Eigen::Index nb = std::min(w, p - c0);
    for (Eigen::Index c = 0; c < nb; ++c) {
      double* out = inv.col(c0 + c).data();
      for (Eigen::Index i = 0; i < p; ++i) out[i] = buf[i * w + c];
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
  if (const CrGram* g = structure_of(problem)) cr_times(*g, beta, eta);
  else lapack::a_x(problem.x, beta, eta);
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
