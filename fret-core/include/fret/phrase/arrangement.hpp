#pragma once
// Shared vocabulary of phrase arrangement: the caller's steps and options,
// the cancellation probe, and the records passed between the stages.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "fret/error/error.hpp"
#include "fret/material/search/hand.hpp"
#include "fret/phrase/weights.hpp"
#include "fret/pitch/class/voicing.hpp"

namespace fret {

// Largest budgets the optimizer accepts, and the ones the system's callers use.
inline constexpr std::uint64_t kMaxCandidateEdgeBudget = 4'194'304;
inline constexpr std::uint64_t kMaxPathSearchBudget = 64'000'000;
inline constexpr std::uint64_t kDefaultCandidateEdgeBudget = 2'000'000;
inline constexpr std::uint64_t kDefaultPathSearchBudget = 16'000'000;

struct ArrangementOptions {
  std::uint64_t candidate_edge_budget = kDefaultCandidateEdgeBudget;
  std::uint64_t path_search_budget = kDefaultPathSearchBudget;
  Weights weights = Weights::defaults();
  bool looping = false;
};

// Answers whether an arrangement must stop. The default probe never does.
class CancelProbe {
public:
  CancelProbe() = default;
  explicit CancelProbe(std::function<bool()> check) : check_(std::move(check)) {}

  // Compares the generation a request was taken with against the service's
  // current one; once they differ it keeps answering yes. `current` must
  // outlive the probe.
  static CancelProbe generation(const std::atomic<std::uint64_t>& current, std::uint64_t taken);
  // Reads a cancellation flag that must outlive the probe.
  static CancelProbe flag(const std::atomic<bool>& cancelled);

  bool cancelled() const { return check_ && check_(); }

private:
  std::function<bool()> check_;
};

struct PhraseStep {
  std::optional<std::size_t> locked;
  std::vector<Voicing> voicings;
};

using Selection = std::vector<std::size_t>;

// Profiles point into the steps' voicings, so the steps must outlive it.
struct PreparedPhrase {
  std::vector<std::vector<VoicingProfile>> profiles;
  // Route position p at step s stands for voicing allowed[s][p].
  std::vector<std::vector<std::size_t>> allowed;
};

struct PhraseOrder {
  std::vector<std::size_t> order;
  std::size_t transitions = 0;
  std::size_t start = 0;
  friend bool operator==(const PhraseOrder&, const PhraseOrder&) = default;
};

// Transition costs from step t to step (t + 1) mod n, one row per allowed
// voicing of step t.
struct EdgeTable {
  std::vector<std::uint64_t> costs;
  std::size_t columns = 0;

  std::uint64_t at(std::size_t row, std::size_t column) const noexcept {
    return costs[row * columns + column];
  }
};

struct EdgeTables {
  std::vector<EdgeTable> tables; // table t leaves step t
  std::uint64_t evaluations = 0;
};

struct Route {
  Selection selection;
  std::uint64_t cost = 0;
  std::uint64_t path_evaluations = 0;
  friend bool operator==(const Route&, const Route&) = default;
};

} // namespace fret
