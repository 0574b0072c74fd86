#include "fit/assemble.h"

#include <cmath>
#include <type_traits>

#include "util/format.h"

namespace vorel {

Status check_lengths(u64 n, const Vec& y, const std::optional<Vec>& weights) {
  if (n != static_cast<u64>(y.size()))
    return fail(VorelError::invalid("x and y must have the same number of rows; got x.nrows()=" +
                                    fmt_u64(n) + ", y.len()=" + fmt_u64(static_cast<u64>(y.size()))));
  if (weights && static_cast<u64>(weights->size()) != n)
    return fail(VorelError::invalid("prior_weights length must match x rows; got weights.len()=" +
                                    fmt_u64(static_cast<u64>(weights->size())) +
                                    ", x.nrows()=" + fmt_u64(n)));
  return {};
}

Status check_weights(const std::optional<Vec>& weights) {
  if (!weights) return {};
  bool any_nonzero = false;
  for (Eigen::Index i = 0; i < weights->size(); ++i) {
    const double w = weights->coeff(i);
    if (!std::isfinite(w))
      return fail(VorelError::invalid("weights must be finite; got weights=" + fmt_real(w) + " at row " +
                                      fmt_u64(static_cast<u64>(i))));
    any_nonzero = any_nonzero || w != 0.0;
  }
  // With every weight zero no observation enters the fit and the penalised system is singular.
  if (!any_nonzero && weights->size() > 0)
    return fail(VorelError::invalid("weights must not all be zero; got weights=0 in all " +
                                    fmt_u64(static_cast<u64>(weights->size())) + " rows"));
  return {};
}

Status check_response(const Family& family, const Vec& y) {
  return std::visit(
      [&](const auto& fam) -> Status {
        if constexpr (requires { fam.valid_response(0.0, u64{0}); }) return check_each_response(fam, y);
        return {};
      },
      family);
}

u64 nonzero_rows(const Mat& s) {
  u64 r = 0;
  for (Eigen::Index i = 0; i < s.rows(); ++i) {
    for (Eigen::Index j = 0; j < s.cols(); ++j) {
      if (!(s.coeff(i, j) == 0.0)) {
        ++r;
        break;
      }
    }
  }
  return r;
}

Vec edf_per_term(const Mat& a_inv, const FitProblem& problem, const Vec& lambda, const Mat* xtwx) {
  const std::size_t m = problem.penalties.size();
  auto selection = [&](std::size_t j) { return j < problem.selection_penalty.size() && problem.selection_penalty[j]; };
  // Penalties on the same block belong to one term (a tensor term has two): each takes an equal
  // share of the block's rows, so that a term's entries add up to the term's edf and all entries
  // to edf_total - 1 instead of counting the block once per penalty. A selection penalty takes no
  // share: it shrinks columns its term's own penalties already count.
  std::vector<double> sharing(m, 1.0);
  for (std::size_t j = 0; j < m; ++j) {
    const PenaltySpan sj = penalty_span(problem, j);
    double c = 0.0;
    for (std::size_t i = 0; i < m; ++i) {
      const PenaltySpan si = penalty_span(problem, i);
      if (si.first == sj.first && si.width == sj.width && !selection(i)) c += 1.0;
    }
    sharing[j] = c;
  }
  Vec out(static_cast<Eigen::Index>(m));
  std::vector<double> rows(m);
  for (std::size_t j = 0; j < m; ++j) {
    const Eigen::Index jj = static_cast<Eigen::Index>(j);
    rows[j] = selection(j) ? 0.0 : static_cast<double>(nonzero_rows(problem.penalties[j])) / sharing[j];
    out[jj] = rows[j] - lambda[jj] * trace_product(a_inv, problem.penalties[j], penalty_span(problem, j));
  }
  if (!xtwx || xtwx->rows() != a_inv.rows() || xtwx->cols() != a_inv.cols()) return out;

  // Each lambda_j tr(A^-1 S_j) carries the rounding of A^-1 times lambda_j: with a smoothing
  // parameter near its asymptote (lambda ~ 1e10, a term shrunk to its null space or, with
  // selection, to zero) a block's entries drifted 1e-8 to 1e-5 from the edf of its columns. On a
  // block that only its own penalties touch, sum_j lambda_j tr(A^-1 S_j) is the block's trace of
  // A^-1 S_lambda = I - A^-1 X^T W X, which the second form gives without that factor; the entry
  // of the block's largest lambda, whose product carries the rounding, takes the difference.
  std::vector<bool> done(m, false);
  for (std::size_t j = 0; j < m; ++j) {
    if (done[j]) continue;
    const PenaltySpan sj = penalty_span(problem, j);
    std::vector<std::size_t> group;
    bool overlaps = false;
    for (std::size_t i = 0; i < m; ++i) {
      const PenaltySpan si = penalty_span(problem, i);
      if (si.first == sj.first && si.width == sj.width) group.push_back(i);
      else if (si.first < sj.first + sj.width && sj.first < si.first + si.width) overlaps = true;
    }
    for (std::size_t i : group) done[i] = true;
    if (overlaps) continue;
    double own_rows = 0.0, sum = 0.0;
    std::size_t top = group.front();
    for (std::size_t i : group) {
      own_rows += rows[i];
      sum += out[static_cast<Eigen::Index>(i)];
      if (lambda[static_cast<Eigen::Index>(i)] > lambda[static_cast<Eigen::Index>(top)]) top = i;
    }
    double f = 0.0;  // tr over the block of A^-1 X^T W X
    for (Eigen::Index r = sj.first; r < sj.first + sj.width; ++r) f += a_inv.row(r).dot(xtwx->col(r));
    const double penalised = static_cast<double>(sj.width) - f;  // the block's tr(A^-1 S_lambda)
    out[static_cast<Eigen::Index>(top)] += (own_rows - penalised) - sum;
  }
  return out;
}

double edf_total(const Mat& a_inv, const Mat& xtwx) {
  if (a_inv.rows() != xtwx.rows() || a_inv.cols() != xtwx.cols())
    throw InternalFault("edf_total: shape mismatch");
  return (a_inv.array() * xtwx.array()).sum();
}

FinalFitSummary summarize_final_fit(const FitProblem& problem, const InnerFit& fit, const Vec& rho,
                                    const Mat* xtwx_known) {
  FinalFitSummary s;
  s.a_inv = inverse_from_factor(fit.factor);
  s.lambda = rho.array().exp();
  Mat rebuilt;
  if (!xtwx_known) {
    Mat scratch;
    weighted_gram_into(problem, &fit.working_weights, scratch, rebuilt);
  }
  const Mat& xtwx = xtwx_known ? *xtwx_known : rebuilt;
  s.edf_total = edf_total(s.a_inv, xtwx);
  s.edf_per_term = edf_per_term(s.a_inv, problem, s.lambda, &xtwx);
  return s;
}

bool reported_converged(ConvergenceReport report, const OuterResult& outer, const InnerFit& fit) {
  switch (report) {
    case ConvergenceReport::SearchAndFinalFit:
      return outer.converged && fit.converged;
    case ConvergenceReport::FinalFitOnly:
      return fit.converged;
  }
  throw InternalFault("reported_converged: unknown report kind");
}

FittedGam assemble_record(InnerFit final_fit, ConvergenceReport report, Vec rho, double scale,
                          FinalFitSummary summary, u64 n, const OuterResult& outer,
                          Predictor predictor, LinkKind link_kind, Vec shape_params,
                          std::optional<double> dispersion) {
  FittedGam g;
  g.converged = reported_converged(report, outer, final_fit);
  g.beta = std::move(final_fit.beta);
  g.rho = std::move(rho);
  g.lambda = std::move(summary.lambda);
  g.scale = scale;
  g.edf_total = summary.edf_total;
  g.edf_per_term = std::move(summary.edf_per_term);
  g.n = n;
  g.n_iters = outer.iterations;
  g.reml_value = outer.value;
  g.predictor = std::move(predictor);
  g.vcov = std::move(summary.a_inv);
  const double factor = dispersion.value_or(scale);
  if (factor != 1.0) g.vcov *= factor;
  g.link_kind = link_kind;
  g.shape_params = std::move(shape_params);
  return g;
}

}  // namespace vorel
