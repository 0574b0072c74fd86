// The record every design build returns to the fit drivers.
#pragma once

#include <optional>
#include <vector>

#include "design/cr_gram.h"
#include "design/predictor.h"
#include "util/eigen.h"

namespace vorel {

// The rows/columns [first, first + width) of the model matrix on which a penalty is non-zero.
// Penalties are stored full-size (p x p) but every product with them is taken on this block.
struct PenaltySpan {
  Eigen::Index first = 0;
  Eigen::Index width = 0;
};

struct Design {
  Predictor predictor;
  std::vector<Mat> penalties;            // p x p each, zero outside its span
  std::vector<u64> penalty_ranks;
  std::vector<double> penalty_log_dets;
  Mat x;                                 // n x p model matrix [1 | C_1 | C_2 | ...]
  u64 null_space_dim = 0;
  std::vector<PenaltySpan> penalty_spans;  // one per penalty
  // Smoothing parameters fixed by the caller, one per penalty: lambda > 0, or NaN where the fit
  // chooses it. Empty when every one is chosen by the fit.
  std::vector<double> fixed_lambda;
  // Per penalty (empty when there are none): true for a term-selection penalty on the null
  // space of its term's own penalties.
  std::vector<bool> selection_penalty;
  // Where the model matrix's structure comes from when it is the one-smooth cr design (empty
  // otherwise): the fits that form X^T W X many times build it and use it instead of x.
  std::optional<CrGramSource> cr_gram_source;
};

}  // namespace vorel
