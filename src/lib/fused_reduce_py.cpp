// fused_matmul_reduce and fused_matmul_reduce_f32: the fused sparse product
// with per-set reduce on a private pool, the lock released meanwhile.
#include <array>
#include <optional>

#include "lib/errors.hpp"
#include "lib/frame.hpp"
#include "lib/released.hpp"
#include "lib/results.hpp"
#include "scoring/fused_reduce.hpp"
#include "threads/count.hpp"

namespace dolvi::lib {

namespace {

// Both element types get the same 15 required parameters. Only a_data and b_data take the element
// type; indices and indptr are always int32 and query_scores is always float64.
constexpr std::array<Param, 15> params_for(Elem values) {
  return {param::array("a_data", values),     param::array("a_indices", Elem::I32),
          param::array("a_indptr", Elem::I32), param::uint("n_rows"),
          param::uint("_n_cols"),              param::array("b_data", values),
          param::array("b_indices", Elem::I32), param::array("b_indptr", Elem::I32),
          param::uint("b_n_cols"),             param::array("query_scores", Elem::F64),
          param::uint("n_sets"),               param::uint("n_ctrl_set"),
          param::uint("chunk_size"),           param::uint("n_threads"),
          param::boolean("compute_pvalues")};
}

constexpr auto PARAMS_F64 = params_for(Elem::F64);
constexpr auto PARAMS_F32 = params_for(Elem::F32);

// Read as flat buffers, checked in this order.
constexpr const char* ARRAYS[] = {"a_data",    "a_indices", "a_indptr",    "b_data",
                                  "b_indices", "b_indptr",  "query_scores"};

// Both signatures have an empty docstring.
constexpr Signature SIGNATURE_F64{"fused_matmul_reduce", PARAMS_F64, ""};
constexpr Signature SIGNATURE_F32{"fused_matmul_reduce_f32", PARAMS_F32, ""};

template <class T>
PyObject* fused_matmul_reduce(Args& args) {
  // Each array must be flat; the first one in ARRAYS order that is not flat ends the call.
  for (const char* name : ARRAYS) {
    if (!require_flat(args.get<ArrayView>(name))) return nullptr;
  }
  const std::uint64_t n_rows = args.get<std::uint64_t>("n_rows");
  const std::uint64_t b_n_cols = args.get<std::uint64_t>("b_n_cols");
  const std::uint64_t n_sets = args.get<std::uint64_t>("n_sets");
  const std::uint64_t n_ctrl_set = args.get<std::uint64_t>("n_ctrl_set");
  std::uint64_t width = 0;
  // Worked example: n_sets 4 and n_ctrl_set 10 need b_n_cols 40. When the product overflows, the
  // message says "beyond 64 bits" instead of giving a product. A mismatch raises the
  // internal-error exception, not ValueError.
  const bool fits = !__builtin_mul_overflow(n_sets, n_ctrl_set, &width);
  if (!fits || width != b_n_cols) {
    return raise_internal("b_n_cols != n_sets * n_ctrl_set: b_n_cols is " + std::to_string(b_n_cols) +
                          ", n_sets * n_ctrl_set is " + std::to_string(n_sets) + " * " +
                          std::to_string(n_ctrl_set) +
                          (fits ? " = " + std::to_string(width) : std::string(", beyond 64 bits")));
  }

  const bool compute_pvalues = args.get<bool>("compute_pvalues");
  std::uint64_t n_values = 0;
  // Each output holds n_rows * n_sets doubles. A product that overflows 64 bits could never be
  // allocated, so it is reported as MemoryError.
  if (__builtin_mul_overflow(n_rows, n_sets, &n_values)) return PyErr_NoMemory();
  auto means = new_array<double>({n_values});
  if (!means) return nullptr;
  // The p-value array exists only when requested. Otherwise the core gets an empty span and the
  // result's second item is None.
  std::optional<NewArray<double>> pvalues;
  if (compute_pvalues) {
    pvalues = new_array<double>({n_values});
    if (!pvalues) return nullptr;
  }

  // The spans view the buffers held by the converted arguments in args, which live for the whole
  // call.
  const scoring::ReduceInput input{
      {args.get<ArrayView>("a_data").span<T>(), args.get<ArrayView>("a_indices").span<std::int32_t>(),
       args.get<ArrayView>("a_indptr").span<std::int32_t>()},
      {args.get<ArrayView>("b_data").span<T>(), args.get<ArrayView>("b_indices").span<std::int32_t>(),
       args.get<ArrayView>("b_indptr").span<std::int32_t>()},
      n_rows,
      args.get<ArrayView>("query_scores").span<double>(),
      n_sets,
      n_ctrl_set,
      args.get<std::uint64_t>("chunk_size"),
      // The environment is read with the lock held (another thread may change it).
      threads::count(args.get<std::uint64_t>("n_threads")),
      compute_pvalues};
  const scoring::ReduceOutput output{means->data, pvalues ? pvalues->data : std::span<double>()};

  std::optional<Outcome<bool>> done;
  try {
    // ReleasedLock is scoped inside the try, so its destructor retakes the lock while an
    // InputError unwinds, before the handler raises ValueError.
    ReleasedLock released;
    done.emplace(scoring::fused_matmul_reduce_core(input, output));
  } catch (const scoring::InputError& refused) {
    return raise(PyExc_ValueError, refused.what());
  }
  // The two failure kinds map differently: an InputError thrown by the core is a ValueError, and a
  // failed Outcome is a RuntimeError.
  if (!done->ok()) return raise(PyExc_RuntimeError, done->failure());
  if (!pvalues) return tuple_of(means->object, Ref::borrow(Py_None));
  return tuple_of(means->object, pvalues->object);
}

}  // namespace

// Both functions share one body template, instantiated for double and for float elements.
PyMethodDef FUSED_MATMUL_REDUCE = method<SIGNATURE_F64, fused_matmul_reduce<double>>();
PyMethodDef FUSED_MATMUL_REDUCE_F32 = method<SIGNATURE_F32, fused_matmul_reduce<float>>();

}  // namespace dolvi::lib
