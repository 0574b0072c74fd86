// The steps every one-column smooth takes after its basis and raw penalty are known: scale the
// penalty by ||B||_inf^2 / ||S||_inf at the training data, take the sum-to-zero constraint Z
// from the basis's column sums, and constrain the penalty to Z^T S~ Z.
#pragma once

#include <cstddef>

#include "basis/cr_spline.h"
#include "basis/row_basis.h"
#include "util/eigen.h"
#include "util/xview.h"

namespace vorel {

struct ConstrainedTerm {
  Mat centring;  // width x (width - 1)
  Mat penalty;   // (width - 1) x (width - 1)
};

inline ConstrainedTerm constrain_by_stats(const RowBasisStats& st, Mat s) {
  s *= cr_penalty_scale(st.max_abs_row_sum, s);
  Mat z = sum_to_zero_null_space(st.col_sums);
  drop_negligible(s.data(), static_cast<std::size_t>(s.size()));  // see drop_negligible
  Mat pen = z.transpose() * s * z;
  return ConstrainedTerm{std::move(z), std::move(pen)};
}

template <class R>
ConstrainedTerm constrain_row_term(const R& basis, const XView& x, u64 column, Mat s) {
  return constrain_by_stats(row_basis_stats(basis, x, column), std::move(s));
}

}  // namespace vorel
