// Result assembly shared by the fit drivers: checks on the caller's arrays, the explicit
// inverse of the penalised Hessian, effective degrees of freedom and the FittedGam record.
#pragma once

#include <optional>

#include "design/predictor.h"
#include "family/family.h"
#include "fit/record.h"
#include "inner/gram.h"   // weighted_gram
#include "inner/problem.h"
#include "inner/solve.h"  // inverse_from_factor, trace_product, penalty_span
#include "outer/newton.h"  // OuterResult
#include "util/eigen.h"
#include "util/error.h"

namespace vorel {

// The outer search's options for a problem: settled coordinates are held (SearchOptions) when
// the model has term-selection penalties, which take whole terms to the flat asymptote of the
// score; fits without them search exactly as before.
inline SearchOptions search_options(const FitProblem& problem) {
  return SearchOptions{!problem.selection_penalty.empty()};
}

// "x and y must have the same number of rows; ..." then "prior_weights length must match ...".
Status check_lengths(u64 n, const Vec& y, const std::optional<Vec>& weights);

// Prior weights that the fit can use: finite in every row ("weights must be finite; got
// weights={w} at row {i}", first row in order) and not all zero. Negative weights are accepted.
Status check_weights(const std::optional<Vec>& weights);

// The family's response check over y in row order, first failing row reported.
template <class Fam>
Status check_each_response(const Fam& fam, const Vec& y) {
  for (Eigen::Index i = 0; i < y.size(); ++i)
    VOREL_CHECK(fam.valid_response(y.coeff(i), static_cast<u64>(i)));
  return {};
}

// check_each_response for the family held; families without a `valid_response` member (the
// ordered categorical and quantile paths check in their own way) pass.
Status check_response(const Family& family, const Vec& y);

// Number of rows of s holding at least one entry that is not 0 (NaN counts as not 0).
u64 nonzero_rows(const Mat& s);

// r_j - lambda_j tr(A^-1 S_j) per penalty, r_j = nonzero_rows(S_j) divided by the number of
// penalties on the same block (1 except for the two of a tensor term), and 0 for a selection
// penalty (its term's own penalties count those columns), so that a term's entries add up to
// the effective degrees of freedom of its columns. With `xtwx` (X^T W X, may be null), the
// entries of a block that no other penalty overlaps are made to add up to that total computed
// from tr(A^-1 X^T W X) over the block, which keeps its precision at large lambda: the entry
// of the block's largest lambda takes the (rounding-sized) difference.
Vec edf_per_term(const Mat& a_inv, const FitProblem& problem, const Vec& lambda, const Mat* xtwx = nullptr);

// tr(A^-1 X^T W X) as sum_kl (A^-1)_kl (X^T W X)_kl.
double edf_total(const Mat& a_inv, const Mat& xtwx);

// What every driver derives from its final inner fit before the scale is known.
struct FinalFitSummary {
  Mat a_inv;          // A^-1 from the final factor
  double edf_total = 0.0;
  Vec edf_per_term;
  Vec lambda;
};

// A^-1 from fit.factor, lambda = exp(rho), the edf with X^T W X rebuilt from problem.x and the
// final working weights (or taken from `xtwx_known` when the caller already has exactly that
// matrix, as the Gaussian driver does).
FinalFitSummary summarize_final_fit(const FitProblem& problem, const InnerFit& fit, const Vec& rho,
                                    const Mat* xtwx_known = nullptr);

// Which convergence a record reports: the search's flag and the final inner fit's flag together
// (every route but one), or the final inner fit's flag alone (the standard PIRLS families).
enum class ConvergenceReport { SearchAndFinalFit, FinalFitOnly };

bool reported_converged(ConvergenceReport report, const OuterResult& outer, const InnerFit& fit);

// The record from the final inner fit (its beta is taken over): vcov = dispersion * A^-1, the
// dispersion defaulting to the reported `scale` (A^-1 kept as formed when it is exactly 1; a NaN
// gives an all-NaN vcov). Families whose working weights already carry their scale (scaled t:
// 1/sigma^2, extended log-F: 1/(sigma lambda)) or that have none (negative binomial: theta is a
// shape, the dispersion is 1) report that value as `scale` but pass dispersion 1: A^-1 is then
// the posterior covariance already. n_iters and reml_value come from the outer search,
// `converged` from reported_converged.
FittedGam assemble_record(InnerFit final_fit, ConvergenceReport report, Vec rho, double scale,
                          FinalFitSummary summary, u64 n, const OuterResult& outer,
                          Predictor predictor, LinkKind link_kind, Vec shape_params = Vec(),
                          std::optional<double> dispersion = std::nullopt);

}  // namespace vorel
