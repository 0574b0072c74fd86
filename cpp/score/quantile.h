// The smoothing-parameter score of the quantile (extended log-F) family: the loss parameters are
// already fixed, so only rho (one per penalty) is searched, each evaluation refitting by the Armijo inner fit from
// the same starting coefficients.
#pragma once

#include "family/elf.h"
#include "inner/problem.h"
#include "score/envelope.h"
#include "score/score.h"
#include "util/eigen.h"
#include "util/error.h"
#include "util/worker_pool.h"

namespace vorel {

// The quantile score over one search, one component of rho per penalty: an Armijo inner fit, the
// envelope score with the ELF saturated term, and (full) the Hessian from central differences
// (step 1e-5) of the gradient. trial gives the value alone (one inner fit) and keeps its
// evaluation for full at the same rho. Every fit starts from beta0: starting later fits from the
// coefficients of the latest centre moved the pinned quantile fits (see warm_start).
class ElfScore {
 public:
  // The stencil's inner fits run on `pool`.
  ElfScore(const FitProblem& problem, const Elf& family, const Vec& beta0, WorkerPool& pool)
      : problem_(problem), family_(family), pool_(pool), beta0_(beta0) {}
  Result<double> trial(const Vec& rho);
  Result<ScoreWithHessian> full(const Vec& rho);

 private:
  struct Evaluated {
    ScoreEval score;
    Vec beta;
  };
  Result<Evaluated> eval(const Vec& rho, const Vec& beta_start) const;
  const FitProblem& problem_;
  const Elf& family_;
  WorkerPool& pool_;
  const Vec beta0_;
  TrialMemo<Evaluated> memo_;
};

}  // namespace vorel
