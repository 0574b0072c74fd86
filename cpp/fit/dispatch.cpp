/*
 * Turns the string names of a fit request into typed values and sends them to a fit route. One
 * table, kFamilies, maps every accepted family name to a route and, for standard families, to a
 * constructor; resolve_family and dispatch_fit both go through checked_family, so the name lookup
 * and the family parameter checks run in one order with one set of messages. dispatch_fit then
 * resolves the design name, checks column 0 of x, builds the single-smooth design and branches on
 * the route. The additive entry accepts only standard-route families, and predict_on_scale reads
 * the scale name before choosing between a point prediction and a Wald band.
 */
#include "fit/dispatch.h"

#include <array>
#include <utility>

#include "design/cr.h"
#include "design/cr_stable.h"
#include "design/finite.h"
#include "design/re.h"
#include "family/family.h"
#include "fit/ocat.h"
#include "fit/predict.h"
#include "fit/routes.h"
#include "util/format.h"

namespace vorel {

namespace {

// Each route selects both the family constructor in family_value and the fit function in
// dispatch_fit, so a new route needs a case in both switches.
enum class Route { Standard, NegBin, TDist, Tweedie, Ocat, Elf };

struct FamilyEntry {
  std::string_view name;
  Route route;
  // Only family_value calls this, and only for Route::Standard entries; every other route builds
  // its family from the request's parameters.
  Family (*standard)();  // constructor of a standard family, else nullptr
};

// Lookup is linear and stops at the first exact, case-sensitive match, so aliases such as "nb" and
// "negbin" give the same route. The size 19 equals the number of entries, sentinel included.
constexpr std::array<FamilyEntry, 19> kFamilies{{
    {"gaussian", Route::Standard, gaussian_identity},
    {"bernoulli", Route::Standard, bernoulli_logit},
    {"binomial", Route::Standard, bernoulli_logit},
    {"poisson", Route::Standard, poisson_log},
    {"quasipoisson", Route::Standard, quasipoisson_log},
    {"quasibinomial", Route::Standard, quasibinomial_logit},
    {"gamma", Route::Standard, gamma_log},
    {"inverse_gaussian", Route::Standard, inverse_gaussian_log},
    {"inverse.gaussian", Route::Standard, inverse_gaussian_log},
    {"negbin", Route::NegBin, nullptr},
    {"nb", Route::NegBin, nullptr},
    {"tdist", Route::TDist, nullptr},
    {"scat", Route::TDist, nullptr},
    {"tweedie", Route::Tweedie, nullptr},
    {"tw", Route::Tweedie, nullptr},
    {"ocat", Route::Ocat, nullptr},
    {"elf", Route::Elf, nullptr},
    {"quantile", Route::Elf, nullptr},
    {"", Route::Standard, nullptr},  // sentinel, never matched (names are non-empty)
}};

const FamilyEntry* find_family(std::string_view name) {
  // An empty name is rejected here, so the empty-named sentinel is never returned and its null
  // constructor is never called.
  if (name.empty()) return nullptr;
  for (const auto& e : kFamilies)
    if (e.name == name) return &e;
  return nullptr;
}

enum class DesignKind { Cr, Re, CrStable };

// Names are compared exactly, so "CR" or "cr " falls through to the error.
Result<DesignKind> resolve_design(std::string_view name) {
  if (name == "cr") return DesignKind::Cr;
  if (name == "re") return DesignKind::Re;
  if (name == "cr_stable") return DesignKind::CrStable;
  return fail(VorelError::invalid("design must be 'cr', 're', or 'cr_stable'; got " +
                                  quote_name(name)));
}

// A single smooth reads column 0: an x without columns, or with a non-finite value there, is
// refused before any basis is built (knot placement would otherwise index a missing column or
// order NaNs).
Status check_single_smooth_input(const XView& x) {
  // A zero-column x is refused before check_finite_columns is asked about column 0.
  if (x.cols == 0) {
    return fail(VorelError::invalid("x must have at least one column; got shape (" +
                                    fmt_u64(x.rows) + ", " + fmt_u64(x.cols) + ")"));
  }
  // Only column 0 is checked here; no other column is looked at by this check.
  return check_finite_columns(x, std::vector<u64>{0});
}

// The random-effect design takes no k, so k is ignored for "re" as the fit docstring says.
Result<Design> build_single_design(DesignKind kind, const XView& x, u64 k) {
  switch (kind) {
    case DesignKind::Cr:
      return build_cr_design(x, k);
    case DesignKind::CrStable:
      return build_cr_stable_design(x, k);
    case DesignKind::Re:
      return build_re_design(x);
  }
  // Reached only if kind holds a value outside the three enumerators.
  return fail(VorelError::internal("unknown design kind"));
}

Result<FittedGam> run_standard(const Family& family, Design design, u64 n, const Vec& y,
                               std::optional<Vec> weights) {
  // A thin forwarder shared by dispatch_fit and dispatch_fit_additive, so both standard paths
  // reach fit_standard the same way.
  return fit_standard(family, std::move(design), n, y, std::move(weights));
}

// Checks of the family's own parameters that come before the design name is looked at.
Status check_family_parameters(Route route, const FitRequest& q) {
  // Routes are checked in isolation; the design name and the data are not read here, so a bad
  // parameter is reported before a bad design name.
  switch (route) {
    case Route::NegBin: {
      // An absent theta takes the same default, 2.0, that family_value uses, so the default is
      // never refused.
      const double theta = q.theta.value_or(2.0);
      if (theta <= 0.0)  // NaN passes here; the route rejects it later
        return fail(VorelError::invalid("negbin theta must be > 0; got theta=" + fmt_real(theta)));
      return {};
    }
    case Route::Tweedie: {
      const double p = q.tweedie_p.value_or(1.5);
      // The negated range test also refuses NaN, since every comparison with NaN is false; for
      // example tweedie_p = 2.0 or NaN fails, an absent one becomes 1.5 and passes.
      if (!(p > 1.0 && p < 2.0))
        return fail(VorelError::invalid("tweedie p must be in (1, 2); got tweedie_p=" + fmt_real(p)));
      return {};
    }
    case Route::Elf: {
      const double tau = q.tau.value_or(0.5);
      if (!(tau > 0.0 && tau < 1.0))
        return fail(VorelError::invalid("elf/quantile tau must be in (0, 1); got tau=" + fmt_real(tau)));
      return {};
    }
    case Route::Ocat:
      // The presence test comes first so that *q.r is read only when r was given; r = 2 then fails
      // on the next line.
      if (!q.r)
        return fail(VorelError::invalid(
            "family='ocat' requires r=K (number of ordered categories, K >= 3)"));
      if (*q.r < 3) return fail(VorelError::invalid("ocat requires r >= 3, got r=" + fmt_u64(*q.r)));
      return ocat_check_categories(*q.r);
    case Route::Standard:
    case Route::TDist:
      return {};
  }
  return {};
}

// The typed family value with its defaults (the parameters are checked already).
Family family_value(const FamilyEntry& e, const FitRequest& q) {
  // Parameters were validated by check_family_parameters, so the defaults here must match the ones
  // used there.
  switch (e.route) {
    case Route::Standard:
      return e.standard();
    case Route::NegBin:
      return negbin_log(q.theta.value_or(2.0));
    case Route::TDist:
      return tdist_identity(q.nu.value_or(5.0), q.sigma2.value_or(1.0));
    case Route::Tweedie:
      return tweedie_log(q.tweedie_p.value_or(1.5), q.tweedie_phi.value_or(1.0));
    case Route::Ocat: {
      const u64 r = *q.r;
      // r >= 3 was checked before, so r - 2 is at least 1 and cannot wrap around as an unsigned
      // value; r = 5 gives three zero thresholds.
      return ocat_identity(r, std::vector<double>(static_cast<std::size_t>(r - 2), 0.0));
    }
    case Route::Elf:
      return elf_identity(q.tau.value_or(0.5), q.elf_sigma.value_or(0.0), q.elf_lambda.value_or(0.0));
  }
  // Only an out-of-range route value gets here.
  throw InternalFault("family_value: unhandled family route");
}

// Both resolve_family and dispatch_fit go through this, so an unknown name and a bad parameter
// give the same message from either entry point.
Result<const FamilyEntry*> checked_family(const FitRequest& q) {
  const FamilyEntry* entry = find_family(q.family_name);
  if (entry == nullptr) {
    return fail(VorelError::invalid(
        "unknown family " + quote_name(q.family_name) +
        "; supported: gaussian, bernoulli, poisson, quasipoisson, quasibinomial, gamma, "
        "inverse_gaussian, negbin, tdist, tweedie, ocat, elf"));
  }
  VOREL_CHECK(check_family_parameters(entry->route, q));
  return entry;
}

}  // namespace

Result<Family> resolve_family(const FitRequest& q) {
  VOREL_TRY(const FamilyEntry* entry, checked_family(q));
  return family_value(*entry, q);
}

Result<FittedGam> dispatch_fit(FitRequest q) {
  VOREL_TRY(const FamilyEntry* entry, checked_family(q));
  // The family is built before the design is resolved, so every family error precedes every design
  // error.
  const Family family = family_value(*entry, q);

  VOREL_TRY(const DesignKind kind, resolve_design(q.design));
  VOREL_CHECK(check_single_smooth_input(q.x));
  VOREL_TRY(Design design, build_single_design(kind, q.x, q.k));
  // The row count is read from x; the routes receive y and the weights with it.
  const u64 n = q.x.rows;

  // Each std::get names the alternative that family_value built for that route, so the variant
  // access matches the route.
  switch (entry->route) {
    case Route::Standard:
      return run_standard(family, std::move(design), n, q.y, std::move(q.weights));
    case Route::NegBin:
      return fit_negbin(std::get<NegBin>(family), std::move(design), n, q.y, std::move(q.weights));
    case Route::TDist:
      return fit_tdist(std::get<TDist>(family), std::move(design), n, q.y, std::move(q.weights));
    case Route::Tweedie:
      return fit_tweedie(std::get<Tweedie>(family), std::move(design), n, q.y, std::move(q.weights));
    case Route::Elf:
      return fit_elf(std::get<Elf>(family), std::move(design), n, q.y, std::move(q.weights));
    case Route::Ocat:
      return fit_ocat_design(std::get<Ocat>(family), std::move(design), n, q.y, std::move(q.weights));
  }
  return fail(VorelError::internal("dispatch_fit: unhandled family route"));
}

Result<FittedGam> dispatch_fit_additive(std::string_view family_name,
                                        const std::vector<TermSpec>& terms, const XView& x,
                                        Vec y, std::optional<Vec> weights) {
  // An empty term list is refused before the family name is looked up, as the header promises.
  if (terms.empty()) return fail(VorelError::invalid("fit_additive: terms list must be non-empty"));
  const FamilyEntry* entry = find_family(family_name);
  // Unknown names and names of non-standard routes share one message, so a request for, say,
  // "tdist" is sent back to the single-smooth fit.
  if (entry == nullptr || entry->route != Route::Standard) {
    const std::string q = quote_name(family_name);
    return fail(VorelError::invalid(
        "fit_additive: family " + q +
        " is shape-managed and restricted to single-smooth in 94b; use vorel.fit(family=" + q +
        ", \u2026) or wait for multi-smooth shape-aware support. Supported additive families: "
        "gaussian, bernoulli/binomial, poisson, quasipoisson, quasibinomial, gamma, "
        "inverse_gaussian"));
  }
  VOREL_TRY(Design design, build_additive_design(terms, x));
  // entry->standard is non-null here because the entry is a standard route found by a non-empty
  // name.
  return run_standard(entry->standard(), std::move(design), x.rows, y, std::move(weights));
}

// "te" is named in the message but not accepted here; tensor terms are parsed by the caller.
Result<TermSpec::Kind> additive_term_kind(std::string_view basis, std::size_t i) {
  if (basis == "cr") return TermSpec::Kind::Cr;
  if (basis == "cr_stable") return TermSpec::Kind::CrStable;
  if (basis == "re") return TermSpec::Kind::Re;
  return fail(VorelError::invalid("fit_additive: term " + std::to_string(i) +
                                  " basis must be 'cr', 'cr_stable', 're', or 'te'; got " +
                                  quote_name(basis)));
}

Result<CiScale> ci_scale_named(std::string_view name) {
  if (name == "link") return CiScale::Link;
  if (name == "response") return CiScale::Response;
  return fail(VorelError::invalid("scale must be 'link' or 'response', got " + quote_name(name)));
}

Result<std::variant<Vec, WaldBand>> predict_on_scale(const FittedGam& fit, const XView& x, const Vec* offset,
                                                     std::string_view scale, std::optional<double> level) {
  // The scale name is parsed first, so a bad name fails whether or not a level is given.
  VOREL_TRY(const CiScale which, ci_scale_named(scale));
  // With a level, the band is computed on the chosen scale; without one, a bare vector of eta or
  // mu is returned.
  if (level) return wald_prediction_band(fit, x, *level, which, offset);
  return which == CiScale::Link ? predict_eta(fit, x, offset) : predict_mu(fit, x, offset);
}

}  // namespace vorel
