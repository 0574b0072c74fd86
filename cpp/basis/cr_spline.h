// Cubic regression spline pieces: knot placement and validation, the cardinal natural cubic
// spline basis, its second-derivative penalty and scaling, and the sum-to-zero constraint.
//
// The basis is parametrised by value at the knots: coefficient j is the curve's value at knot j.
// Outside the knot range each basis function continues linearly with its end slope.
#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

#include "util/eigen.h"
#include "util/error.h"
#include "util/xview.h"

namespace vorel {

class WorkerPool;

// Knots at quantiles of the distinct values of x column `column` (values within 1e-12 times the
// column's range of their predecessor collapse onto the first of their run); equally spaced
// between the extremes when there are fewer distinct values than k. `values` is consumed
// (sorted in place). Errors: "CR spline needs k ≥ 3 (got {k})"; a column with a single distinct
// value, or whose values are too close together for k strictly increasing knots, is refused
// naming the column, the count of distinct values and k. `pool` (optional) shares out the sort;
// the knots do not depend on it.
Result<Vec> place_knots(Vec values, u64 k, u64 column, WorkerPool* pool = nullptr);

// At least 3 knots, strictly increasing. NaN anywhere fails the increasing test.
Status validate_knots(const Vec& knots);

// Piecewise-cubic coefficients of the k cardinal natural splines over validated knots.
// Tables are interval-major: entry [i * k + j] belongs to interval i, basis function j, so one
// row's evaluation reads k contiguous coefficients per table.
//
// The tables belong to the knots multiplied by `scale`, the power of two that brings the knot
// range into [1, 2), and every evaluation point is scaled by it first. Scaling by a power of two
// is exact, so the basis values are those of the original knots bit for bit, while spacings as
// small as 1e-300 or as large as 1e300 no longer overflow the cubic coefficients (which grow as
// the inverse cube of the spacing).
struct CrTables {
  Vec knots;           // the knots times `scale`
  double scale = 1.0;  // 1.0 when the knot range is not a normal double (only stored knots)
  Eigen::Index k = 0;
  std::vector<double> a, b, c, d;         // (k - 1) * k each
  std::vector<double> left_slope;         // k: slope b_0 of each function at the first knot
  std::vector<double> right_slope;        // k: slope of each function at the last knot
};
CrTables cr_tables(const Vec& knots);

// The knot interval of t in [kn[0], kn[k - 1]] (scaled knots): the last knot at or below t among
// kn[0 .. k - 2], so interior knots belong to the interval on their right and the last knot (and
// NaN) to the last interval. The window is halved without branches (a mispredicted branch per
// halving cost more than the search's reads).
inline Eigen::Index cr_interval(const double* kn, Eigen::Index k, double t) {
  const double* base = kn;
  for (Eigen::Index len = k - 1; len > 1;) {
    const Eigen::Index half = len / 2;
    base = (t < base[half]) ? base : base + half;
    len -= half;
  }
  return base - kn;
}

// Basis row at t into out[0 .. k): one binary search, then k cubic (or linear) evaluations.
void cr_basis_row(const CrTables& tab, double t, double* out);

// B (n x k, column-major) at column `col` of x. Knots must be valid.
Mat cr_basis(const Vec& knots, const XView& x, u64 col);

// S (k x k) with beta^T S beta = integral of the squared second derivative over the knot range,
// formed as D^T (B_p^{-1} D) with tridiagonal solves. Knots must be valid.
Mat cr_penalty(const Vec& knots);

// The same penalty for the knots rescaled to a unit range (see CrTables): S / scale^3 exactly.
// Both uses of a cr penalty are invariant to that factor (the ||B||^2 / ||S|| scaling, the
// division by the largest eigenvalue), and this form neither overflows nor underflows.
Mat cr_penalty_unit_range(const Vec& knots);

// S from the k - 1 knot spacings h (k >= 3).
Mat penalty_of_spacings(const Vec& h);

// Factor ||B||_inf^2 / ||S||_inf applied to a cr penalty (1.0 when ||S||_inf is 0), where
// basis_inf_norm is the largest absolute row sum of the basis at the fitting data.
double cr_penalty_scale(double basis_inf_norm, const Mat& s);

// Z (m x (m - 1)): orthonormal columns orthogonal to c, from the Householder reflection that maps
// c onto the first axis; the dropped-last-column identity when ||c||_2 is below machine epsilon.
Mat sum_to_zero_null_space(const Vec& c);

// That reflection as H = I - coef v v^T, with Z = H[:, 1:]; `identity` when ||c||_2 is below
// machine epsilon (Z is then the first m - 1 columns of the identity, v is empty).
struct SumToZeroReflection {
  Vec v;
  double coef = 0.0;
  bool identity = false;
};
SumToZeroReflection sum_to_zero_reflection(const Vec& c);

// Unweighted column sums of B and its largest absolute row sum (NaN rows ignored in the max) at
// column `col` of x, accumulated row by row without forming B.
struct CrBasisStats {
  Vec col_sums;
  double max_abs_row_sum = 0.0;
};
CrBasisStats cr_basis_stats(const CrTables& tab, const XView& x, u64 col);

// out.block(0, col0, n, q) = B(x[:, col]) * m, with m k x q. The basis is evaluated in row
// chunks and multiplied by BLAS straight into out's columns, so no n x k basis is formed.
// Every caller that must reproduce a model matrix bit for bit goes through this one function.
void write_cr_product(const CrTables& tab, const XView& x, u64 col, const Mat& m, Mat& out,
                      Eigen::Index col0);

// Rows per chunk used by the streaming evaluators for a basis of `width` columns (a function of
// the width only, so the same data is always cut at the same rows).
Eigen::Index chunk_rows(Eigen::Index width);

// Entries below 1e-280 in magnitude set to 0 before they enter a matrix product. A cubic
// regression basis function decays geometrically away from its knot (by about 0.27 a knot), and
// so do the entries of its penalty away from the diagonal: with several hundred knots every row
// holds values in the subnormal range, and every product with one, or sum that lands there,
// takes the processor's slow path (forming the model matrix at k = 1000 took forty times the
// time of its arithmetic). Dropping them changes no product: each entry of these products sums a
// row that holds values of order 1, and a term 1e-260 times smaller than another is absorbed
// when the two meet, whichever comes first.
inline constexpr double kNegligibleProductTerm = 1e-280;
inline void drop_negligible(double* v, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i)
    if (std::fabs(v[i]) < kNegligibleProductTerm) v[i] = 0.0;
}

// C(r0.., c0..) = A^T M where A is the k x m chunk buffer (row-major m x k rows) and M is k x q.
void gemm_chunk_into(const double* a_rowmajor, Eigen::Index m_rows, Eigen::Index k,
                     const Mat& mult, Mat& out, Eigen::Index r0, Eigen::Index col0);

}  // namespace vorel
