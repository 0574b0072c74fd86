// What every inner solver is given (FitProblem) and returns (InnerFit).
#pragma once

#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "design/design.h"
#include "inner/counter.h"
#include "util/eigen.h"

namespace vorel {

struct FitProblem {
  std::vector<Mat> penalties;          // p x p each
  std::vector<PenaltySpan> penalty_spans;
  std::vector<bool> selection_penalty;  // per penalty (empty: none): a term-selection penalty
  std::vector<u64> penalty_ranks;
  std::vector<double> penalty_log_dets;
  u64 null_space_dim = 0;
  Mat x;                               // n x p, moved in from the design (never copied)
  // x's structure (design.h), attached by the drivers that form their products from it
  // (attach_cr_structure).
  std::shared_ptr<const CrGram> cr_gram;
  Vec y;
  std::optional<Vec> weights;          // prior weights; absent means all 1
  std::optional<Vec> offset;           // added to X beta in the linear predictor; absent means 0
  Mat xtwx;                            // Gaussian only: X^T diag(w) X
  Vec xtwy;                            // Gaussian only: X^T diag(w) y
  double ytwy = std::numeric_limits<double>::quiet_NaN();  // Gaussian only: y^T diag(w) y (NaN: not formed)
  std::optional<Vec> eta_start;        // iterative solvers: starting linear predictor
  u64 max_iter = 50;
  double tol = 1e-9;
  // Smallest profiled scale the score uses. It keeps log(phi) finite for an (almost) exact fit
  // and must carry the units of phi, so the drivers set it relative to the data (a fixed 1e-8
  // made a Gaussian fit of y * 1e-6 come out unpenalised-linear).
  double scale_floor = 1e-8;
  // A family of fixed scale: its saturated log-likelihood, which depends on y alone, worked out
  // once by the driver instead of by every score evaluation (NaN: not worked out).
  double saturated_loglik = std::numeric_limits<double>::quiet_NaN();
};

// Buffers of an iterative inner solver that a caller running many fits keeps between them (one
// per thread): sized on the first fit, reused by the later ones instead of reallocated.
// Storage a penalised solve (solve.h) takes its p x p matrices from and gives back, so that a
// loop of solves reuses it instead of fresh pages each time: at large p the page faults of a
// fresh k x k matrix cost about as much as factoring it.
struct SolveBuffers {
  Mat factor;  // storage for the next solution's factor (a caller hands back one it discards)
  Mat ridged;  // the ridged system and its factor
};

struct InnerScratch {
  Vec eta_c, mu_c, wz, rhs, z_part;
  Mat scaled;
  SolveBuffers solve;
};

// What every cold start of an iterative inner solver on one problem and family computes alike:
// the deviance at the solver's starting point and the first iteration's X^T W X (before S_lambda)
// and X^T W z, which depend on y and the family alone, not on rho. A search's inner fits share
// one, filled by the first fit that needs it (once, whichever thread), so that the others begin at
// the first solve; their results are the bits they would have been. Tied to the problem and
// family it was filled for: a family with other parameters needs another.
struct ColdStart {
  std::once_flag filled;
  double deviance = 0.0;
  Mat gram;
  Vec xtwz;
  // A family whose expected information does not depend on the mean (information_free_of_mean)
  // reports the same X^T W X at every finished fit: worked out once as well (PIRLS).
  std::once_flag information_filled;
  Mat information_gram;
};

// Gradient correction attached by the inverse Gaussian observed-information step. With
// H = X^T W_obs X + S_lambda: a_i = x_i^T H^-1 x_i, b_i = dW_obs_i/d eta_i (prior weight
// included), c_i = x_i^T (-H^-1 S_1 beta-hat) and trace0 = tr(H^-1 S_1). c and trace0 are per
// unit lambda_1 (S_1 alone), so the score's first gradient component becomes
// lambda_1/2 (trace0 + sum_i a_i b_i c_i) + lambda_1 q_1 / (2 phi) - r_1 / 2.
struct LamlCorrection {
  Vec a, b, c;
  double trace0 = 0.0;
};

struct LogDetFromFactor {};
struct LogDetGiven {
  double value = 0.0;
};

// The model matrix's structure when the problem has one that matches x (null otherwise).
inline const CrGram* structure_of(const FitProblem& problem) {
  const CrGram* g = problem.cr_gram.get();
  return g && g->rows == problem.x.rows() && g->k == problem.x.cols() ? g : nullptr;
}

// eta = X beta + offset, written into eta (resized); without an offset exactly X beta (from the
// structure where there is one).
void linear_predictor_into(const FitProblem& problem, const Vec& beta, Vec& eta);

// v - offset, formed in scratch; without an offset v itself (no copy). The part of a working
// response (or of y) that X beta has to explain.
const Vec& minus_offset(const FitProblem& problem, const Vec& v, Vec& scratch);

struct InnerFit {
  std::variant<LogDetFromFactor, LogDetGiven> log_det;
  Vec beta;
  Vec eta;
  Vec mu;
  Vec working_weights;
  Vec working_response;
  Mat factor;  // lower Cholesky factor of X^T W X + S_lambda
  double deviance = 0.0;
  double pearson = 0.0;
  u64 n = 0;
  u64 p = 0;
  u64 iterations = 0;
  std::optional<LamlCorrection> laml_correction;
  bool converged = false;
};

// The problem record of one fit: the design's penalties and model matrix are moved in (nothing
// n x p is copied); the response is copied, the prior weights are taken over.
inline FitProblem problem_from_design(Design& design, const Vec& y, std::optional<Vec> weights,
                                      double tol = 1e-9, std::optional<Vec> offset = std::nullopt) {
  FitProblem pr;
  pr.penalties = std::move(design.penalties);
  pr.penalty_spans = std::move(design.penalty_spans);
  pr.selection_penalty = std::move(design.selection_penalty);
  pr.penalty_ranks = std::move(design.penalty_ranks);
  pr.penalty_log_dets = std::move(design.penalty_log_dets);
  pr.null_space_dim = design.null_space_dim;
  pr.x = std::move(design.x);
  pr.y = y;
  pr.weights = std::move(weights);
  pr.offset = std::move(offset);
  pr.max_iter = 50;
  pr.tol = tol;
  return pr;
}

// The shape-aware, ordered categorical and quantile searches form their products from the
// design's structure from this many coefficients on. Below it they keep the dense products: their
// shape searches are flat enough that last-place differences in the products move their results
// (the scaled t's sigma^2 by 6e-7 on a pinned fit at k = 10), while the n p^2 products are a small
// share of an inner fit there. Above it the products dominate an inner fit, and the structure
// makes such fits several times faster (bench/bench_large_p.py).
inline constexpr Eigen::Index kStructuredShapeSearchFromP = 100;

// Attaches the structure of the design's model matrix to the problem where it has one and x has
// at least `min_p` columns. The PIRLS drivers of the standard families pass 0.
inline void attach_cr_structure(FitProblem& problem, const Design& design, Eigen::Index min_p) {
  if (design.cr_gram_source && problem.x.cols() >= min_p) problem.cr_gram = make_cr_gram(*design.cr_gram_source);
}

}  // namespace vorel
