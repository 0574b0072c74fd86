#include "design/cr.h"

#include "basis/cr_spline.h"
#include "util/format.h"
#include "design/limits.h"
#include "design/penalty_rank.h"
#include "design/row_term.h"
#include "util/worker_pool.h"

namespace vorel {

Result<CrTermSetup> setup_cr_term(const XView& x, u64 column, u64 k) {
  if (column >= x.cols) return fail(VorelError::internal("cr term reads a column that x does not have"));
  VOREL_TRY(Vec knots, place_knots(x.column(column), k, column));
  CrTables tab = cr_tables(knots);
  ConstrainedTerm c = constrain_row_term(CrRows{tab}, x, column, cr_penalty_unit_range(knots));
  return CrTermSetup{std::move(knots), std::move(c.centring), std::move(c.penalty)};
}

Result<CrTermBlock> build_cr_term(const XView& x, u64 column, u64 k) {
  VOREL_TRY(CrTermSetup setup, setup_cr_term(x, column, k));
  Mat block(static_cast<Eigen::Index>(x.rows), setup.centring.cols());
  write_cr_product(cr_tables(setup.knots), x, column, setup.centring, block, 0);
  return CrTermBlock{std::move(setup.knots), std::move(setup.centring), std::move(block),
                     std::move(setup.penalty)};
}

Mat embed_penalty(const Mat& block, Eigen::Index first, Eigen::Index p) {
  Mat s = Mat::Zero(p, p);
  s.block(first, first, block.rows(), block.cols()) = block;
  return s;
}

namespace {

// The single-smooth layout around a model matrix already written.
Result<Design> assemble_single_smooth_of(Predictor pred, const Mat& term_penalty, Mat x) {
  Design d;
  d.x = std::move(x);
  const Eigen::Index p = d.x.cols();
  const Eigen::Index m = term_penalty.rows();
  if (m != p - 1 || term_penalty.cols() != m)
    return fail(VorelError::internal("single-smooth penalty does not match its block"));
  // The embedded penalty only adds zero eigenvalues, which never pass the rank threshold, so the
  // term penalty itself gives the same rank and log-determinant at a fraction of the cost.
  VOREL_TRY(PenaltyRankLogDet rl, penalty_rank_log_det(term_penalty));
  d.predictor = std::move(pred);
  d.penalties.push_back(embed_penalty(term_penalty, 1, p));
  d.penalty_ranks.push_back(rl.rank);
  d.penalty_log_dets.push_back(rl.log_det);
  d.null_space_dim = static_cast<u64>(p) > rl.rank ? static_cast<u64>(p) - rl.rank : 0;
  d.penalty_spans.push_back(PenaltySpan{1, m});
  return d;
}

}  // namespace

Result<Design> assemble_single_smooth(Predictor pred, const Mat& term_penalty, const XView& x) {
  VOREL_TRY(Mat xm, predictor_design(pred, x));
  return assemble_single_smooth_of(std::move(pred), term_penalty, std::move(xm));
}

Status check_single_smooth_size(const XView& x, u64 k) {
  VOREL_CHECK(check_coefficients("k=" + fmt_u64(k) + " gives ", k));
  return check_model_matrix(x.rows, k);
}

Result<Design> build_cr_design(const XView& x, u64 k) {
  VOREL_CHECK(check_single_smooth_size(x, k));
  if (x.cols == 0) return fail(VorelError::internal("cr term reads a column that x does not have"));
  WorkerPool pool(fit_thread_count(1));
  VOREL_TRY(Vec knots, place_knots(x.column(0), k, 0, &pool));
  const CrTables tab = cr_tables(knots);
  // The model matrix [1 | B Z] has k columns, exactly the width of the raw basis B: B is written
  // there first, the constraint and penalty scale are read from it, and it is then multiplied by Z
  // in place. Each row's basis is evaluated once instead of once for the constraint and again for
  // the matrix; the values are the ones the predictor writes (same rows, sums and chunked products).
  Mat xm(static_cast<Eigen::Index>(x.rows), tab.k);
  const RowBasisStats st = write_row_basis_with_stats(CrRows{tab}, x, 0, xm, pool);
  ConstrainedTerm c = constrain_by_stats(st, cr_penalty_unit_range(knots));
  multiply_row_basis_in_place(xm, c.centring, pool);
  CrGramSource source{knots, x, 0, st.col_sums};
  Predictor pred{CrPredictor{std::move(knots), std::move(c.centring)}};
  VOREL_TRY(Design d, assemble_single_smooth_of(std::move(pred), c.penalty, std::move(xm)));
  d.cr_gram_source = std::move(source);
  return d;
}

}  // namespace vorel
