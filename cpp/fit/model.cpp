#include "fit/model.h"

#include <cmath>

#include "design/cr.h"
#include "design/cr_stable.h"
#include "design/finite.h"
#include "design/re.h"
#include "fit/ocat.h"
#include "fit/routes.h"
#include "util/format.h"

namespace vorel {

namespace {

std::unexpected<VorelError> invalid(std::string m) { return fail(VorelError::invalid(std::move(m))); }

Status check_arrays(const XView& x, const Vec& y, const std::optional<Vec>& weights,
                    const std::optional<Vec>& offset) {
  VOREL_CHECK(check_lengths(x, y, weights, offset));
  if (weights) {
    for (Eigen::Index i = 0; i < weights->size(); ++i) {
      const double w = (*weights)[i];
      if (!(std::isfinite(w) && w >= 0.0))
        return invalid("weights must be finite and >= 0; got weights[" + fmt_u64(static_cast<u64>(i)) +
                       "]=" + fmt_real(w));
    }
  }
  if (offset) {
    for (Eigen::Index i = 0; i < offset->size(); ++i)
      if (!std::isfinite((*offset)[i]))
        return invalid("offset must be finite; got offset[" + fmt_u64(static_cast<u64>(i)) + "]=" +
                       fmt_real((*offset)[i]));
  }
  return {};
}

// The one term of a model that the single-smooth entry's designs can fit, or nullptr.
const TermSpec* single_smooth(const ModelSpec& spec) {
  if (spec.terms.size() != 1 || spec.select) return nullptr;
  const auto* t = std::get_if<TermSpec>(&spec.terms[0].kind);
  if (t == nullptr || !t->sp.empty()) return nullptr;
  const bool kind_ok = t->kind == TermSpec::Kind::Cr || t->kind == TermSpec::Kind::CrStable || t->kind == TermSpec::Kind::Re;
  return kind_ok ? t : nullptr;
}

// The design the single-smooth entry builds, from the term's own column, with its predictor
// wrapped as a one-term additive predictor so that it reads that column of a wider x.
Result<Design> single_smooth_design(const ModelTerm& term, const TermSpec& t, const XView& x) {
  if (t.col >= x.cols)
    return invalid(term.label + ": reads column " + fmt_u64(t.col) + " but x has only " + fmt_u64(x.cols) +
                   " columns");
  VOREL_CHECK(check_finite_columns(x, std::vector<u64>{t.col}));
  const XView column = x.column_view(t.col);
  Result<Design> built = t.kind == TermSpec::Kind::Cr         ? build_cr_design(column, t.k)
                         : t.kind == TermSpec::Kind::CrStable ? build_cr_stable_design(column, t.k)
                                                              : build_re_design(column);
  if (!built) {
    built.error().message = term.label + ": " + built.error().message;
    return built;
  }
  const auto p = static_cast<u64>(built->x.cols());
  AdditivePredictor add;
  add.term_predictors.push_back(std::move(built->predictor));
  add.cols_used.push_back({t.col});
  add.term_col_ranges.emplace_back(1, p);
  built->predictor = Predictor{std::move(add)};
  return built;
}

// The route of the family: its own joint search for the shape-aware, ordered categorical and
// quantile families, the standard driver otherwise. Every route takes any number of penalties.
Result<FittedGam> route_family(const Family& family, Design design, u64 n, const Vec& y,
                               std::optional<Vec> weights, std::optional<Vec> offset,
                               const ProgressObserver* progress) {
  return std::visit(
      [&](const auto& fam) -> Result<FittedGam> {
        using F = std::decay_t<decltype(fam)>;
        if constexpr (std::is_same_v<F, NegBin>) {
          return fit_negbin(fam, std::move(design), n, y, std::move(weights), std::move(offset));
        } else if constexpr (std::is_same_v<F, TDist>) {
          return fit_tdist(fam, std::move(design), n, y, std::move(weights), std::move(offset));
        } else if constexpr (std::is_same_v<F, Tweedie>) {
          return fit_tweedie(fam, std::move(design), n, y, std::move(weights), std::move(offset));
        } else if constexpr (std::is_same_v<F, Ocat>) {
          return fit_ocat_design(fam, std::move(design), n, y, std::move(weights), std::move(offset));
        } else if constexpr (std::is_same_v<F, Elf>) {
          return fit_elf(fam, std::move(design), n, y, std::move(weights), std::move(offset));
        } else {
          return fit_standard(family, std::move(design), n, y, std::move(weights), std::move(offset), progress);
        }
      },
      family);
}

}  // namespace

Status check_lengths(const XView& x, const Vec& y, const std::optional<Vec>& weights,
                     const std::optional<Vec>& offset) {
  const u64 n = x.rows;
  if (static_cast<u64>(y.size()) != n)
    return invalid("x and y must have the same number of rows; got x.nrows()=" + fmt_u64(n) +
                   ", y.len()=" + fmt_u64(static_cast<u64>(y.size())));
  if (weights && static_cast<u64>(weights->size()) != n)
    return invalid("weights length must match x rows; got weights.len()=" +
                   fmt_u64(static_cast<u64>(weights->size())) + ", x.nrows()=" + fmt_u64(n));
  if (offset && static_cast<u64>(offset->size()) != n)
    return invalid("offset length must match x rows; got offset.len()=" +
                   fmt_u64(static_cast<u64>(offset->size())) + ", x.nrows()=" + fmt_u64(n));
  return {};
}

Result<FittedGam> fit_model(const ModelSpec& spec, const XView& x, const Vec& y,
                            std::optional<Vec> weights, std::optional<Vec> offset) {
  if (spec.terms.empty()) return invalid("a model needs at least one term; got none");
  VOREL_CHECK(check_arrays(x, y, weights, offset));
  const u64 n = x.rows;
  VOREL_TRY(Design design, model_design(spec, x));
  return route_family(spec.family, std::move(design), n, y, std::move(weights), std::move(offset),
                      spec.progress);
}

Result<Design> model_design(const ModelSpec& spec, const XView& x) {
  if (const TermSpec* t = single_smooth(spec)) return single_smooth_design(spec.terms[0], *t, x);
  return build_model_design(spec.terms, x, DesignOptions{spec.select});
}

}  // namespace vorel
