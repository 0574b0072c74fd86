#include "bindings/boundary.h"

#include "util/interrupt.h"

namespace vorel::py {

namespace {

[[noreturn]] void fail_python() { throw nb::python_error(); }

// A new reference to a str (null when the call that made it failed) as UTF-8.
std::string utf8_of(PyObject* made) {
  const nb::object s = nb::steal(made);
  Py_ssize_t size = 0;
  const char* utf8 = s.is_valid() ? PyUnicode_AsUTF8AndSize(s.ptr(), &size) : nullptr;
  if (utf8 == nullptr) fail_python();
  return {utf8, static_cast<std::size_t>(size)};
}

}  // namespace

void set_error(PyObject* type, const std::string& utf8_text) noexcept {
  PyObject* msg = PyUnicode_DecodeUTF8(utf8_text.data(), static_cast<Py_ssize_t>(utf8_text.size()), "replace");
  if (msg == nullptr) return;
  PyErr_SetObject(type, msg);
  Py_DECREF(msg);
}

std::string py_type_name(nb::handle obj) { return Py_TYPE(obj.ptr())->tp_name; }

std::string text_of(nb::handle obj) { return utf8_of(PyObject_Str(obj.ptr())); }

XView view_of(const NdMatrix& a) {
  return XView{a.data(), a.shape(0), a.shape(1), static_cast<std::ptrdiff_t>(a.stride(0)),
               static_cast<std::ptrdiff_t>(a.stride(1))};
}

Vec copy_of(const NdVector& a) {
  Vec out(static_cast<Eigen::Index>(a.shape(0)));
  for (std::size_t i = 0; i < a.shape(0); ++i)
    out[static_cast<Eigen::Index>(i)] = a.data()[static_cast<std::ptrdiff_t>(i) * a.stride(0)];
  return out;
}

std::optional<Vec> copy_of(const std::optional<NdVector>& a) {
  if (!a) return std::nullopt;
  return copy_of(*a);
}

namespace {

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

}  // namespace

Value value_of(nb::handle obj, int depth) {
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
    if (!items.is_valid()) fail_python();
    for (nb::handle kv : items) {
      const nb::handle key = PyTuple_GET_ITEM(kv.ptr(), 0);
      v.keys.push_back(PyUnicode_Check(key.ptr()) ? std::optional(utf8_of(Py_NewRef(key.ptr()))) : std::nullopt);
      v.items.push_back(value_of(PyTuple_GET_ITEM(kv.ptr(), 1), depth - 1));
    }
  }
  return v;
}

template <class M>
nb::object owned_array(M&& values, std::initializer_list<std::size_t> shape) {
  if (values.size() == 0) {  // no buffer to hand over
    nb::list dims;
    for (std::size_t d : shape) dims.append(d);
    return nb::module_::import_("numpy").attr("empty")(nb::tuple(dims));
  }
  auto* held = new std::decay_t<M>(std::forward<M>(values));
  nb::capsule owner(held, [](void* p) noexcept { delete static_cast<std::decay_t<M>*>(p); });
  return nb::ndarray<nb::numpy, double>(held->data(), shape.size(), shape.begin(), owner).cast();
}

nb::object to_numpy(const Vec& v) { return owned_array(Vec(v), {static_cast<std::size_t>(v.size())}); }

nb::object to_numpy(const Mat& m) {
  return owned_array(RowMat(m), {static_cast<std::size_t>(m.rows()), static_cast<std::size_t>(m.cols())});
}

nb::object to_numpy(const WaldBand& b) { return nb::make_tuple(to_numpy(b.mean), to_numpy(b.lo), to_numpy(b.hi)); }

nb::object wrap(FittedGam&& record) {
  return nb::cast(Fitted{std::make_shared<const FittedGam>(std::move(record))}, nb::rv_policy::move);
}

// --- GIL release and signals -----------------------------------------------------------------

void run_without_gil(const std::function<void()>& work, bool poll) {
  if (!poll) {
    nb::gil_scoped_release release;
    return work();
  }
  // Signal handlers run in the main thread only, so elsewhere the poll never takes the GIL.
  const bool main_thread = nb::cast<unsigned long>(nb::module_::import_("threading").attr("main_thread")().attr(
                               "ident")) == PyThread_get_thread_ident();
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
    work();
  }
  if (!raised.is_valid()) return;
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(raised.ptr())), raised.ptr());
  fail_python();
}

}  // namespace vorel::py
