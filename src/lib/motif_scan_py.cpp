// scan_motifs_fwd: forward-strand PSSM scan through the released-lock runner.
#include <algorithm>
#include <limits>

#include "lib/errors.hpp"
#include "lib/frame.hpp"
#include "lib/released.hpp"
#include "lib/results.hpp"
#include "motif_scan/scan.hpp"

namespace dolvi::lib {

namespace {

// Only n_threads has a default; the five data parameters are required.
constexpr Param PARAMS[] = {
    param::floats("pssms"),     param::uints("widths"),      param::floats("thresholds"),
    param::byte_codes("seq_codes"), param::uints("seq_offsets"), param::uint("n_threads").defaults("0"),
};

constexpr Signature SIGNATURE{
    "scan_motifs_fwd", PARAMS,
    "Scan DNA sequences with position-specific scoring matrices on the forward strand.\n"
    "\n"
    "pssms holds every matrix as a row-major block of 5 rows (A, C, G, T, N) by its\n"
    "width; widths and thresholds give one width and one score cutoff per matrix.\n"
    "seq_codes holds all sequences concatenated, one code per base (0..4 = A, C, G,\n"
    "T, N), and seq_offsets their n_seq + 1 cumulative offsets.\n"
    "\n"
    "Returns (best, hits), arrays of shape (n_pssm, n_seq): the best window score\n"
    "(float32, NaN when the sequence is shorter than the matrix) and the number of\n"
    "windows scoring at least the threshold (int32). Runs on n_threads threads\n"
    "(0: all usable CPUs) and stops on Ctrl-C."};

PyObject* scan_motifs_fwd(Args& args) {
  const motif_scan::ScanInput input{
      args.get<Floats>("pssms"), args.get<Uints>("widths"), args.get<Floats>("thresholds"),
      args.get<Bytes>("seq_codes"), args.get<Uints>("seq_offsets")};
  // The input is checked before any allocation, and a refusal's text becomes a ValueError.
  if (auto refused = motif_scan::check_scan_input(input)) return raise(PyExc_ValueError, *refused);

  const std::size_t n_pssm = input.widths.size();
  // The two output arrays have one row per matrix and one column per sequence.
  const std::size_t n_seq = motif_scan::sequence_count(input);
  auto best = new_array<float>({n_pssm, n_seq});
  if (!best) return nullptr;
  auto hits = new_array<std::int32_t>({n_pssm, n_seq});
  if (!hits) return nullptr;
  // The prefill supplies the values the docstring promises when the scan finds nothing: NaN for a
  // sequence shorter than its matrix, and a count of 0.
  std::fill(best->data.begin(), best->data.end(), std::numeric_limits<float>::quiet_NaN());
  std::fill(hits->data.begin(), hits->data.end(), 0);

  // The work writes only into the two arrays' data spans and touches no Python object. best and
  // hits stay owned by this thread until run_released returns, and the true returned is only a
  // token value.
  const auto done = run_released<bool>(
      "scan_motifs_fwd", args.get<std::uint64_t>("n_threads"),
      [&](threads::Pool& pool, const threads::StopFlag& stop) {
        motif_scan::scan(pool, input, stop, best->data, hits->data);
        return true;
      });
  // nullopt means an exception is already pending from run_released, such as KeyboardInterrupt
  // after a stop.
  if (!done) return nullptr;
  return tuple_of(best->object, hits->object);
}

}  // namespace

PyMethodDef SCAN_MOTIFS_FWD = method<SIGNATURE, scan_motifs_fwd>();

}  // namespace dolvi::lib
