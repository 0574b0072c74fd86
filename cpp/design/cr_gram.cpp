#include "design/cr_gram.h"

#include <algorithm>
#include <limits>

#include "util/lapack.h"

namespace vorel {

std::shared_ptr<const CrGram> make_cr_gram(const CrGramSource& source) {
  const XView& x = source.x;
  const u64 col = source.col;
  const auto n = static_cast<Eigen::Index>(x.rows);
  const Eigen::Index k = source.knots.size();
  if (n == 0 || k < 3 || col >= x.cols || source.col_sums.size() != k) return nullptr;
  const CrTables tab = cr_tables(source.knots);
  auto g = std::make_shared<CrGram>();
  g->rows = n;
  g->k = k;
  g->interval.resize(static_cast<std::size_t>(n));
  g->offset.resize(static_cast<std::size_t>(n));
  const double* kn = tab.knots.data();
  const double* p = x.data + static_cast<std::ptrdiff_t>(col) * x.col_stride;
  for (Eigen::Index i = 0; i < n; ++i) {
    const double t = p[static_cast<std::ptrdiff_t>(i) * x.row_stride] * tab.scale;
    if (!(t >= kn[0] && t <= kn[k - 1])) return nullptr;
    const Eigen::Index lo = cr_interval(kn, k, t);
    g->interval[static_cast<std::size_t>(i)] = static_cast<std::uint32_t>(lo);
    g->offset[static_cast<std::size_t>(i)] = t - kn[lo];
  }
  g->h = tab.knots.tail(k - 1) - tab.knots.head(k - 1);
  g->ct = Mat::Zero(k, k);
  for (Eigen::Index m = 0; m + 1 < k; ++m)
    std::copy_n(tab.c.data() + m * k, k, g->ct.col(m).data());
  g->c = g->ct.transpose();
  g->constraint = sum_to_zero_reflection(source.col_sums);
  return g;
}

namespace {

// The four coefficients of a row at distance d from the left knot of an interval of width hh
// (ih = 1 / hh): b = alpha e_i + beta e_(i+1) + gamma C_i + delta C_(i+1).
struct RowCoefficients {
  double alpha, beta, gamma, delta;
};
inline RowCoefficients row_coefficients(double d, double hh, double ih) {
  const double d2 = d * d, d3 = d2 * d;
  const double be = d * ih;
  return {1.0 - be, be, d2 - (2.0 / 3.0) * hh * d - d3 * ih * (1.0 / 3.0), (d3 * ih - hh * d) * (1.0 / 3.0)};
}

// H x for the reflection of the constraint (identity: x itself).
Vec reflect(const SumToZeroReflection& hr, Vec x) {
  if (!hr.identity) x -= (hr.coef * hr.v.dot(x)) * hr.v;
  return x;
}

// The k - 1 constrained entries of X^T from the raw basis's k (H x without its first entry, or the
// first k - 1 entries under the identity constraint).
void constrained_into(const SumToZeroReflection& hr, const Vec& raw, Eigen::Index k, double* out) {
  if (hr.identity) {
    std::copy_n(raw.data(), k - 1, out);
    return;
  }
  const Vec hx = reflect(hr, raw);
  std::copy_n(hx.data() + 1, k - 1, out);
}

// X^T v (k entries: the sum of v, then Z^T (u + C^T s)) from per-interval sums of v times the four
// coefficients (alpha, beta, gamma, delta at acc[i * stride ..]), u and s gathering them at the
// knots of the value and second-derivative parts.
Vec xt_from_interval_sums(const CrGram& g, const double* acc, std::size_t stride, double total) {
  const Eigen::Index k = g.k;
  Vec su = Vec::Zero(k), sv = Vec::Zero(k);
  for (Eigen::Index i = 0; i + 1 < k; ++i) {
    const double* s = acc + static_cast<std::size_t>(i) * stride;
    su[i] += s[0];
    su[i + 1] += s[1];
    sv[i] += s[2];
    sv[i + 1] += s[3];
  }
  su.noalias() += g.ct * sv;
  Vec out(k);
  out[0] = total;
  constrained_into(g.constraint, su, k, out.data() + 1);
  return out;
}

}  // namespace

void cr_times(const CrGram& g, const Vec& beta, Vec& eta) {
  const Eigen::Index n = g.rows, k = g.k;
  if (beta.size() != k) throw InternalFault("cr_times: coefficient length mismatch");
  // The raw basis's coefficients Z beta_s, and the second-derivative coefficients C gamma.
  Vec gamma = Vec::Zero(k);
  if (g.constraint.identity) {
    gamma.head(k - 1) = beta.tail(k - 1);
  } else {
    gamma.tail(k - 1) = beta.tail(k - 1);
    gamma = reflect(g.constraint, std::move(gamma));
  }
  const Vec dv = g.ct.transpose() * gamma;
  const Vec inv_h = g.h.cwiseInverse();
  const double b0 = beta[0];
  eta.resize(n);
  for (Eigen::Index r = 0; r < n; ++r) {
    const std::uint32_t j = g.interval[static_cast<std::size_t>(r)];
    const RowCoefficients c = row_coefficients(g.offset[static_cast<std::size_t>(r)], g.h[j], inv_h[j]);
    eta[r] = b0 + (c.alpha * gamma[j] + c.beta * gamma[j + 1] + c.gamma * dv[j] + c.delta * dv[j + 1]);
  }
}

void cr_transpose_times(const CrGram& g, const Vec& v, Vec& out) {
  const Eigen::Index n = g.rows, k = g.k;
  if (v.size() != n) throw InternalFault("cr_transpose_times: length mismatch");
  std::vector<double> acc(static_cast<std::size_t>((k - 1) * 4), 0.0);
  const Vec inv_h = g.h.cwiseInverse();
  double total = 0.0;
  for (Eigen::Index r = 0; r < n; ++r) {
    const std::uint32_t j = g.interval[static_cast<std::size_t>(r)];
    const RowCoefficients c = row_coefficients(g.offset[static_cast<std::size_t>(r)], g.h[j], inv_h[j]);
    const double vr = v[r];
    double* s = acc.data() + static_cast<std::size_t>(j) * 4;
    s[0] += vr * c.alpha;
    s[1] += vr * c.beta;
    s[2] += vr * c.gamma;
    s[3] += vr * c.delta;
    total += vr;
  }
  out = xt_from_interval_sums(g, acc.data(), 4, total);
}

bool cr_weighted_gram(const CrGram& g, const Vec* w, Mat& work, Mat& out) {
  const Eigen::Index n = g.rows, k = g.k, q = k - 2;
  if (w && w->size() != n) throw InternalFault("cr_weighted_gram: weight length mismatch");
  const Vec& h = g.h;
  const Mat& ct = g.ct;

  // One pass over the rows: per interval, the weighted sums of the four coefficients and of
  // their ten distinct products.
  enum { A, B, G, D, AA, AB, BB, AG, AD, BG, BD, GG, GD, DD, kSums };
  std::vector<double> acc(static_cast<std::size_t>((k - 1) * kSums), 0.0);
  const Vec inv_h = h.cwiseInverse();
  double sum_w = 0.0;
  const double* wp = w ? w->data() : nullptr;
  for (Eigen::Index r = 0; r < n; ++r) {
    const std::uint32_t j = g.interval[static_cast<std::size_t>(r)];
    const double d = g.offset[static_cast<std::size_t>(r)];
    const double wi = wp ? wp[r] : 1.0;
    const RowCoefficients rc = row_coefficients(d, h[j], inv_h[j]);
    const double al = rc.alpha, be = rc.beta, ga = rc.gamma, de = rc.delta;
    const double wa = wi * al, wb = wi * be, wg = wi * ga, wd = wi * de;
    double* s = acc.data() + static_cast<std::size_t>(j) * kSums;
    s[A] += wa;
    s[B] += wb;
    s[G] += wg;
    s[D] += wd;
    s[AA] += wa * al;
    s[AB] += wa * be;
    s[BB] += wb * be;
    s[AG] += wa * ga;
    s[AD] += wa * de;
    s[BG] += wb * ga;
    s[BD] += wb * de;
    s[GG] += wg * ga;
    s[GD] += wg * de;
    s[DD] += wd * de;
    sum_w += wi;
  }
  // A weight that is not finite makes its sum so (an infinite one times a zero coefficient is
  // NaN): checked here rather than in a pass of its own.
  if (!std::isfinite(sum_w)) return false;

  // The tridiagonal sums over knots: UU, UV (u at the knots of the value part, v at those of the
  // second-derivative part; not symmetric) and VV.
  Vec uu_d = Vec::Zero(k), uu_o = Vec::Zero(k - 1), uv_d = Vec::Zero(k), uv_up = Vec::Zero(k - 1),
      uv_lo = Vec::Zero(k - 1), vv_d = Vec::Zero(k), vv_o = Vec::Zero(k - 1);
  for (Eigen::Index i = 0; i + 1 < k; ++i) {
    const double* s = acc.data() + static_cast<std::size_t>(i) * kSums;
    uu_d[i] += s[AA];
    uu_d[i + 1] += s[BB];
    uu_o[i] += s[AB];
    uv_d[i] += s[AG];
    uv_up[i] += s[AD];
    uv_lo[i] += s[BG];
    uv_d[i + 1] += s[BD];
    vv_d[i] += s[GG];
    vv_d[i + 1] += s[DD];
    vv_o[i] += s[GD];
  }

  // G = C^T VV C + (UV C)^T + UV C + UU, formed in its upper triangle only (the lower is never
  // read). C^T VV C = R^T T^-1 (VV C_int): the interior rows of C solve T C_int = R, T tridiagonal
  // (h_(m-1), 2 (h_(m-1) + h_m), h_m), R the second differences scaled by 3. Every step works on
  // whole columns (of C^T for the solve, so that its recurrences run across all k right-hand sides
  // at once instead of as k chains of dependent divisions; of C for UV C), in two passes over the
  // k x k buffers, which live in the caller's `work`: at k = 1000 they are 8 MB each, and the
  // formation is bound by its passes over them.
  const Mat& cm = g.c;
  work.resize(k, k + q);
  auto gm = work.leftCols(k);
  auto yt = work.middleCols(k, q);  // column r: row r of VV C_int, then of T^-1 VV C_int
  Vec inv_piv(q);
  double piv = 2.0 * (h[0] + h[1]);
  for (Eigen::Index r = 0; r < q; ++r) {
    auto col = yt.col(r);
    col = vv_o[r] * ct.col(r) + vv_d[r + 1] * ct.col(r + 1) + vv_o[r + 1] * ct.col(r + 2);
    if (r > 0) {
      // T is symmetric and diagonally dominant: elimination without pivoting.
      const double mult = h[r] * inv_piv[r - 1];
      piv = 2.0 * (h[r] + h[r + 1]) - mult * h[r];
      col -= mult * yt.col(r - 1);
    }
    inv_piv[r] = 1.0 / piv;
  }
  // Rows 0 .. c of column c of UU + (UV C)^T + UV C.
  auto start_column = [&](Eigen::Index c) {
    double* out_c = gm.col(c).data();
    const double* t0 = ct.col(c).data();
    const double* t_hi = c + 1 < k ? ct.col(c + 1).data() : nullptr;
    const double* t_lo = c > 0 ? ct.col(c - 1).data() : nullptr;
    const double* m = cm.col(c).data();
    for (Eigen::Index i = 0; i <= c; ++i) {
      double v = uv_d[c] * t0[i] + uv_d[i] * m[i];
      if (i + 1 < k) v += uv_up[i] * m[i + 1];
      if (t_hi) v += uv_up[c] * t_hi[i];
      if (t_lo) v += uv_lo[c - 1] * t_lo[i];
      if (i > 0) v += uv_lo[i - 1] * m[i - 1];
      out_c[i] = v;
    }
    out_c[c] += uu_d[c];
    if (c > 0) out_c[c - 1] += uu_o[c - 1];
  };
  // G v from the upper triangle, a finished column at a time (only under a reflection).
  const SumToZeroReflection& hr = g.constraint;
  Vec gv = Vec::Zero(k);
  auto finish_column = [&](Eigen::Index c) {
    if (hr.identity) return;
    const auto col = gm.col(c).head(c + 1);
    gv.head(c) += col.head(c) * hr.v[c];
    gv[c] += col.dot(hr.v.head(c + 1));
  };
  // Back substitution from the last row of the system; row j of the upper triangle needs the
  // solution's columns r >= j - 2 only. Each finished column goes into G through R^T at once.
  start_column(k - 1);
  start_column(k - 2);
  for (Eigen::Index r = q; r-- > 0;) {
    start_column(r);
    auto col = yt.col(r).head(r + 3);
    if (r + 1 < q) col = (col - h[r + 1] * yt.col(r + 1).head(r + 3)) * inv_piv[r];
    else col *= inv_piv[r];
    const double lo_w = 3.0 / h[r], hi_w = 3.0 / h[r + 1];
    gm.col(r).head(r + 1) += lo_w * col.head(r + 1);
    gm.col(r + 1).head(r + 2) -= (lo_w + hi_w) * col.head(r + 2);
    gm.col(r + 2).head(r + 3) += hi_w * col;
    finish_column(r + 2);
  }
  finish_column(1);
  finish_column(0);

  // The constraint on both sides: Z^T G Z is H G H without its first row and column, written into
  // the upper triangle of out.
  out.resize(k, k);
  if (hr.identity) {
    out.bottomRightCorner(k - 1, k - 1).triangularView<Eigen::Upper>() =
        gm.topLeftCorner(k - 1, k - 1).triangularView<Eigen::Upper>();
  } else {
    const Vec& v = hr.v;
    const Vec g2 = hr.coef * gv - (0.5 * hr.coef * hr.coef * v.dot(gv)) * v;
    for (Eigen::Index j = 1; j < k; ++j) {
      const double vj = v[j], gj = g2[j];
      const double* src = gm.col(j).data();
      double* dst = out.col(j).data();
      for (Eigen::Index i = 1; i <= j; ++i) dst[i] = src[i] - v[i] * gj - g2[i] * vj;
    }
  }
  // Row 0: X^T W 1, the column sums of the weighted rows (the same per-interval sums).
  out.row(0) = xt_from_interval_sums(g, acc.data(), kSums, sum_w).transpose();
  // Symmetric in exact arithmetic: the upper triangle is mirrored.
  lapack::mirror_upper(out);
  return true;
}

void cr_inverse_quadratic_rows(const CrGram& g, const Mat& factor, Vec& out) {
  const Eigen::Index n = g.rows, k = g.k;
  if (factor.rows() != k || factor.cols() != k) throw InternalFault("cr_inverse_quadratic_rows: factor shape mismatch");
  // Columns of V: the intercept's direction, then the model matrix's directions of e_m and of C_m
  // for every knot m (the constraint applied to each, behind a zero intercept entry).
  Mat v = Mat::Zero(k, 2 * k + 1);
  v(0, 0) = 1.0;
  Vec raw = Vec::Zero(k);
  for (Eigen::Index m = 0; m < k; ++m) {
    raw.setZero();
    raw[m] = 1.0;
    constrained_into(g.constraint, raw, k, v.col(1 + m).data() + 1);
    constrained_into(g.constraint, g.ct.col(m), k, v.col(1 + k + m).data() + 1);
  }
  lapack::lower_solve_in_place(factor, v);
  // Per interval j, the Gram matrix of the five columns its rows combine: 0, e_j, e_(j+1), C_j,
  // C_(j+1); its 15 distinct entries at q[j * 15 ..], upper triangle row by row.
  std::vector<double> q(static_cast<std::size_t>((k - 1) * 15));
  for (Eigen::Index j = 0; j + 1 < k; ++j) {
    const Eigen::Index cols[5] = {0, 1 + j, 2 + j, 1 + k + j, 2 + k + j};
    double* qj = q.data() + static_cast<std::size_t>(j) * 15;
    int t = 0;
    for (int a = 0; a < 5; ++a)
      for (int b = a; b < 5; ++b) qj[t++] = v.col(cols[a]).dot(v.col(cols[b]));
  }
  const Vec inv_h = g.h.cwiseInverse();
  out.resize(n);
  for (Eigen::Index r = 0; r < n; ++r) {
    const std::uint32_t j = g.interval[static_cast<std::size_t>(r)];
    const RowCoefficients c = row_coefficients(g.offset[static_cast<std::size_t>(r)], g.h[j], inv_h[j]);
    const double u[5] = {1.0, c.alpha, c.beta, c.gamma, c.delta};
    const double* qj = q.data() + static_cast<std::size_t>(j) * 15;
    double s = 0.0;
    int t = 0;
    for (int a = 0; a < 5; ++a) {
      s += qj[t++] * u[a] * u[a];
      for (int b = a + 1; b < 5; ++b) s += 2.0 * qj[t++] * u[a] * u[b];
    }
    out[r] = s;
  }
}

}  // namespace vorel
