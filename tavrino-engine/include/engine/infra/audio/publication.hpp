#pragma once
// Publishing a prepared performance to a running output as one source
// program: the program goes into the output's single pending slot, and the
// publisher polls the acknowledgement slots, at most two seconds, until the
// render side has taken it. An empty program stops whatever plays.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/engine_output/engine_output.hpp"
#include "base/clock.hpp"

namespace audio {
class RunningOutput;
}

namespace engine::audio {

struct PreparedPerformance;

inline constexpr std::string_view kProgramsUnavailable = "Audio source programs are unavailable";
inline constexpr std::string_view kControllerStopped = "The audio source controller has stopped";
inline constexpr std::string_view kPublicationTimedOut = "Audio publication timed out; its stream must close";
inline constexpr std::string_view kPublicationExhausted = "Audio publication identity is exhausted";

// Publication statuses the publisher reads.
namespace publication_status {
inline constexpr std::uint8_t kUntaken = 15;        // handed back before the render side used it
inline constexpr std::uint8_t kGenerationDiffers = 28;
inline constexpr std::uint8_t kSuperseded = 35;     // a later source publication superseded this request
inline constexpr std::uint8_t kAccepted = 36;
inline constexpr std::uint8_t kReturnedUnapplied = 37;
inline constexpr std::uint8_t kNoAcknowledgement = 38;
} // namespace publication_status

// The program a publication carries, opaque to the publisher.
class SourceProgram {
public:
  virtual ~SourceProgram() = default;
};

struct Publication {
  std::uint64_t identity = 0;
  std::uint8_t status = publication_status::kUntaken;
  std::uint64_t generation = 0;          // the generation an accepted program runs under
  std::uint64_t expected_generation = 0; // with status 28
  std::uint64_t actual_generation = 0;
  std::vector<std::uint8_t> entries;     // the status of each program entry
  std::shared_ptr<SourceProgram> program; // none: the empty publication
};

// What the worker reads of the playing program.
struct ProgramState {
  std::uint64_t generation = 0;
  std::uint64_t position = 0;
  std::uint64_t rendered_frames = 0;
  bool active = false;
  bool faulted = false;
};

// The source-program controller of a running output started with source
// programs. Hand-over is by exchanging single records; nothing blocks the
// render side.
class SourceProgramController : public ::audio::SourceProgramControl {
public:
  virtual bool stopped() const noexcept = 0;
  virtual ProgramState shared_state() const noexcept = 0;
  // Puts `publication` into the pending slot; gives back what was there.
  virtual std::unique_ptr<Publication> exchange_pending(std::unique_ptr<Publication> publication) = 0;
  // Empties every acknowledgement slot.
  virtual std::vector<std::unique_ptr<Publication>> take_acknowledgements() = 0;
  // Builds the program of a prepared performance under `generation`; a refusal is its text.
  virtual std::expected<std::shared_ptr<SourceProgram>, std::string> build_program(
      std::uint64_t identity, std::uint64_t generation, const PreparedPerformance& performance) = 0;
  // The text of a refusing status.
  virtual std::string status_text(std::uint8_t status) const = 0;
};

// How a publication waits: its clock and its 1 ms pause.
struct PublicationTiming {
  const base::Clock* clock = nullptr; // none: the steady clock
  std::function<void()> pause;        // none: sleep 1 ms
  std::chrono::nanoseconds deadline = std::chrono::seconds(2);
};

// The running output's controller, when it has one.
SourceProgramController* source_controller_of(const ::audio::RunningOutput& output) noexcept;

namespace audio_source {

// The generation the program plays under, none when a newer request
// superseded it (the output is cleared instead), or an error text.
std::expected<std::optional<std::uint64_t>, std::string> publish_programs(
    ::audio::RunningOutput& output, const PreparedPerformance& performance, std::uint64_t request,
    const std::atomic<std::uint64_t>& latest_request, std::uint64_t& counter, const PublicationTiming& timing = {});

std::expected<void, std::string> clear_programs(::audio::RunningOutput& output, std::uint64_t& counter,
                                                const PublicationTiming& timing = {});

// Publishes the empty program and waits for it; a moved generation starts
// a new publication under the first deadline.
std::expected<void, std::string> await_publication(SourceProgramController& controller, std::uint64_t& counter,
                                                   const PublicationTiming& timing = {});

} // namespace audio_source
} // namespace engine::audio
