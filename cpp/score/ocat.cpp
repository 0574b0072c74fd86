#include "score/ocat.h"

#include "inner/full_newton.h"
#include "score/envelope.h"
#include "score/fd_hessian.h"

namespace vorel {

namespace {
constexpr double kShapeStep = 1e-5;
constexpr double kHessianStep = 1e-4;

// The ordered categorical likelihood has no dispersion and no saturated term.
double no_saturated_term(double) { return 0.0; }

Vec shifted(const Vec& z, Eigen::Index k, double h) {
  Vec out = z;
  out[k] += h;
  return out;
}
}  // namespace

Ocat OcatJointScore::family_at(const Vec& z) const {
  const Eigen::Index m = smooths();
  if (n_cats < 2 || z.size() != m + static_cast<Eigen::Index>(n_cats - 2))
    throw InternalFault("ocat joint vector does not match the penalties and the category count");
  return Ocat{n_cats, std::vector<double>(z.data() + m, z.data() + z.size())};
}

Result<InnerFit> OcatJointScore::inner_fit(const Vec& z) const {
  const Ocat family = family_at(z);  // checks the length of z
  const std::shared_ptr<ColdStart> start = starts->at(z.tail(z.size() - smooths()));
  return fit_full_newton(problem, family, z.head(smooths()), nullptr, start.get());
}

Result<ScoreEval> OcatJointScore::centre(const Vec& z) const {
  VOREL_TRY(InnerFit fit, inner_fit(z));
  return score_from_fit(problem, fit, z.head(smooths()), ScaleKind::Fixed, no_saturated_term);
}

Result<double> OcatJointScore::value(const Vec& z) const {
  VOREL_TRY(ScoreEval e, centre(z));
  return e.value;
}

Result<std::pair<double, Vec>> OcatJointScore::value_and_gradient(const Vec& z) const {
  VOREL_TRY(ScoreEval at, centre(z));
  return value_and_gradient(z, std::move(at));
}

Result<std::pair<double, Vec>> OcatJointScore::value_and_gradient(const Vec& z, ScoreEval at) const {
  const Eigen::Index m = smooths();
  Vec g(z.size());
  g.head(m) = at.gradient;
  for (Eigen::Index k = m; k < z.size(); ++k) {
    VOREL_TRY(double up, value(shifted(z, k, kShapeStep)));
    VOREL_TRY(double down, value(shifted(z, k, -kShapeStep)));
    g[k] = (up - down) / (2.0 * kShapeStep);
  }
  return std::pair{at.value, std::move(g)};
}

Result<Mat> OcatJointScore::hessian(const Vec& z, WorkerPool& pool) const {
  return central_difference_hessian(z, kHessianStep, pool, [&](unsigned, const Vec& p) -> Result<Vec> {
    VOREL_TRY(auto vg, value_and_gradient(p));
    return std::move(vg.second);
  });
}

Result<OcatSearchScore::Evaluated> OcatSearchScore::evaluate(const Vec& z) const {
  VOREL_TRY(ScoreEval e, score_.centre(z));
  return Evaluated{std::move(e)};
}

Result<double> OcatSearchScore::trial(const Vec& z) {
  return memo_.trial(z, [&] { return evaluate(z); });
}

Result<std::pair<double, Vec>> OcatSearchScore::value_and_gradient(const Vec& z) {
  VOREL_TRY(Evaluated at, memo_.take_or(z, [&] { return evaluate(z); }));
  return score_.value_and_gradient(z, std::move(at.score));
}

Result<ScoreWithHessian> OcatSearchScore::full(const Vec& z) {
  VOREL_TRY(auto vg, value_and_gradient(z));
  ScoreWithHessian out{vg.first, std::move(vg.second), Mat()};
  out.deferred_hessian = [this, z]() { return score_.hessian(z, pool_); };
  return out;
}

}  // namespace vorel
