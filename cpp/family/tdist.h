// Scaled t family (identity link): y = mu + sigma t_nu, nu > 2, sigma2 > 0.
#pragma once

#include <cmath>
#include <string_view>

#include "family/link.h"
#include "family/standard.h"
#include "util/eigen.h"
#include "util/error.h"

namespace vorel {

struct TDist {
  double nu = 5.0;
  double sigma2 = 1.0;
  // Centre of the response (the fit route gives its median); the inner fit starts halfway to it.
  // A mean would carry a gross outlier into the start of every row.
  double y_centre = 0.0;
  static constexpr LinkKind link_kind = LinkKind::Identity;
  static constexpr std::string_view display_name = "scat/TDist";

  double initial_mu(double y) const { return 0.5 * (y + y_centre); }
  double link(double mu) const { return mu; }
  double inverse_link(double eta) const { return eta; }
  double link_derivative(double) const { return 1.0; }
  double variance(double) const { return links::at_least(sigma2, links::kMeanFloor); }
  Status valid_response(double y, u64 row) const { return finite_response(display_name, y, row); }
  // The t likelihood is not of exponential form, so the inner fit takes its weights from here.
  // The loop weight is that of the EM (majorise-minimise) step for the t location,
  // (nu + 1) / (nu sigma2 + r^2) with r = y - mu, and the working response stays z = y: each step
  // is a weighted least-squares fit that cannot raise the penalised t deviance, whatever the
  // start, and a row many scales away from the fit gets almost no weight. (The exponential-family
  // weight 1 / sigma2 made every step the least-squares fit, which gives an outlier full weight.)
  double working_weight(double y, double mu) const {
    const double r = y - mu;
    return (nu + 1.0) / (nu * variance(mu) + r * r);
  }
  // The expected information of the location per row, (nu + 1) / ((nu + 3) sigma2): positive and
  // the same for every row and every fit, so the Laplace term of the score, the edf and the
  // covariance are taken from X^T W X + S with this W at the finished fit.
  double information_weight(double mu) const { return (nu + 1.0) / ((nu + 3.0) * variance(mu)); }
  // The variance is sigma2 whatever mu, and the link the identity: the expected information's
  // weights, and so X^T W X at the finished fit, are the same for every fit of one family.
  static constexpr bool information_free_of_mean = true;
  // The observed information of the location per row, the second derivative of half the unit
  // deviance in mu: (nu + 1) (nu sigma2 - r^2) / (nu sigma2 + r^2)^2, negative for |r| > sqrt(nu) sigma.
  // The inner fit takes Newton steps with it near the optimum, where the EM step converges only
  // linearly (see inner/pirls.h).
  double observed_weight(double y, double mu) const {
    const double r = y - mu;
    const double a = nu * variance(mu);
    const double d = a + r * r;
    return (nu + 1.0) * (a - r * r) / (d * d);
  }
  // Grows only logarithmically in the residual, so a gross outlier stays finite.
  double unit_deviance(double y, double mu) const {
    const double r = y - mu;
    return (1.0 + nu) * std::log1p(r * r / (nu * sigma2));
  }
};

// init_nu first, then init_sigma2 (messages "scat/TDist ...").
Status tdist_check_init(const TDist& f);

// The family's addition to the joint score: (n/2) log(nu pi sigma2) plus the log-gamma
// normalising terms n [ln Gamma(nu/2) - ln Gamma((nu+1)/2)], without which the score is not
// the negative log-likelihood in nu and the search drifts towards nu = 2.
double tdist_score_term(double n, double nu, double sigma2);

}  // namespace vorel
