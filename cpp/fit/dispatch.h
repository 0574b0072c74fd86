// The string-keyed dispatch of the entry points, once the caller's arguments are plain values:
// family, design, basis and scale names become typed values, the family's own parameters are
// checked in their fixed order, and the typed values go to the matching fit route. Every
// binding goes through here, so each name has one table and each check one message.
#pragma once

#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "design/additive.h"
#include "family/family.h"
#include "fit/intervals.h"
#include "fit/record.h"
#include "util/eigen.h"
#include "util/error.h"
#include "util/xview.h"

namespace vorel {

struct FitRequest {
  std::string_view family_name;
  XView x;
  Vec y;
  std::optional<Vec> weights;
  u64 k = 10;
  std::string_view design = "cr";
  std::optional<double> theta, nu, sigma2, tweedie_p, tweedie_phi;
  std::optional<u64> r;
  std::optional<double> tau, elf_sigma, elf_lambda;
};

Result<FittedGam> dispatch_fit(FitRequest request);

// The typed family of a name and the family parameters of a request (its design fields are not
// read): the unknown-family message and the parameter checks of dispatch_fit, in its order.
Result<Family> resolve_family(const FitRequest& request);

// Terms already parsed: an empty list is refused first, then the family name is checked.
Result<FittedGam> dispatch_fit_additive(std::string_view family_name,
                                        const std::vector<TermSpec>& terms, const XView& x,
                                        Vec y, std::optional<Vec> weights);

// The kind of a univariate additive term (term i of the list) from its basis name ("te" is
// the caller's: its fields have another shape).
Result<TermSpec::Kind> additive_term_kind(std::string_view basis, std::size_t i);

// The scale of a prediction band from its name, "link" or "response".
Result<CiScale> ci_scale_named(std::string_view name);

// A `_predict_model` call: the scale by name first; then with no level the linear predictor
// ("link") or the fitted mean ("response"), with a level the Wald band on that scale. The offset
// (nullptr: none) shifts the linear predictor.
Result<std::variant<Vec, WaldBand>> predict_on_scale(const FittedGam& fit, const XView& x, const Vec* offset,
                                                     std::string_view scale, std::optional<double> level);

}  // namespace vorel
