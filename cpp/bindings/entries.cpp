// The private entry points: `_fit_model` and `_predict_model` of the modelling layer, and the
// steps of the chunked method (the plan of a model, built once from a sample of rows; the
// statistics of one chunk, run on whichever process holds the chunk; the smoothing-parameter
// step from the summed statistics; the fitted record). The loop over the chunks and the passes
// lives in vorel/chunked.py. The term and option dicts are read by the core (fit/arguments.h).
#include <optional>
#include <string>
#include <variant>
#include <utility>

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include "bindings/boundary.h"
#include "fit/chunked.h"
#include "fit/docs.h"
#include "fit/model.h"
#include "fit/predict.h"
#include "inner/counter.h"
#include "util/progress_fields.h"
#include "util/worker_pool.h"

namespace vorel::py {

namespace {

// The record of a FittedGam argument.
std::shared_ptr<const FittedGam> record_of(nb::handle obj, const char* entry, const char* name) {
  Fitted* f = nullptr;
  if (!nb::try_cast(obj, f, false) || f == nullptr)
    throw nb::type_error((std::string(entry) + ": argument '" + name + "' must be a FittedGam").c_str());
  return f->record;
}

nb::object fit_model_entry(const std::string& family_name, const NdMatrix& x, const NdVector& y, nb::list terms,
                           const std::optional<NdVector>& weights, const std::optional<NdVector>& offset,
                           const std::optional<nb::dict>& options, nb::object progress, bool progress_inner) {
  ModelSpec spec;
  spec.family_name = family_name;
  spec.terms = unwrap(model_terms(value_of(terms)));
  const ModelOptions o = unwrap(model_options(family_name, options ? value_of(*options) : Value{}));
  spec.select = o.select;
  // Each report reaches `progress` as (kind, dict), with the GIL taken (the fit runs without it).
  // The callable's first exception stops the reports and is raised once the fit returns, in
  // place of its result.
  std::optional<nb::python_error> raised;
  std::optional<ForwardedProgress> watcher;
  if (!progress.is_none()) {
    if (!PyCallable_Check(progress.ptr())) throw nb::type_error("_fit_model: \"progress\" must be None or callable");
    watcher.emplace([&](const char* kind, const ProgressFields& fields) {
      nb::gil_scoped_acquire gil;
      nb::dict d;
      for (const auto& [name, value] : fields) std::visit([&](auto x) { d[name] = x; }, value);
      try {
        progress(kind, d);
        return true;
      } catch (nb::python_error& e) {
        raised.emplace(std::move(e));
        return false;
      }
    }, progress_inner);
    spec.progress = watcher->observer();
  }
  const XView xv = view_of(x);
  const Vec yv = copy_of(y);
  std::optional<Vec> wv = copy_of(weights), ov = copy_of(offset);
  const ScopedFitThreads scoped(o.threads);
  spec.family = unwrap(resolve_family(o.family));
  nb::object result = wrap(without_gil([&] { return fit_model(spec, xv, yv, std::move(wv), std::move(ov)); }));
  if (raised) throw nb::python_error(std::move(*raised));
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
  return to_numpy(without_gil([&] { return wald_prediction_band(*record, xv, *level, which, off); }));
}

ChunkPlan plan_entry(const std::string& family_name, const NdMatrix& sample, nb::list terms, bool select) {
  ModelSpec spec;
  spec.family_name = family_name;
  spec.family = unwrap(chunked_family(family_name));
  spec.terms = unwrap(model_terms(value_of(terms)));
  spec.select = select;
  const XView xv = view_of(sample);
  return without_gil([&] { return build_chunk_plan(spec, xv); }, false);
}

nb::object stats_entry(nb::handle shape, const std::string& family_name, const NdMatrix& x, const NdVector& y,
                       const std::optional<NdVector>& weights, const std::optional<NdVector>& offset,
                       const std::optional<NdVector>& beta, std::size_t first_row) {
  const auto record = record_of(shape, "_chunk_stats", "shape");
  const Family family = unwrap(chunked_family(family_name));
  const XView xv = view_of(x);
  const Vec yv = copy_of(y);
  const std::optional<Vec> wv = copy_of(weights), ov = copy_of(offset), bv = copy_of(beta);
  const ChunkStats s =
      without_gil([&] { return chunk_stats(*record, family, xv, yv, wv, ov, bv ? &*bv : nullptr, first_row); }, false);
  return nb::make_tuple(to_numpy(s.xtwx), to_numpy(s.xtwz), s.ztwz, s.deviance, s.pearson, s.saturated, s.n);
}

nb::object step_entry(const ChunkPlan& plan, const NdMatrix& xtwx, const NdVector& xtwz, double ztwz, std::size_t n,
                      const std::optional<NdVector>& start) {
  const ChunkSums sums = chunk_sums(view_of(xtwx), copy_of(xtwz), ztwz, 0.0, 0.0, 0.0, n);
  const Vec from = start ? copy_of(*start) : Vec();
  const WorkingStep s = without_gil([&] { return working_step(plan, sums, from); }, false);
  return nb::make_tuple(to_numpy(s.beta), to_numpy(s.rho), s.score, s.iterations, s.converged);
}

double penalised_entry(const ChunkPlan& plan, double deviance, const NdVector& beta, const NdVector& rho) {
  return unwrap(penalised_deviance(plan, deviance, copy_of(beta), copy_of(rho)));
}

nb::object record_entry(const ChunkPlan& plan, const NdMatrix& xtwx, const NdVector& xtwz, double ztwz,
                        double deviance, double pearson, double saturated, std::size_t n, const NdVector& beta,
                        const NdVector& rho, double score, bool converged, std::size_t iterations) {
  const ChunkSums sums = chunk_sums(view_of(xtwx), copy_of(xtwz), ztwz, deviance, pearson, saturated, n);
  return wrap(unwrap(chunked_record(plan, sums, copy_of(beta), copy_of(rho), score, converged, iterations)));
}

}  // namespace

void register_private_entries(nb::module_& m) {
  using namespace nb::literals;
  const auto none = nb::none();
  nb::class_<ChunkPlan>(m, "_ChunkPlan", "The plan of a chunked fit (private): penalties and predictor.")
      .def_prop_ro("shape", [](const ChunkPlan& p) { return wrap(FittedGam(p.shape)); });
  m.def("_chunk_plan", &plan_entry, "family_name"_a, "sample"_a, "terms"_a, "select"_a = false,
        "The plan of a chunked fit from a sample of rows (private).");
  m.def("_chunk_stats", &stats_entry, "shape"_a, "family_name"_a, "x"_a, "y"_a, "weights"_a = none,
        "offset"_a = none, "beta"_a = none, "first_row"_a = 0,
        "(X^T W X, X^T W z, z^T W z, deviance, pearson, saturated, n) of one chunk (private).");
  m.def("_chunk_step", &step_entry, "plan"_a, "xtwx"_a, "xtwz"_a, "ztwz"_a, "n"_a, "start"_a = none,
        "(beta, rho, score, iterations, converged) of the working model's REML step (private).");
  m.def("_chunk_penalised_deviance", &penalised_entry, "plan"_a, "deviance"_a, "beta"_a, "rho"_a,
        "D + beta^T S_lambda beta (private).");
  m.def("_chunk_record", &record_entry, "plan"_a, "xtwx"_a, "xtwz"_a, "ztwz"_a, "deviance"_a, "pearson"_a,
        "saturated"_a, "n"_a, "beta"_a, "rho"_a, "score"_a, "converged"_a, "iterations"_a,
        "The fitted record of a chunked fit (private).");
  m.def("_fit_model", &fit_model_entry, "family_name"_a, "x"_a, "y"_a, "terms"_a, "weights"_a = none,
        "offset"_a = none, "options"_a = none, "progress"_a = none, "progress_inner"_a = false, docs::kFitModelDoc);
  // Inner fits run by every fit of this process so far (benchmarks read it to show the work a fit
  // does; counted in the core, which each extension module links its own copy of).
  m.def("_inner_fits_counted", [] { return inner_fit_counter().load(); });
  m.def("_predict_model", &predict_model_entry, "fitted"_a, "x_new"_a, "offset"_a = none, "scale"_a = "response",
        "level"_a = none, docs::kPredictModelDoc);
}

}  // namespace vorel::py
