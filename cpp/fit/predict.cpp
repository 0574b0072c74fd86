#include "fit/predict.h"

#include <cmath>

#include "util/format.h"

namespace vorel {

std::vector<std::pair<u64, u64>> term_col_ranges(const FittedGam& fit) {
  if (const auto* add = std::get_if<AdditivePredictor>(&fit.predictor.kind)) return add->term_col_ranges;
  return {{1, static_cast<u64>(fit.beta.size())}};
}

Result<Mat> fitted_lpmatrix(const FittedGam& fit, const XView& x) {
  VOREL_TRY(Mat X, predictor_design(fit.predictor, x));
  if (X.cols() != fit.beta.size()) {
    return fail(VorelError::invalid(
        "FittedGam: the predictor builds " + fmt_u64(static_cast<u64>(X.cols())) +
        " model-matrix columns but beta has " + fmt_u64(static_cast<u64>(fit.beta.size())) +
        " coefficients"));
  }
  return X;
}

Vec linear_predictor(const Mat& X, const Vec& beta) { return X * beta; }

double inverse_link(LinkKind link, double eta) {
  switch (link) {
    case LinkKind::Identity:
      return eta;
    case LinkKind::Log:
      return std::exp(eta);
    case LinkKind::Logit:
      return logistic(eta);
  }
  throw InternalFault("inverse_link: unknown link kind");
}

void apply_inverse_link(LinkKind link, Vec& values) {
  if (link == LinkKind::Identity) return;
  for (Eigen::Index i = 0; i < values.size(); ++i) values[i] = inverse_link(link, values[i]);
}

Status check_prediction_offset(const XView& x, const Vec* offset) {
  if (offset && static_cast<u64>(offset->size()) != x.rows)
    return fail(VorelError::invalid("offset length must match x_new rows; got offset.len()=" +
                                    fmt_u64(static_cast<u64>(offset->size())) +
                                    ", x_new.nrows()=" + fmt_u64(x.rows)));
  return {};
}

Result<Vec> predict_eta(const FittedGam& fit, const XView& x, const Vec* offset) {
  VOREL_CHECK(check_prediction_offset(x, offset));
  VOREL_TRY(Mat X, fitted_lpmatrix(fit, x));
  Vec eta = linear_predictor(X, fit.beta);
  if (offset) eta += *offset;
  return eta;
}

Result<Vec> predict_mu(const FittedGam& fit, const XView& x, const Vec* offset) {
  VOREL_TRY(Vec eta, predict_eta(fit, x, offset));
  apply_inverse_link(fit.link_kind, eta);
  return eta;
}

}  // namespace vorel
