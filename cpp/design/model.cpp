#include "design/model.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "design/finite.h"
#include "util/format.h"
#include "util/lapack.h"

namespace vorel {

namespace {

using Index = Eigen::Index;
using LevelRows = std::vector<std::vector<Index>>;

VorelError prefixed(const std::string& label, VorelError e) {
  e.message = label + ": " + e.message;
  return e;
}

std::string level_name(const std::vector<std::string>& names, u64 code) {
  if (code < names.size()) return quote_name(names[code]);
  return "with code " + fmt_u64(code);
}

// Row indices of every level code of column col. Every value must be a code, there must be at
// least two levels, and every level must occur: an empty level would be an all-zero column.
Result<LevelRows> rows_by_level(const XView& x, u64 col, u64 n_levels, const std::vector<std::string>& names,
                                const std::string& label, const char* what) {
  if (n_levels < 2)
    return fail(VorelError::invalid(label + ": a factor needs at least 2 levels; got n_levels=" + fmt_u64(n_levels)));
  LevelRows rows(static_cast<std::size_t>(n_levels));
  for (std::size_t i = 0; i < x.rows; ++i) {
    auto code = level_code(x, i, col, n_levels, what);
    if (!code) return fail(prefixed(label, std::move(code).error()));
    rows[*code].push_back(static_cast<Index>(i));
  }
  for (u64 l = 0; l < n_levels; ++l)
    if (rows[l].empty())
      return fail(VorelError::invalid(label + ": level " + level_name(names, l) + " has no rows"));
  return rows;
}

Result<BuiltTerm> build_factor(const FactorTermSpec& f, const std::string& label, const XView& x) {
  VOREL_CHECK(rows_by_level(x, f.col, f.n_levels, f.level_names, label, "factor"));
  BuiltTerm b;
  b.predictor = Predictor{FactorPredictor{f.n_levels}};
  b.width = static_cast<Index>(f.n_levels) - 1;
  return b;
}

// Each level's smooth is built from that level's rows alone (its own knots, penalty scaling and
// sum-to-zero constraint), so it is centred over them; the level means belong to a factor term.
Result<BuiltTerm> build_by(const ByTermSpec& b, const std::string& label, const XView& x) {
  if (b.smooth.kind == TermSpec::Kind::Re)
    return fail(VorelError::invalid(label + ": a by term needs a smooth of kind cr, cr_stable, cc, ps, tp or te; got re"));
  VOREL_TRY(LevelRows rows, rows_by_level(x, b.by_col, b.n_levels, b.level_names, label, "by"));
  const std::vector<u64> cols = columns_of(b.smooth);
  TermSpec local = b.smooth;
  local.col = 0;
  local.col_a = 0;
  local.col_b = 1;
  for (std::size_t j = 0; j < local.cols.size(); ++j) local.cols[j] = j;

  ByPredictor pred{b.by_col, cols, {}};
  BuiltTerm out;
  Index offset = 0;
  for (std::size_t l = 0; l < rows.size(); ++l) {
    Mat sub(static_cast<Index>(rows[l].size()), static_cast<Index>(cols.size()));
    for (Index r = 0; r < sub.rows(); ++r)
      for (std::size_t j = 0; j < cols.size(); ++j)
        sub.coeffRef(r, static_cast<Index>(j)) = x.at(static_cast<std::size_t>(rows[l][r]), cols[j]);
    auto built = build_smooth_term(local, XView::of(sub));
    if (!built) return fail(prefixed(label + ": level " + level_name(b.level_names, l), std::move(built).error()));
    if (auto* te = std::get_if<TensorPredictor>(&built->predictor.kind)) {
      te->col_a = cols[0];
      te->col_b = cols[1];
    }
    if (auto* tp = std::get_if<TpPredictor>(&built->predictor.kind)) tp->cols = cols;
    for (std::size_t k = 0; k < built->penalties.size(); ++k) {
      out.penalties.push_back(std::move(built->penalties[k]));
      out.penalty_offsets.push_back(offset);
      out.fixed_lambda.push_back(k < built->fixed_lambda.size() ? built->fixed_lambda[k] : std::nan(""));
    }
    offset += built->width;
    pred.level_predictors.push_back(std::move(built->predictor));
  }
  out.predictor = Predictor{std::move(pred)};
  out.width = offset;
  out.null_dim = selection_null_dim(b.smooth);
  if (b.smooth.sp.empty()) out.fixed_lambda.clear();
  return out;
}

Result<BuiltTerm> build_model_term(const ModelTerm& t, const XView& x) {
  return std::visit(
      [&](const auto& k) -> Result<BuiltTerm> {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, TermSpec>) {
          auto b = build_smooth_term(k, x);
          if (!b) return fail(prefixed(t.label, std::move(b).error()));
          return b;
        } else if constexpr (std::is_same_v<K, LinearTermSpec>) {
          BuiltTerm b;
          b.predictor = Predictor{LinearPredictor{}};
          b.width = 1;
          return b;
        } else if constexpr (std::is_same_v<K, FactorTermSpec>) {
          return build_factor(k, t.label, x);
        } else {
          return build_by(k, t.label, x);
        }
      },
      t.kind);
}

std::string joined(const std::vector<std::string>& names) {
  std::string s;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) s += i + 1 == names.size() ? " and " : ", ";
    s += names[i];
  }
  return s;
}

// Orthonormal basis (block x m) of the directions no penalty of the block touches: the null space
// of the sum of its penalties, each scaled to unit largest entry; the identity for a block
// without penalties. Selection penalties are left out: a model is refused or accepted the same
// with or without select (terms whose unpenalised parts coincide would otherwise leave the fit
// a flat valley between their two selection penalties).
Result<Mat> unpenalised_basis(const Design& d, Index first, Index width) {
  Mat s = Mat::Zero(width, width);
  bool any = false;
  for (std::size_t k = 0; k < d.penalties.size(); ++k) {
    const PenaltySpan& sp = d.penalty_spans[k];
    if (sp.first < first || sp.first >= first + width) continue;
    if (k < d.selection_penalty.size() && d.selection_penalty[k]) continue;
    const Mat block = d.penalties[k].block(sp.first, sp.first, sp.width, sp.width);
    const double m = block.cwiseAbs().maxCoeff();
    if (!(m > 0.0)) continue;
    s.block(sp.first - first, sp.first - first, sp.width, sp.width) += block / m;
    any = true;
  }
  if (!any) return Mat(Mat::Identity(width, width));
  auto eig = lapack::symmetric_eigen(s);
  if (!eig) return fail(VorelError::linalg("eigh failed in the identifiability check: " + lapack::failure_text(eig.error())));
  const double top = std::max(eig->values.maxCoeff(), 1.0);
  Index m = 0;
  while (m < width && eig->values[m] <= 1e-10 * top) ++m;  // ascending order
  return Mat(eig->vectors.leftCols(m));
}

// The unpenalised columns of the model (intercept, linear and factor blocks, the null spaces of
// the smooths) must be linearly independent, or the penalised Hessian is singular whatever the
// smoothing parameters. The columns are scaled to unit length, so the smallest eigenvalue of
// their cross-product reads as a squared relative distance from dependence.
Status check_identifiable(const Design& d, const std::vector<ModelTerm>& terms) {
  const auto& add = std::get<AdditivePredictor>(d.predictor.kind);
  const Index n = d.x.rows();
  constexpr std::size_t kIntercept = std::numeric_limits<std::size_t>::max();
  std::vector<Mat> parts{d.x.leftCols(1)};
  std::vector<std::size_t> owner{kIntercept};
  for (std::size_t j = 0; j < terms.size(); ++j) {
    const auto first = static_cast<Index>(add.term_col_ranges[j].first);
    const auto width = static_cast<Index>(add.term_col_ranges[j].second) - first;
    VOREL_TRY(Mat basis, unpenalised_basis(d, first, width));
    if (basis.cols() == 0) continue;
    parts.push_back(d.x.middleCols(first, width) * basis);
    owner.insert(owner.end(), static_cast<std::size_t>(basis.cols()), j);
  }
  Index m = 0;
  for (const Mat& p : parts) m += p.cols();
  Mat z(n, m);
  Index c = 0;
  for (const Mat& p : parts) {
    z.middleCols(c, p.cols()) = p;
    c += p.cols();
  }
  for (Index k = 0; k < m; ++k) {
    const double norm = z.col(k).norm();
    if (!(norm > 0.0)) {
      const std::size_t o = owner[static_cast<std::size_t>(k)];
      return fail(VorelError::invalid((o == kIntercept ? std::string("the intercept") : terms[o].label) +
                                      " is zero in every row"));
    }
    z.col(k) /= norm;
  }
  if (m <= 1) return {};
  Mat g(m, m);
  lapack::gram(z, g);
  auto eig = lapack::symmetric_eigen(g);
  if (!eig) return fail(VorelError::linalg("eigh failed in the identifiability check: " + lapack::failure_text(eig.error())));
  if (eig->values[0] > 1e-12) return {};

  // Name the terms that carry the dependent direction.
  const Vec v = eig->vectors.col(0);
  bool intercept = false;
  std::vector<double> weight(terms.size(), 0.0);
  for (Index k = 0; k < m; ++k) {
    const std::size_t o = owner[static_cast<std::size_t>(k)];
    if (o == kIntercept) intercept = std::fabs(v[k]) > 1e-4;
    else weight[o] += v[k] * v[k];
  }
  std::vector<std::string> names;
  if (intercept) names.push_back("the intercept");
  for (std::size_t j = 0; j < terms.size(); ++j)
    if (std::sqrt(weight[j]) > 1e-4) names.push_back(terms[j].label);
  if (intercept && names.size() == 2)
    return fail(VorelError::invalid(names[1] + " duplicates the intercept: its unpenalised columns are constant"));
  return fail(VorelError::invalid("collinear terms: " + joined(names) +
                                  " have linearly dependent unpenalised columns; drop one of them"));
}

}  // namespace

std::vector<u64> model_term_columns(const ModelTerm& t) {
  return std::visit(
      [](const auto& k) -> std::vector<u64> {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, TermSpec>) {
          return columns_of(k);
        } else if constexpr (std::is_same_v<K, ByTermSpec>) {
          std::vector<u64> c = columns_of(k.smooth);
          c.push_back(k.by_col);
          return c;
        } else {
          return {k.col};
        }
      },
      t.kind);
}

bool is_parametric(const ModelTerm& t) {
  return std::holds_alternative<LinearTermSpec>(t.kind) || std::holds_alternative<FactorTermSpec>(t.kind);
}

Result<Design> build_model_design(const std::vector<ModelTerm>& terms, const XView& x,
                                  const DesignOptions& options) {
  if (terms.empty()) return fail(VorelError::internal("build_model_design: no terms"));
  if (x.rows == 0)
    return fail(VorelError::invalid("x must have at least one row; got shape (0, " + fmt_u64(x.cols) + ")"));
  std::vector<u64> read;
  for (const ModelTerm& t : terms) {
    for (u64 c : model_term_columns(t)) {
      if (c >= x.cols)
        return fail(VorelError::invalid(t.label + ": reads column " + fmt_u64(c) + " but x has only " +
                                        fmt_u64(x.cols) + " columns"));
      if (std::find(read.begin(), read.end(), c) == read.end()) read.push_back(c);
    }
  }
  VOREL_CHECK(check_finite_columns(x, read));

  std::vector<BuiltTerm> built;
  std::vector<std::vector<u64>> cols_used;
  built.reserve(terms.size());
  for (const ModelTerm& t : terms) {
    VOREL_TRY(BuiltTerm b, build_model_term(t, x));
    built.push_back(std::move(b));
    cols_used.push_back(model_term_columns(t));
  }
  VOREL_TRY(Design d, assemble_additive(std::move(built), std::move(cols_used), x, options));
  VOREL_CHECK(check_identifiable(d, terms));
  return d;
}

}  // namespace vorel
