// The joint Laplace-approximate restricted score of the shape-aware families over
// z = (rho_1 .. rho_m, shape coordinates...), its gradient and finite-difference Hessian. Every
// evaluation rebuilds the family from the shape coordinates and re-runs PIRLS at
// rho = z[0 .. m), m the problem's number of penalties (any, 0 included). A Model supplies:
//   static constexpr int K; static constexpr bool has_analytic_shape_grad
//        (K - 1 shape coordinates)
//   Fam family_at(const Vec& shape) const      unpacking of the K - 1 shape coordinates (floors
//                                              and clamps applied)
//   double dispersion(const Fam&) const         phi of (lambda b + D) / (2 phi); 1 for most
//   double extra(const FitProblem&, const Fam&) const   family terms of V besides the common ones
//   (analytic only) std::array<double, K-1> shape_gradient(problem, fam, mu, pen_dev) const
#pragma once

#include <array>
#include <cmath>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <system_error>
#include <thread>
#include <vector>

#include "family/negbin.h"
#include "score/fd_hessian.h"
#include "family/tdist.h"
#include "family/tweedie.h"
#include "inner/pirls.h"
#include "inner/solve.h"
#include "score/score.h"
#include "util/eigen.h"
#include "util/error.h"

namespace vorel {

inline constexpr double kLog2Pi = 1.8378770664093453;

// What the score reads from an inner fit at one z.
struct JointCentre {
  Vec mu;
  Vec b;               // beta^T S_j beta, per penalty
  double dev = 0.0;    // family deviance
  Vec trace;           // tr(A^-1 S_j), per penalty
  double half_log_det = 0.0;
};

struct JointEval {
  double value = 0.0;
  Vec gradient;
  JointCentre centre;
};

template <class Model>
class JointScore {
 public:
  using Fam = decltype(std::declval<Model>().family_at(Vec()));
  static constexpr int S = Model::K - 1;  // shape coordinates, after the m smoothing parameters

  JointScore(const FitProblem& problem, Model model)
      : pr_(problem), model_(std::move(model)), m_(static_cast<int>(problem.penalties.size())) {}

  u64 inner_fits() const { return inner_fits_.load(); }
  // Coordinates of z: m smoothing parameters then the shape coordinates.
  int size() const { return m_ + S; }
  int smooths() const { return m_; }

  // The family that the shape coordinates of z describe.
  Fam family_at(const Vec& z) const { return model_.family_at(z.tail(S)); }

  Result<JointEval> eval_value(const Vec& z) const {
    check_size(z);
    const Fam fam = family_at(z);
    const Vec rho = z.head(m_);
    ++inner_fits_;
    // The family is a function of the shape coordinates alone: fits at one shape share a start.
    const std::shared_ptr<ColdStart> start = starts_.at(z.tail(S));
    VOREL_TRY(InnerFit fit, pirls(pr_, fam, rho, nullptr, nullptr, nullptr, start.get()));
    JointEval e;
    e.centre.b.resize(m_);
    e.centre.trace.resize(m_);
    // A^-1 once, shared by every penalty's trace.
    const Mat a_inv = m_ > 0 ? inverse_from_factor(fit.factor) : Mat();
    for (int j = 0; j < m_; ++j) {
      const auto u = static_cast<std::size_t>(j);
      const PenaltySpan sp = penalty_span(pr_, u);
      e.centre.b[j] = penalty_quadratic(pr_.penalties[u], fit.beta, sp);
      e.centre.trace[j] = trace_product(a_inv, pr_.penalties[u], sp);
    }
    e.centre.dev = fit.deviance;
    e.centre.half_log_det = 0.5 * log_det_from_factor(fit.factor);
    e.centre.mu = std::move(fit.mu);
    e.value = value_at(z, fam, e.centre);
    return e;
  }

  Result<JointEval> eval_grad(const Vec& z) const {
    VOREL_TRY(JointEval e, eval_value(z));
    return eval_grad_from(z, std::move(e));
  }

  // eval_grad with the evaluation at z itself already done (`e`, from eval_value(z)).
  Result<JointEval> eval_grad_from(const Vec& z, JointEval e) const {
    const Fam fam = family_at(z);
    e.gradient.resize(size());
    for (int j = 0; j < m_; ++j) e.gradient[j] = rho_component(z, j, fam, e.centre);
    if constexpr (Model::has_analytic_shape_grad) {
      const auto g = model_.shape_gradient(pr_, fam, e.centre.mu, pen_dev(z, e.centre));
      for (int k = 0; k < S; ++k) e.gradient[m_ + k] = g[static_cast<std::size_t>(k)];
    } else {
      for (int k = m_; k < size(); ++k) {
        Vec up = z, dn = z;
        up[k] += 1e-5;
        dn[k] -= 1e-5;
        VOREL_TRY(JointEval a, eval_value(up));
        VOREL_TRY(JointEval c, eval_value(dn));
        e.gradient[k] = (a.value - c.value) / 2e-5;
      }
    }
    return e;
  }

  // Gradient at z from the centre fit's quantities, no inner fit.
  Vec eval_grad_frozen_beta(const Vec& z, const JointCentre& c) const {
    const Fam fam = family_at(z);
    Vec g = Vec::Zero(size());
    for (int j = 0; j < m_; ++j) g[j] = rho_component(z, j, fam, c);
    if constexpr (Model::has_analytic_shape_grad) {
      const auto s = model_.shape_gradient(pr_, fam, c.mu, pen_dev(z, c));
      for (int k = 0; k < S; ++k) g[m_ + k] = s[static_cast<std::size_t>(k)];
    }
    return g;
  }

  // Value, gradient and Hessian at z.
  Result<ScoreWithHessian> eval_value_grad_hess(const Vec& z) const {
    VOREL_TRY(JointEval centre, eval_grad(z));
    VOREL_TRY(Mat h, hessian_at(z, centre.centre));
    return ScoreWithHessian{centre.value, std::move(centre.gradient), std::move(h)};
  }

  // The finite-difference Hessian at z, whose own evaluation is `centre` (read by the columns
  // that move no coefficient). The refitted gradients of the Hessian columns are independent:
  // with `workers` = 2 they are shared between the calling thread and one helper joined before
  // returning; the columns are combined in the sequential order, so the result and the error
  // reported do not change.
  Result<Mat> hessian_at(const Vec& z, const JointCentre& centre) const {
    const int n = size();
    Mat h(n, n);
    std::vector<Vec> points;
    std::vector<int> refit_cols;
    for (int k = 0; k < n; ++k) {
      // A shape column with an analytic shape gradient moves no coefficient: the centre fit's
      // quantities serve. Every smoothing-parameter column refits.
      const bool frozen = k >= m_ && Model::has_analytic_shape_grad;
      const double step = frozen ? 1e-5 : 1e-4;
      Vec up = z, dn = z;
      up[k] += step;
      dn[k] -= step;
      if (frozen) {
        h.col(k) = (eval_grad_frozen_beta(up, centre) - eval_grad_frozen_beta(dn, centre)) / (2.0 * step);
      } else {
        refit_cols.push_back(k);
        points.push_back(std::move(up));
        points.push_back(std::move(dn));
      }
    }
    std::vector<std::optional<Result<JointEval>>> out(points.size());
    // An exception must not leave a worker: escaping the helper would terminate the process, and
    // escaping the caller would destroy a joinable thread. A broken invariant becomes an error value.
    auto run = [&](std::size_t first, std::size_t stride) {
      for (std::size_t i = first; i < points.size(); i += stride) {
        try {
          out[i].emplace(eval_grad(points[i]));
        } catch (const std::exception& e) {
          out[i].emplace(std::unexpected(VorelError::internal(e.what())));
        }
      }
    };
    std::optional<std::thread> helper;
    if (workers_ >= 2 && points.size() >= 2) {
      try {
        helper.emplace(run, 1, 2);
      } catch (const std::system_error&) {
        helper.reset();  // no thread available: do all of it here
      }
    }
    run(0, helper ? 2 : 1);
    if (helper) helper->join();
    for (std::size_t c = 0; c < refit_cols.size(); ++c) {
      Result<JointEval>& a = *out[2 * c];
      Result<JointEval>& b = *out[2 * c + 1];
      if (!a) return fail(std::move(a).error());
      if (!b) return fail(std::move(b).error());
      h.col(refit_cols[c]) = (a->gradient - b->gradient) / 2e-4;
    }
    symmetrize(h);
    return h;
  }

  void set_workers(int w) { workers_ = w; }

  const Model& model() const { return model_; }

 private:
  void check_size(const Vec& z) const {
    if (z.size() != size()) throw InternalFault("joint score: z does not hold m smoothing and the shape coordinates");
  }

  // sum_j lambda_j b_j + D (with one penalty exactly lambda b + D).
  double pen_dev(const Vec& z, const JointCentre& c) const {
    if (m_ == 0) return c.dev;
    double pen = std::exp(z[0]) * c.b[0];
    for (int j = 1; j < m_; ++j) pen += std::exp(z[j]) * c.b[j];
    return pen + c.dev;
  }

  double value_at(const Vec& z, const Fam& fam, const JointCentre& c) const {
    const double phi = model_.dispersion(fam);
    const double mp = static_cast<double>(pr_.null_space_dim);
    double log_det_s = 0.0;  // sum_j (log|S_j|+ + r_j rho_j)
    for (int j = 0; j < m_; ++j) {
      const auto u = static_cast<std::size_t>(j);
      const double term = pr_.penalty_log_dets[u] + static_cast<double>(pr_.penalty_ranks[u]) * z[j];
      log_det_s = j == 0 ? term : log_det_s + term;
    }
    return pen_dev(z, c) / (2.0 * phi) + c.half_log_det - 0.5 * log_det_s -
           0.5 * mp * (phi == 1.0 ? kLog2Pi : kLog2Pi + std::log(phi)) + extra_at(z, fam);
  }

  // The family's score term depends on the shape coordinates and y alone, and is a sum over the
  // rows (a series per row for the Tweedie family): the evaluations that move only smoothing
  // parameters (the Hessian's refitted columns, most line-search trials) reuse the last value.
  // The value is the same bits either way.
  double extra_at(const Vec& z, const Fam& fam) const {
    const Vec key = z.tail(S);
    {
      std::lock_guard<std::mutex> lock(extra_mutex_);
      if (extra_known_ && key.size() == extra_key_.size() && (key.array() == extra_key_.array()).all())
        return extra_value_;
    }
    const double v = model_.extra(pr_, fam);
    std::lock_guard<std::mutex> lock(extra_mutex_);
    extra_key_ = key;
    extra_value_ = v;
    extra_known_ = true;
    return v;
  }

  double rho_component(const Vec& z, int j, const Fam& fam, const JointCentre& c) const {
    const double lambda = std::exp(z[j]);
    return 0.5 * lambda * c.trace[j] + 0.5 * lambda * c.b[j] / model_.dispersion(fam) -
           0.5 * static_cast<double>(pr_.penalty_ranks[static_cast<std::size_t>(j)]);
  }

  const FitProblem& pr_;
  Model model_;
  int m_ = 0;
  mutable std::mutex extra_mutex_;
  mutable bool extra_known_ = false;
  mutable Vec extra_key_;
  mutable double extra_value_ = 0.0;
  mutable std::atomic<u64> inner_fits_ = 0;
  mutable ColdStartCache starts_;
  int workers_ = 1;
};

// ---- the three models ---------------------------------------------------------------------

struct NegBinModel {
  static constexpr int K = 2;
  static constexpr bool has_analytic_shape_grad = false;
  NegBin family_at(const Vec& s) const { return NegBin{std::exp(s[0])}; }
  double dispersion(const NegBin&) const { return 1.0; }
  double extra(const FitProblem& pr, const NegBin& f) const { return -f.saturated_loglik(pr.y); }
};

struct TDistModel {
  static constexpr int K = 3;
  static constexpr bool has_analytic_shape_grad = false;
  double y_centre = 0.0;
  TDist family_at(const Vec& s) const { return TDist{2.0 + std::exp(s[1]), std::exp(s[0]), y_centre}; }
  double dispersion(const TDist&) const { return 1.0; }
  double extra(const FitProblem& pr, const TDist& f) const {
    return tdist_score_term(static_cast<double>(pr.y.size()), f.nu, f.sigma2);
  }
};

struct TweedieModel {
  static constexpr int K = 3;
  static constexpr bool has_analytic_shape_grad = true;
  Tweedie family_at(const Vec& s) const {
    double phi = std::exp(s[0]);
    if (!(phi >= 1e-6)) phi = 1e-6;  // a NaN is floored too
    double p = 1.0 + 1.0 / (1.0 + std::exp(-s[1]));
    p = std::fmin(std::fmax(p, 1.05), 1.95);
    return Tweedie{p, phi};
  }
  double dispersion(const Tweedie& f) const { return f.phi; }
  double extra(const FitProblem& pr, const Tweedie& f) const {
    return -tweedie_saturated_loglik(pr.y, f.p, f.phi);
  }
  std::array<double, 2> shape_gradient(const FitProblem& pr, const Tweedie& f, const Vec& mu,
                                       double pen_dev) const {
    const Vec* w = pr.weights ? &*pr.weights : nullptr;
    return tweedie_shape_gradient(pr.y, mu, w, f.p, f.phi, pen_dev,
                                  static_cast<double>(pr.y.size()) -
                                      static_cast<double>(pr.null_space_dim));
  }
};

}  // namespace vorel
