// Local moving: synchronous rounds of propose, one-way filter, ahead filter,
// apply and next queue. Every decision is a function of the graph, the
// membership, the seed and the level: integer sums, ties by origin, hashes of
// origin, so neither the thread count nor the node numbering shows.
#include "leiden/local_moving.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <numeric>
#include <utility>

#include "leiden/local_moving_lists.hpp"
#include "leiden/profile.hpp"
#include "threads/atomics.hpp"
#include "threads/parallel.hpp"

namespace dolvi::leiden {

namespace {

using moving::for_each_index;
using moving::PARALLEL_LIST;

constexpr std::uint64_t NO_CLAIM = std::numeric_limits<std::uint64_t>::max();

// Moved nodes have rows of any length: smaller pieces balance better.
constexpr std::size_t MOVED_PIECE = 64;
// The next queue is read off the flags instead of sorted when it holds at
// least one node in this many.
constexpr std::size_t QUEUE_BY_SCAN = 16;

struct Move {
  std::uint32_t node;
  std::uint32_t label;
};

// Seconds since the last call (or since construction).
class Lap {
 public:
  double operator()() {
    const auto now = ProfileClock::now();
    const double s = std::chrono::duration<double>(now - last_).count();
    last_ = now;
    return s;
  }

 private:
  ProfileClock::time_point last_ = ProfileClock::now();
};

template <class Weight>
class Phase {
 public:
  Phase(threads::Pool& pool, const LevelGraph<Weight>& graph, std::span<std::uint32_t> membership,
        const LevelSettings& settings, std::uint64_t level_id)
      : pool_(pool),
        graph_(graph),
        membership_(membership),
        settings_(settings),
        level_id_(level_id),
        n_(graph.node_count()),
        community_strength_(n_, 0),
        community_size_(n_, 0),
        leaving_claim_(n_, NO_CLAIM),
        entering_claim_(n_, NO_CLAIM),
        ahead_count_(n_, 0),
        queued_(n_, 0),
        neighbour_lists_(pool),
        found_(pool),
        queue_(n_) {
    // Integer sums: the totals do not depend on the order of the adds.
    for_each_index(pool_, n_ >= PARALLEL_LIST, n_, [&](std::size_t i) {
      const std::uint32_t c = membership_[i];
      threads::atomic_add(community_strength_[c], graph_.strength[i]);
      threads::atomic_add(community_size_[c], 1u);
    });
    std::iota(queue_.begin(), queue_.end(), 0u);
  }

  bool queue_empty() const { return queue_.empty(); }

  void run_round(std::uint64_t round, MoveCounters& counters) {
    Lap lap;
    const std::size_t made = propose_all(round);
    counters.proposed += made;
    counters.propose_seconds += lap();

    retry_.clear();
    const std::size_t one_way_kept = one_way(made);
    counters.one_way_seconds += lap();

    // The ahead test and apply step 1 split by the round's proposal count.
    const bool parallel = made >= PARALLEL_LIST;
    const std::size_t kept = ahead_filter(one_way_kept, parallel);
    counters.ahead_seconds += lap();

    apply(kept, parallel);
    counters.moved += moved_.size();
    counters.apply_seconds += lap();

    counters.visited += queue_.size();
    next();
    counters.next_seconds += lap();
  }

 private:
  std::span<Proposal> proposals(std::size_t count) { return {proposals_.data(), count}; }

  // Proposals are pure functions of the snapshot: any split gives the same list.
  std::size_t propose_all(std::uint64_t round) {
    const std::size_t q = queue_.size();
    bool parallel = q >= PARALLEL_LIST;
    std::size_t block = moving::BLOCK;
    if (!parallel && pool_.size() > 1) {
      std::uint64_t entries = 0;
      for (const std::uint32_t v : queue_) entries += graph_.row_end(v) - graph_.row_begin(v);
      parallel = entries >= moving::PARALLEL_ROW_ENTRIES;
      block = moving::LONG_ROW_BLOCK;
    }
    return moving::gather(
        pool_, parallel, q, proposals_, block_counts_,
        [&](std::size_t lo, std::size_t hi) {
          auto& list = neighbour_lists_.local();
          std::size_t c = 0;
          for (std::size_t i = lo; i < hi; ++i) {
            if (auto p = propose(graph_, queue_[i], membership_, community_strength_,
                                 community_size_, settings_, level_id_, round, list)) {
              proposals_[lo + c++] = *p;
            }
          }
          return c;
        },
        block);
  }

  // Keeps the proposals whose keep flag is set, in order, at the front;
  // the nodes of the others join the retry list, in order.
  std::size_t compact(std::size_t count) {
    std::size_t k = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (keep_[i]) {
        proposals_[k++] = proposals_[i];
      } else {
        retry_.push_back(proposals_[i].node);
      }
    }
    return k;
  }

  // A community may only lose members or only gain them in one round; the
  // proposal with the smallest priority touching it decides which.
  std::size_t one_way(std::size_t made) {
    const bool parallel = made >= PARALLEL_LIST;
    const Proposal* p = proposals_.data();
    for_each_index(pool_, parallel, made, [&](std::size_t i) {
      threads::atomic_min(leaving_claim_[membership_[p[i].node]], p[i].priority);
      if (p[i].target != NEW_COMMUNITY) {
        threads::atomic_min(entering_claim_[p[i].target], p[i].priority);
      }
    });
    if (keep_.size() < made) keep_.resize(made);
    for_each_index(pool_, parallel, made, [&](std::size_t i) {
      const std::uint32_t a = membership_[p[i].node];
      const std::uint32_t b = p[i].target;
      keep_[i] = leaving_claim_[a] <= entering_claim_[a] &&
                 (b == NEW_COMMUNITY || entering_claim_[b] <= leaving_claim_[b]);
    });
    // Back to idle by revisiting only what was claimed; several tasks may
    // reset one entry, so each store is atomic.
    for_each_index(pool_, parallel, made, [&](std::size_t i) {
      std::atomic_ref<std::uint64_t>(leaving_claim_[membership_[p[i].node]])
          .store(NO_CLAIM, std::memory_order_relaxed);
      if (p[i].target != NEW_COMMUNITY) {
        std::atomic_ref<std::uint64_t>(entering_claim_[p[i].target])
            .store(NO_CLAIM, std::memory_order_relaxed);
      }
    });
    return compact(made);
  }

  // Keeps a move only if it still gains when every move ahead of it into its
  // target and out of its source is counted against it.
  std::size_t ahead_filter(std::size_t count, bool parallel) {
    if (ahead_in_.size() < count) {
      ahead_in_.resize(count);
      ahead_out_.resize(count);
    }
    const std::span<const Proposal> list = proposals(count);
    ahead(pool_, list, AheadKey::target, membership_, graph_.strength, ahead_count_,
          ahead_scratch_, std::span<std::uint64_t>(ahead_in_.data(), count));
    ahead(pool_, list, AheadKey::source, membership_, graph_.strength, ahead_count_,
          ahead_scratch_, std::span<std::uint64_t>(ahead_out_.data(), count));
    const double gamma = settings_.resolution_per_strength;
    for_each_index(pool_, parallel, count, [&](std::size_t i) {
      const Proposal& p = list[i];
      const std::uint64_t before = ahead_in_[i] + ahead_out_[i];
      keep_[i] = p.gain > static_cast<double>(before) *
                              (gamma * static_cast<double>(graph_.strength[p.node]));
    });
    return compact(count);
  }

  // Labels of empty communities, smallest on top. Labels that have filled up
  // since they were pushed are dropped when they come up.
  std::uint32_t take_free_label() {
    for (;;) {
      if (free_labels_.empty()) {
        for (std::size_t c = n_; c-- > 0;) {
          if (community_size_[c] == 0) free_labels_.push_back(static_cast<std::uint32_t>(c));
        }
        if (free_labels_.empty()) return NEW_COMMUNITY;
      }
      const std::uint32_t c = free_labels_.back();
      free_labels_.pop_back();
      if (community_size_[c] == 0) return c;
    }
  }

  void move_node(std::uint32_t node, std::uint32_t to) {
    const std::uint64_t k = graph_.strength[node];
    const std::uint32_t from = membership_[node];
    threads::atomic_sub(community_strength_[from], k);
    threads::atomic_sub(community_size_[from], 1u);
    threads::atomic_add(community_strength_[to], k);
    threads::atomic_add(community_size_[to], 1u);
    membership_[node] = to;
  }

  void apply(std::size_t count, bool parallel) {
    const std::span<const Proposal> list = proposals(count);
    for_each_index(pool_, parallel, count, [&](std::size_t i) {
      if (list[i].target != NEW_COMMUNITY) move_node(list[i].node, list[i].target);
    });
    moved_.clear();
    // Fresh communities one at a time: labels are taken in proposal order.
    for (const Proposal& p : list) {
      if (p.target != NEW_COMMUNITY) continue;
      const std::uint32_t label = take_free_label();
      // Cannot happen: the node shares its community, so some label is free.
      if (label == NEW_COMMUNITY) continue;
      move_node(p.node, label);
      moved_.push_back({p.node, label});
    }
    for (const Proposal& p : list) {
      if (p.target != NEW_COMMUNITY) moved_.push_back({p.node, p.target});
    }
  }

  // Queues the node unless it is queued already. Bytes only go from 0 to 1
  // during the step, so a 1 seen by a plain load spares the exchange.
  template <class List>
  void enqueue(std::uint32_t v, List& list) {
    if (std::atomic_ref<std::uint8_t>(queued_[v]).load(std::memory_order_relaxed) != 0) return;
    if (threads::atomic_exchange(queued_[v], std::uint8_t{1}) == 0) list.push_back(v);
  }

  void enqueue_neighbours(const Move& m, std::vector<std::uint32_t>& list) {
    // Plain pointers and the row's end in locals: the appends to the list
    // could otherwise alias them and force reloads on every entry.
    const std::uint32_t* const neighbours = graph_.neighbours.data();
    const std::uint32_t* const labels = membership_.data();
    const std::uint64_t end = graph_.row_end(m.node);
    for (auto e = graph_.row_begin(m.node); e < end; ++e) {
      const std::uint32_t j = neighbours[e];
      if (labels[j] != m.label) enqueue(j, list);
    }
  }

  void next() {
    next_.clear();
    for (const std::uint32_t v : retry_) enqueue(v, next_);
    if (moved_.size() >= PARALLEL_LIST) {
      threads::parallel_for_pieces(pool_, 0, moved_.size(), MOVED_PIECE,
                                   [&](std::size_t lo, std::size_t hi) {
                                     auto& list = found_.local();
                                     for (std::size_t i = lo; i < hi; ++i) {
                                       enqueue_neighbours(moved_[i], list);
                                     }
                                   });
      // Joined in any order: the queue is sorted next.
      found_.for_each([&](std::vector<std::uint32_t>& list) {
        next_.insert(next_.end(), list.begin(), list.end());
        list.clear();
      });
    } else {
      for (const Move& m : moved_) enqueue_neighbours(m, next_);
    }
    const bool parallel = next_.size() >= PARALLEL_LIST;
    if (parallel && next_.size() * QUEUE_BY_SCAN >= n_) {
      // A queue this long comes out sorted from one read of the flags,
      // which clears them on the way, cheaper than sorting it.
      const std::size_t count = moving::gather(
          pool_, true, n_, sort_buffer_, block_counts_, [&](std::size_t lo, std::size_t hi) {
            std::size_t c = 0;
            for (std::size_t v = lo; v < hi; ++v) {
              if (queued_[v] == 0) continue;
              queued_[v] = 0;
              sort_buffer_[lo + c++] = static_cast<std::uint32_t>(v);
            }
            return c;
          });
      next_.swap(sort_buffer_);
      next_.resize(count);
    } else {
      if (parallel) {
        threads::parallel_sort(pool_, std::span<std::uint32_t>(next_), std::less<std::uint32_t>{},
                               sort_buffer_);
      } else {
        std::sort(next_.begin(), next_.end());
      }
      for_each_index(pool_, parallel, next_.size(), [&](std::size_t i) { queued_[next_[i]] = 0; });
    }
    queue_.swap(next_);
  }

  threads::Pool& pool_;
  const LevelGraph<Weight>& graph_;
  std::span<std::uint32_t> membership_;
  const LevelSettings& settings_;
  const std::uint64_t level_id_;
  const std::size_t n_;

  // Indexed by label.
  std::vector<std::uint64_t> community_strength_;
  std::vector<std::uint32_t> community_size_;
  std::vector<std::uint64_t> leaving_claim_;   // all NO_CLAIM between steps
  std::vector<std::uint64_t> entering_claim_;  // all NO_CLAIM between steps
  std::vector<std::uint32_t> ahead_count_;     // all 0 between steps
  std::vector<std::uint32_t> free_labels_;     // kept from round to round
  // Indexed by node.
  std::vector<std::uint8_t> queued_;  // all 0 between steps

  threads::PerWorker<ProposeScratch> neighbour_lists_;
  threads::PerWorker<std::vector<std::uint32_t>> found_;

  // Lists of one round; buffers only grow, so a phase allocates them once.
  std::vector<std::uint32_t> queue_;
  std::vector<std::uint32_t> next_;
  std::vector<std::uint32_t> sort_buffer_;
  std::vector<std::uint32_t> retry_;
  std::vector<Proposal> proposals_;  // the first entries are the live list
  std::vector<std::uint8_t> keep_;
  std::vector<std::uint64_t> ahead_in_;
  std::vector<std::uint64_t> ahead_out_;
  std::vector<Move> moved_;
  AheadScratch ahead_scratch_;
  std::vector<std::size_t> block_counts_;
};

}  // namespace

template <class Weight>
MoveCounters local_move(threads::Pool& pool, const LevelGraph<Weight>& graph,
                        std::span<std::uint32_t> membership, const LevelSettings& settings,
                        std::uint64_t level_id, RunTotals& totals, const RoundObserver& observe) {
  const auto started = ProfileClock::now();
  MoveCounters counters;
  Phase<Weight> phase(pool, graph, membership, settings, level_id);
  counters.before_seconds = seconds_since(started);

  const auto rounds_started = ProfileClock::now();
  std::uint64_t round = 0;
  while (!phase.queue_empty()) {
    // Stopping leaves a valid partition; the caller reports the interruption.
    if (settings.stop_requested()) break;
    if (round == ROUND_CAP) {
      totals.capped = true;
      break;
    }
    phase.run_round(round, counters);
    ++round;
    if (observe) observe(membership);
  }
  counters.rounds = round;
  counters.rounds_seconds = seconds_since(rounds_started);
  // The profile line shows the phase's peak, so read it before the arrays go.
  if (settings.profiling && graph.node_count() > LARGE_LEVEL) counters.resident_gb = resident_gb();
  totals.rounds += round;
  return counters;
}

template <class Weight>
MoveCounters local_move(threads::Pool& pool, const LevelGraph<Weight>& graph,
                        std::span<std::uint32_t> membership, const LevelSettings& settings,
                        std::uint64_t level_id, RunTotals& totals) {
  return local_move(pool, graph, membership, settings, level_id, totals, RoundObserver{});
}

template MoveCounters local_move(threads::Pool&, const Fine&, std::span<std::uint32_t>,
                                 const LevelSettings&, std::uint64_t, RunTotals&);
template MoveCounters local_move(threads::Pool&, const Coarse&, std::span<std::uint32_t>,
                                 const LevelSettings&, std::uint64_t, RunTotals&);
template MoveCounters local_move(threads::Pool&, const Fine&, std::span<std::uint32_t>,
                                 const LevelSettings&, std::uint64_t, RunTotals&,
                                 const RoundObserver&);
template MoveCounters local_move(threads::Pool&, const Coarse&, std::span<std::uint32_t>,
                                 const LevelSettings&, std::uint64_t, RunTotals&,
                                 const RoundObserver&);

}  // namespace dolvi::leiden
