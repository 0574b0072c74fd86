// Bases and designs, exposed to pytest. Predictors cross as plain dicts so that tests can build
// corrupted ones freely.
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "basis/cr_spline.h"
#include "design/additive.h"
#include "design/cr.h"
#include "design/cr_gram.h"
#include "design/cr_stable.h"
#include "design/finite.h"
#include "design/penalty_rank.h"
#include "design/predictor.h"
#include "design/re.h"
#include "design/tensor.h"
#include "inner/gram.h"
#include "testing/predictor_dict.h"
#include "testing/registry.h"
#include "util/format.h"
#include "util/lapack.h"
#include "util/sort.h"
#include "util/worker_pool.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace vorel::testing {

namespace {

using In2 = nb::ndarray<const double, nb::ndim<2>, nb::device::cpu>;
using In1 = nb::ndarray<const double, nb::ndim<1>, nb::device::cpu>;
using Out = nb::ndarray<nb::numpy, double>;

// Maps the error kind onto a Python exception. InvalidParameter becomes a ValueError through
// nb::value_error, and every other kind becomes a std::runtime_error carrying the formatted error.
// It is [[noreturn]], so callers such as unwrap need no value after calling it.
[[noreturn]] void raise(const VorelError& e) {
  if (e.kind == ErrorKind::InvalidParameter) throw nb::value_error(e.message.c_str());
  throw std::runtime_error(to_string(e));
}

// Moves the value out of a successful Result, or raises through raise(), so each binding can
// return plain values to Python.
template <class T>
T unwrap(Result<T> r) {
  if (!r) raise(r.error());
  return std::move(*r);
}

// Wraps the numpy buffer without copying, passing both strides through so a transposed or sliced
// array is read in place. The view is valid only while `a` is alive, which here is the duration of
// the bound call.
XView view(const In2& a) {
  return XView{a.data(), a.shape(0), a.shape(1), static_cast<std::ptrdiff_t>(a.stride(0)),
               static_cast<std::ptrdiff_t>(a.stride(1))};
}

// Copies element by element through a(i), which honours the array's stride, so a non-contiguous
// input still gives a dense Vec.
Vec vec(const In1& a) {
  Vec v(static_cast<Eigen::Index>(a.shape(0)));
  for (std::size_t i = 0; i < a.shape(0); ++i) v[static_cast<Eigen::Index>(i)] = a(i);
  return v;
}

// Copies element by element through a(i, j), so any stride order of the input yields the same Mat.
Mat mat(const In2& a) {
  Mat m(static_cast<Eigen::Index>(a.shape(0)), static_cast<Eigen::Index>(a.shape(1)));
  for (std::size_t i = 0; i < a.shape(0); ++i)
    for (std::size_t j = 0; j < a.shape(1); ++j) m(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = a(i, j);
  return m;
}

// Allocates at least one double, so a 0 x 0 or 0 x n matrix still gets a real buffer to hand to
// numpy. It writes through a row-major map so numpy's C-order shape matches: a 2 x 3 Mat fills six
// doubles, row by row, and numpy sees shape (2, 3). The capsule owns the buffer and frees it with
// delete[] when the numpy array is released.
Out out_mat(const Mat& m) {
  auto* buf = new double[static_cast<std::size_t>(std::max<Eigen::Index>(m.size(), 1))];
  Eigen::Map<RowMat>(buf, m.rows(), m.cols()) = m;
  nb::capsule owner(buf, [](void* p) noexcept { delete[] static_cast<double*>(p); });
  return Out(buf, {static_cast<std::size_t>(m.rows()), static_cast<std::size_t>(m.cols())}, owner);
}

// Same ownership scheme as out_mat, for a one-dimensional array. An empty Vec gives numpy shape
// (0,) over a one-element allocation.
Out out_vec(const Vec& v) {
  auto* buf = new double[static_cast<std::size_t>(std::max<Eigen::Index>(v.size(), 1))];
  for (Eigen::Index i = 0; i < v.size(); ++i) buf[i] = v[i];
  nb::capsule owner(buf, [](void* p) noexcept { delete[] static_cast<double*>(p); });
  return Out(buf, {static_cast<std::size_t>(v.size())}, owner);
}

// Python dict/array -> core values (any numeric sequence goes through numpy).
nb::object np() { return nb::module_::import_("numpy"); }
// ascontiguousarray with float64 turns lists, integer arrays or a scalar into a 1-D double array
// before the In1 cast. A scalar 3 becomes a length-1 vector, since ascontiguousarray returns at
// least one dimension.
Vec vec_of(nb::handle o) { return vec(nb::cast<In1>(np().attr("ascontiguousarray")(o, "dtype"_a = "float64"))); }
// ndmin=2 lets a flat sequence pass the two-dimensional cast. A list of n numbers becomes a 1 x n
// matrix.
Mat mat_of(nb::handle o) {
  nb::object a = np().attr("array")(o, "dtype"_a = "float64", "ndmin"_a = 2);
  return mat(nb::cast<In2>(a));
}

// ("cr", col, k) | ("cr_stable", col, k) | ("re", col) | ("te", col_a, col_b, k_a, k_b)
TermSpec term_of(nb::tuple t) {
  // The first tuple entry selects the layout of the remaining entries.
  std::string kind = nb::cast<std::string>(t[0]);
  TermSpec s{};
  // A tensor term reads exactly four more entries: two columns, then two basis sizes.
  if (kind == "te") {
    s.kind = TermSpec::Kind::Te;
    s.col_a = nb::cast<u64>(t[1]);
    s.col_b = nb::cast<u64>(t[2]);
    s.k_a = nb::cast<u64>(t[3]);
    s.k_b = nb::cast<u64>(t[4]);
    return s;
  }
  // The chained choice maps every kind that is not cr or cr_stable onto Re. The check on the next
  // line is what rejects unknown kinds.
  s.kind = kind == "cr" ? TermSpec::Kind::Cr : kind == "cr_stable" ? TermSpec::Kind::CrStable : TermSpec::Kind::Re;
  if (kind != "cr" && kind != "cr_stable" && kind != "re") throw nb::value_error("unknown term kind");
  s.col = nb::cast<u64>(t[1]);
  // k is optional for the one-column kinds. ("re", 3) leaves s.k at the value-initialised default
  // from TermSpec{}.
  if (nb::len(t) > 2) s.k = nb::cast<u64>(t[2]);
  return s;
}

}  // namespace

// Each alternative of the Predictor variant writes a "kind" tag plus its own fields under the keys
// that from_dict reads back. Vectors and matrices are returned as fresh numpy arrays, and scalars
// and lists as Python values.
nb::dict to_dict(const Predictor& p) {
  nb::dict d;
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, CrPredictor>) {
          d["kind"] = "cr";
          d["knots"] = out_vec(v.knots);
          d["centring"] = out_mat(v.centring);
        } else if constexpr (std::is_same_v<T, RePredictor>) {
          d["kind"] = "re";
          d["levels"] = v.levels;
        } else if constexpr (std::is_same_v<T, CrStablePredictor>) {
          d["kind"] = "cr_stable";
          d["knots"] = out_vec(v.knots);
          d["centring"] = out_mat(v.centring);
          d["reparam_v"] = out_mat(v.reparam_v);
        } else if constexpr (std::is_same_v<T, TensorPredictor>) {
          d["kind"] = "tensor";
          d["col_a"] = v.col_a;
          d["col_b"] = v.col_b;
          d["bs_a"] = v.bs_a;
          d["bs_b"] = v.bs_b;
          d["knots_a"] = out_vec(v.knots_a);
          d["knots_b"] = out_vec(v.knots_b);
          d["xp_a"] = out_mat(v.xp_a);
          d["xp_b"] = out_mat(v.xp_b);
          d["centring"] = out_mat(v.centring);
        } else if constexpr (std::is_same_v<T, CcPredictor>) {
          d["kind"] = "cc";
          d["knots"] = out_vec(v.knots);
          d["centring"] = out_mat(v.centring);
        } else if constexpr (std::is_same_v<T, PsPredictor>) {
          d["kind"] = "ps";
          d["knots"] = out_vec(v.knots);
          d["centring"] = out_mat(v.centring);
        } else if constexpr (std::is_same_v<T, TpPredictor>) {
          d["kind"] = "tp";
          d["cols"] = v.cols;
          d["knots"] = out_mat(v.knots);
          d["shift"] = out_vec(v.shift);
          d["scale"] = v.scale;
          d["weights"] = out_mat(v.weights);
          d["centring"] = out_mat(v.centring);
        } else if constexpr (std::is_same_v<T, LinearPredictor>) {
          d["kind"] = "linear";
        } else if constexpr (std::is_same_v<T, FactorPredictor>) {
          d["kind"] = "factor";
          d["n_levels"] = v.n_levels;
        } else if constexpr (std::is_same_v<T, ByPredictor>) {
          d["kind"] = "by";
          d["by_col"] = v.by_col;
          d["smooth_cols"] = v.smooth_cols;
          nb::list levels;
          // Nested predictors are converted recursively, so a by predictor holding additive ones
          // round-trips as nested dicts.
          for (const Predictor& t : v.level_predictors) levels.append(to_dict(t));
          d["level_predictors"] = levels;
        } else {
          d["kind"] = "additive";
          nb::list terms;
          for (const Predictor& t : v.term_predictors) terms.append(to_dict(t));
          d["term_predictors"] = terms;
          d["cols_used"] = v.cols_used;
          d["term_col_ranges"] = v.term_col_ranges;
        }
      },
      p.kind);
  return d;
}

// Empty sequences become 0 x 0 matrices / empty vectors, so tests can blank any field.
static Mat mat_field(nb::dict d, const char* key) {
  // np.asarray measures the length of any sequence or array the test put under the key.
  nb::object o = d[key];
  // Checked before mat_of because ndmin=2 would turn [] into a 1 x 0 matrix rather than the 0 x 0
  // one tests use for a blanked field. [[]] has length 1 and still becomes 1 x 0.
  if (nb::len(np().attr("asarray")(o)) == 0) return Mat(0, 0);
  return mat_of(o);
}

// Inverse of to_dict: the "kind" tag picks the predictor, and each field is read under the same
// key to_dict writes. Matrix fields go through mat_field, so tests can blank them. Vector fields
// go through vec_of, where [] simply gives a length-0 vector.
Predictor from_dict(nb::dict d) {
  std::string kind = nb::cast<std::string>(d["kind"]);
  if (kind == "cr") return Predictor{CrPredictor{vec_of(d["knots"]), mat_field(d, "centring")}};
  if (kind == "re") return Predictor{RePredictor{nb::cast<std::vector<double>>(d["levels"])}};
  if (kind == "cr_stable")
    return Predictor{CrStablePredictor{vec_of(d["knots"]), mat_field(d, "centring"), mat_field(d, "reparam_v")}};
  if (kind == "tensor") {
    TensorPredictor t;
    t.col_a = nb::cast<u64>(d["col_a"]);
    t.col_b = nb::cast<u64>(d["col_b"]);
    t.bs_a = nb::cast<std::string>(d["bs_a"]);
    t.bs_b = nb::cast<std::string>(d["bs_b"]);
    t.knots_a = vec_of(d["knots_a"]);
    t.knots_b = vec_of(d["knots_b"]);
    t.xp_a = mat_field(d, "xp_a");
    t.xp_b = mat_field(d, "xp_b");
    t.centring = mat_field(d, "centring");
    return Predictor{std::move(t)};
  }
  if (kind == "cc") return Predictor{CcPredictor{vec_of(d["knots"]), mat_field(d, "centring")}};
  if (kind == "ps") return Predictor{PsPredictor{vec_of(d["knots"]), mat_field(d, "centring")}};
  if (kind == "tp") {
    TpPredictor t;
    t.cols = nb::cast<std::vector<u64>>(d["cols"]);
    t.knots = mat_field(d, "knots");
    t.shift = vec_of(d["shift"]);
    t.scale = nb::cast<double>(d["scale"]);
    t.weights = mat_field(d, "weights");
    t.centring = mat_field(d, "centring");
    return Predictor{std::move(t)};
  }
  if (kind == "additive") {
    AdditivePredictor a;
    // Terms are rebuilt recursively and in list order, which term_col_ranges and cols_used index
    // by position.
    for (nb::handle t : nb::cast<nb::list>(d["term_predictors"])) a.term_predictors.push_back(from_dict(nb::cast<nb::dict>(t)));
    a.cols_used = nb::cast<std::vector<std::vector<u64>>>(d["cols_used"]);
    a.term_col_ranges = nb::cast<std::vector<std::pair<u64, u64>>>(d["term_col_ranges"]);
    return Predictor{std::move(a)};
  }
  if (kind == "linear") return Predictor{LinearPredictor{}};
  if (kind == "factor") return Predictor{FactorPredictor{nb::cast<u64>(d["n_levels"])}};
  if (kind == "by") {
    ByPredictor b;
    b.by_col = nb::cast<u64>(d["by_col"]);
    b.smooth_cols = nb::cast<std::vector<u64>>(d["smooth_cols"]);
    for (nb::handle t : nb::cast<nb::list>(d["level_predictors"]))
      b.level_predictors.push_back(from_dict(nb::cast<nb::dict>(t)));
    return Predictor{std::move(b)};
  }
  // Reached for any tag no branch above accepts, surfacing as a Python ValueError.
  throw nb::value_error(("unknown predictor kind " + kind).c_str());
}

// Penalty spans cross as (first, width) tuples, one per entry of penalty_spans, alongside the
// penalty matrices, ranks and log-determinants.
nb::dict design_dict(const Design& d) {
  nb::dict out;
  out["predictor"] = to_dict(d.predictor);
  nb::list pens, spans;
  for (const Mat& s : d.penalties) pens.append(out_mat(s));
  for (const PenaltySpan& s : d.penalty_spans) spans.append(nb::make_tuple(s.first, s.width));
  out["penalties"] = pens;
  out["penalty_ranks"] = d.penalty_ranks;
  out["penalty_log_dets"] = d.penalty_log_dets;
  out["x"] = out_mat(d.x);
  out["null_space_dim"] = d.null_space_dim;
  out["penalty_spans"] = spans;
  return out;
}

void register_basis(nb::module_& m) {
  m.def("place_knots", [](In1 v, u64 k, u64 column) { return out_vec(unwrap(place_knots(vec(v), k, column))); },
        nb::arg("values"), nb::arg("k"), nb::arg("column") = 0);
  // Returns None when the knots pass and raises the validation error otherwise.
  m.def("validate_knots", [](In1 v) {
    auto r = validate_knots(vec(v));
    if (!r) raise(r.error());
  });
  m.def("cr_basis", [](In1 knots, In2 x, u64 col) {
    Vec kn = vec(knots);
    // cr_basis itself returns a plain matrix, so the knots are validated here first and a bad
    // vector raises before any basis is built.
    auto r = validate_knots(kn);
    if (!r) raise(r.error());
    return out_mat(cr_basis(kn, view(x), col));
  });
  m.def("cr_penalty", [](In1 knots) { return out_mat(cr_penalty(vec(knots))); });
  m.def("cr_penalty_scale", [](double norm, In2 s) { return cr_penalty_scale(norm, mat(s)); });
  m.def("sum_to_zero_null_space", [](In1 c) { return out_mat(sum_to_zero_null_space(vec(c))); });
  m.def("penalty_rank_log_det", [](In2 s) {
    auto r = unwrap(penalty_rank_log_det(mat(s)));
    // Returned as (rank, log_det), in that order.
    return nb::make_tuple(r.rank, r.log_det);
  });
  m.def("stable_reparam", [](In2 p, u64 mm) {
    auto r = unwrap(StableReparam::create(mat(p), mm));
    // Returned as (eigenvalues, v), both as new numpy arrays.
    return nb::make_tuple(out_vec(r.eigenvalues), out_mat(r.v));
  });
  m.def("build_cr_term", [](In2 x, u64 col, u64 k) {
    auto t = unwrap(build_cr_term(view(x), col, k));
    nb::dict d;
    d["knots"] = out_vec(t.knots);
    d["centring"] = out_mat(t.centring);
    d["x_block"] = out_mat(t.x_block);
    d["penalty"] = out_mat(t.penalty);
    return d;
  });
  m.def("build_cr_stable_term", [](In2 x, u64 col, u64 k) {
    auto t = unwrap(build_cr_stable_term(view(x), col, k));
    nb::dict d;
    d["knots"] = out_vec(t.knots);
    d["centring"] = out_mat(t.centring);
    d["reparam_v"] = out_mat(t.reparam_v);
    d["x_block"] = out_mat(t.x_block);
    d["penalty"] = out_mat(t.penalty);
    return d;
  });
  m.def("build_re_term", [](In2 x, u64 col) {
    auto t = unwrap(build_re_term(view(x), col));
    nb::dict d;
    d["levels"] = t.levels;
    d["x_block"] = out_mat(t.x_block);
    d["penalty"] = out_mat(t.penalty);
    return d;
  });
  m.def("re_indicator", [](std::vector<double> levels, In2 x, u64 col) {
    return out_mat(re_indicator(levels, view(x), col));
  });
  m.def("build_tensor_term", [](In2 x, u64 ca, u64 cb, u64 ka, u64 kb) {
    auto t = unwrap(build_tensor_term(view(x), ca, cb, ka, kb));
    // The term's predictor is converted through to_dict, so its keys match predictor_design input.
    // The block and the penalty list are then added to the same dict.
    nb::dict d = to_dict(Predictor{t.predictor});
    d["x_block"] = out_mat(t.x_block);
    nb::list pens;
    for (const Mat& s : t.penalties) pens.append(out_mat(s));
    d["penalties"] = pens;
    return d;
  });
  m.def("row_kronecker", [](In2 a, In2 b) { return out_mat(row_kronecker(mat(a), mat(b))); });
  m.def("rescale_by_max_eigenvalue", [](In2 s) { return out_mat(unwrap(rescale_by_max_eigenvalue(mat(s)))); });
  // `threads` as the fit entry points take it (None: the fit default).
  m.def("build_cr_design", [](In2 x, u64 k, std::optional<unsigned> threads) {
    // The scoped thread setting lives until design_dict has returned.
    const ScopedFitThreads scoped(threads);
    return design_dict(unwrap(build_cr_design(view(x), k)));
  }, "x"_a, "k"_a, "threads"_a = nb::none());
  // X^T diag(w) X of the one-smooth cr design from its structure (None where it has none, or
  // w is not finite) and from its model matrix.
  m.def("cr_design_gram", [](In2 x, u64 k, std::optional<In1> w_in) {
    Design d = unwrap(build_cr_design(view(x), k));
    // Dereferences the design's cr_gram_source.
    const auto structure = make_cr_gram(*d.cr_gram_source);
    std::optional<Vec> w;
    // The weights are copied into w, which outlives the calls below. wp is null when no weights
    // were passed.
    if (w_in) w = vec(*w_in);
    const Vec* wp = w ? &*w : nullptr;
    Mat scratch, dense;
    // The dense Gram from the model matrix is always computed, giving tests a reference for the
    // structured one.
    weighted_gram_into(d.x, wp, scratch, dense);
    nb::object structured = nb::none();
    Mat g, work;
    // The structured Gram is returned only when a structure exists and cr_weighted_gram reports
    // success. Otherwise the second element stays None.
    if (structure && cr_weighted_gram(*structure, wp, work, g)) structured = nb::cast(out_mat(g));
    return nb::make_tuple(out_mat(dense), structured);
  }, "x"_a, "k"_a, "w"_a = nb::none());
  // The one-smooth cr design's model matrix and x_r^T A^-1 x_r of each of its rows from the
  // structure, A symmetric positive definite (k x k).
  m.def("cr_design_inverse_quadratic", [](In2 x, u64 k, In2 a) {
    Design d = unwrap(build_cr_design(view(x), k));
    const auto structure = make_cr_gram(*d.cr_gram_source);
    if (!structure) throw nb::value_error("the design has no structure");
    // A failed Cholesky factorisation of A is reported as a ValueError rather than an error
    // Result.
    auto l = lapack::cholesky_lower(mat(a));
    if (!l) throw nb::value_error("A is not positive definite");
    Vec out;
    // The quadratic forms come from the structure and the lower factor l, not from d.x. The model
    // matrix is returned beside them so tests can recompute each row.
    cr_inverse_quadratic_rows(*structure, *l, out);
    return nb::make_tuple(out_mat(d.x), out_vec(out));
  });
  // X beta and X^T v of the one-smooth cr design, from its model matrix and from its structure.
  m.def("cr_design_products", [](In2 x, u64 k, In1 beta_in, In1 v_in) {
    Design d = unwrap(build_cr_design(view(x), k));
    const auto structure = make_cr_gram(*d.cr_gram_source);
    if (!structure) throw nb::value_error("the design has no structure");
    const Vec beta = vec(beta_in), v = vec(v_in);
    Vec eta, eta_s, xtv, xtv_s;
    // X beta and X^T v are computed twice, once densely from d.x and once from the structure, and
    // returned as (eta, eta_s, xtv, xtv_s) for comparison.
    lapack::a_x(d.x, beta, eta);
    lapack::at_x(d.x, v, xtv);
    cr_times(*structure, beta, eta_s);
    cr_transpose_times(*structure, v, xtv_s);
    return nb::make_tuple(out_vec(eta), out_vec(eta_s), out_vec(xtv), out_vec(xtv_s));
  });
  m.def("sort_doubles", [](In1 v, unsigned threads) {
    Vec out = vec(v);
    // The pool is built whatever the count, but it is handed to sort_doubles only when threads >
    // 1. Otherwise the sort gets a null pool.
    WorkerPool pool(threads);
    sort_doubles(out.data(), out.data() + out.size(), threads > 1 ? &pool : nullptr);
    return out_vec(out);
  });
  m.def("build_cr_stable_design", [](In2 x, u64 k) { return design_dict(unwrap(build_cr_stable_design(view(x), k))); });
  m.def("build_re_design", [](In2 x) { return design_dict(unwrap(build_re_design(view(x)))); });
  // Layout tests overlap terms on purpose; identifiable=True runs the fit's own check as well.
  m.def("build_additive_design", [](nb::list terms, In2 x, bool identifiable) {
    std::vector<TermSpec> specs;
    for (nb::handle t : terms) specs.push_back(term_of(nb::cast<nb::tuple>(t)));
    // identifiable selects build_additive_design, which runs the fit's check. Otherwise
    // build_additive_layout builds the layout as given.
    return design_dict(unwrap(identifiable ? build_additive_design(specs, view(x))
                                           : build_additive_layout(specs, view(x))));
  }, nb::arg("terms"), nb::arg("x"), nb::arg("identifiable") = false);
  // The dict is first rebuilt into a Predictor, so a corrupted dict reaches predictor_design
  // exactly as the test wrote it.
  m.def("predictor_design", [](nb::dict pred, In2 x) { return out_mat(unwrap(predictor_design(from_dict(pred), view(x)))); });
  m.def("predictor_width", [](nb::dict pred) { return unwrap(predictor_width(from_dict(pred))); });
  m.def("check_finite_columns", [](In2 x, std::vector<u64> cols) {
    auto r = check_finite_columns(view(x), cols);
    // Returns None when every listed column passes and raises the reported error otherwise.
    if (!r) raise(r.error());
  });
}

}  // namespace vorel::testing
