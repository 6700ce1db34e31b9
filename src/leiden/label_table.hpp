#pragma once
// Sums per label over one node's (or one group's) row entries: a small
// open-addressing table that one worker reuses from row to row. It replaces
// sorting the row by label, and touches memory in proportion to the row, not
// to the level: every row starts from a table sized to it, and only the
// slots a row filled are cleared.
//
// Labels come out in the order they were first met. Callers either pick by a
// strict order of their own (best gain, ties by origin), sum integers, or sort
// what comes out, so that order never shows in a result.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace dolvi::leiden {

template <class Value>
class LabelTable {
 public:
  struct Slot {
    std::uint32_t label;
    Value value;
  };

  // Starts a row expected to hold about `labels` distinct labels; the table
  // grows if it holds more.
  void start(std::size_t labels) {
    clear();
    std::size_t capacity = MIN_CAPACITY;
    while (capacity < 2 * labels) capacity *= 2;
    resize(capacity);
  }

  // The value kept for `label`; `fresh` says it was met for the first time
  // (then the value is Value{} and the caller fills it).
  Value& at(std::uint32_t label, bool& fresh) {
    std::size_t at = slot_of(label);
    for (;;) {
      Slot& s = slots_[at];
      if (s.label == label) {
        fresh = false;
        return s.value;
      }
      if (s.label == EMPTY) {
        if (2 * (used_.size() + 1) > mask_ + 1) {
          grow();
          return this->at(label, fresh);
        }
        s.label = label;
        used_.push_back(static_cast<std::uint32_t>(at));
        fresh = true;
        return s.value;
      }
      at = (at + 1) & mask_;
    }
  }

  std::size_t size() const { return used_.size(); }
  // The i-th label met and its value.
  const Slot& operator[](std::size_t i) const { return slots_[used_[i]]; }

  // Back to all empty, visiting only the slots this row filled.
  void clear() {
    for (const std::uint32_t at : used_) slots_[at] = Slot{EMPTY, Value{}};
    used_.clear();
  }

 private:
  // Never a label: labels stay below 2^32 - 2.
  static constexpr std::uint32_t EMPTY = 0xFFFFFFFFu;
  static constexpr std::size_t MIN_CAPACITY = 16;

  void resize(std::size_t capacity) {
    if (slots_.size() < capacity) slots_.resize(capacity, Slot{EMPTY, Value{}});
    mask_ = capacity - 1;
    shift_ = 32 - static_cast<unsigned>(std::countr_zero(capacity));
  }

  // Twice the room, the labels met so far kept in their order.
  void grow() {
    std::vector<Slot> kept;
    kept.reserve(used_.size());
    for (const std::uint32_t at : used_) kept.push_back(slots_[at]);
    clear();
    resize(2 * (mask_ + 1));
    for (const Slot& s : kept) {
      bool fresh = false;
      at(s.label, fresh) = s.value;
    }
  }

  std::size_t slot_of(std::uint32_t label) const {
    // Fibonacci hashing: neighbouring labels land far apart.
    return static_cast<std::uint32_t>(label * 0x9E3779B1u) >> shift_;
  }

  std::vector<Slot> slots_;  // all EMPTY between rows
  std::vector<std::uint32_t> used_;
  std::size_t mask_ = 0;
  unsigned shift_ = 32;
};

}  // namespace dolvi::leiden
