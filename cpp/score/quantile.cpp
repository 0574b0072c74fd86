#include "score/quantile.h"

#include "inner/armijo.h"
#include "score/envelope.h"
#include "score/fd_hessian.h"

namespace vorel {

Result<ElfScore::Evaluated> ElfScore::eval(const Vec& rho, const Vec& beta_start) const {
  const double n_q = static_cast<double>(problem_.y.size()) * elf_saturated_term(family_);
  auto saturated = [n_q](double) { return n_q; };
  VOREL_TRY(InnerFit fit, fit_armijo(problem_, family_, rho, beta_start));
  ScoreEval e = score_from_fit(problem_, fit, rho, ScaleKind::Fixed, saturated);
  return Evaluated{std::move(e), std::move(fit.beta)};
}

Result<double> ElfScore::trial(const Vec& rho) {
  return memo_.trial(rho, [&] { return eval(rho, beta0_); });
}

Result<ScoreWithHessian> ElfScore::full(const Vec& rho) {
  constexpr double kStep = 1e-5;
  VOREL_TRY(Evaluated centre, memo_.take_or(rho, [&] { return eval(rho, beta0_); }));
  VOREL_TRY(Mat h, central_difference_hessian(rho, kStep, pool_, [&](unsigned, const Vec& r) -> Result<Vec> {
              VOREL_TRY(Evaluated s, eval(r, beta0_));
              return std::move(s.score.gradient);
            }));
  return ScoreWithHessian{centre.score.value, std::move(centre.score.gradient), std::move(h)};
}

}  // namespace vorel
