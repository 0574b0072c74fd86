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
#include "util/worker_pool.h"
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

// The raw basis R(x[:, col]) written into columns [0, width) of `out` (n rows, at least width
// columns), and its stats read back from it: the same values and sums, in the same order, as
// row_basis_stats, with each row evaluated once. Row chunks and columns are shared out over
// `pool`; every chunk and column is computed as on one thread, so the result does not depend on
// the pool's size.
template <class R>
RowBasisStats write_row_basis_with_stats(const R& basis, const XView& x, u64 col, Mat& out,
                                         WorkerPool& pool) {
  const auto n = static_cast<Eigen::Index>(x.rows);
  const Eigen::Index k = basis.width();
  if (out.rows() != n || out.cols() < k) throw InternalFault("write_row_basis_with_stats: shape mismatch");
  RowBasisStats st;
  st.col_sums = Vec::Zero(k);
  if (n == 0) return st;
  if (col >= x.cols) throw InternalFault("write_row_basis_with_stats: column out of range");
  const Eigen::Index rows_per = chunk_rows(k);
  const auto chunks = static_cast<std::size_t>((n + rows_per - 1) / rows_per);
  const double* p = x.data + static_cast<std::ptrdiff_t>(col) * x.col_stride;
  std::vector<std::vector<double>> row_buf(pool.size(), std::vector<double>(static_cast<std::size_t>(k)));
  std::vector<double> chunk_max(chunks, 0.0);
  pool.run(chunks, [&](unsigned slot, std::size_t c) {
    double* row = row_buf[slot].data();
    const Eigen::Index r0 = static_cast<Eigen::Index>(c) * rows_per;
    const Eigen::Index r1 = std::min(n, r0 + rows_per);
    double best = 0.0;
    for (Eigen::Index i = r0; i < r1; ++i) {
      basis.row(p[static_cast<std::ptrdiff_t>(i) * x.row_stride], row);
      double abs_sum = 0.0;
      for (Eigen::Index j = 0; j < k; ++j) {
        const double v = row[static_cast<std::size_t>(j)];
        out.coeffRef(i, j) = v;
        abs_sum += std::abs(v);
      }
      if (abs_sum > best) best = abs_sum;
    }
    chunk_max[c] = best;
  });
  // Each column summed down its rows in order, as row_basis_stats sums it; four columns side by
  // side, so that four chains of dependent additions overlap.
  constexpr Eigen::Index kSide = 4;
  pool.run(static_cast<std::size_t>((k + kSide - 1) / kSide), [&](unsigned, std::size_t g) {
    const Eigen::Index j0 = static_cast<Eigen::Index>(g) * kSide;
    const Eigen::Index width = std::min(kSide, k - j0);
    double sum[kSide] = {0.0, 0.0, 0.0, 0.0};
    const double* v = out.data() + j0 * n;
    if (width == kSide) {
      for (Eigen::Index i = 0; i < n; ++i) {
        sum[0] += v[i];
        sum[1] += v[n + i];
        sum[2] += v[2 * n + i];
        sum[3] += v[3 * n + i];
      }
    } else {
      for (Eigen::Index i = 0; i < n; ++i)
        for (Eigen::Index j = 0; j < width; ++j) sum[j] += v[j * n + i];
    }
    for (Eigen::Index j = 0; j < width; ++j) st.col_sums[j0 + j] = sum[j];
  });
  for (const double m : chunk_max)
    if (m > st.max_abs_row_sum) st.max_abs_row_sum = m;
  return st;
}

// Turns the raw basis of width m.rows() in columns [0, m.rows()) of `out` into [1 | B m] in place:
// column 0 ones, columns [1, 1 + m.cols()) the product (m.cols() < m.rows()). Chunk by chunk the
// rows are read out before any is written, with the same chunks, negligible terms dropped and
// products as write_row_basis_product, so the block is the one it writes. Chunks are shared out
// over `pool`.
inline void multiply_row_basis_in_place(Mat& out, const Mat& m, WorkerPool& pool) {
  const Eigen::Index n = out.rows(), k = m.rows();
  if (m.cols() >= k || out.cols() < 1 + m.cols() || out.cols() < k)
    throw InternalFault("multiply_row_basis_in_place: shape mismatch");
  if (n == 0) return;
  const Eigen::Index rows_per = chunk_rows(k);
  const auto chunks = static_cast<std::size_t>((n + rows_per - 1) / rows_per);
  std::vector<std::vector<double>> bufs(pool.size());
  pool.run(chunks, [&](unsigned slot, std::size_t c) {
    const Eigen::Index r0 = static_cast<Eigen::Index>(c) * rows_per;
    const Eigen::Index mrows = std::min(rows_per, n - r0);
    std::vector<double>& buf = bufs[slot];
    buf.resize(static_cast<std::size_t>(rows_per * k));
    for (Eigen::Index j = 0; j < k; ++j) {
      const double* col = out.data() + j * n + r0;
      for (Eigen::Index r = 0; r < mrows; ++r) buf[static_cast<std::size_t>(r * k + j)] = col[r];
    }
    drop_negligible(buf.data(), static_cast<std::size_t>(mrows * k));
    gemm_chunk_into(buf.data(), mrows, k, m, out, r0, 1);
    out.block(r0, 0, mrows, 1).setOnes();
  });
}

// The cr basis seen as a row basis.
struct CrRows {
  const CrTables& tables;
  Eigen::Index width() const { return tables.k; }
  void row(double t, double* out) const { cr_basis_row(tables, t, out); }
};

}  // namespace vorel
