#include "outer/newton.h"

#include <cmath>
#include <limits>
#include <vector>

#include "util/lapack.h"
#include "util/interrupt.h"

namespace vorel {

namespace {
constexpr double kGradTol = 5e-7;
constexpr double kRelChangeTol = 1e-7;
constexpr double kStepCap = 5.0;
constexpr double kSufficientDecrease = 1e-10;
constexpr double kBacktrack = 0.5;
constexpr double kMinStep = 0.001;
constexpr int kMaxTrials = 20;
constexpr u64 kMaxSteps = 50;
constexpr double kEigenFloor = 1e-8;
constexpr double kLooseGradTol = 1e-3;
// Absolute tests that make the stop independent of the size of V (see outer_converged).
constexpr double kAbsGradTol = 1e-5;
constexpr double kStepTol = 1e-5;

// Whether the search stops at a point on its gradient and value alone: then the remaining
// Newton step cannot change outer_converged's answer, and a deferred Hessian is not needed.
bool stops_on_gradient(double gmax, double value, double v_change, u64 it) {
  return gmax < kAbsGradTol &&
         outer_converged(gmax, value, v_change, it, std::numeric_limits<double>::infinity());
}

// Fills in a deferred Hessian (see ScoreWithHessian); its error, if any.
Status complete_hessian(ScoreWithHessian& s) {
  if (!s.deferred_hessian) return {};
  auto deferred = std::move(s.deferred_hessian);
  s.deferred_hessian = nullptr;
  VOREL_TRY(s.hessian, deferred());
  return {};
}

Vec pd_newton_step(const Mat& hessian, const Vec& gradient) {
  const Mat hpd = make_positive_definite(hessian);
  if (auto sol = lapack::lu_solve(hpd, -gradient)) return std::move(*sol);
  return -gradient;
}
}  // namespace

Vec newton_step(const Vec& rho, const Vec& g, const Mat& H, SearchOptions options) {
  Vec d = pd_newton_step(H, g);
  if (!options.hold_settled) return d;
  std::vector<Eigen::Index> moving;
  for (Eigen::Index j = 0; j < d.size(); ++j) {
    const bool settled = std::fabs(g[j]) < kAbsGradTol && std::fabs(d[j]) > kStepCap && d[j] * rho[j] > 0.0;
    if (!settled) moving.push_back(j);
  }
  // Nothing held, or everything: the full step (the stopping rule judges the latter).
  if (moving.empty() || static_cast<Eigen::Index>(moving.size()) == d.size()) return d;
  const auto k = static_cast<Eigen::Index>(moving.size());
  Mat hk(k, k);
  Vec gk(k);
  for (Eigen::Index a = 0; a < k; ++a) {
    gk[a] = g[moving[a]];
    for (Eigen::Index b = 0; b < k; ++b) hk(a, b) = H(moving[a], moving[b]);
  }
  // The reduced Hessian is floored afresh: the held directions' floored eigenvalues would
  // otherwise mix into the others.
  const Vec dk = pd_newton_step(hk, gk);
  d.setZero();
  for (Eigen::Index a = 0; a < k; ++a) d[moving[a]] = dk[a];
  return d;
}

bool outer_converged(double gmax, double value, double v_change, u64 it, double step_max) {
  // The tests relative to |V| alone loosen as |V| grows, and |V| grows like n and shifts with the
  // units of y (a constant that moves no optimum): at n = 1e6 they stopped a Poisson fit after one
  // capped step with gradient -0.047. So they count only once the point is also absolutely close:
  // a small gradient, or a small remaining Newton step in rho.
  if (!(gmax < kAbsGradTol || step_max < kStepTol)) return false;
  if (gmax < kGradTol * (std::fabs(value) + 1.0)) return true;
  return it >= 3 && std::fabs(v_change) / std::fmax(std::fabs(value), 1.0) < kRelChangeTol;
}



double max_abs_ignoring_nan(const Vec& v) {
  double m = 0.0;
  for (Eigen::Index i = 0; i < v.size(); ++i) {
    double a = std::fabs(v.coeff(i));
    if (a > m) m = a;
  }
  return m;
}

Mat make_positive_definite(const Mat& H) {
  const Eigen::Index m = H.rows();
  if (m == 0) return H;
  if (m == 1) {
    Mat out(1, 1);
    const double h = H.coeff(0, 0);
    out(0, 0) = std::isnan(h) ? h : std::fmax(h, kEigenFloor);
    return out;
  }
  Mat s = 0.5 * (H + H.transpose());
  auto eig = lapack::symmetric_eigen(s);
  if (!eig) {
    for (Eigen::Index i = 0; i < m; ++i)
      if (s(i, i) < kEigenFloor) s(i, i) = kEigenFloor;
    return s;
  }
  Vec e = eig->values;
  for (Eigen::Index i = 0; i < m; ++i) {
    if (std::isnan(e[i]) || e[i] < kEigenFloor) e[i] = kEigenFloor;
  }
  return eig->vectors * e.asDiagonal() * eig->vectors.transpose();
}

Result<OuterResult> optimize(const ScoreFn& f, Vec start, const TrialFn& trial_value,
                             const ProgressObserver* progress, SearchOptions options) {
  Vec rho = std::move(start);
  VOREL_TRY(ScoreWithHessian cur, f(rho));
  const double v_start = cur.value;
  double v_prev = std::numeric_limits<double>::infinity();
  u64 it = 0;
  bool converged = false;
  for (;;) {
    VOREL_CHECK(check_interrupt());
    const double gmax = max_abs_ignoring_nan(cur.gradient);
    report_outer(progress, OuterProgress{it, cur.value, gmax, cur.edf});
    // The same answer as the test below, which then holds whatever the step is.
    if (stops_on_gradient(gmax, cur.value, cur.value - v_prev, it)) {
      converged = true;
      break;
    }
    VOREL_CHECK(complete_hessian(cur));
    Vec d = newton_step(rho, cur.gradient, cur.hessian, options);
    const double dmax = max_abs_ignoring_nan(d);
    if (outer_converged(gmax, cur.value, cur.value - v_prev, it, dmax)) {
      converged = true;
      break;
    }
    if (dmax > kStepCap) d *= kStepCap / dmax;
    ++it;
    // Sufficient decrease measured against the progress made so far rather than |V|, which
    // holds constants of the data (n log of the units of y): the same search must accept the
    // same steps whatever those constants are.
    const double v_thr = cur.value - kSufficientDecrease * (std::fabs(cur.value - v_start) + 1.0);

    bool accepted = false;
    double alpha = 1.0;
    for (int trial = 0;;) {
      Vec rho_t = rho + alpha * d;
      // The Hessian is only needed where the search moves to: a trial is judged on its value.
      bool passes = true;
      if (trial_value) {
        auto v = trial_value(rho_t);
        VOREL_CHECK(check_interrupt());  // an interrupted inner fit is not a rejected step
        passes = v && std::isfinite(*v) && *v < v_thr;
      }
      Result<ScoreWithHessian> r = passes ? f(rho_t) : fail(VorelError::internal("trial rejected"));
      VOREL_CHECK(check_interrupt());
      // A deferred Hessian is worked out here, where its failure rejects the trial as an eager
      // one's would, unless the search will stop at this point on its gradient alone.
      if (r && r->deferred_hessian && std::isfinite(r->value) && r->value < v_thr &&
          !stops_on_gradient(max_abs_ignoring_nan(r->gradient), r->value, r->value - cur.value, it)) {
        if (Status h = complete_hessian(*r); !h) r = fail(std::move(h).error());
        VOREL_CHECK(check_interrupt());
      }
      if (r && std::isfinite(r->value) && r->value < v_thr) {
        v_prev = cur.value;
        rho = std::move(rho_t);
        cur = std::move(*r);
        accepted = true;
        break;
      }
      alpha *= kBacktrack;
      if (alpha < kMinStep) break;
      if (++trial >= kMaxTrials) break;
    }
    if (!accepted) {
      converged = gmax < kLooseGradTol * (std::fabs(cur.value) + 1.0);
      break;
    }
    if (it == kMaxSteps)
      return fail(VorelError::not_converged(kMaxSteps, max_abs_ignoring_nan(cur.gradient)));
  }
  return OuterResult{std::move(rho), cur.value, it, converged};
}

Result<OuterResult> optimize_rho(const ScoreFn& f, u64 m, const ProgressObserver* progress) {
  return optimize(f, Vec::Zero(static_cast<Eigen::Index>(m)), {}, progress);
}

}  // namespace vorel
