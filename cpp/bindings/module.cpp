// The public Python surface of vorel: registers, in this order, the FittedGam class, `fit` and
// `fit_additive` (each appended to __all__) and the private entry points (entries.cpp);
// InternalFailure is a module attribute outside __all__. FittedGam is an immutable view of one
// fitted-model record: its properties read the record, its methods convert their arguments and
// run the core's prediction, interval and persistence code with the GIL released. The public
// functions and methods carry the interpreter's text signatures.
#include <nanobind/stl/pair.h>
#include <nanobind/stl/vector.h>

#include <array>
#include <cstdint>
#include <stdexcept>

#include "bindings/boundary.h"
#include "fit/dispatch.h"
#include "fit/docs.h"
#include "fit/persistence.h"
#include "fit/predict.h"
#include "util/lapack.h"

namespace vorel::py {

namespace {

PyObject* g_internal_failure = nullptr;  // created once, lives for the process

// --- the public array arguments ----------------------------------------------------------------

// A view of a 2-D argument (`keep` holds what it reads).
struct MatrixArg {
  XView view;
  nb::object keep;
};

[[noreturn]] void refuse_array(nb::handle obj, const char* name, int ndim, bool is_array) {
  const std::string dims = std::to_string(ndim) + " dimension" + (ndim == 1 ? "" : "s");
  std::string got = py_type_name(obj);
  if (is_array) {
    const long n = nb::cast<long>(obj.attr("ndim"));
    got = "an array of dtype " + text_of(obj.attr("dtype")) + " with " +
          std::to_string(n) + " dimension" + (n == 1 ? "" : "s");
  }
  throw nb::type_error(("argument '" + std::string(name) + "': expected a numpy.ndarray of dtype float64 with " +
                        dims + ", got " + got).c_str());
}

template <int N>
using Array = nb::ndarray<const double, nb::ndim<N>, nb::device::cpu>;

// A native-order float64 numpy.ndarray of N dimensions, read in place; an array whose data is
// not made of whole aligned elements (a field of a packed record, an offset buffer) is packed
// into a fresh copy first. Every other dtype or layout is refused, never converted.
template <int N>
Array<N> float64_array(nb::handle obj, const char* name, nb::object& keep) {
  nb::module_ numpy = nb::module_::import_("numpy");
  if (!nb::isinstance(obj, numpy.attr("ndarray"))) refuse_array(obj, name, N, false);
  if (nb::cast<long>(obj.attr("ndim")) != N || !obj.attr("dtype").equal(numpy.attr("dtype")("=f8")))
    refuse_array(obj, name, N, true);
  keep = nb::borrow(obj);
  Array<N> a;
  if (!nb::try_cast(keep, a, false) || reinterpret_cast<std::uintptr_t>(a.data()) % alignof(double) != 0) {
    keep = obj.attr("copy")();  // a fresh array: aligned and contiguous
    a = nb::cast<Array<N>>(keep, false);
  }
  return a;
}

MatrixArg to_matrix(nb::handle obj, const char* name) {
  MatrixArg m;
  m.view = view_of(float64_array<2>(obj, name, m.keep));
  return m;
}

Vec to_vector(nb::handle obj, const char* name) {
  nb::object keep;
  return copy_of(float64_array<1>(obj, name, keep));
}

std::optional<Vec> to_optional_vector(nb::handle obj, const char* name) {
  if (obj.is_none()) return std::nullopt;
  return to_vector(obj, name);
}

// --- callables with text signatures ------------------------------------------------------------
// A PyCFunction or method descriptor whose doc opens with "name(...)\n--\n\n" and whose body is a
// nanobind function. Each needs a C function of its own: slot I's forwards to the I-th body.

constexpr int kSlots = 16;
std::array<PyMethodDef, kSlots> g_defs{};
std::array<PyObject*, kSlots> g_impls{};  // the nanobind bodies, alive for the process
int g_slots_used = 0;

// A method's self is passed on first; a function's (its module, or none) is not.
template <int I>
PyObject* forward(PyObject* self, PyObject* args, PyObject* kwargs) {
  if (self == nullptr || PyModule_Check(self)) return PyObject_Call(g_impls[I], args, kwargs);
  const nb::object all = nb::steal(PySequence_Concat(nb::make_tuple(nb::handle(self)).ptr(), args));
  return all.is_valid() ? PyObject_Call(g_impls[I], all.ptr(), kwargs) : nullptr;
}

template <int... I>
PyCFunction forwarder(int slot, std::integer_sequence<int, I...>) {
  constexpr PyCFunctionWithKeywords table[] = {&forward<I>...};
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(table[slot]));
}

// A function of `owner` when it is the module, a method when it is a class, and a function of
// no module when it is None (a classmethod's).
nb::object with_text_signature(nb::handle owner, const char* name, const char* doc, nb::object impl) {
  if (g_slots_used == kSlots) throw std::logic_error("with_text_signature: no slot left");
  const int slot = g_slots_used++;
  g_impls[slot] = impl.release().ptr();
  g_defs[slot] = {name, forwarder(slot, std::make_integer_sequence<int, kSlots>{}), METH_VARARGS | METH_KEYWORDS, doc};
  const bool in_module = PyModule_Check(owner.ptr());
  PyObject* fn = PyType_Check(owner.ptr())
                     ? PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(owner.ptr()), &g_defs[slot])
                     : PyCFunction_NewEx(&g_defs[slot], in_module ? owner.ptr() : nullptr,
                                         in_module ? owner.attr("__name__").ptr() : nullptr);
  if (fn == nullptr) throw nb::python_error();
  return nb::steal(fn);
}

// --- the module functions ----------------------------------------------------------------------

nb::object fit_entry(nb::handle family, nb::handle x, nb::handle y, nb::handle weights, nb::handle k,
                     nb::handle design, nb::handle theta, nb::handle nu, nb::handle sigma2,
                     nb::handle tweedie_p, nb::handle tweedie_phi, nb::handle r, nb::handle tau,
                     nb::handle elf_sigma, nb::handle elf_lambda) {
  // Converted in positional order: the first failing argument is the one reported.
  const Value name = value_of(family, 0);
  FitRequest q;
  q.family_name = unwrap(str_argument(name, "family_name"));
  const MatrixArg xm = to_matrix(x, "x");
  q.x = xm.view;
  q.y = to_vector(y, "y");
  q.weights = to_optional_vector(weights, "weights");
  const std::array<Value, 11> rest{value_of(k, 0),     value_of(design, 0),      value_of(theta, 0),
                                   value_of(nu, 0),    value_of(sigma2, 0),      value_of(tweedie_p, 0),
                                   value_of(tweedie_phi, 0), value_of(r, 0),     value_of(tau, 0),
                                   value_of(elf_sigma, 0),   value_of(elf_lambda, 0)};
  unwrap(read_fit_parameters(q, rest));
  return wrap(without_gil([&] { return dispatch_fit(std::move(q)); }));
}

nb::object fit_additive_entry(nb::handle family, nb::handle x, nb::handle y, nb::handle terms,
                              nb::handle weights) {
  const Value name = value_of(family, 0);
  const std::string_view family_name = unwrap(str_argument(name, "family_name"));
  const MatrixArg xm = to_matrix(x, "x");
  Vec yv = to_vector(y, "y");
  if (!PyList_Check(terms.ptr()))
    throw nb::type_error(("argument 'terms': expected list, got " + py_type_name(terms)).c_str());
  std::optional<Vec> wv = to_optional_vector(weights, "weights");
  const std::vector<TermSpec> specs = unwrap(additive_terms(value_of(terms)));
  return wrap(without_gil([&] {
    return dispatch_fit_additive(family_name, specs, xm.view, std::move(yv), std::move(wv));
  }));
}

// --- FittedGam's methods -----------------------------------------------------------------------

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

nb::object predict_ci(const Fitted& self, nb::handle x_new, nb::handle level, nb::handle scale) {
  const MatrixArg x = to_matrix(x_new, "x_new");
  const double lv = unwrap(real_argument(value_of(level, 0), "level"));
  const Value name = value_of(scale, 0);
  const CiScale which = unwrap(ci_scale_named(unwrap(str_argument(name, "scale"))));
  return to_numpy(without_gil([&] { return wald_prediction_band(*self.record, x.view, lv, which); }));
}

nb::object predict_diff(const Fitted& self, nb::handle x_a, nb::handle x_b, nb::handle level) {
  const MatrixArg a = to_matrix(x_a, "x_a"), b = to_matrix(x_b, "x_b");
  const double lv = unwrap(real_argument(value_of(level, 0), "level"));
  return to_numpy(without_gil([&] { return wald_contrast_band(*self.record, a.view, b.view, lv); }));
}

nb::object deserialize(nb::handle, nb::handle data) {
  if (!PyBytes_Check(data.ptr()))
    throw nb::type_error(("argument 'bytes': expected bytes, got " + py_type_name(data)).c_str());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(data.ptr()));
  const auto size = static_cast<std::size_t>(PyBytes_GET_SIZE(data.ptr()));
  return wrap(without_gil([&] { return read_frame(bytes, size); }));
}

nb::object reduce(const Fitted& self) {
  return nb::make_tuple(nb::type<Fitted>().attr("deserialize"), nb::make_tuple(frame_bytes(self)));
}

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

  const auto method = [&](const char* name, const char* doc, auto body, auto... args) {
    cls.attr(name) = with_text_signature(cls, name, doc, nb::cpp_function(body, nb::name(name), args...));
  };
  const auto self = nb::arg("self");
  const auto x_new = nb::arg("x_new").none();
  const auto level = nb::arg("level").none() = 0.95;
  method("vcov", docs::kDoc_vcov, [](const Fitted& s) { return to_numpy(s.record->vcov); }, self);
  method("term_col_ranges", docs::kDoc_term_col_ranges, [](const Fitted& s) { return term_col_ranges(*s.record); },
         self);
  method("evaluate_lpmatrix", docs::kDoc_evaluate_lpmatrix, on_x_new(fitted_lpmatrix), self, x_new);
  method("predict", docs::kDoc_predict,
         on_x_new([](const FittedGam& f, const XView& x) { return predict_eta(f, x); }), self, x_new);
  method("predict_response", docs::kDoc_predict_response,
         on_x_new([](const FittedGam& f, const XView& x) { return predict_mu(f, x); }), self, x_new);
  method("predict_ci", docs::kDoc_predict_ci, predict_ci, self, x_new, level, nb::arg("scale").none() = "response");
  method("serialize", docs::kDoc_serialize, frame_bytes, self);
  const nb::object load = with_text_signature(nb::none(), "deserialize", docs::kDoc_deserialize,
                                              nb::cpp_function(deserialize, nb::name("deserialize"),
                                                               nb::arg("cls").none(), nb::arg("bytes").none()));
  cls.attr("deserialize") = nb::steal(PyClassMethod_New(load.ptr()));
  method("__reduce__", docs::kDoc_reduce, reduce, self);
  method("predict_diff", docs::kDoc_predict_diff, predict_diff, self, nb::arg("x_a").none(), nb::arg("x_b").none(),
         level);
}

void register_functions(nb::module_& m) {
  nb::list all = m.attr("__all__");
  const auto add = [&](const char* name, const char* doc, nb::object impl) {
    m.attr(name) = with_text_signature(m, name, doc, std::move(impl));
    all.append(name);
  };
  const auto none = nb::none();
  const auto arg = [](const char* name) { return nb::arg(name).none(); };  // None is a value here
  add("fit", docs::kFitDoc,
      nb::cpp_function(fit_entry, nb::name("fit"), arg("family_name"), arg("x"), arg("y"),
                       arg("weights") = none, arg("k") = 10, arg("design") = "cr",
                       arg("theta") = none, arg("nu") = none, arg("sigma2") = none,
                       arg("tweedie_p") = none, arg("tweedie_phi") = none, arg("r") = none,
                       arg("tau") = none, arg("elf_sigma") = none, arg("elf_lambda") = none));
  add("fit_additive", docs::kFitAdditiveDoc,
      nb::cpp_function(fit_additive_entry, nb::name("fit_additive"), arg("family_name"), arg("x"),
                       arg("y"), arg("terms"), arg("weights") = none));
}

// Core errors: InvalidParameter -> ValueError (bare message), InvalidType -> TypeError,
// OutOfRange -> OverflowError, Internal -> InternalFailure, NotImplemented ->
// NotImplementedError, Interrupted -> KeyboardInterrupt, every other kind -> RuntimeError with
// its text form. A broken invariant or any unexpected C++ exception becomes InternalFailure, so
// no C++ exception ever unwinds into the interpreter.
void translate(const std::exception_ptr& p, void*) {
  try {
    std::rethrow_exception(p);
  } catch (const VorelError& e) {
    switch (e.kind) {
      case ErrorKind::InvalidParameter: return set_error(PyExc_ValueError, e.message);
      case ErrorKind::InvalidType: return set_error(PyExc_TypeError, e.message);
      case ErrorKind::OutOfRange: return set_error(PyExc_OverflowError, e.message);
      case ErrorKind::Internal: return set_error(g_internal_failure, e.message);
      case ErrorKind::NotImplemented: return set_error(PyExc_NotImplementedError, e.message);
      case ErrorKind::Interrupted: return PyErr_SetNone(PyExc_KeyboardInterrupt);
      default: return set_error(PyExc_RuntimeError, to_string(e));
    }
  } catch (const InternalFault& e) {
    set_error(g_internal_failure, e.what());
  } catch (const std::bad_alloc&) {
    throw;  // MemoryError, by nanobind's own translator
  } catch (const std::exception& e) {
    set_error(g_internal_failure, std::string("unexpected C++ exception: ") + e.what());
  } catch (...) {
    set_error(g_internal_failure, "unexpected C++ exception of unknown type");
  }
}

}  // namespace

}  // namespace vorel::py

NB_MODULE(_vorel_native, m) {
  using namespace vorel::py;
  // Type and exception objects are process-wide, so a second interpreter cannot share them.
  static PyInterpreterState* owner = nullptr;
  if (owner != nullptr && owner != PyInterpreterState_Get())
    throw nb::import_error("vorel._vorel_native cannot be imported into a second interpreter of the same process");
  owner = PyInterpreterState_Get();
  vorel::lapack::use_single_thread();

  if (g_internal_failure == nullptr)
    g_internal_failure = PyErr_NewExceptionWithDoc("vorel._vorel_native.InternalFailure",
                                                   vorel::docs::kInternalFailureDoc, PyExc_BaseException, nullptr);
  if (g_internal_failure == nullptr) throw nb::python_error();
  nb::register_exception_translator(translate);
  m.attr("__all__") = nb::list();
  m.attr("InternalFailure") = nb::handle(g_internal_failure);
  register_fitted_gam(m);
  register_functions(m);
  register_private_entries(m);
}
