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
#include <type_traits>
#include <utility>

#include "fit/arguments.h"
#include "fit/intervals.h"
#include "fit/record.h"
#include "util/eigen.h"
#include "util/error.h"
#include "util/xview.h"

namespace vorel::py {

namespace nb = nanobind;

// Core errors travel to the interpreter as thrown VorelErrors (see translate in module.cpp).
template <class T>
T unwrap(Result<T>&& r) {
  if (!r) throw std::move(r).error();
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// Runs `work` with the GIL released. With `poll`, the interpreter's pending signals are polled
// meanwhile: when a signal handler raised (Ctrl-C: KeyboardInterrupt), the core stops at its
// next check and that exception is raised here once the work has unwound. The chunked method's
// steps run unpolled: the Python loop around them is interrupted between calls.
void run_without_gil(const std::function<void()>& work, bool poll);

// The same for core work returning a Result, unwrapped.
template <class F>
auto without_gil(F&& work, bool poll = true) {
  std::optional<decltype(work())> out;
  run_without_gil([&] { out.emplace(work()); }, poll);
  return unwrap(std::move(*out));
}

// Array arguments as nanobind reads them: the private entry points' arrays, converted by its own
// rules, and the public ones once checked (module.cpp).
using NdMatrix = nb::ndarray<const double, nb::ndim<2>, nb::device::cpu>;
using NdVector = nb::ndarray<const double, nb::ndim<1>, nb::device::cpu>;
XView view_of(const NdMatrix& a);
Vec copy_of(const NdVector& a);
std::optional<Vec> copy_of(const std::optional<NdVector>& a);

// Any other argument as the core's Value (containers converted to a fixed depth, beyond which
// they stay opaque: the core reads no deeper).
Value value_of(nb::handle obj, int depth = 8);
std::string py_type_name(nb::handle obj);
std::string text_of(nb::handle obj);  // str(obj) as UTF-8

// Fresh C-ordered float64 arrays holding copies of the values (a band: the tuple (mean, lo, hi)).
nb::object to_numpy(const Vec& v);
nb::object to_numpy(const Mat& m);
nb::object to_numpy(const WaldBand& b);

// Sets the Python error, the text decoded leniently.
void set_error(PyObject* type, const std::string& utf8_text) noexcept;

// The Python FittedGam: a shared, never-written record, so concurrent calls need no lock.
struct Fitted {
  std::shared_ptr<const FittedGam> record;
};
nb::object wrap(FittedGam&& record);

// The private entry points of the modelling layer and of the chunked method (entries.cpp).
void register_private_entries(nb::module_& m);

}  // namespace vorel::py
