#include "inner/gram.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "inner/problem.h"
#include "util/lapack.h"

namespace vorel {

void weighted_gram_into(const Mat& x, const Vec* w, Mat& scaled, Mat& out) {
  const Eigen::Index n = x.rows(), p = x.cols();
  out.resize(p, p);
  if (!w) {
    lapack::gram(x, out);
    return;
  }
  if (w->size() != n) throw InternalFault("weighted_gram: weight length mismatch");
  bool all_nonnegative = true;
  for (Eigen::Index i = 0; i < n; ++i) {
    if (!(w->coeff(i) >= 0)) {
      all_nonnegative = false;
      break;
    }
  }
  if (all_nonnegative) {
    // Fused with the product: diag(sqrt w) X is formed a block of rows at a time into a buffer
    // that stays in cache, and each block's dsyrk adds to the sum; the n x p scaled copy of X is
    // never written out. About 256 KiB per block, whole rows.
    const Eigen::Index block = std::max<Eigen::Index>(64, (Eigen::Index{1} << 15) / std::max<Eigen::Index>(p, 1));
    const double* wp = w->data();
    Vec sw(std::min(block, n));  // one square root per row, not per element
    for (Eigen::Index r0 = 0; r0 < n; r0 += block) {
      const Eigen::Index rows = std::min(block, n - r0);
      // Eigen's packet code: the compiler does not vectorise these loops at -O2, and they read
      // all of X once per formation.
      sw.head(rows) = Eigen::Map<const Vec>(wp + r0, rows).cwiseSqrt();
      scaled.resize(rows, p);
      for (Eigen::Index j = 0; j < p; ++j)
        scaled.col(j) = sw.head(rows).cwiseProduct(x.col(j).segment(r0, rows));
      lapack::gram_upper(scaled, out, 1.0, r0 == 0 ? 0.0 : 1.0);
    }
    if (n == 0) out.setZero();
    lapack::mirror_upper(out);
    return;
  }
  scaled.resize(n, p);
  for (Eigen::Index j = 0; j < p; ++j) {
    const double* src = x.col(j).data();
    double* dst = scaled.col(j).data();
    const double* wp = w->data();
    for (Eigen::Index i = 0; i < n; ++i) dst[i] = wp[i] * src[i];
  }
  lapack::at_b(scaled, x, out);
  // The product is symmetric in exact arithmetic; mirror so both triangles agree bit for bit.
  out.triangularView<Eigen::StrictlyUpper>() = out.transpose().triangularView<Eigen::StrictlyUpper>();
}

void signed_weighted_gram_into(const Mat& x, const Vec& w, Mat& pos, Mat& neg, Mat& out) {
  const Eigen::Index n = x.rows(), p = x.cols();
  if (w.size() != n) throw InternalFault("signed_weighted_gram: weight length mismatch");
  out.setZero(p, p);
  const Eigen::Index block = std::max<Eigen::Index>(64, (Eigen::Index{1} << 15) / std::max<Eigen::Index>(p, 1));
  std::vector<Eigen::Index> rows_pos, rows_neg;
  rows_pos.reserve(static_cast<std::size_t>(std::min(block, n)));
  rows_neg.reserve(static_cast<std::size_t>(std::min(block, n)));
  // Gathers sqrt(|w|) x_i for the listed rows into buf and adds sign * buf^T buf to out. The
  // square roots once per row, not once per element.
  std::vector<double> root;
  root.reserve(static_cast<std::size_t>(std::min(block, n)));
  auto add = [&](const std::vector<Eigen::Index>& rows, Mat& buf, double sign) {
    const Eigen::Index m = static_cast<Eigen::Index>(rows.size());
    if (m == 0) return;
    buf.resize(m, p);
    root.resize(static_cast<std::size_t>(m));
    for (Eigen::Index k = 0; k < m; ++k)
      root[static_cast<std::size_t>(k)] = std::sqrt(sign * w.coeff(rows[static_cast<std::size_t>(k)]));
    for (Eigen::Index j = 0; j < p; ++j) {
      const double* src = x.col(j).data();
      double* dst = buf.col(j).data();
      for (Eigen::Index k = 0; k < m; ++k)
        dst[k] = root[static_cast<std::size_t>(k)] * src[rows[static_cast<std::size_t>(k)]];
    }
    lapack::gram_upper(buf, out, sign, 1.0);
  };
  for (Eigen::Index r0 = 0; r0 < n; r0 += block) {
    const Eigen::Index r1 = std::min(n, r0 + block);
    rows_pos.clear();
    rows_neg.clear();
    for (Eigen::Index i = r0; i < r1; ++i) {
      const double wi = w.coeff(i);
      if (wi > 0) rows_pos.push_back(i);
      else if (wi < 0) rows_neg.push_back(i);
    }
    add(rows_pos, pos, 1.0);
    add(rows_neg, neg, -1.0);
  }
  lapack::mirror_upper(out);
}

void weighted_gram_into(const FitProblem& problem, const Vec* w, Mat& scaled, Mat& out) {
  const CrGram* g = structure_of(problem);
  if (g && cr_weighted_gram(*g, w, scaled, out)) return;
  weighted_gram_into(problem.x, w, scaled, out);
}

Mat weighted_gram(const Mat& x, const Vec& w) {
  Mat scaled, out;
  weighted_gram_into(x, &w, scaled, out);
  return out;
}

namespace {

// w o v, formed in wv; v itself without weights.
const Vec& weighted(const Vec* w, const Vec& v, Vec& wv) {
  if (!w) return v;
  if (w->size() != v.size()) throw InternalFault("weighted_xtv: length mismatch");
  wv.resize(v.size());
  wv.array() = w->array() * v.array();
  return wv;
}

}  // namespace

void weighted_xtv_into(const Mat& x, const Vec* w, const Vec& v, Vec& wv, Vec& out) {
  lapack::at_x(x, weighted(w, v, wv), out);
}

void weighted_xtv_into(const FitProblem& problem, const Vec* w, const Vec& v, Vec& wv, Vec& out) {
  if (const CrGram* g = structure_of(problem)) cr_transpose_times(*g, weighted(w, v, wv), out);
  else lapack::at_x(problem.x, weighted(w, v, wv), out);
}

}  // namespace vorel
