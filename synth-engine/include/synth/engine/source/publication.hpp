#pragma once
// The control side of source programs: the controller of one output's
// source-program runtime, and the publications it builds and hands to the
// engine through the replacement mailbox. Cold; nothing here runs on the
// render thread.
#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include "synth/engine/source/runtime.hpp"
#include "synth/factory/factory.hpp"
#include "synth/engine/replacement/preparation.hpp"

namespace synth {

// Bounds of what one callback may take from a program.
struct SourceCallbackLimits {
  std::uint32_t block_frames = 0;      // 1..=1048576
  std::uint64_t event_budget = 0;      // 1..=256
  std::uint32_t loop_transitions = 0;  // 1..=1024
};

inline constexpr std::uint64_t kMaxSourceEventBudget = kSourceEventCapacity;
inline constexpr std::uint64_t kMaxSourceProgramTracks = 64;

// What the control side holds of an output with source programs: the
// engine's replacement handle, the callback limits and the runtime's shared
// status. The runtime itself is taken once by whoever renders the engine.
class SourceProgramController {
 public:
  SourceProgramController(ReplacementPublisher handle, SourceCallbackLimits limits);

  const ReplacementPublisher& handle() const noexcept { return handle_; }
  const SourceCallbackLimits& limits() const noexcept { return limits_; }
  const std::shared_ptr<SourceProgramStatus>& status() const noexcept { return status_; }
  std::uint64_t runtime_identity() const noexcept { return identity_; }
  // The engine's rate as the output records it.
  float sample_rate() const noexcept;
  // The generation of the program now running (0 before the first).
  std::uint64_t generation() const noexcept;
  // The engine side is gone: publications are no longer taken.
  bool stopped() const noexcept;

  // The runtime for the renderer; none once taken.
  std::unique_ptr<SourceProgramRuntime> take_runtime() noexcept;

 private:
  ReplacementPublisher handle_;
  SourceCallbackLimits limits_;
  std::shared_ptr<SourceProgramStatus> status_;
  std::uint64_t identity_ = 0;
  std::unique_ptr<SourceProgramRuntime> runtime_;
};

namespace source_program {

// Whether every callback limit lies in its range.
bool limits_valid(const SourceCallbackLimits& limits) noexcept;

// A controller over the engine's replacement handle with a fresh runtime
// (generation 0, no program, running).
SourceProgramController controller(ReplacementPublisher handle, SourceCallbackLimits limits);

// The publication of a program for the controller's output; see
// SourcePublication::prepare_install.
std::expected<std::unique_ptr<SourcePublication>, SourceProgramError> create(
    const SourceProgramController& controller, std::uint64_t identity, std::uint64_t expected_generation,
    std::uint32_t sample_rate, SourceTimeline timeline, std::span<const SourceProgramTrack> tracks);

// A publication without program commands, which clears the output.
std::unique_ptr<SourcePublication> empty_publication(const SourceProgramController& controller,
                                                     std::uint64_t identity);

// Puts the publication up for the engine. A stopped controller gives it back
// refused; otherwise the publication it displaced, if one was still pending,
// comes back marked superseded (35 unless it held 37), or null.
std::expected<std::unique_ptr<SourcePublication>, replacement::PublishRefused> submit(
    ReplacementMailbox& mailbox, std::unique_ptr<SourcePublication> publication);

}  // namespace source_program

}  // namespace synth
