// What a score evaluation hands the outer search: the value at a point, its gradient and a
// symmetric Hessian. Every score (standard, shape-aware, ordered categorical, quantile) returns
// this type, and the search minimises whatever function produces it.
#pragma once

#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "inner/problem.h"
#include "util/eigen.h"
#include "util/error.h"

namespace vorel {

struct ScoreWithHessian {
  double value = 0.0;
  Vec gradient;
  Mat hessian;  // symmetric
  // Effective degrees of freedom of the inner fit at the point, for progress reports only;
  // NaN from the scores that do not work it out.
  double edf = std::numeric_limits<double>::quiet_NaN();
  // When set, `hessian` is left empty and this works it out on request: the search asks for it
  // only where it may take a step, so a point where it stops on the gradient alone (the last
  // one, as a rule) costs no Hessian. Called at most once.
  std::function<Result<Mat>()> deferred_hessian{};
};

using ScoreFn = std::function<Result<ScoreWithHessian>(const Vec&)>;

// The value of the same score alone: what a line-search trial needs (one inner fit instead of
// the 2m + 1 of a finite-difference Hessian).
using TrialFn = std::function<Result<double>(const Vec&)>;

// Whether an inner fit of a search starts from the nearest earlier fit (trials and centres from
// the latest Hessian's centre, a stencil's points from its centre) rather than cold. A search
// turns it on only where the start cannot move its result (`enabled`): see StandardScore.
// Elsewhere every inner fit starts cold: on the reference fits (tests/data) warm starts moved rho,
// beta or the score by 2e-8 to 1e-3 relative for non-canonical links, shape-aware, quantile and
// additive fits, and by up to 7e-2 on smoothing parameters in flat directions: an inner fit that
// converges linearly stops about that far from the exact optimum, and any other starting point
// stops elsewhere within the same tolerance, which moves the outer search's path and its stopping
// point; with several smoothing parameters, rounding-level changes of the score move the search
// along directions where the score is flat (a term penalised into its null space).
inline const Vec* warm_start(const std::shared_ptr<const Vec>& earlier, bool enabled) {
  return enabled && earlier && earlier->size() > 0 ? earlier.get() : nullptr;
}

// The evaluation of the last line-search trial, kept so that completing the point the search
// accepts (its gradient and Hessian) does not repeat the trial's inner fit. T carries the score
// it evaluated as `score`.
template <class T>
class TrialMemo {
 public:
  // A line-search trial at z: `evaluate()` is kept and its score's value returned.
  template <class Evaluate>
  Result<double> trial(const Vec& z, Evaluate evaluate) {
    VOREL_TRY(T e, evaluate());
    const double v = e.score.value;
    keep(z, std::move(e));
    return v;
  }
  // The evaluation at z: the trial's when it was made there, else `evaluate()`.
  template <class Evaluate>
  Result<T> take_or(const Vec& z, Evaluate evaluate) {
    if (std::optional<T> kept = take(z)) return std::move(*kept);
    return evaluate();
  }
  void keep(const Vec& z, T value) {
    z_ = z;
    value_ = std::move(value);
  }
  // The kept evaluation when it was made at exactly z; empty otherwise. Either way it is dropped.
  std::optional<T> take(const Vec& z) {
    std::optional<T> out;
    if (value_ && z_.size() == z.size() && z_ == z) out = std::move(value_);
    value_.reset();
    return out;
  }

 private:
  Vec z_;
  std::optional<T> value_;
};

// The cold starts of one search's inner fits (see ColdStart), one per family the search visits,
// keyed by the coordinates that determine the family (a search over shape parameters comes back
// to the same few shapes over and over: a Hessian's stencil in the smoothing parameters, the shape
// gradient's differences). The latest kKept are kept; a fit still running keeps its own alive.
class ColdStartCache {
 public:
  std::shared_ptr<ColdStart> at(const Vec& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [k, start] : kept_)
      if (k.size() == key.size() && (k.array() == key.array()).all()) return start;
    if (kept_.size() >= kKept) kept_.erase(kept_.begin());
    kept_.emplace_back(key, std::make_shared<ColdStart>());
    return kept_.back().second;
  }

 private:
  static constexpr std::size_t kKept = 32;
  std::mutex mutex_;
  std::vector<std::pair<Vec, std::shared_ptr<ColdStart>>> kept_;
};

}  // namespace vorel
