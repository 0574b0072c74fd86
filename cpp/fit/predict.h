// Point prediction from a fitted record: the model matrix at new x, the linear predictor and the
// inverse link. Everything reads the record only, so a reloaded fit predicts identically.
#pragma once

#include <utility>
#include <vector>

#include "family/link.h"
#include "fit/record.h"
#include "util/eigen.h"
#include "util/error.h"
#include "util/xview.h"

namespace vorel {

// The n_new x p model matrix at x, rebuilt by the stored predictor. A record whose predictor
// width disagrees with the length of beta (only possible for an altered frame) is an error
// value, so no later product can read past either array.
Result<Mat> fitted_lpmatrix(const FittedGam& fit, const XView& x);

// The (first, last_exclusive) columns of each term in that matrix, in term order (one pair for a
// tensor term); a single-smooth fit has the one range (1, p). Column 0 is the intercept's.
std::vector<std::pair<u64, u64>> term_col_ranges(const FittedGam& fit);

// η = X β for a model matrix from fitted_lpmatrix (X.cols() == beta.size()).
Vec linear_predictor(const Mat& X, const Vec& beta);

// μ = g⁻¹(η) for one value. The logistic takes the branch that never exponentiates a large
// positive number, so it stays in [0, 1] for any finite η; a NaN η gives NaN.
double inverse_link(LinkKind link, double eta);

// g⁻¹ applied elementwise in place.
void apply_inverse_link(LinkKind link, Vec& values);

// Linear predictor and response-scale mean at x, with an optional offset (one value per row of
// x, added to eta before the inverse link).
Result<Vec> predict_eta(const FittedGam& fit, const XView& x, const Vec* offset = nullptr);
Result<Vec> predict_mu(const FittedGam& fit, const XView& x, const Vec* offset = nullptr);

// "offset length must match x_new rows; ..." when offset is given with the wrong length.
Status check_prediction_offset(const XView& x, const Vec* offset);

}  // namespace vorel
