// Python surface of vorel: registers, in this order, the FittedGam class, `fit` and
// `fit_additive` (each appended to __all__) and the private entry points; InternalFailure is a
// module attribute outside __all__. The entry points convert their arguments, hand them to the
// core's readers and dispatch with the GIL released, and wrap the result.
#include "bindings/boundary.h"
#include "fit/dispatch.h"
#include "fit/docs.h"
#include "util/lapack.h"

namespace vorel::py {

namespace {

PyObject* g_internal_failure = nullptr;  // created once, lives for the process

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
  const std::array<Value, 11> rest{value_of(k, 0),         value_of(design, 0),     value_of(theta, 0),
                                   value_of(nu, 0),        value_of(sigma2, 0),     value_of(tweedie_p, 0),
                                   value_of(tweedie_phi, 0), value_of(r, 0),        value_of(tau, 0),
                                   value_of(elf_sigma, 0), value_of(elf_lambda, 0)};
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
    raise(PyExc_TypeError, "argument 'terms': expected list, got " + py_type_name(terms));
  std::optional<Vec> wv = to_optional_vector(weights, "weights");
  const std::vector<TermSpec> specs = unwrap(additive_terms(value_of(terms)));
  return wrap(without_gil([&] {
    return dispatch_fit_additive(family_name, specs, xm.view, std::move(yv), std::move(wv));
  }));
}

// Core errors: InvalidParameter -> ValueError (bare message), InvalidType -> TypeError,
// OutOfRange -> OverflowError, Internal -> InternalFailure, NotImplemented ->
// NotImplementedError, Interrupted -> KeyboardInterrupt, every other kind -> RuntimeError with
// its text form. A broken invariant or any unexpected C++ exception becomes InternalFailure, so
// no C++ exception ever unwinds into the interpreter.
void translate(const std::exception_ptr& p, void*) {
  try {
    std::rethrow_exception(p);
  } catch (const CoreError& c) {
    const VorelError& e = c.error;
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

void register_entries(nb::module_& m) {
  nb::list all = m.attr("__all__");
  const auto add = [&](int slot, const char* name, const char* doc, nb::object impl) {
    m.attr(name) = text_signature_function(slot, m, name, doc, std::move(impl));
    all.append(name);
  };
  const auto none = nb::none();
  const auto arg = [](const char* name) { return nb::arg(name).none(); };  // None is a value here
  add(0, "fit", docs::kFitDoc,
      nb::cpp_function(fit_entry, nb::name("fit"), arg("family_name"), arg("x"), arg("y"),
                       arg("weights") = none, arg("k") = 10, arg("design") = "cr",
                       arg("theta") = none, arg("nu") = none, arg("sigma2") = none,
                       arg("tweedie_p") = none, arg("tweedie_phi") = none, arg("r") = none,
                       arg("tau") = none, arg("elf_sigma") = none, arg("elf_lambda") = none));
  add(1, "fit_additive", docs::kFitAdditiveDoc,
      nb::cpp_function(fit_additive_entry, nb::name("fit_additive"), arg("family_name"), arg("x"),
                       arg("y"), arg("terms"), arg("weights") = none));
}

}  // namespace

}  // namespace vorel::py

NB_MODULE(_vorel_native, m) {
  using namespace vorel::py;
  // Type and exception objects are process-wide, so a second interpreter cannot share them.
  static PyInterpreterState* owner = nullptr;
  if (owner != nullptr && owner != PyInterpreterState_Get())
    raise(PyExc_ImportError, "vorel._vorel_native cannot be imported into a second interpreter of the same process");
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
  register_entries(m);
  register_private_entries(m);
}
