/*
 * Turns the caller's parsed argument values (trees of dicts, lists, tuples and scalars) into fit
 * requests and model specifications, with error messages that name the argument or term at fault.
 * TermReader wraps one term dict and reads its fields, putting a location string in front of every
 * message. smooth_spec reads the smooth kinds; model_term adds linear, factor and by terms on top
 * of it, and additive_term reads the older tuple form instead. model_call and chunk_model build a
 * whole spec from a terms list (and, for model_call, options), and read_fit_parameters fills a
 * FitRequest from eleven positional values. Each reader stops at its first failure through
 * VOREL_TRY and returns it.
 */
#include "fit/arguments.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

#include "design/margin.h"
#include "fit/chunked.h"
#include "util/format.h"

namespace vorel {

namespace {

using Kind = Value::Kind;

// Type errors are for a value of the wrong kind; value errors are for a value of the right kind
// that is out of range or of the wrong shape.
std::unexpected<VorelError> type_error(std::string m) { return fail(VorelError::invalid_type(std::move(m))); }
std::unexpected<VorelError> value_error(std::string m) { return fail(VorelError::invalid(std::move(m))); }

bool is_sequence(const Value& v) { return v.kind == Kind::List || v.kind == Kind::Tuple; }

// A conversion's outcome; a type error is prefixed by the argument's name when one is given.
template <class T>
Result<T> named(const Result<T>& r, const char* name) {
  // A success, a missing name or any error kind other than InvalidType passes through unchanged;
  // only a type error gets the prefix, e.g. "argument 'k': ...".
  if (r || name == nullptr || r.error().kind != ErrorKind::InvalidType) return r;
  return type_error("argument '" + std::string(name) + "': " + r.error().message);
}

// A non-negative integer below 2**63 (bool refused); `what` names it in the message.
Result<u64> as_index(const Value& v, const std::string& what) {
  if (v.kind != Kind::Int) return type_error(what + " must be an integer");
  // A non-integer Int value yields its own conversion result, error or value, with no range check.
  if (!v.is_integer) return v.as_unsigned;
  // The bound keeps the value in a signed 64-bit range: 2**63 itself is refused, and so is a
  // negative integer or one with no unsigned form. The message quotes the value's text.
  if (v.negative || !v.as_unsigned || *v.as_unsigned > static_cast<u64>(INT64_MAX))
    return value_error(what + " must be an integer in [0, 2**63); got " + v.text);
  return *v.as_unsigned;
}

// A real number (neither a str nor a bool); `what` names it in messages.
Result<double> as_real(const Value& v, const std::string& what) {
  // Only Str and Bool are refused here; any other kind yields as_float's own result.
  if (v.kind == Kind::Str || v.kind == Kind::Bool) return type_error(what + " must be a real number");
  return v.as_float;
}

// The value under `key` of a dict, or null.
const Value* find(const Value& dict, std::string_view key) {
  // A linear scan that returns the first match, so with duplicate keys the first one wins; null
  // (non-str) keys never match.
  for (std::size_t i = 0; i < dict.keys.size(); ++i)
    if (dict.keys[i] && *dict.keys[i] == key) return &dict.items[i];
  return nullptr;
}

// A term dict's fields, read with messages that name the term.
class TermReader {
 public:
  static Result<TermReader> of(const Value& item, std::string at) {
    // `at` becomes the prefix of every message this reader gives, e.g. "_fit_model: term 0
    // (s(x))".
    if (item.kind != Kind::Dict) return type_error(at + " must be a dict");
    return TermReader(item, std::move(at));
  }

  bool has(const char* key) const {
    const Value* v = find(d_, key);
    // A key mapped to None counts as absent, so an optional field given as None takes its default.
    return v != nullptr && v->kind != Kind::None;
  }

  Result<const Value*> get(const char* key) const {
    // Unlike has, a key that is present with None counts as found, and the None reaches the
    // caller's conversion.
    if (const Value* v = find(d_, key)) return v;
    return value_error(at_ + " lacks the key \"" + key + "\"");
  }

  Result<std::string> str(const char* key) const {
    VOREL_TRY(const Value* v, get(key));
    if (v->kind != Kind::Str) return type_error(at_ + ": \"" + key + "\" must be a str");
    return v->text;
  }

  Result<u64> uint(const char* key) const {
    VOREL_TRY(const Value* v, get(key));
    return as_index(*v, at_ + ": \"" + key + "\"");
  }

  Result<u64> uint_or(const char* key, u64 fallback) const {
    // Both an absent key and a None value give the fallback.
    if (!has(key)) return fallback;
    return uint(key);
  }

  Result<std::vector<u64>> uints(const char* key, std::size_t count) const {
    return listed<u64>(key, count, as_index, "a list of integers", "integer", "integers");
  }

  Result<std::vector<std::string>> names_or_empty(const char* key) const {
    if (!has(key)) return std::vector<std::string>{};
    const Value& v = *find(d_, key);
    // Any non-str entry refuses the whole list with one message that does not name the entry.
    const auto refused = type_error(at_ + ": \"" + key + "\" must be a list of str");
    if (!is_sequence(v)) return refused;
    std::vector<std::string> out;
    for (const Value& s : v.items) {
      if (s.kind != Kind::Str) return refused;
      out.push_back(s.text);
    }
    return out;
  }

  // A list (or tuple) of `count` entries, each read by `read` (None entries given to `read` too);
  // `kind` names what the value must be, `one` and `many` what it lists.
  template <class T, class Read>
  Result<std::vector<T>> listed(const char* key, std::size_t count, Read read, const char* kind = "a list",
                                const char* one = "entry", const char* many = "entries") const {
    VOREL_TRY(const Value* v, get(key));
    if (!is_sequence(*v)) return type_error(at_ + ": \"" + key + "\" must be " + kind);
    // The length is checked before any entry is read, so a wrong count is reported even when
    // entries are also bad.
    if (v->items.size() != count)
      return value_error(at_ + ": \"" + key + "\" must list " + std::to_string(count) + " " +
                         (count == 1 ? one : many) + "; got " + std::to_string(v->items.size()));
    std::vector<T> out;
    for (std::size_t i = 0; i < count; ++i) {
      // Entry messages carry the index, e.g. `... : "cols"[1] must be an integer`.
      VOREL_TRY(T x, read(v->items[i], at_ + ": \"" + key + "\"[" + std::to_string(i) + "]"));
      out.push_back(std::move(x));
    }
    return out;
  }

  const std::string& at() const { return at_; }

 private:
  // d_ is a reference: the Value a reader wraps must outlive the reader.
  TermReader(const Value& d, std::string at) : d_(d), at_(std::move(at)) {}

  const Value& d_;
  std::string at_;
};

using Period = std::optional<std::pair<double, double>>;

// None, or a (lo, hi) pair of reals.
Result<Period> period_of(const Value& v, const std::string& what) {
  if (v.kind == Kind::None) return Period{};
  if (!is_sequence(v)) return type_error(what + " must be None or a (lo, hi) pair");
  if (v.items.size() != 2) return value_error(what + " must be a (lo, hi) pair");
  // Both bounds are read as reals; their order is not checked here.
  VOREL_TRY(const double lo, as_real(v.items[0], what + "[0]"));
  VOREL_TRY(const double hi, as_real(v.items[1], what + "[1]"));
  return Period{std::make_pair(lo, hi)};
}

Result<MarginKind> margin_of(const Value& v, const std::string& what) {
  if (v.kind != Kind::Str) return type_error(what + " must be a str");
  const auto m = margin_kind(v.text);
  // margin_kind gives an empty optional for any name it does not know.
  if (!m) return value_error(what + " must be \"cr\", \"cc\" or \"ps\"; got " + quote_name(v.text));
  return *m;
}

// The fixed smoothing parameters of a term: None entries (or NaN) are left to the fit.
Result<std::vector<double>> sp_of(const TermReader& r, std::size_t count) {
  // An absent or None "sp" gives an empty vector. Otherwise the list must have exactly `count`
  // entries, where a None becomes NaN.
  if (!r.has("sp")) return std::vector<double>{};
  return r.listed<double>("sp", count, [](const Value& v, const std::string& what) -> Result<double> {
    if (v.kind == Kind::None) return std::nan("");
    return as_real(v, what);
  });
}

// The smooth kinds that may also stand inside a by term.
Result<TermSpec> smooth_spec(const TermReader& r, const std::string& kind) {
  TermSpec t{};
  // These four kinds share one column, a k defaulting to 10, and an optional sp.
  if (kind == "cr" || kind == "cr_stable" || kind == "cc" || kind == "ps") {
    t.kind = kind == "cr" ? TermSpec::Kind::Cr : kind == "cr_stable" ? TermSpec::Kind::CrStable
             : kind == "cc" ? TermSpec::Kind::Cc : TermSpec::Kind::Ps;
    VOREL_TRY(const auto cols, r.uints("cols", 1));
    t.col = cols[0];
    VOREL_TRY(t.k, r.uint_or("k", 10));
    // "period" is read only for "cc"; for the other three kinds it is ignored.
    if (kind == "cc" && r.has("period")) {
      VOREL_TRY(const Value* p, r.get("period"));
      VOREL_TRY(t.period, period_of(*p, r.at() + ": \"period\""));
    }
    if (kind == "ps") {
      VOREL_TRY(t.m, r.uint_or("m", 2));
    }
  } else if (kind == "tp") {
    t.kind = TermSpec::Kind::Tp;
    VOREL_TRY(const Value* c, r.get("cols"));
    // The required count is the list's own length, so a tp term takes any number of columns. A
    // value that is not a list gets count 0 and then fails listed's type check.
    VOREL_TRY(t.cols, r.uints("cols", is_sequence(*c) ? c->items.size() : 0));
    VOREL_TRY(t.k, r.uint_or("k", 10));
    if (r.has("max_knots")) {
      VOREL_TRY(t.max_knots, r.uint("max_knots"));
    }
  } else if (kind == "re") {
    t.kind = TermSpec::Kind::Re;
    VOREL_TRY(const auto cols, r.uints("cols", 1));
    t.col = cols[0];
  } else if (kind == "te") {
    t.kind = TermSpec::Kind::Te;
    VOREL_TRY(const auto c, r.uints("cols", 2));
    t.col_a = c[0];
    t.col_b = c[1];
    // Both margins default to k = 10; bs, m and period are kept only when given, and each must
    // then list exactly two entries.
    std::vector<u64> k{10, 10};
    if (r.has("k")) {
      VOREL_TRY(k, r.uints("k", 2));
    }
    t.k_a = k[0];
    t.k_b = k[1];
    if (r.has("bs")) {
      VOREL_TRY(const auto bs, r.listed<MarginKind>("bs", 2, margin_of));
      t.bs_a = bs[0];
      t.bs_b = bs[1];
    }
    if (r.has("m")) {
      VOREL_TRY(const auto m, r.uints("m", 2));
      t.m_a = m[0];
      t.m_b = m[1];
    }
    if (r.has("period")) {
      VOREL_TRY(const auto p, r.listed<Period>("period", 2, period_of));
      t.period_a = p[0];
      t.period_b = p[1];
    }
  } else {
    // Every kind that reaches here is unknown, including linear, factor and by when they stand
    // inside a by term.
    return value_error(r.at() + ": unknown kind " + quote_name(kind) +
                       "; expected \"cr\", \"cr_stable\", \"cc\", \"ps\", \"tp\", \"re\", \"te\", "
                       "\"linear\", \"factor\" or \"by\"");
  }
  // Read last because the number of penalties, and so the number of sp entries, depends on the
  // kind and margins read above.
  VOREL_TRY(t.sp, sp_of(r, term_penalty_count(t)));
  return t;
}

Result<ModelTerm> model_term(const Value& item, std::size_t i) {
  const std::string at = "_fit_model: term " + std::to_string(i);
  // A first reader with only the index reads the label, so an error in the label itself does not
  // quote it; every later message then names the term by index and label.
  VOREL_TRY(const TermReader first, TermReader::of(item, at));
  VOREL_TRY(const std::string label, first.str("label"));
  VOREL_TRY(const TermReader r, TermReader::of(item, at + " (" + label + ")"));
  VOREL_TRY(const std::string kind, r.str("kind"));
  ModelTerm t{label, TermSpec{}};
  if (kind == "linear") {
    VOREL_TRY(const auto cols, r.uints("cols", 1));
    t.kind = LinearTermSpec{cols[0]};
  } else if (kind == "factor") {
    VOREL_TRY(const auto cols, r.uints("cols", 1));
    VOREL_TRY(const u64 n_levels, r.uint("n_levels"));
    VOREL_TRY(auto levels, r.names_or_empty("levels"));
    t.kind = FactorTermSpec{cols[0], n_levels, std::move(levels)};
  } else if (kind == "by") {
    VOREL_TRY(const Value* smooth, r.get("smooth"));
    // The inner dict gets its own location, `...: "smooth"`, and its kind goes only through
    // smooth_spec.
    VOREL_TRY(const TermReader inner, TermReader::of(*smooth, r.at() + ": \"smooth\""));
    VOREL_TRY(const std::string inner_kind, inner.str("kind"));
    VOREL_TRY(TermSpec s, smooth_spec(inner, inner_kind));
    VOREL_TRY(const u64 by_col, r.uint("by_col"));
    VOREL_TRY(const u64 n_levels, r.uint("n_levels"));
    VOREL_TRY(auto levels, r.names_or_empty("levels"));
    t.kind = ByTermSpec{std::move(s), by_col, n_levels, std::move(levels)};
  } else {
    VOREL_TRY(t.kind, smooth_spec(r, kind));
  }
  return t;
}

// One `fit_additive` tuple; the messages name the term by its index i.
Result<TermSpec> additive_term(const Value& item, std::size_t i) {
  const std::string at = "fit_additive: term " + std::to_string(i);
  // Accepted shapes: (col, basis[, k]), or ((col_a, col_b), "te"[, (k_a, k_b)]).
  if (item.kind != Kind::Tuple) return value_error(at + " must be a tuple; got " + item.repr);
  const std::vector<Value>& t = item.items;
  if (t.size() < 2) return value_error(at + " tuple must have at least 2 elements");
  // The message has the wording and type name of a failed Python str conversion.
  if (t[1].kind != Kind::Str) return type_error("'" + t[1].type + "' object cannot be converted to str");
  const std::string& basis = t[1].text;
  TermSpec out{};
  if (basis == "te") {
    const std::string te = "fit_additive: tensor term " + std::to_string(i);
    const auto pair = [&](const Value& v, const std::string& shape, const char* what, u64& a, u64& b) -> Status {
      if (v.kind != Kind::Tuple) return value_error(te + " " + shape + " tuple");
      if (v.items.size() != 2) return value_error(te + " " + what + " tuple must have exactly 2 elements");
      // Each element keeps the error of its own unsigned conversion.
      VOREL_TRY(a, v.items[0].as_unsigned);
      VOREL_TRY(b, v.items[1].as_unsigned);
      return {};
    };
    out.kind = TermSpec::Kind::Te;
    VOREL_CHECK(pair(t[0], "first element must be a (col_a, col_b)", "cols", out.col_a, out.col_b));
    if (t.size() >= 3) VOREL_CHECK(pair(t[2], "k must be a (k_a, k_b)", "k", out.k_a, out.k_b));
    return out;
  }
  // The column is read before the basis name is judged, and its conversion error is replaced.
  if (!t[0].as_unsigned)
    return value_error("fit_additive: univariate term " + std::to_string(i) +
                       " first element must be an integer column index");
  out.col = *t[0].as_unsigned;
  VOREL_TRY(out.kind, additive_term_kind(basis, i));
  // A random-effect term takes no basis size, so a third element is ignored for it.
  if (out.kind != TermSpec::Kind::Re && t.size() >= 3) {
    VOREL_TRY(out.k, t[2].as_unsigned);
  }
  return out;
}

// Maps an option name to its real-valued FitRequest field, or null. "r" is left out because it is
// an integer and is read separately.
std::optional<double>* family_parameter(FitRequest& q, std::string_view key) {
  if (key == "theta") return &q.theta;
  if (key == "nu") return &q.nu;
  if (key == "sigma2") return &q.sigma2;
  if (key == "tweedie_p") return &q.tweedie_p;
  if (key == "tweedie_phi") return &q.tweedie_phi;
  if (key == "tau") return &q.tau;
  if (key == "elf_sigma") return &q.elf_sigma;
  if (key == "elf_lambda") return &q.elf_lambda;
  return nullptr;
}

}  // namespace

Result<std::string_view> str_argument(const Value& v, const char* name) {
  if (v.kind != Kind::Str) return type_error("argument '" + std::string(name) + "': expected str, got " + v.type);
  return std::string_view(v.text);
}

Result<double> real_argument(const Value& v, const char* name) { return named(v.as_float, name); }

Status read_fit_parameters(FitRequest& q, const std::array<Value, 11>& values) {
  VOREL_TRY(q.k, named(values[0].as_unsigned, "k"));
  VOREL_TRY(q.design, str_argument(values[1], "design"));
  // The order matches values[2] to values[10]; values[0] is k and values[1] is the design.
  constexpr const char* names[] = {"theta", "nu", "sigma2", "tweedie_p", "tweedie_phi",
                                   "r", "tau", "elf_sigma", "elf_lambda"};
  for (std::size_t i = 0; i < std::size(names); ++i) {
    const Value& v = values[i + 2];
    // A None leaves the field as it was.
    if (v.kind == Kind::None) continue;
    if (std::optional<double>* real = family_parameter(q, names[i])) {
      VOREL_TRY(*real, real_argument(v, names[i]));
    } else {
      // "r" is the only name with no real field, so it alone reaches this branch and is read as an
      // unsigned integer.
      VOREL_TRY(q.r, named(v.as_unsigned, names[i]));
    }
  }
  return {};
}

namespace {

// Every item of a list read by `read(item, index)`; the first failure is the result.
template <class T, class Read>
Result<std::vector<T>> each_item(const Value& list, Read read) {
  std::vector<T> out;
  for (std::size_t i = 0; i < list.items.size(); ++i) {
    VOREL_TRY(T t, read(list.items[i], i));
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace

Result<std::vector<TermSpec>> additive_terms(const Value& list) { return each_item<TermSpec>(list, additive_term); }

Result<std::vector<ModelTerm>> model_terms(const Value& list) { return each_item<ModelTerm>(list, model_term); }

Result<ModelCall> model_call(std::string_view family_name, const Value& terms, const Value& options) {
  ModelCall o;
  o.spec.family_name = family_name;
  VOREL_TRY(o.spec.terms, model_terms(terms));
  FitRequest family;
  family.family_name = family_name;
  for (std::size_t i = 0; i < options.keys.size(); ++i) {
    // A null key means an option name that is not a str.
    if (!options.keys[i]) return type_error("_fit_model: option names must be str");
    const std::string& key = *options.keys[i];
    const Value& v = options.items[i];
    if (std::optional<double>* real = family_parameter(family, key)) {
      // Only str is refused for a real option; other kinds go through as_float, and None leaves
      // the field unset.
      if (v.kind == Kind::Str) return type_error("_fit_model: option \"" + key + "\" must be a real number");
      if (v.kind != Kind::None) {
        VOREL_TRY(*real, v.as_float);
      }
    } else if (key == "r") {
      if (v.kind != Kind::None) {
        VOREL_TRY(family.r, as_index(v, "_fit_model: option \"r\""));
      }
    } else if (key != "select" && key != "n_threads") {
      return value_error("_fit_model: unknown option " + quote_name(key) +
                         "; expected theta, nu, sigma2, tweedie_p, tweedie_phi, r, tau, elf_sigma, "
                         "elf_lambda, select or n_threads");
    }
  }
  if (const Value* v = find(options, "select")) {
    if (v->kind != Kind::Bool) return type_error("_fit_model: option \"select\" must be a bool");
    // A bool stores true as as_unsigned == 1.
    o.spec.select = v->as_unsigned == 1u;
  }
  if (const Value* v = find(options, "n_threads")) {
    // None stores 0 threads.
    if (v->kind == Kind::None) {
      o.threads = 0u;
    } else {
      VOREL_TRY(const u64 t, as_index(*v, "n_threads"));
      if (t < 1) return value_error("n_threads must be a positive integer or None; got n_threads=" + v->repr);
      // Capped at 2**16, so n_threads = 100000 gives 65536.
      o.threads = static_cast<unsigned>(std::min<u64>(t, 1u << 16));
    }
  }
  // The family is resolved only after every option has been stored, so it sees all the parameters.
  VOREL_TRY(o.spec.family, resolve_family(family));
  return o;
}

Result<ModelSpec> chunk_model(std::string_view family_name, const Value& terms, bool select) {
  ModelSpec spec;
  spec.family_name = family_name;
  // The family is checked before the terms, so an unknown family is reported even when the terms
  // are also bad.
  VOREL_TRY(spec.family, chunked_family(family_name));
  VOREL_TRY(spec.terms, model_terms(terms));
  spec.select = select;
  return spec;
}

}  // namespace vorel
