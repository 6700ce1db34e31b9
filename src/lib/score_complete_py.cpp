// score_complete: gene-set scores against sampled control sets in one call,
// the lock released for the whole computation.
#include <optional>

#include "lib/errors.hpp"
#include "lib/frame.hpp"
#include "lib/released.hpp"
#include "lib/results.hpp"
#include "scoring/score_complete.hpp"
#include "scoring/sparse.hpp"
#include "threads/count.hpp"

namespace dolvi::lib {

namespace {

// Every parameter is required, because none is given a default, and each array must be a rank-one
// NumPy array of exactly the dtype named. The positional order here is the order of the signature
// block in the docstring.
constexpr Param PARAMS[] = {
    param::array("a_data", Elem::F64),
    param::array("a_indices", Elem::I32),
    param::array("a_indptr", Elem::I32),
    param::uint("n_rows"),
    param::uint("n_cols"),
    param::array("knn_idx", Elem::I64),
    param::uint("knn_k"),
    param::array("gene_sets_flat", Elem::I32),
    param::array("gene_sets_offsets", Elem::I32),
    param::array("weights_flat", Elem::F64),
    param::array("weights_offsets", Elem::I32),
    param::uint("n_ctrl_set"),
    param::uint("random_seed"),
    param::uint("chunk_size"),
    param::uint("n_threads"),
    param::boolean("compute_pvalues"),
};

// Read as flat buffers, checked in this order.
constexpr const char* ARRAYS[] = {"a_data",         "a_indices",         "a_indptr",
                                  "knn_idx",        "gene_sets_flat",    "gene_sets_offsets",
                                  "weights_flat",   "weights_offsets"};

// The description follows the "score_complete(a_data, ..., compute_pvalues)\n--\n\n" block that
// write_docstring builds from PARAMS.
constexpr Signature SIGNATURE{
    "score_complete", PARAMS,
    "Score weighted gene sets in every cell against sampled control gene sets.\n"
    "\n"
    "A (a_data, a_indices, a_indptr; n_rows cells by n_cols genes) is a CSR\n"
    "expression matrix. Set s holds the genes gene_sets_flat[o[s]:o[s+1]] with\n"
    "the weights weights_flat[o[s]:o[s+1]], o = gene_sets_offsets; weights_offsets\n"
    "is not read. Each of n_ctrl_set control sets replaces every gene of the set\n"
    "by one of its knn_k neighbours in knn_idx (row-major, n_cols x knn_k), drawn\n"
    "with a 64-bit LCG that restarts at random_seed for every set.\n"
    "\n"
    "Returns (scores, raw, factors, pvalues), flat row-major float64 arrays of\n"
    "n_rows x n_sets values except factors (n_sets): raw is the weighted sum of\n"
    "the set's genes in each cell, factors the set's size times its median\n"
    "weight, scores raw / factor - (mean control score) / factor, and pvalues\n"
    "(count of controls scoring at least raw, plus 1) / (n_ctrl_set + 1), or\n"
    "None unless compute_pvalues. Controls are scored on n_threads threads\n"
    "(0: all usable CPUs) in blocks of chunk_size cells; the result does not\n"
    "depend on either."};

// All validation and every allocation happen with the lock held. Only scoring::score_complete runs
// with it released. The result is a 4-tuple of the new arrays, with None in the last slot when
// p-values are off.
PyObject* score_complete(Args& args) {
  // The arrays are checked in ARRAYS order, so the first non-flat one is the one reported.
  // Returning null keeps the error that require_flat left.
  for (const char* name : ARRAYS) {
    if (!require_flat(args.get<ArrayView>(name))) return nullptr;
  }
  const auto& offsets = args.get<ArrayView>("gene_sets_offsets");
  // The number of sets is offsets.size() - 1, which would wrap around for an empty array. One
  // offset means zero sets, and then every output array is empty. For example, offsets [0, 3, 5]
  // give 2 sets.
  if (offsets.size() == 0) {
    return raise(PyExc_ValueError, "gene_sets_offsets must hold at least one offset");
  }
  const std::uint64_t n_rows = args.get<std::uint64_t>("n_rows");
  const auto n_sets = static_cast<std::uint64_t>(offsets.size() - 1);
  const bool compute_pvalues = args.get<bool>("compute_pvalues");
  std::uint64_t n_values = 0;
  // This guards n_rows * n_sets before anything is allocated. A product that wraps 64 bits becomes
  // a MemoryError.
  if (__builtin_mul_overflow(n_rows, n_sets, &n_values)) return PyErr_NoMemory();
  // If a later allocation fails, the arrays already made are released as their Refs go out of
  // scope.
  auto scores = new_array<double>({n_values});
  if (!scores) return nullptr;
  auto raw = new_array<double>({n_values});
  if (!raw) return nullptr;
  auto factors = new_array<double>({n_sets});
  if (!factors) return nullptr;
  std::optional<NewArray<double>> pvalues;
  // Without p-values, no array is made and the output gets an empty span in its place.
  if (compute_pvalues) {
    pvalues = new_array<double>({n_values});
    if (!pvalues) return nullptr;
  }

  const scoring::ScoreInput input{
      args.get<ArrayView>("a_data").span<double>(),
      args.get<ArrayView>("a_indices").span<std::int32_t>(),
      args.get<ArrayView>("a_indptr").span<std::int32_t>(),
      n_rows,
      args.get<std::uint64_t>("n_cols"),
      args.get<ArrayView>("knn_idx").span<std::int64_t>(),
      args.get<std::uint64_t>("knn_k"),
      args.get<ArrayView>("gene_sets_flat").span<std::int32_t>(),
      offsets.span<std::int32_t>(),
      args.get<ArrayView>("weights_flat").span<double>(),
      args.get<std::uint64_t>("n_ctrl_set"),
      args.get<std::uint64_t>("random_seed"),
      args.get<std::uint64_t>("chunk_size"),
      // The environment is read with the lock held (another thread may change it).
      threads::count(args.get<std::uint64_t>("n_threads")),
      compute_pvalues};
  // The output spans point straight into the new arrays' memory, so the computation fills them in
  // place.
  const scoring::ScoreOutput output{scores->data, raw->data, factors->data,
                                    pvalues ? pvalues->data : std::span<double>()};

  // `done` is emplaced inside the try. When InputError is thrown, `released` is destroyed during
  // unwinding, so the lock is held again before raise runs in the handler.
  std::optional<Outcome<bool>> done;
  try {
    ReleasedLock released;
    done.emplace(scoring::score_complete(input, output));
  } catch (const scoring::InputError& refused) {
    return raise(PyExc_ValueError, refused.what());
  }
  // A failure the computation reports is raised as an internal error rather than a ValueError.
  if (!done->ok()) return raise_internal(done->failure());
  // PyTuple_Pack takes its own references, so the tuple keeps the arrays alive after the NewArray
  // Refs drop theirs on return.
  if (!pvalues) return tuple_of(scores->object, raw->object, factors->object, Ref::borrow(Py_None));
  return tuple_of(scores->object, raw->object, factors->object, pvalues->object);
}

}  // namespace

// This is the module table entry, with the docstring derived from SIGNATURE.
PyMethodDef SCORE_COMPLETE = method<SIGNATURE, score_complete>();

}  // namespace dolvi::lib
