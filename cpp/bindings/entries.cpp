// The private entry points: `_fit_model` and `_predict_model` of the modelling layer, and the
// steps of the chunked method (the plan of a model, built once from a sample of rows; the
// statistics of one chunk, run on whichever process holds the chunk; the smoothing-parameter
// step from the summed statistics; the fitted record). The loop over the chunks and the passes
// lives in vorel/chunked.py. The term and option dicts are read by the core (fit/arguments.h).
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include "bindings/boundary.h"
#include "fit/chunked.h"
#include "fit/docs.h"
#include "fit/intervals.h"
#include "fit/model.h"
#include "fit/predict.h"
#include "inner/counter.h"
#include "util/worker_pool.h"

namespace vorel::py {

namespace {

// A ProgressObserver that hands each report to a Python callable as (kind, dict). The fit runs
// without the GIL, which each report takes; reports come from the thread that started the fit
// only (the fit's worker threads stay silent). The first exception the callable raises stops the
// reports and is raised once the fit returns, in place of its result.
class PythonProgress {
 public:
  PythonProgress(nb::object callable, bool inner) : callable_(std::move(callable)), owner_(std::this_thread::get_id()) {
    observer_.outer = [this](const OuterProgress& s) {
      report("outer", [&](nb::dict& d) {
        d["iteration"] = s.iteration;
        d["score"] = s.score;
        d["gradient_norm"] = s.gradient_norm;
        d["edf"] = s.edf;
      });
    };
    if (!inner) return;
    observer_.inner = [this](const InnerProgress& s) {
      report("inner", [&](nb::dict& d) {
        d["iteration"] = s.iteration;
        d["deviance"] = s.deviance;
        d["penalized_deviance"] = s.penalized_deviance;
        d["step_halvings"] = s.step_halvings;
      });
    };
  }

  const ProgressObserver* observer() const { return &observer_; }

  void rethrow() {
    if (error_) throw nb::python_error(std::move(*error_));
  }

 private:
  template <class Fill>
  void report(const char* kind, Fill fill) {
    if (error_ || std::this_thread::get_id() != owner_) return;
    nb::gil_scoped_acquire gil;
    nb::dict d;
    fill(d);
    try {
      callable_(kind, d);
    } catch (nb::python_error& e) {
      error_.emplace(std::move(e));
    }
  }

  nb::object callable_;
  std::thread::id owner_;
  ProgressObserver observer_;
  std::optional<nb::python_error> error_;
};

nb::object fit_model_entry(const std::string& family_name, const NdMatrix& x, const NdVector& y, nb::list terms,
                           const std::optional<NdVector>& weights, const std::optional<NdVector>& offset,
                           const std::optional<nb::dict>& options, nb::object progress, bool progress_inner) {
  ModelSpec spec;
  spec.family_name = family_name;
  spec.terms = unwrap(model_terms(value_of(terms)));
  const ModelOptions o = unwrap(model_options(family_name, options ? value_of(*options) : Value{}));
  spec.select = o.select;
  std::optional<PythonProgress> watcher;
  if (!progress.is_none()) {
    if (!PyCallable_Check(progress.ptr())) raise(PyExc_TypeError, "_fit_model: \"progress\" must be None or callable");
    watcher.emplace(progress, progress_inner);
    spec.progress = watcher->observer();
  }
  const XView xv = view_of(x);
  const Vec yv = copy_of(y);
  std::optional<Vec> wv = copy_of(weights), ov = copy_of(offset);
  const ScopedFitThreads scoped(o.threads);
  spec.family = unwrap(resolve_family(o.family));
  nb::object result = wrap(without_gil([&] { return fit_model(spec, xv, yv, std::move(wv), std::move(ov)); }));
  if (watcher) watcher->rethrow();
  return result;
}

nb::object predict_model_entry(nb::handle fitted, const NdMatrix& x_new, const std::optional<NdVector>& offset,
                               const std::string& scale, std::optional<double> level) {
  const auto record = record_of(fitted, "_predict_model", "fitted");
  const CiScale which = unwrap(ci_scale_named(scale));
  const XView xv = view_of(x_new);
  const std::optional<Vec> ov = copy_of(offset);
  const Vec* off = ov ? &*ov : nullptr;
  if (!level) {
    return to_numpy(without_gil([&] {
      return which == CiScale::Link ? predict_eta(*record, xv, off) : predict_mu(*record, xv, off);
    }));
  }
  const auto band = without_gil([&] { return wald_prediction_band(*record, xv, *level, which, off); });
  return nb::make_tuple(to_numpy(band.mean), to_numpy(band.lo), to_numpy(band.hi));
}

ChunkSums sums_of(const NdMatrix& xtwx, const NdVector& xtwz, double ztwz, double deviance, double pearson,
                  double saturated, std::size_t n) {
  return ChunkSums{copy_of(xtwx), copy_of(xtwz), ztwz, deviance, pearson, saturated, n};
}

ChunkPlan plan_entry(const std::string& family_name, const NdMatrix& sample, nb::list terms, bool select) {
  ModelSpec spec;
  spec.family_name = family_name;
  spec.family = unwrap(chunked_family(family_name));
  spec.terms = unwrap(model_terms(value_of(terms)));
  spec.select = select;
  const XView xv = view_of(sample);
  return released([&] { return build_chunk_plan(spec, xv); });
}

nb::object stats_entry(nb::handle shape, const std::string& family_name, const NdMatrix& x, const NdVector& y,
                       const std::optional<NdVector>& weights, const std::optional<NdVector>& offset,
                       const std::optional<NdVector>& beta, std::size_t first_row) {
  const auto record = record_of(shape, "_chunk_stats", "shape");
  const Family family = unwrap(chunked_family(family_name));
  const XView xv = view_of(x);
  const Vec yv = copy_of(y);
  const std::optional<Vec> wv = copy_of(weights), ov = copy_of(offset), bv = copy_of(beta);
  const ChunkStats s = released([&] { return chunk_stats(*record, family, xv, yv, wv, ov, bv ? &*bv : nullptr, first_row); });
  return nb::make_tuple(to_numpy(s.xtwx), to_numpy(s.xtwz), s.ztwz, s.deviance, s.pearson, s.saturated, s.n);
}

nb::object step_entry(const ChunkPlan& plan, const NdMatrix& xtwx, const NdVector& xtwz, double ztwz, std::size_t n,
                      const std::optional<NdVector>& start) {
  const ChunkSums sums = sums_of(xtwx, xtwz, ztwz, 0.0, 0.0, 0.0, n);
  const Vec from = start ? copy_of(*start) : Vec();
  const WorkingStep s = released([&] { return working_step(plan, sums, from); });
  return nb::make_tuple(to_numpy(s.beta), to_numpy(s.rho), s.score, s.iterations, s.converged);
}

double penalised_entry(const ChunkPlan& plan, double deviance, const NdVector& beta, const NdVector& rho) {
  return unwrap(penalised_deviance(plan, deviance, copy_of(beta), copy_of(rho)));
}

nb::object record_entry(const ChunkPlan& plan, const NdMatrix& xtwx, const NdVector& xtwz, double ztwz,
                        double deviance, double pearson, double saturated, std::size_t n, const NdVector& beta,
                        const NdVector& rho, double score, bool converged, std::size_t iterations) {
  const ChunkSums sums = sums_of(xtwx, xtwz, ztwz, deviance, pearson, saturated, n);
  return wrap(unwrap(chunked_record(plan, sums, copy_of(beta), copy_of(rho), score, converged, iterations)));
}

}  // namespace

void register_private_entries(nb::module_& m) {
  const auto none = nb::none();
  nb::class_<ChunkPlan>(m, "_ChunkPlan", "The plan of a chunked fit (private): penalties and predictor.")
      .def_prop_ro("shape", [](const ChunkPlan& p) { return wrap(FittedGam(p.shape)); })
      .def_prop_ro("n_coef", [](const ChunkPlan& p) { return static_cast<std::size_t>(p.shape.beta.size()); })
      .def_prop_ro("n_penalties", [](const ChunkPlan& p) { return p.penalties.size(); })
      .def_prop_ro("sample_rows", [](const ChunkPlan& p) { return p.sample_rows; });
  m.def("_chunk_plan", &plan_entry, nb::arg("family_name"), nb::arg("sample"), nb::arg("terms"),
        nb::arg("select") = false, "The plan of a chunked fit from a sample of rows (private).");
  m.def("_chunk_stats", &stats_entry, nb::arg("shape"), nb::arg("family_name"), nb::arg("x"), nb::arg("y"),
        nb::arg("weights") = none, nb::arg("offset") = none, nb::arg("beta") = none, nb::arg("first_row") = 0,
        "(X^T W X, X^T W z, z^T W z, deviance, pearson, saturated, n) of one chunk (private).");
  m.def("_chunk_step", &step_entry, nb::arg("plan"), nb::arg("xtwx"), nb::arg("xtwz"), nb::arg("ztwz"),
        nb::arg("n"), nb::arg("start") = none,
        "(beta, rho, score, iterations, converged) of the working model's REML step (private).");
  m.def("_chunk_penalised_deviance", &penalised_entry, nb::arg("plan"), nb::arg("deviance"), nb::arg("beta"),
        nb::arg("rho"), "D + beta^T S_lambda beta (private).");
  m.def("_chunk_record", &record_entry, nb::arg("plan"), nb::arg("xtwx"), nb::arg("xtwz"), nb::arg("ztwz"),
        nb::arg("deviance"), nb::arg("pearson"), nb::arg("saturated"), nb::arg("n"), nb::arg("beta"),
        nb::arg("rho"), nb::arg("score"), nb::arg("converged"), nb::arg("iterations"),
        "The fitted record of a chunked fit (private).");
  m.def("_fit_model", &fit_model_entry, nb::arg("family_name"), nb::arg("x"), nb::arg("y"), nb::arg("terms"),
        nb::arg("weights") = none, nb::arg("offset") = none, nb::arg("options") = none,
        nb::arg("progress") = none, nb::arg("progress_inner") = false, docs::kFitModelDoc);
  // Inner fits run by every fit of this process so far (benchmarks read it to show the work a fit
  // does; counted in the core, which each extension module links its own copy of).
  m.def("_inner_fits_counted", [] { return inner_fit_counter().load(); });
  m.def("_predict_model", &predict_model_entry, nb::arg("fitted"), nb::arg("x_new"), nb::arg("offset") = none,
        nb::arg("scale") = "response", nb::arg("level") = none, docs::kPredictModelDoc);
}

}  // namespace vorel::py
