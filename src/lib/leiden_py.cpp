// leiden_csr: deterministic parallel Leiden clustering through the
// released-lock runner.
#include <algorithm>

#include "leiden/profile.hpp"
#include "leiden/run.hpp"
#include "lib/errors.hpp"
#include "lib/frame.hpp"
#include "lib/released.hpp"
#include "lib/results.hpp"

namespace dolvi::lib {

namespace {

// The first four parameters are required and the rest have defaults. Only initial and seed also
// accept None.
constexpr Param PARAMS[] = {
    param::array("indptr", Elem::I64),
    param::array("indices", Elem::I32),
    param::object("data"),  // float32 or float64: converted in the body
    param::uint("n_nodes"),
    param::real("resolution").defaults("1.0"),
    param::int64("n_iterations").defaults("2"),
    param::array("initial", Elem::I64).defaults("None").or_none(),
    param::uint("max_levels").defaults("1000"),
    param::boolean("reorder").defaults("True"),
    // None (no random choice) differs from the default 0.
    param::uint("seed").defaults("0").or_none().shown_as("..."),
    param::real("theta").defaults("0.01"),
    param::uint("n_threads").defaults("0"),
};

constexpr Signature SIGNATURE{
    "leiden_csr", PARAMS,
    "Leiden community detection (modularity) on a weighted undirected graph.\n"
    "\n"
    "The graph is a symmetric CSR matrix of n_nodes rows: indptr (int64), indices\n"
    "(int32) and data (float32 or float64, weights >= 0). Returns (membership,\n"
    "modularity): one int64 community label per node, the largest community\n"
    "numbered 0 (equal sizes by their smallest node), and the modularity of that\n"
    "partition at `resolution`.\n"
    "\n"
    "n_iterations runs the whole algorithm again from the previous result; a\n"
    "negative value repeats until a run changes nothing. `initial` starts from a\n"
    "given partition (one label >= 0 per node) instead of singletons; max_levels\n"
    "limits the levels of one run. One graph and one seed give one partition\n"
    "whatever n_threads and reorder; seed=None refines greedily, without random\n"
    "choices; theta is the refinement's randomness. Runs on n_threads threads (0:\n"
    "all usable CPUs; graphs below 32768 nodes use one) with the interpreter lock\n"
    "released, and stops on Ctrl-C."};

// Issued as a RuntimeWarning when a run reports capped. Its text states a fixed round limit.
constexpr const char* CAPPED =
    "leiden: a local move was stopped after 1000 rounds; the partition is valid, and may be "
    "improved by more iterations";

using Answer = Outcome<leiden::RunResult>;

// float32 if it is one, else float64; the error names the float64 array type.
bool weights_array(PyObject* data, ArrayView& view) {
  // float32 is tried first and its error is cleared. If float64 then fails, that error stays
  // pending, so the message names the float64 array type.
  if (to_array(data, Elem::F32, 1, view)) return true;
  PyErr_Clear();
  return to_array(data, Elem::F64, 1, view);
}

template <class Value>
std::optional<Answer> cluster_released(const ArrayView& indptr, const ArrayView& indices,
                                       const ArrayView& data, std::uint64_t n_nodes,
                                       const leiden::RunOptions& options,
                                       std::uint64_t n_threads) {
  // The span element type follows the Value the caller chose from data.elem, so the weights are
  // read in their own precision without a copy.
  const leiden::CsrInput<Value> input{indptr.span<std::int64_t>(), indices.span<std::int32_t>(),
                                      data.span<Value>()};
  // The lambda captures input, options and n_nodes by reference and runs on the runner thread.
  // This holds because run_released does not return until the runner has finished.
  return run_released<Answer>("leiden", n_threads,
                              [&](threads::Pool& pool, const threads::StopFlag& stop) {
                                return leiden::run(pool, input, n_nodes, options, stop);
                              });
}

PyObject* leiden_csr(Args& args) {
  const ArrayView& indptr = args.get<ArrayView>("indptr");
  const ArrayView& indices = args.get<ArrayView>("indices");
  if (!require_flat(indptr) || !require_flat(indices)) return nullptr;
  ArrayView data;
  if (!weights_array(args.get<Ref>("data").get(), data)) return nullptr;
  if (!require_flat(data)) return nullptr;

  const std::uint64_t n_nodes = args.get<std::uint64_t>("n_nodes");
  leiden::RunOptions options;
  // When initial is None, get_if gives null, options.initial stays as constructed, and the run
  // starts from singletons.
  if (const ArrayView* initial = args.get_if<ArrayView>("initial")) {
    if (!require_flat(*initial)) return nullptr;
    const auto labels = initial->span<std::int64_t>();
    const bool one_per_node = static_cast<std::uint64_t>(labels.size()) == n_nodes;
    // Worked example: with n_nodes 5, labels [0, 1] are rejected for their length, and [0, 1, -1,
    // 2, 2] are rejected for the -1.
    if (!one_per_node || std::any_of(labels.begin(), labels.end(), [](std::int64_t c) { return c < 0; })) {
      return raise(PyExc_ValueError, "initial must hold one non-negative label per node");
    }
    options.initial = leiden::initial_labels(labels);
  }
  options.theta = args.get<double>("theta");
  options.resolution = args.get<double>("resolution");
  // The comparisons are negated so that NaN fails them: a NaN theta makes !(theta > 0.0) true, and
  // the call raises ValueError.
  if (!(options.theta > 0.0) || !(options.resolution >= 0.0)) {
    return raise(PyExc_ValueError, "theta must be positive and resolution not negative");
  }
  options.n_iterations = args.get<std::int64_t>("n_iterations");
  options.max_levels = args.get<std::uint64_t>("max_levels");
  options.reorder = args.get<bool>("reorder");
  const std::uint64_t* seed = args.get_if<std::uint64_t>("seed");
  // A None seed becomes nullopt, which selects the greedy refinement without random choices.
  options.seed = seed ? std::optional<std::uint64_t>(*seed) : std::nullopt;
  // Read with the lock held: once it is released, another Python thread may
  // change the environment under a reader.
  options.profiling = leiden::profiling_enabled();

  const std::uint64_t n_threads =
      n_nodes < leiden::PARALLEL_NODES ? 1 : args.get<std::uint64_t>("n_threads");
  const std::optional<Answer> answer =
      data.elem == Elem::F32
          ? cluster_released<float>(indptr, indices, data, n_nodes, options, n_threads)
          : cluster_released<double>(indptr, indices, data, n_nodes, options, n_threads);
  // nullopt from run_released means an exception such as KeyboardInterrupt is already pending.
  if (!answer) return nullptr;
  if (!answer->ok()) return raise(PyExc_ValueError, answer->failure());
  const leiden::RunResult& result = answer->value();
  // If the warnings filter turns the warning into an exception, the computed partition is
  // discarded and that exception is returned.
  if (result.capped && !warn_runtime(CAPPED)) return nullptr;

  auto labels = new_array<std::int64_t>({result.membership.size()});
  if (!labels) return nullptr;
  // The membership is copied into a new int64 array of the same length.
  std::copy(result.membership.begin(), result.membership.end(), labels->data.begin());
  Ref modularity = Ref::steal(PyFloat_FromDouble(result.modularity));
  if (!modularity) return nullptr;
  return tuple_of(labels->object, modularity);
}

}  // namespace

PyMethodDef LEIDEN_CSR = method<SIGNATURE, leiden_csr>();

}  // namespace dolvi::lib
