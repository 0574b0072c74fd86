// The entry points' structured arguments (term lists, term dicts, option dicts and the scalar
// parameters of `fit`) read into the core's requests. The binding converts each caller's value
// once into a Value, a plain tree that keeps what the readings here need; every rule and
// message of reading it lives here, so the binding only converts and calls.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "design/additive.h"
#include "design/model.h"
#include "fit/dispatch.h"
#include "fit/model.h"
#include "util/error.h"

namespace vorel {

// One value of the caller's. Numbers keep the interpreter's own conversions of the value, each
// with the error it raised, so that every reading reports what the interpreter would.
struct Value {
  enum class Kind { None, Bool, Int, Str, List, Tuple, Dict, Other };
  Kind kind = Kind::None;  // Int: anything with __index__ but a bool
  std::string type;        // the caller's type name
  std::string repr;        // the caller's printed form
  std::string text;        // Str: the string; an integer: its str() form
  // The conversions to an unsigned 64-bit integer through __index__ (is_integer: that step
  // succeeded; negative: its sign) and to a float.
  Result<u64> as_unsigned = fail(VorelError::internal("not converted"));
  bool is_integer = false;
  bool negative = false;
  Result<double> as_float = fail(VorelError::internal("not converted"));
  std::vector<Value> items;  // List and Tuple: the elements; Dict: the values
  std::vector<std::optional<std::string>> keys;  // Dict: the keys, absent when not a str
};

// A str, and a real-number, argument of an entry point (the view reads the value's text).
Result<std::string_view> str_argument(const Value& v, const char* name);
Result<double> real_argument(const Value& v, const char* name);

// The parameters of `fit` after its arrays, in its argument order: k, design, theta, nu,
// sigma2, tweedie_p, tweedie_phi, r, tau, elf_sigma, elf_lambda (None: absent). The first
// failing one is reported; `design` keeps reading its value's text.
Status read_fit_parameters(FitRequest& q, const std::array<Value, 11>& values);

// The `(col, basis_name[, k])` and `((col_a, col_b), "te"[, (k_a, k_b)])` tuples of a
// `fit_additive` list, each judged in turn.
Result<std::vector<TermSpec>> additive_terms(const Value& list);

// The term dicts of a `_fit_model` (or `_chunk_plan`) list.
Result<std::vector<ModelTerm>> model_terms(const Value& list);

// A `_fit_model` call's model: its term dicts, then its options dict (None: no options) — the
// family parameters by name, "select" and "n_threads" — then the family resolved with its
// parameters checked. An unknown option name is refused so that a misspelt option is not ignored.
struct ModelCall {
  ModelSpec spec;  // without a progress observer
  // Threads of the fit's independent inner fits: 0 for every core; absent, the fit's own default.
  std::optional<unsigned> threads;
};
Result<ModelCall> model_call(std::string_view family_name, const Value& terms, const Value& options);

// A `_chunk_plan` call's model: a family the chunked method fits, then its term dicts.
Result<ModelSpec> chunk_model(std::string_view family_name, const Value& terms, bool select);

}  // namespace vorel
