#pragma once
// The outcome of one completion route on a panel: certified moments, a
// decline (the caller tries its next route), or a failure ending the step.
#include <cstdint>
#include <limits>

#include "synth/phase_reconstruction/errors.hpp"
#include "synth/phase_reconstruction/integration/mixture/panel.hpp"

namespace synth {

enum class RouteOutcome : std::uint8_t { Certified, Declined, Failed };

struct RouteResult {
  RouteOutcome outcome = RouteOutcome::Declined;
  Moments8 moments{};
  PhaseMixtureFailure failure = PhaseMixtureFailure::WorkBudgetExceeded;

  static RouteResult certified(const Moments8& m) noexcept { return {RouteOutcome::Certified, m, {}}; }
  static RouteResult declined() noexcept { return {}; }
  static RouteResult budget_exceeded() noexcept {
    return {RouteOutcome::Failed, {}, PhaseMixtureFailure::WorkBudgetExceeded};
  }
};

namespace work {

// Adds 1 unless the counter is at its maximum (then false, unchanged).
template <typename C>
constexpr bool bump(C& counter) noexcept {
  if (counter == std::numeric_limits<C>::max()) return false;
  ++counter;
  return true;
}

// Adds n unless the sum passes the maximum (then false, unchanged).
template <typename C>
constexpr bool add(C& counter, std::uint64_t n) noexcept {
  if (n > static_cast<std::uint64_t>(std::numeric_limits<C>::max() - counter)) return false;
  counter = static_cast<C>(counter + n);
  return true;
}

}  // namespace work
}  // namespace synth
