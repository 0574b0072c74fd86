// The ordered categorical fit path: design from its name, response check, joint search over the
// smoothing parameters and the thresholds, final full-Newton fit and the record.
#include <string>

#include "fit/assemble.h"
#include "fit/ocat.h"
#include "score/ocat.h"
#include "fit/routes.h"
#include "inner/full_newton.h"
#include "outer/free_coordinates.h"
#include "util/format.h"
#include "util/worker_pool.h"

namespace vorel {

Result<FittedGam> fit_ocat_design(const Ocat& family, Design design, u64 n, const Vec& y,
                                  std::optional<Vec> weights, std::optional<Vec> offset) {
  // The entry checks these before building anything; repeated here because the joint vector
  // below is sized from them.
  if (family.n_cats < 3)
    return fail(VorelError::invalid("ocat requires r >= 3, got r=" + fmt_u64(family.n_cats)));
  VOREL_CHECK(ocat_check_categories(family.n_cats));
  if (family.thresholds.size() != family.n_cats - 2)
    return fail(VorelError::internal("ocat family value with the wrong number of thresholds"));
  VOREL_CHECK(check_lengths(n, y, weights));
  VOREL_CHECK(check_weights(weights));
  VOREL_CHECK(ocat_check_response(y, family.n_cats));
  const std::size_t m = design.penalties.size();
  if (design.penalty_ranks.size() != m || design.penalty_log_dets.size() != m)
    return fail(VorelError::internal("design carries inconsistent penalty lists"));
  FitProblem problem = problem_from_design(design, y, std::move(weights), 1e-9, std::move(offset));
  attach_cr_structure(problem, design, kStructuredShapeSearchFromP);

  const OcatJointScore score{problem, family.n_cats};
  const Eigen::Index mi = static_cast<Eigen::Index>(m);
  Vec z0(mi + static_cast<Eigen::Index>(family.thresholds.size()));
  z0.head(mi).setZero();
  for (std::size_t j = 0; j < family.thresholds.size(); ++j)
    z0[mi + static_cast<Eigen::Index>(j)] = family.thresholds[j];
  // Fixed smoothing parameters pin their coordinates; the thresholds are always searched.
  const FreeCoordinates map = joint_coordinates(design.fixed_lambda, z0.size());
  // Serial unless the entry point asked for threads; the results do not depend on the count.
  WorkerPool pool(fit_thread_count(1));
  OcatSearchScore search(score, pool);
  ScoreFn full = [&](const Vec& z) { return search.full(z); };
  // With some coordinates fixed the Hessian comes from differences of this gradient: it must
  // not build a Hessian of its own.
  ValueGradientFn vg = [&](const Vec& z) -> Result<ValueGradient> {
    VOREL_TRY(auto e, search.value_and_gradient(z));
    return ValueGradient{e.first, std::move(e.second)};
  };
  // A line-search trial is judged on the score's value alone: one inner fit, not a Hessian, and
  // the point accepted reuses it.
  TrialFn trial = [&](const Vec& z) { return search.trial(z); };
  VOREL_TRY(OuterResult outer, optimize_on_free(map, full, vg, z0, 1e-5, trial, search_options(problem)));

  const Vec& z = outer.rho;
  VOREL_TRY(InnerFit fit, score.inner_fit(z));
  const Vec rho = z.head(mi);
  FinalFitSummary summary = summarize_final_fit(problem, fit, rho);
  return assemble_record(std::move(fit), ConvergenceReport::SearchAndFinalFit, rho, 1.0,
                         std::move(summary), n, outer, std::move(design.predictor),
                         LinkKind::Identity, z.tail(z.size() - mi));
}

}  // namespace vorel
