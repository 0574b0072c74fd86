#include "util/progress_fields.h"

namespace vorel {

ForwardedProgress::ForwardedProgress(Sink sink, bool inner) : sink_(std::move(sink)) {
  observer_.outer = [this](const OuterProgress& s) {
    forward("outer", {{"iteration", s.iteration}, {"score", s.score}, {"gradient_norm", s.gradient_norm},
                      {"edf", s.edf}});
  };
  if (!inner) return;
  observer_.inner = [this](const InnerProgress& s) {
    forward("inner", {{"iteration", s.iteration}, {"deviance", s.deviance},
                      {"penalized_deviance", s.penalized_deviance}, {"step_halvings", s.step_halvings}});
  };
}

void ForwardedProgress::forward(const char* kind, const ProgressFields& fields) {
  if (std::this_thread::get_id() != owner_ || stopped_) return;
  stopped_ = !sink_(kind, fields);
}

}  // namespace vorel
