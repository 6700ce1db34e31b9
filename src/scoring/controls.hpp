#pragma once
// Control gene sets: every gene of a set replaced by a random one of its
// nearest neighbours, n_ctrl_set times, gathered into one sparse matrix with
// a row per gene and a column per control set.
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "scoring/gene_sets.hpp"
#include "scoring/sparse.hpp"
#include "threads/pool.hpp"

namespace dolvi::scoring {

// The 64-bit linear congruential generator of the control draws.
class Lcg {
 public:
  explicit Lcg(std::uint64_t seed) : state_(seed) {}
  // A 31-bit number: the new state's top bits.
  std::uint64_t next() {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return state_ >> 33;
  }

 private:
  std::uint64_t state_;
};

struct Neighbours {
  std::span<const std::int64_t> table;  // row-major [n_cols, k], borrowed from the caller
  std::uint64_t k = 0;
  std::uint64_t n_cols = 0;
};

// The drawn control gene of every (set, control, position), in that order:
// for set s, control c and position i of the set, entry
// n_ctrl_set * (begin(s) - begin(0)) + c * size(s) + (i - begin(s)).
// The generator restarts at `seed` for every set, so sets are drawn in
// parallel. A neighbour that is not a gene below n_cols throws InputError,
// the first one in draw order whatever the pool.
std::vector<std::int32_t> draw_controls(threads::Pool& pool, const GeneSets& sets,
                                        const Neighbours& knn, std::uint64_t n_ctrl_set,
                                        std::uint64_t seed);

// genes x (n_sets * (n_ctrl_set + 1)) in CSR: column s * n_ctrl_set + c for
// control c of set s, then column n_sets * n_ctrl_set + s for set s itself
// (its own genes), so that one product gives the set scores with the
// control scores. Values are the weights of the replaced (or own) genes,
// kept as float32 when that loses nothing, and columns in 16 bits when
// they and the spare column fit (`columns` is then empty).
//
// Rows are padded to an even number of entries (`paired`), where 32-bit
// row starts leave room for it, with the spare column
// n_sets * (n_ctrl_set + 1) and weight 1: the core's loop then takes
// entries two at a time with no odd one left over.
struct ControlMatrix {
  std::variant<std::vector<float>, std::vector<double>> values;
  std::vector<std::int32_t> columns;
  std::vector<std::uint16_t> columns16;
  std::vector<std::int32_t> row_starts;  // n_cols + 1
  bool paired = false;

  SparseRows rows() const;
};

ControlMatrix control_matrix(const GeneSets& sets, std::span<const std::int32_t> drawn,
                             std::uint64_t n_cols, std::uint64_t n_ctrl_set);

}  // namespace dolvi::scoring
