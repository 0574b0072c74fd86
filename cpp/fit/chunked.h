// Fitting from row chunks: the model matrix is never formed whole. A plan (the design built once
// from a sample of rows: knots, levels, constraints and penalties fixed) rebuilds any chunk's
// model matrix through its predictor, the same code that predicts; each chunk gives its
// sufficient statistics for the current working linear model; everything after their sums is
// p x p work.
//
// Gaussian: one pass gives X^T W X, X^T W y and y^T W y, on which the restricted likelihood and
// its derivatives depend, so the fit equals the in-memory fit of the same design to rounding.
// Other standard families: performance iteration. Each pass is one penalised IRLS step; between
// passes the smoothing parameters minimise the restricted likelihood of the current working
// linear model (z = X beta + e, weights W), formed from the sums alone.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "design/design.h"
#include "family/family.h"
#include "fit/model.h"
#include "fit/record.h"
#include "util/eigen.h"
#include "util/error.h"
#include "util/xview.h"

namespace vorel {

// The family of a canonical name ("gaussian", "bernoulli", "poisson", "quasipoisson",
// "quasibinomial", "gamma", "inverse_gaussian"); any other family is refused: its fit needs
// more than the sums of one working model per pass.
Result<Family> chunked_family(std::string_view name);

// Everything about a model that does not grow with n.
struct ChunkPlan {
  Family family;
  std::vector<Mat> penalties;
  std::vector<PenaltySpan> penalty_spans;
  std::vector<bool> selection_penalty;
  std::vector<u64> penalty_ranks;
  std::vector<double> penalty_log_dets;
  std::vector<double> fixed_lambda;
  u64 null_space_dim = 0;
  // A record holding the predictor (zero coefficients): what a worker needs to rebuild the model
  // matrix of a chunk. It travels as an ordinary fitted record.
  FittedGam shape;
  u64 sample_rows = 0;
};

// The design of `spec` from the rows of `sample`, built exactly as the in-memory fit builds it
// (the one-smooth models by their own route), then stripped of its model matrix.
Result<ChunkPlan> build_chunk_plan(const ModelSpec& spec, const XView& sample);

// The sufficient statistics of one chunk for the working linear model at beta (nullptr: the
// starting point of the iteration, eta = g(mu_0(y))): z is the working response minus the
// offset, W the working weights (the prior weights for the Gaussian family).
struct ChunkStats {
  Mat xtwx;              // p x p
  Vec xtwz;              // p
  double ztwz = 0.0;     // z^T W z
  double deviance = 0.0; // at beta (at the start for beta == nullptr)
  double pearson = 0.0;  // sum W (z - eta)^2 = sum w (y - mu)^2 / V(mu)
  double saturated = 0.0;  // the family's saturated log-likelihood of the chunk at scale 1
  u64 n = 0;
};

// Errors: lengths of y, weights and offset against the rows of x; a response the family refuses
// (its row given as first_row + the row in the chunk); a non-finite weight or offset; the
// predictor's errors; a beta of the wrong length.
Result<ChunkStats> chunk_stats(const FittedGam& shape, const Family& family, const XView& x, const Vec& y,
                               const std::optional<Vec>& weights, const std::optional<Vec>& offset,
                               const Vec* beta, u64 first_row);

// The sums of every chunk's statistics.
struct ChunkSums {
  Mat xtwx;
  Vec xtwz;
  double ztwz = 0.0;
  double deviance = 0.0;
  double pearson = 0.0;
  double saturated = 0.0;
  u64 n = 0;
};

// Sums handed back by the caller, the matrix read through a view of its array.
ChunkSums chunk_sums(const XView& xtwx, Vec xtwz, double ztwz, double deviance, double pearson, double saturated,
                     u64 n);

// The smoothing-parameter step of the working linear model: rho minimising its restricted
// likelihood (known scale 1 for the Bernoulli and Poisson families, profiled otherwise), the
// search started at `start` (empty: 0), and the penalised least-squares coefficients there.
struct WorkingStep {
  Vec beta;
  Vec rho;
  double score = 0.0;
  u64 iterations = 0;
  bool converged = false;
};
Result<WorkingStep> working_step(const ChunkPlan& plan, const ChunkSums& sums, const Vec& start);

// The penalised deviance D + beta^T S_lambda beta at rho, for the step-halving test (beta and
// rho of the plan's lengths, else an error).
Result<double> penalised_deviance(const ChunkPlan& plan, double deviance, const Vec& beta, const Vec& rho);

// The fitted record. For the Gaussian family `sums` are the data's and beta, rho the working
// step's: the record equals the in-memory one. For the other families `sums` come from the pass
// at beta (the last pass of the iteration); the reported score is then the Laplace score at
// (beta, rho) with the expected information, and the scale as the in-memory fit reports it.
// `passes` is reported as the iteration count.
Result<FittedGam> chunked_record(const ChunkPlan& plan, const ChunkSums& sums, const Vec& beta, const Vec& rho,
                                 double search_score, bool converged, u64 passes);

}  // namespace vorel
