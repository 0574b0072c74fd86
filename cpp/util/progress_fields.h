// Progress reports as named fields, for a caller that forwards them elsewhere (the Python
// binding hands each one to a callable as a dict).
#pragma once

#include <functional>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "util/progress.h"

namespace vorel {

using ProgressFields = std::vector<std::pair<const char*, std::variant<u64, double>>>;

// An observer that hands each report to `sink` as ("outer", {iteration, score, gradient_norm,
// edf}) or, when `inner`, also as ("inner", {iteration, deviance, penalized_deviance,
// step_halvings}), the fields in that order. Only the reports of the thread that made it are
// handed on (a fit's worker threads stay silent), and none after `sink` returned false.
class ForwardedProgress {
 public:
  using Sink = std::function<bool(const char* kind, const ProgressFields& fields)>;
  ForwardedProgress(Sink sink, bool inner);
  ForwardedProgress(const ForwardedProgress&) = delete;
  ForwardedProgress& operator=(const ForwardedProgress&) = delete;

  const ProgressObserver* observer() const { return &observer_; }

 private:
  void forward(const char* kind, const ProgressFields& fields);

  Sink sink_;
  std::thread::id owner_ = std::this_thread::get_id();
  bool stopped_ = false;
  ProgressObserver observer_;
};

}  // namespace vorel
