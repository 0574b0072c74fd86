// The Python class FittedGam: an immutable view of one fitted-model record. Properties read the
// record; methods convert their arguments and run the core's prediction, interval and
// persistence code with the GIL released. Each method carries the interpreter's text signature.
#include <nanobind/stl/string.h>

#include "bindings/boundary.h"
#include "fit/dispatch.h"
#include "fit/docs.h"
#include "fit/intervals.h"
#include "fit/persistence.h"
#include "fit/predict.h"

namespace vorel::py {

namespace {

nb::object triple(const WaldBand& b) { return nb::make_tuple(to_numpy(b.mean), to_numpy(b.lo), to_numpy(b.hi)); }

nb::object frame_bytes(const Fitted& self) {
  const std::string frame = without_gil([&] { return write_frame(*self.record); });
  return nb::bytes(frame.data(), frame.size());
}

// Methods of one array argument, x_new.
template <class Core>
auto on_x_new(Core core) {
  return [core](const Fitted& self, nb::handle x_new) {
    const MatrixArg x = to_matrix(x_new, "x_new");
    return to_numpy(without_gil([&] { return core(*self.record, x.view); }));
  };
}

nb::object term_col_ranges(const Fitted& self) {
  const FittedGam& f = *self.record;
  const auto* add = std::get_if<AdditivePredictor>(&f.predictor.kind);
  nb::list out;
  if (add == nullptr) out.append(nb::make_tuple(1, static_cast<u64>(f.beta.size())));
  for (std::size_t i = 0; add != nullptr && i < add->term_col_ranges.size(); ++i)
    out.append(nb::make_tuple(add->term_col_ranges[i].first, add->term_col_ranges[i].second));
  return out;
}

nb::object predict_ci(const Fitted& self, nb::handle x_new, nb::handle level, nb::handle scale) {
  const MatrixArg x = to_matrix(x_new, "x_new");
  const double lv = unwrap(real_argument(value_of(level, 0), "level"));
  const Value name = value_of(scale, 0);
  const CiScale which = unwrap(ci_scale_named(unwrap(str_argument(name, "scale"))));
  return triple(without_gil([&] { return wald_prediction_band(*self.record, x.view, lv, which); }));
}

nb::object predict_diff(const Fitted& self, nb::handle x_a, nb::handle x_b, nb::handle level) {
  const MatrixArg a = to_matrix(x_a, "x_a"), b = to_matrix(x_b, "x_b");
  const double lv = unwrap(real_argument(value_of(level, 0), "level"));
  return triple(without_gil([&] { return wald_contrast_band(*self.record, a.view, b.view, lv); }));
}

nb::object deserialize(nb::handle, nb::handle data) {
  if (!PyBytes_Check(data.ptr()))
    raise(PyExc_TypeError, "argument 'bytes': expected bytes, got " + py_type_name(data));
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(data.ptr()));
  const auto size = static_cast<std::size_t>(PyBytes_GET_SIZE(data.ptr()));
  return wrap(without_gil([&] { return read_frame(bytes, size); }));
}

nb::object reduce(const Fitted& self) {
  return nb::make_tuple(nb::type<Fitted>().attr("deserialize"), nb::make_tuple(frame_bytes(self)));
}

}  // namespace

void register_fitted_gam(nb::module_& m) {
  nb::class_<Fitted> cls(m, "FittedGam", nb::is_final(), docs::kClassDoc);
  m.attr("__all__").attr("append")("FittedGam");
  // Properties in the class's order, each with its own text (not the getter's signature).
  const auto prop = [&](const char* name, auto read, const char* doc) {
    cls.def_prop_ro(name, [read](const Fitted& self) { return read(*self.record); });
    nb::setattr(cls.attr(name), "__doc__", nb::str(doc));
  };
  prop("beta", [](const FittedGam& f) { return to_numpy(f.beta); }, docs::kBetaDoc);
  prop("rho", [](const FittedGam& f) { return to_numpy(f.rho); }, docs::kRhoDoc);
  prop("lambda", [](const FittedGam& f) { return to_numpy(f.lambda); }, docs::kLambdaDoc);
  prop("edf_per_term", [](const FittedGam& f) { return to_numpy(f.edf_per_term); }, docs::kEdfPerTermDoc);
  prop("scale", [](const FittedGam& f) { return f.scale; }, docs::kScaleDoc);
  prop("edf_total", [](const FittedGam& f) { return f.edf_total; }, docs::kEdfTotalDoc);
  prop("n", [](const FittedGam& f) { return f.n; }, docs::kNDoc);
  prop("n_iters", [](const FittedGam& f) { return f.n_iters; }, docs::kNItersDoc);
  prop("converged", [](const FittedGam& f) { return f.converged; }, docs::kConvergedDoc);
  prop("reml_value", [](const FittedGam& f) { return f.reml_value; }, docs::kRemlValueDoc);
  prop("shape_params", [](const FittedGam& f) { return to_numpy(f.shape_params); }, docs::kShapeParamsDoc);

  int slot = 2;  // 0 and 1 are the module functions'
  const auto method = [&](const char* name, const char* doc, auto body, auto... args) {
    cls.attr(name) = text_signature_method(slot++, cls, name, doc, nb::cpp_function(body, nb::name(name), args...));
  };
  const auto self = nb::arg("self");
  const auto x_new = nb::arg("x_new").none();
  const auto level = nb::arg("level").none() = 0.95;
  method("vcov", docs::kDoc_vcov, [](const Fitted& s) { return to_numpy(s.record->vcov); }, self);
  method("term_col_ranges", docs::kDoc_term_col_ranges, term_col_ranges, self);
  method("evaluate_lpmatrix", docs::kDoc_evaluate_lpmatrix,
         on_x_new([](const FittedGam& f, const XView& x) { return fitted_lpmatrix(f, x); }), self, x_new);
  method("predict", docs::kDoc_predict,
         on_x_new([](const FittedGam& f, const XView& x) { return predict_eta(f, x); }), self, x_new);
  method("predict_response", docs::kDoc_predict_response,
         on_x_new([](const FittedGam& f, const XView& x) { return predict_mu(f, x); }), self, x_new);
  method("predict_ci", docs::kDoc_predict_ci, predict_ci, self, x_new, level, nb::arg("scale").none() = "response");
  method("serialize", docs::kDoc_serialize, frame_bytes, self);
  const nb::object load = text_signature_function(slot++, nb::none(), "deserialize", docs::kDoc_deserialize,
                                                  nb::cpp_function(deserialize, nb::name("deserialize"),
                                                                   nb::arg("cls").none(), nb::arg("bytes").none()));
  cls.attr("deserialize") = nb::steal(PyClassMethod_New(load.ptr()));
  method("__reduce__", docs::kDoc_reduce, reduce, self);
  method("predict_diff", docs::kDoc_predict_diff, predict_diff, self, nb::arg("x_a").none(), nb::arg("x_b").none(), level);
}

}  // namespace vorel::py
