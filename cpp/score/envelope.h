// The Laplace-approximate restricted likelihood score (REML for the Gaussian family, LAML for
// the others) at fixed log smoothing parameters, its envelope gradient and a finite-difference
// Hessian of that gradient. The score is minimised.
#pragma once

#include <functional>
#include <limits>
#include <optional>
#include <vector>

#include "family/family.h"
#include "inner/closed_form.h"
#include "inner/pirls.h"
#include "inner/problem.h"
#include "score/score.h"
#include "util/eigen.h"
#include "util/error.h"
#include "util/progress.h"
#include "util/worker_pool.h"

namespace vorel {

struct ScoreEval {
  double value = 0.0;
  Vec gradient;
  double edf = std::numeric_limits<double>::quiet_NaN();  // p - tr(A^-1 S_lambda), for progress reports
};

// The inner solver of a standard family at rho: closed form for Gaussian, PIRLS otherwise.
// Internal error for a family that is not one of the seven standard ones.
// `eta_start`: where PIRLS starts (see pirls); the closed form ignores it. `progress` (may be
// null) receives the inner iterations. `start`: PIRLS's shared cold start (see ColdStart).
Result<InnerFit> standard_inner_fit(const FitProblem& problem, const Family& family, const Vec& rho,
                                    InnerDetail detail = InnerDetail::Full,
                                    const Vec* eta_start = nullptr, InnerScratch* scratch = nullptr,
                                    const ProgressObserver* progress = nullptr, ColdStart* start = nullptr);

// The score and its envelope gradient from an inner fit already done at rho. `saturated_loglik`
// maps the scale phi to the family's saturated log-likelihood term. A degenerate estimated-
// scale evaluation gives the value 1e12 with a zero gradient.
ScoreEval score_from_fit(const FitProblem& problem, const InnerFit& fit, const Vec& rho,
                         ScaleKind scale_kind, const std::function<double(double)>& saturated_loglik,
                         bool refine_gamma_scale = false);

// score_from_fit with the terms of a standard family, for an inner fit already done at rho.
Result<ScoreEval> score_of_fit(const FitProblem& problem, const Family& family, const InnerFit& fit,
                               const Vec& rho);

// Inner fit at rho, then score_from_fit with the family's terms. Inner errors pass unchanged.
Result<ScoreEval> score_eval(const FitProblem& problem, const Family& family, const Vec& rho,
                             const ProgressObserver* progress = nullptr);

// score_eval at rho plus the Hessian from central differences (step 1e-5) of the gradient,
// symmetrised; 2m + 1 inner fits. `progress` (may be null) sees the inner iterations of the
// fit at rho only, not those of the difference evaluations.
Result<ScoreWithHessian> score_with_hessian(const FitProblem& problem, const Family& family,
                                            const Vec& rho, const ProgressObserver* progress = nullptr);

// The score of a standard family over the course of one search. A line-search trial costs one
// inner fit (trial); the point the search accepts is then completed with its gradient's central
// differences (full), reusing the trial's own fit when full is asked for the same rho.
// Where the family's link is canonical and one smoothing parameter is searched, every inner fit
// starts from the linear predictor of the nearest earlier one: trials and the centre of a Hessian
// from the centre of the previous Hessian (the search's current point), the points of a Hessian's
// stencil from its centre; the first centre starts cold. With a canonical link PIRLS is Newton's
// method on the penalised likelihood and converges quadratically, so a fit started nearby ends
// where a cold one does to rounding (two iterations instead of five at 10^6 rows); with one
// smoothing parameter the search has no flat direction for that rounding to move it along.
// Elsewhere every inner fit starts cold (warm_start).
class StandardScore {
 public:
  // The stencil's inner fits run on `pool`, each thread with its own scratch.
  // `progress` (may be null) sees the inner iterations of trials and centres, which run on the
  // calling thread, not those of the stencil.
  // `start`: the cold start the search's inner fits share (see ColdStart), owned by the caller
  // so that a fit after the search can share it too.
  StandardScore(const FitProblem& problem, const Family& family, WorkerPool& pool, ColdStart& start,
                const ProgressObserver* progress = nullptr)
      : problem_(problem), family_(family), pool_(pool), progress_(progress), scratch_(pool.size()),
        start_(start), warm_(problem.penalties.size() == 1 && canonical_link(family)) {}

  // The score value at rho.
  Result<double> trial(const Vec& rho);
  // score_with_hessian at rho, its Hessian deferred (ScoreWithHessian::deferred_hessian).
  Result<ScoreWithHessian> full(const Vec& rho);

 private:
  const FitProblem& problem_;
  const Family& family_;
  WorkerPool& pool_;
  const ProgressObserver* progress_;
  std::vector<InnerScratch> scratch_;  // one per slot of the pool
  struct Evaluated {
    ScoreEval score;
    Vec eta;  // empty when the inner fit does not iterate (closed form)
  };
  Result<Evaluated> evaluate(const Vec& rho, const Vec* eta_start, InnerScratch& scratch,
                             const ProgressObserver* progress = nullptr) const;

  TrialMemo<Evaluated> memo_;
  std::shared_ptr<const Vec> centre_eta_;  // the latest centre's linear predictor (warm starts only)
  // The cold start every inner fit of the search shares (one problem, one family).
  ColdStart& start_;
  bool warm_;  // inner fits start from the nearest earlier fit (above)
};

// Newton's method on the stationarity condition of the Gamma score in phi at fixed rho:
// f(phi) = D_p + M_p phi + 2n (psi(1/phi) + log phi). Steps are clamped to [0.1 phi, 10 phi].
double gamma_scale_newton(double dp, double n, double mp, double phi0);

}  // namespace vorel
