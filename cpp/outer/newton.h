// Damped Newton search over the log smoothing parameters (or any joint vector that a score
// function is defined on): positive-definite Hessian fix, step cap, backtracking line search.
#pragma once

#include "score/score.h"
#include "util/eigen.h"
#include "util/error.h"
#include "util/progress.h"

namespace vorel {

struct OuterResult {
  Vec rho;               // the point reached
  double value = 0.0;    // score at rho
  u64 iterations = 0;    // Newton steps started
  bool converged = false;
};

struct SearchOptions {
  // Hold the coordinates that sit on a flat asymptote of the score and take the step over the
  // others. A coordinate is settled when its gradient already meets the absolute test of
  // outer_converged, its Newton step exceeds the step cap (its curvature is below the eigenvalue
  // floor of make_positive_definite, so the step is the floor's artefact) and that step carries
  // it further out, away from 0 on the side where it already lies (a penalty pushed further
  // towards full force, or further towards none). Taken, such a step shrinks every other
  // component of the capped step by the same factor, stalling them, and carries the coordinate
  // to values where the penalised system loses precision and the score turns noisy: with term
  // selection, whose penalties take whole terms to that asymptote, the search then stopped short
  // (line search failing, or 50 steps used). A step back inwards is still taken: the plateau can
  // hide a better optimum at a finite value.
  // Off by default: fits without term selection search exactly as before.
  bool hold_settled = false;
};

// Minimises f from `start`. Error: the first evaluation's error, or NotConverged {50, |g|max}
// after 50 accepted steps. A failing trial evaluation only rejects that trial.
//
// With `trial` given, a line-search trial is judged on trial(rho) alone and f (value, gradient
// and Hessian) is evaluated only at the point accepted; trial must return the value f would, so
// the search takes the same steps (an error or non-finite value rejects the trial, as does an
// error of f at the accepted point). `progress` (may be null) is told of the starting point and
// of each accepted point.
//
// A score that defers its Hessian (ScoreWithHessian::deferred_hessian) is asked for it where the
// search may step from a point: at the start, and for a trial that passes the sufficient-decrease
// test, where its failure rejects the trial like a failed evaluation. At a point where the search
// stops on the gradient alone (see stops_on_gradient in the source) it is not asked for, and a
// Hessian that would have failed there does not reject the point.
Result<OuterResult> optimize(const ScoreFn& f, Vec start, const TrialFn& trial = {},
                             const ProgressObserver* progress = nullptr, SearchOptions options = {});

// The search's step at `rho` with gradient g and Hessian H: the solution of H d = -g with H made
// positive definite, steepest descent when that solve fails; with options.hold_settled, the
// settled coordinates (see SearchOptions) get 0 and the step is solved over the others alone
// (their Hessian block made positive definite afresh). Before the step cap.
Vec newton_step(const Vec& rho, const Vec& g, const Mat& H, SearchOptions options = {});

// optimize from rho = 0 (m components).
Result<OuterResult> optimize_rho(const ScoreFn& f, u64 m, const ProgressObserver* progress = nullptr);

// m = 1: [max(h, 1e-8)]; m >= 2: the symmetric part with eigenvalues floored at 1e-8 (NaN
// eigenvalues count as 1e-8); if the eigen-decomposition fails, the symmetric part with its
// diagonal floored at 1e-8.
Mat make_positive_definite(const Mat& H);

// The stopping rule of the search at a point with score `value`, largest gradient component
// `gmax` (NaN ignored), score change `v_change` since the previous accepted point (+inf before
// the first), `it` Newton steps started and remaining Newton step of largest component
// `step_max`: gmax < 5e-7 (|V| + 1), or it >= 3 and |v_change| / max(|V|, 1) < 1e-7; either only
// once gmax < 1e-5 or step_max < 1e-5, tests that do not depend on the size of V.
bool outer_converged(double gmax, double value, double v_change, u64 it, double step_max);

// max |v_k|, NaN entries ignored (0 for an empty vector).
double max_abs_ignoring_nan(const Vec& v);

}  // namespace vorel
