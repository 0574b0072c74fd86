// X^T diag(w) X of the one-smooth cr model matrix [1 | B Z] from its structure instead of its
// n x k entries.
//
// On knot interval i a row of the cardinal basis is
//   b(t) = alpha e_i + beta e_(i+1) + gamma C_i + delta C_(i+1),
// where C_m is the row of second-derivative coefficients of the k basis functions at knot m (zero
// at the two end knots) and alpha .. delta are cubics in the offset from knot i. So
//   sum_r w_r b_r b_r^T = UU + UV C + (UV C)^T + C^T VV C,
// with UU, UV, VV tridiagonal sums of w times products of the four coefficients, gathered in one
// pass over the rows (14 sums per interval). C^T VV C is formed through the tridiagonal system that
// defines C (C_int = T^-1 R, T tridiagonal, R with three non-zeros per row), the constraint is a
// Householder reflection applied on both sides, and the whole product costs O(n) + O(k^2) instead
// of the dense n k^2: at k = 10 and 10^6 rows about a third of the dense time, at k = 1000 and 10^4
// rows under a tenth. It agrees with the dense product to rounding (a few units in the last place
// of its largest entry), not bit for bit.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "basis/cr_spline.h"
#include "util/eigen.h"
#include "util/xview.h"

namespace vorel {

struct CrGram {
  Eigen::Index rows = 0;
  Eigen::Index k = 0;
  std::vector<std::uint32_t> interval;  // per row: its knot interval
  std::vector<double> offset;           // per row: its distance from the interval's left knot
  Vec h;                                // k - 1 knot spacings (knots rescaled as in CrTables)
  Mat ct;                               // k x k, column m = C_m (columns 0 and k - 1 zero)
  Mat c;                                // its transpose: row m = C_m
  SumToZeroReflection constraint;       // the Z of the model matrix
};

// What the structure is worked out from: the design's knots, the column of x it read and the
// column sums its constraint came from. The view is the caller's x, valid for the call that built
// the design only; a driver that uses the structure builds it from here (12 bytes a row and two
// k x k tables, which a fit that forms X^T W X once would only pay for).
struct CrGramSource {
  Vec knots;
  XView x;
  u64 col = 0;
  Vec col_sums;
};

// The structure of the model matrix build_cr_design writes from these knots at column `col` of x;
// null when a row lies outside the knot range (its basis continues linearly there, which this
// form does not cover).
std::shared_ptr<const CrGram> make_cr_gram(const CrGramSource& source);

// out = X^T diag(w) X (k x k, exactly symmetric) for finite weights of either sign; w == nullptr
// means all ones. false (out unset) where a weight is not finite, or the weights' sum overflows.
// `work` is scratch (k x (2k - 2)) that a caller forming many products keeps between them.
[[nodiscard]] bool cr_weighted_gram(const CrGram& g, const Vec* w, Mat& work, Mat& out);

// eta = X beta and out = X^T v from the same structure: O(n + k^2), reading 12 bytes a row
// instead of the model matrix's 8 k.
void cr_times(const CrGram& g, const Vec& beta, Vec& eta);
void cr_transpose_times(const CrGram& g, const Vec& v, Vec& out);

// out_r = x_r^T (L L^T)^-1 x_r for every row r of the model matrix, L a lower triangular k x k
// factor: O(n) + O(k^3) instead of the dense n k^2. Row r is the intercept plus its four
// coefficients times the constrained directions of e_j, e_(j+1), C_j and C_(j+1), so out_r is a
// quadratic form in (1, alpha .. delta) with the 5 x 5 Gram matrix of L^-1 times those directions,
// one matrix per interval.
void cr_inverse_quadratic_rows(const CrGram& g, const Mat& factor, Vec& out);

}  // namespace vorel
