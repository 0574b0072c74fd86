// The Python surface of vorel: arguments converted into the core's plain values, the call made
// with the GIL released, and its result or error handed back. Names, checks and routes are the
// core's (fit/arguments.h, fit/dispatch.h). Registered in order: FittedGam, `fit`, `fit_additive`
// (each appended to __all__), the private entry points; InternalFailure is outside __all__.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "fit/arguments.h"
#include "fit/chunked.h"
#include "fit/dispatch.h"
#include "fit/docs.h"
#include "fit/intervals.h"
#include "fit/model.h"
#include "fit/persistence.h"
#include "fit/predict.h"
#include "fit/record.h"
#include "inner/counter.h"
#include "util/interrupt.h"
#include "util/lapack.h"
#include "util/progress_fields.h"
#include "util/worker_pool.h"
#include "util/xview.h"

namespace vorel::py {

namespace nb = nanobind;

namespace {

PyObject* g_internal_failure = nullptr;  // created once, lives for the process

// Core errors travel to the interpreter as thrown VorelErrors (see translate below).
template <class T>
T unwrap(Result<T>&& r) {
  if (!r) throw std::move(r).error();
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// A new reference to a str (null when the call that made it failed) as UTF-8.
std::string utf8_of(PyObject* made) {
  const nb::object s = nb::steal(made);
  Py_ssize_t size = 0;
  const char* utf8 = s.is_valid() ? PyUnicode_AsUTF8AndSize(s.ptr(), &size) : nullptr;
  if (utf8 == nullptr) throw nb::python_error();
  return {utf8, static_cast<std::size_t>(size)};
}

// Sets the Python error, the text decoded leniently.
void set_error(PyObject* type, const std::string& utf8_text) noexcept {
  PyObject* msg = PyUnicode_DecodeUTF8(utf8_text.data(), static_cast<Py_ssize_t>(utf8_text.size()), "replace");
  if (msg == nullptr) return;
  PyErr_SetObject(type, msg);
  Py_DECREF(msg);
}

std::string py_type_name(nb::handle obj) { return Py_TYPE(obj.ptr())->tp_name; }

// --- running core work without the GIL --------------------------------------------------------

// Runs `work` with the GIL released and unwraps its Result. With `poll`, the interpreter's
// pending signals are polled meanwhile: when a signal handler raised (Ctrl-C:
// KeyboardInterrupt), the core stops at its next check and that exception is raised here once
// the work has unwound. The chunked method's steps run unpolled: the Python loop around them is
// interrupted between calls.
template <class F>
auto without_gil(F&& work, bool poll = true) {
  // Signal handlers run in the main thread only, so elsewhere the poll never takes the GIL.
  const bool main_thread = poll && nb::cast<unsigned long>(nb::module_::import_("threading").attr("main_thread")().attr(
                                       "ident")) == PyThread_get_thread_ident();
  std::optional<decltype(work())> out;
  nb::object raised;  // a handler's exception, raised again once the core has unwound
  {
    nb::gil_scoped_release release;
    const InterruptScope scope([&] {
      if (!main_thread) return false;
      nb::gil_scoped_acquire gil;
      if (PyErr_CheckSignals() == 0) return false;
      raised = nb::borrow(nb::python_error().value());
      return true;
    });
    out.emplace(work());
  }
  if (raised.is_valid()) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(raised.ptr())), raised.ptr());
    throw nb::python_error();
  }
  return unwrap(std::move(*out));
}

// --- arguments -------------------------------------------------------------------------------

// The pending Python error of a failed conversion as the core's error (a TypeError, an
// OverflowError or a ValueError; any other is raised at once).
VorelError conversion_error() {
  const nb::python_error e;
  const ErrorKind kind = e.matches(PyExc_TypeError)       ? ErrorKind::InvalidType
                         : e.matches(PyExc_OverflowError) ? ErrorKind::OutOfRange
                         : e.matches(PyExc_ValueError)    ? ErrorKind::InvalidParameter
                                                          : throw e;
  return VorelError{kind, utf8_of(PyObject_Str(e.value().ptr()))};
}

// str() or repr() for a message; empty when the value refuses it.
std::string printed(PyObject* made) {
  if (made == nullptr) PyErr_Clear();
  return made == nullptr ? std::string() : utf8_of(made);
}

// Any non-array argument as the core's Value, which the core reads with its own messages
// (containers converted to a fixed depth, beyond which they stay opaque: the core reads no
// deeper).
Value value_of(nb::handle obj, int depth = 8) {
  using Kind = Value::Kind;
  PyObject* o = obj.ptr();
  Value v;
  v.type = py_type_name(obj);
  v.repr = printed(PyObject_Repr(o));
  v.kind = o == Py_None ? Kind::None : PyBool_Check(o) ? Kind::Bool : PyUnicode_Check(o) ? Kind::Str
           : PyIndex_Check(o) ? Kind::Int : Kind::Other;
  if (v.kind == Kind::Str) v.text = utf8_of(Py_NewRef(o));
  // The number conversions; a value without __index__ (or without __float__ and __index__) is
  // refused as the interpreter refuses it, without raising the error first.
  const PyNumberMethods* number = Py_TYPE(o)->tp_as_number;
  if (!PyIndex_Check(o)) {
    v.as_unsigned = fail(VorelError::invalid_type("'" + v.type + "' object cannot be interpreted as an integer"));
  } else if (const nb::object i = nb::steal(PyNumber_Index(o)); i.is_valid()) {
    v.is_integer = true;
    int overflow = 0;
    const long long s = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
    v.negative = overflow < 0 || (overflow == 0 && s < 0);
    const unsigned long long u = PyLong_AsUnsignedLongLong(i.ptr());
    v.as_unsigned = PyErr_Occurred() ? fail(conversion_error()) : Result<u64>(u);
    v.text = printed(PyObject_Str(o));
  } else {
    v.as_unsigned = fail(conversion_error());
  }
  if (!PyFloat_Check(o) && (number == nullptr || (number->nb_float == nullptr && number->nb_index == nullptr))) {
    v.as_float = fail(VorelError::invalid_type("must be real number, not " + v.type));
  } else {
    const double d = PyFloat_AsDouble(o);
    v.as_float = d == -1.0 && PyErr_Occurred() ? fail(conversion_error()) : Result<double>(d);
  }
  if ((PyList_Check(o) || PyTuple_Check(o)) && depth > 0) {
    v.kind = PyList_Check(o) ? Kind::List : Kind::Tuple;
    // Read while the index is below both the current and the initial length: converting an
    // element may run Python code that changes the list (each element is held meanwhile).
    for (Py_ssize_t i = 0, n0 = Py_SIZE(o); i < n0 && i < Py_SIZE(o); ++i)
      v.items.push_back(value_of(nb::borrow(PySequence_Fast_GET_ITEM(o, i)), depth - 1));
  } else if (PyDict_Check(o) && depth > 0) {
    v.kind = Kind::Dict;
    const nb::object items = nb::steal(PyDict_Items(o));  // a snapshot, in the dict's order
    if (!items.is_valid()) throw nb::python_error();
    for (nb::handle kv : items) {
      const nb::handle key = PyTuple_GET_ITEM(kv.ptr(), 0);
      v.keys.push_back(PyUnicode_Check(key.ptr()) ? std::optional(utf8_of(Py_NewRef(key.ptr()))) : std::nullopt);
      v.items.push_back(value_of(PyTuple_GET_ITEM(kv.ptr(), 1), depth - 1));
    }
  }
  return v;
}

// Arrays as nanobind reads them: the private entry points' arrays, converted by its own rules,
// and the public ones once checked (float64_array).
template <int N>
using Array = nb::ndarray<const double, nb::ndim<N>, nb::device::cpu>;

XView view_of(const Array<2>& a) {
  return XView{a.data(), a.shape(0), a.shape(1), static_cast<std::ptrdiff_t>(a.stride(0)),
               static_cast<std::ptrdiff_t>(a.stride(1))};
}

Vec copy_of(const Array<1>& a) {
  return Eigen::Map<const Vec, 0, Eigen::InnerStride<>>(a.data(), static_cast<Eigen::Index>(a.shape(0)),
                                                        Eigen::InnerStride<>(a.stride(0)));
}

std::optional<Vec> copy_of(const std::optional<Array<1>>& a) {
  if (!a) return std::nullopt;
  return copy_of(*a);
}

[[noreturn]] void refuse_array(nb::handle obj, const char* name, int ndim, bool is_array) {
  const auto dims = [](long n) { return std::to_string(n) + " dimension" + (n == 1 ? "" : "s"); };
  const std::string got = !is_array ? py_type_name(obj)
                                    : "an array of dtype " + utf8_of(PyObject_Str(obj.attr("dtype").ptr())) +
                                          " with " + dims(nb::cast<long>(obj.attr("ndim")));
  throw nb::type_error(("argument '" + std::string(name) + "': expected a numpy.ndarray of dtype float64 with " +
                        dims(ndim) + ", got " + got).c_str());
}

// A public array argument: a native-order float64 numpy.ndarray of N dimensions, read in place
// (`keep` holds what it reads); an array whose data is not made of whole aligned elements (a
// field of a packed record, an offset buffer) is packed into a fresh copy first. Every other
// dtype or layout is refused, never converted.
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

XView to_matrix(nb::handle obj, const char* name, nb::object& keep) {
  return view_of(float64_array<2>(obj, name, keep));
}

// A copy of a public 1-D argument; nullopt for None where None is a value (`or_none`).
std::optional<Vec> to_vector(nb::handle obj, const char* name, bool or_none = false) {
  if (or_none && obj.is_none()) return std::nullopt;
  nb::object keep;
  return copy_of(float64_array<1>(obj, name, keep));
}

// --- results ---------------------------------------------------------------------------------

// A fresh C-ordered float64 array that owns `values`.
template <class M>
nb::object owned_array(M&& values, std::initializer_list<std::size_t> shape) {
  static double no_element;  // an empty array still needs an address
  auto* held = new std::decay_t<M>(std::forward<M>(values));
  nb::capsule owner(held, [](void* p) noexcept { delete static_cast<std::decay_t<M>*>(p); });
  double* data = held->size() > 0 ? held->data() : &no_element;
  return nb::ndarray<nb::numpy, double>(data, shape.size(), shape.begin(), owner).cast();
}

nb::object to_numpy(const Vec& v) { return owned_array(Vec(v), {static_cast<std::size_t>(v.size())}); }

nb::object to_numpy(const Mat& m) {
  return owned_array(RowMat(m), {static_cast<std::size_t>(m.rows()), static_cast<std::size_t>(m.cols())});
}

nb::object to_numpy(const WaldBand& b) { return nb::make_tuple(to_numpy(b.mean), to_numpy(b.lo), to_numpy(b.hi)); }

// The Python FittedGam: a shared, never-written record, so concurrent calls need no lock.
struct Fitted { std::shared_ptr<const FittedGam> record; };

nb::object wrap(FittedGam&& record) {
  return nb::cast(Fitted{std::make_shared<const FittedGam>(std::move(record))}, nb::rv_policy::move);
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
  nb::object keep;
  q.x = to_matrix(x, "x", keep);
  q.y = *to_vector(y, "y");
  q.weights = to_vector(weights, "weights", true);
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
  nb::object keep;
  const XView xv = to_matrix(x, "x", keep);
  Vec yv = *to_vector(y, "y");
  if (!PyList_Check(terms.ptr()))
    throw nb::type_error(("argument 'terms': expected list, got " + py_type_name(terms)).c_str());
  std::optional<Vec> wv = to_vector(weights, "weights", true);
  const std::vector<TermSpec> specs = unwrap(additive_terms(value_of(terms)));
  return wrap(without_gil([&] { return dispatch_fit_additive(family_name, specs, xv, std::move(yv), std::move(wv)); }));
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
    nb::object keep;
    const XView x = to_matrix(x_new, "x_new", keep);
    return to_numpy(without_gil([&] { return core(*self.record, x); }));
  };
}

nb::object predict_ci(const Fitted& self, nb::handle x_new, nb::handle level, nb::handle scale) {
  nb::object keep;
  const XView x = to_matrix(x_new, "x_new", keep);
  const double lv = unwrap(real_argument(value_of(level, 0), "level"));
  const Value name = value_of(scale, 0);
  const CiScale which = unwrap(ci_scale_named(unwrap(str_argument(name, "scale"))));
  return to_numpy(without_gil([&] { return wald_prediction_band(*self.record, x, lv, which); }));
}

nb::object predict_diff(const Fitted& self, nb::handle x_a, nb::handle x_b, nb::handle level) {
  nb::object keep_a, keep_b;
  const XView a = to_matrix(x_a, "x_a", keep_a), b = to_matrix(x_b, "x_b", keep_b);
  const double lv = unwrap(real_argument(value_of(level, 0), "level"));
  return to_numpy(without_gil([&] { return wald_contrast_band(*self.record, a, b, lv); }));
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

// Core errors as Python exceptions by kind (the bare message; other kinds a RuntimeError with
// their text form). A broken invariant or any unexpected C++ exception becomes InternalFailure,
// so no C++ exception ever unwinds into the interpreter.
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

nb::object fit_model_entry(const std::string& family_name, const Array<2>& x, const Array<1>& y, nb::list terms,
                           const std::optional<Array<1>>& weights, const std::optional<Array<1>>& offset,
                           const std::optional<nb::dict>& options, nb::object progress, bool progress_inner) {
  ModelCall call = unwrap(model_call(family_name, value_of(terms), options ? value_of(*options) : Value{}));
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
    call.spec.progress = watcher->observer();
  }
  const XView xv = view_of(x);
  const Vec yv = copy_of(y);
  std::optional<Vec> wv = copy_of(weights), ov = copy_of(offset);
  const ScopedFitThreads scoped(call.threads);
  nb::object result = wrap(without_gil([&] { return fit_model(call.spec, xv, yv, std::move(wv), std::move(ov)); }));
  if (raised) throw nb::python_error(std::move(*raised));
  return result;
}

nb::object predict_model_entry(const Fitted& fitted, const Array<2>& x_new, const std::optional<Array<1>>& offset,
                               const std::string& scale, std::optional<double> level) {
  const XView xv = view_of(x_new);
  const std::optional<Vec> ov = copy_of(offset);
  const Vec* off = ov ? &*ov : nullptr;
  return std::visit([](const auto& r) { return to_numpy(r); },
                    without_gil([&] { return predict_on_scale(*fitted.record, xv, off, scale, level); }));
}

ChunkPlan plan_entry(const std::string& family_name, const Array<2>& sample, nb::list terms, bool select) {
  const ModelSpec spec = unwrap(chunk_model(family_name, value_of(terms), select));
  const XView xv = view_of(sample);
  return without_gil([&] { return build_chunk_plan(spec, xv); }, false);
}

nb::object stats_entry(const Fitted& shape, const std::string& family_name, const Array<2>& x, const Array<1>& y,
                       const std::optional<Array<1>>& weights, const std::optional<Array<1>>& offset,
                       const std::optional<Array<1>>& beta, std::size_t first_row) {
  const Family family = unwrap(chunked_family(family_name));
  const XView xv = view_of(x);
  const Vec yv = copy_of(y);
  const std::optional<Vec> wv = copy_of(weights), ov = copy_of(offset), bv = copy_of(beta);
  const ChunkStats s = without_gil(
      [&] { return chunk_stats(*shape.record, family, xv, yv, wv, ov, bv ? &*bv : nullptr, first_row); }, false);
  return nb::make_tuple(to_numpy(s.xtwx), to_numpy(s.xtwz), s.ztwz, s.deviance, s.pearson, s.saturated, s.n);
}

nb::object step_entry(const ChunkPlan& plan, const Array<2>& xtwx, const Array<1>& xtwz, double ztwz, std::size_t n,
                      const std::optional<Array<1>>& start) {
  const ChunkSums sums = chunk_sums(view_of(xtwx), copy_of(xtwz), ztwz, 0.0, 0.0, 0.0, n);
  const Vec from = copy_of(start).value_or(Vec());
  const WorkingStep s = without_gil([&] { return working_step(plan, sums, from); }, false);
  return nb::make_tuple(to_numpy(s.beta), to_numpy(s.rho), s.score, s.iterations, s.converged);
}

double penalised_entry(const ChunkPlan& plan, double deviance, const Array<1>& beta, const Array<1>& rho) {
  return unwrap(penalised_deviance(plan, deviance, copy_of(beta), copy_of(rho)));
}

nb::object record_entry(const ChunkPlan& plan, const Array<2>& xtwx, const Array<1>& xtwz, double ztwz,
                        double deviance, double pearson, double saturated, std::size_t n, const Array<1>& beta,
                        const Array<1>& rho, double score, bool converged, std::size_t iterations) {
  const ChunkSums sums = chunk_sums(view_of(xtwx), copy_of(xtwz), ztwz, deviance, pearson, saturated, n);
  return wrap(unwrap(chunked_record(plan, sums, copy_of(beta), copy_of(rho), score, converged, iterations)));
}

}  // namespace

}  // namespace vorel::py

NB_MODULE(_vorel_native, m) {
  using namespace vorel;
  using namespace vorel::py;
  using namespace nb::literals;
  // Type and exception objects are process-wide, so a second interpreter cannot share them.
  static PyInterpreterState* owner = nullptr;
  if (owner != nullptr && owner != PyInterpreterState_Get())
    throw nb::import_error("vorel._vorel_native cannot be imported into a second interpreter of the same process");
  owner = PyInterpreterState_Get();
  lapack::use_single_thread();

  if (g_internal_failure == nullptr)
    g_internal_failure = PyErr_NewExceptionWithDoc("vorel._vorel_native.InternalFailure",
                                                   docs::kInternalFailureDoc, PyExc_BaseException, nullptr);
  if (g_internal_failure == nullptr) throw nb::python_error();
  nb::register_exception_translator(translate);
  nb::list all;
  m.attr("__all__") = all;
  m.attr("InternalFailure") = nb::handle(g_internal_failure);
  const auto none = nb::none();

  nb::class_<Fitted> cls(m, "FittedGam", nb::is_final(), docs::kClassDoc);
  all.append("FittedGam");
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

  // Methods, with their text signatures.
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

  // The public functions, with their text signatures.
  const auto add = [&](const char* name, const char* doc, nb::object impl) {
    m.attr(name) = with_text_signature(m, name, doc, std::move(impl));
    all.append(name);
  };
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

  // The private entry points of the modelling layer and of the chunked method.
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
