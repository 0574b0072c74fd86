// What every binding file shares: conversion of Python arguments into the core's plain values
// (arrays, and any other value as a fit/arguments.h Value that the core reads with its own
// messages), fresh NumPy results, the FittedGam holder, running core work without the GIL, and
// core errors raised as Python exceptions. Nothing here decides anything about a fit: names,
// checks and routes are the core's (fit/dispatch.h, fit/arguments.h).
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "fit/arguments.h"
#include "fit/record.h"
#include "util/eigen.h"
#include "util/error.h"
#include "util/xview.h"

namespace vorel::py {

namespace nb = nanobind;

// A core error on its way to the interpreter (translated by the module, see translate in
// module.cpp).
struct CoreError {
  VorelError error;
};

template <class T>
T unwrap(Result<T>&& r) {
  if (!r) throw CoreError{std::move(r).error()};
  return std::move(*r);
}
inline void unwrap(Status&& s) {
  if (!s) throw CoreError{std::move(s).error()};
}

// Runs `work` (returning a Result) with the GIL released; the interpreter's pending signals
// are polled meanwhile. When a signal handler raised (Ctrl-C: KeyboardInterrupt), the core has
// stopped at its next check and that exception is raised here once the work has unwound.
// Signal handlers run in the main thread only, so elsewhere the poll never takes the GIL.
struct SignalPoll {
  SignalPoll();  // with the GIL
  bool main_thread;
  std::shared_ptr<nb::object> raised = std::make_shared<nb::object>();
  bool operator()() const;  // called without the GIL
  void rethrow() const;     // with the GIL
};
void with_poll(const SignalPoll& poll, const std::function<void()>& work);

template <class F>
auto without_gil(F&& work) {
  const SignalPoll poll;
  std::optional<decltype(work())> out;
  with_poll(poll, [&] { out.emplace(work()); });
  poll.rethrow();
  return unwrap(std::move(*out));
}

// The same without the signal poll: the steps of the chunked method, which the Python loop
// around them interrupts between calls.
template <class F>
auto released(F&& work) {
  std::optional<decltype(work())> out;
  {
    nb::gil_scoped_release unlocked;
    out.emplace(work());
  }
  return unwrap(std::move(*out));
}

// The public entry points' array arguments: a native-order float64 numpy.ndarray of any
// strides, read in place (a packed copy when its strides are not whole aligned elements; `keep`
// holds what the view reads) or copied; any other argument is refused with the module's message.
struct MatrixArg {
  XView view;
  nb::object keep;
};
MatrixArg to_matrix(nb::handle obj, const char* name);
Vec to_vector(nb::handle obj, const char* name);
std::optional<Vec> to_optional_vector(nb::handle obj, const char* name);  // None is absent

// The private entry points' array arguments, converted by nanobind's own rules.
using NdMatrix = nb::ndarray<const double, nb::ndim<2>, nb::device::cpu>;
using NdVector = nb::ndarray<const double, nb::ndim<1>, nb::device::cpu>;
XView view_of(const NdMatrix& a);
Mat copy_of(const NdMatrix& a);
Vec copy_of(const NdVector& a);
std::optional<Vec> copy_of(const std::optional<NdVector>& a);

// Any other argument as the core's Value (containers converted to a fixed depth, beyond which
// they stay opaque: the core reads no deeper).
Value value_of(nb::handle obj, int depth = 8);
std::string py_type_name(nb::handle obj);

// Fresh C-ordered float64 arrays holding copies of the values.
nb::object to_numpy(const Vec& v);
nb::object to_numpy(const Mat& m);

// Sets the Python error (the text decoded leniently) / and throws it as nb::python_error.
void set_error(PyObject* type, const std::string& utf8_text) noexcept;
[[noreturn]] void raise(PyObject* type, const std::string& utf8_text);

// The Python FittedGam: a shared, never-written record, so concurrent calls need no lock.
struct Fitted {
  std::shared_ptr<const FittedGam> record;
};
nb::object wrap(FittedGam&& record);
// The record of a FittedGam argument; anything else is a TypeError "{entry}: argument '{name}'
// must be a FittedGam".
std::shared_ptr<const FittedGam> record_of(nb::handle obj, const char* entry, const char* name);

// A callable carrying the interpreter's text signature (its doc opens with "name(...)\n--\n\n")
// whose body is the nanobind function `impl`: module functions (self is the module, not passed
// on; a None module for the function of a classmethod) and methods (self passed on first).
// `slot` tells the definitions apart; each is used once.
nb::object text_signature_function(int slot, nb::handle module, const char* name, const char* doc,
                                   nb::object impl);
nb::object text_signature_method(int slot, nb::handle type, const char* name, const char* doc,
                                 nb::object impl);

void register_fitted_gam(nb::module_& m);
// The private entry points of the modelling layer and of the chunked method (entries.cpp).
void register_private_entries(nb::module_& m);

}  // namespace vorel::py
