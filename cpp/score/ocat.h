// The joint restricted-likelihood score of the ordered categorical family over
// z = (rho_1 .. rho_m, theta_1 .. theta_{R-2}), m the problem's number of penalties: every
// evaluation rebuilds the cut points from z, refits by full Newton at rho = z[0 .. m) and scores
// the fit. The thresholds have no analytic gradient, so their
// components are central differences of the value and the Hessian is a central difference of the
// whole gradient.
#pragma once

#include <memory>
#include <utility>

#include "family/ocat.h"
#include "inner/problem.h"
#include "score/envelope.h"
#include "score/score.h"
#include "util/eigen.h"
#include "util/error.h"
#include "util/worker_pool.h"

namespace vorel {

struct OcatJointScore {
  const FitProblem& problem;  // outlives the score
  u64 n_cats = 3;
  // The inner fits' cold starts, one per set of cut points (shared by copies of the score).
  std::shared_ptr<ColdStartCache> starts = std::make_shared<ColdStartCache>();

  // Smoothing parameters at the head of z: one per penalty of the problem.
  Eigen::Index smooths() const { return static_cast<Eigen::Index>(problem.penalties.size()); }
  // The family value that z describes (thresholds = z[m..]).
  Ocat family_at(const Vec& z) const;
  // Full-Newton inner fit at z.
  Result<InnerFit> inner_fit(const Vec& z) const;
  // V(z) = (sum_j lambda_j b_j + D)/2 + log|A|/2 - sum_j (log|S_j|+ + r_j rho_j)/2 - M_p log(2 pi)/2.
  Result<double> value(const Vec& z) const;
  // V(z) with its envelope gradient in rho (the first m components of the gradient below).
  Result<ScoreEval> centre(const Vec& z) const;
  // value_and_gradient with the evaluation at z itself already done (`at`, from centre(z)).
  Result<std::pair<double, Vec>> value_and_gradient(const Vec& z, ScoreEval at) const;
  // (V, g): g[0..m) the envelope gradient in rho, g[m..] central differences of V (step 1e-5).
  Result<std::pair<double, Vec>> value_and_gradient(const Vec& z) const;
  // The Hessian of the outer search: the symmetrised central difference (step 1e-4) of the
  // gradient in every coordinate, the stencil's gradients as one batch on `pool` (the numbers do
  // not depend on its threads). Any failed inner fit fails it.
  Result<Mat> hessian(const Vec& z, WorkerPool& pool) const;
};

// The joint score over the course of one search. A line-search trial costs one inner fit (trial)
// and the point the search accepts is completed (full, or value_and_gradient) from that trial's
// own evaluation when asked for the same z. full defers the Hessian (ScoreWithHessian::
// deferred_hessian), whose gradients run on `pool`: the search's last point, where it stops on
// the gradient, then costs 1 + 2(R-2) inner fits instead of about 2(m+R-2) times as many. Every
// number is the one OcatJointScore gives.
class OcatSearchScore {
 public:
  OcatSearchScore(const OcatJointScore& score, WorkerPool& pool) : score_(score), pool_(pool) {}

  Result<double> trial(const Vec& z);
  Result<std::pair<double, Vec>> value_and_gradient(const Vec& z);
  Result<ScoreWithHessian> full(const Vec& z);

 private:
  struct Evaluated {
    ScoreEval score;
  };
  Result<Evaluated> evaluate(const Vec& z) const;

  const OcatJointScore& score_;
  WorkerPool& pool_;
  TrialMemo<Evaluated> memo_;
};

}  // namespace vorel
