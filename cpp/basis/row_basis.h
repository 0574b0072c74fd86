// Streaming evaluation of a one-column basis that is computed row by row (cr, cc, ps): the basis
// is formed in row chunks and multiplied straight into the caller's matrix, and its column sums
// and largest absolute row sum are gathered without forming it.
//
// A row basis R is any type with
//   Eigen::Index width() const                 number of basis functions
//   void row(double t, double* out) const      the width() values at t
#pragma once

#include <algorithm>
#include <cmath>
#include <vector>

#include "basis/cr_spline.h"  // chunk_rows, gemm_chunk_into
#include "util/eigen.h"
#include "util/xview.h"

namespace vorel {

struct RowBasisStats {
  Vec col_sums;                  // unweighted sums over the rows
  double max_abs_row_sum = 0.0;  // NaN rows never win the maximum
};

template <class R>
RowBasisStats row_basis_stats(const R& basis, const XView& x, u64 col) {
  const Eigen::Index k = basis.width();
  RowBasisStats st;
  st.col_sums = Vec::Zero(k);
  if (x.rows == 0) return st;
  if (col >= x.cols) throw InternalFault("row_basis_stats: column out of range");
  std::vector<double> row(static_cast<std::size_t>(k));
  const double* p = x.data + static_cast<std::ptrdiff_t>(col) * x.col_stride;
  for (std::size_t i = 0; i < x.rows; ++i) {
    basis.row(p[static_cast<std::ptrdiff_t>(i) * x.row_stride], row.data());
    double abs_sum = 0.0;
    for (Eigen::Index j = 0; j < k; ++j) {
      const double v = row[static_cast<std::size_t>(j)];
      st.col_sums[j] += v;
      abs_sum += std::abs(v);
    }
    if (abs_sum > st.max_abs_row_sum) st.max_abs_row_sum = abs_sum;
  }
  return st;
}

// out.block(0, col0, n, m.cols()) = R(x[:, col]) * m, with m of basis.width() rows. Chunks are cut
// by chunk_rows(width), so the same data always meets the same products.
template <class R>
void write_row_basis_product(const R& basis, const XView& x, u64 col, const Mat& m, Mat& out,
                             Eigen::Index col0) {
  const auto n = static_cast<Eigen::Index>(x.rows);
  const Eigen::Index k = basis.width();
  if (m.rows() != k || out.rows() != n) throw InternalFault("write_row_basis_product: shape mismatch");
  if (n == 0) return;
  if (col >= x.cols) throw InternalFault("write_row_basis_product: column out of range");
  const Eigen::Index rows_per = chunk_rows(k);
  std::vector<double> buf(static_cast<std::size_t>(std::min(rows_per, n) * k));
  const double* p = x.data + static_cast<std::ptrdiff_t>(col) * x.col_stride;
  for (Eigen::Index r0 = 0; r0 < n; r0 += rows_per) {
    const Eigen::Index mrows = std::min(rows_per, n - r0);
    for (Eigen::Index r = 0; r < mrows; ++r)
      basis.row(p[static_cast<std::ptrdiff_t>(r0 + r) * x.row_stride], buf.data() + static_cast<std::size_t>(r * k));
    // Far from its knot a cr or cc basis function has decayed into the subnormal range.
    drop_negligible(buf.data(), static_cast<std::size_t>(mrows * k));
    gemm_chunk_into(buf.data(), mrows, k, m, out, r0, col0);
  }
}

// The cr basis seen as a row basis.
struct CrRows {
  const CrTables& tables;
  Eigen::Index width() const { return tables.k; }
  void row(double t, double* out) const { cr_basis_row(tables, t, out); }
};

}  // namespace vorel
