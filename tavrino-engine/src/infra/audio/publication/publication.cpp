/*
 * Hands programs to a running audio output's controller and waits until it acknowledges them.
 * Every publication has a fresh identity from the caller's counter; it goes into the controller's
 * pending slot, and polling looks for the acknowledgement with that identity until it arrives, the
 * controller stops or the deadline passes. Clearing is the same exchange with an empty
 * publication. Publishing a performance falls back to clearing as soon as a newer request is seen.
 */
#include "engine/infra/audio/publication.hpp"

#include <limits>
#include <thread>

#include "audio/output/start.hpp"
#include "engine/infra/audio/runtime/performance.hpp"

namespace engine::audio {
namespace {

using namespace publication_status;

// Fixes the deadline once, at construction. The timing is held by reference and must outlive this
// object, and deadline is declared last because its initializer calls now(), which reads the two
// members before it.
struct Waiting {
  const PublicationTiming& timing;
  base::SteadyClock steady;
  base::Clock::TimePoint deadline;

  explicit Waiting(const PublicationTiming& t) : timing(t), deadline(now() + t.deadline) {}
  base::Clock::TimePoint now() const { return timing.clock ? timing.clock->now() : steady.now(); }
  void pause() const {
    if (timing.pause) {
      timing.pause();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
};

// Refuses at the maximum value, leaving the counter as it is, so identities don't wrap and repeat.
// The first one from a counter of 0 is 1.
std::expected<std::uint64_t, std::string> next_identity(std::uint64_t& counter) {
  if (counter == std::numeric_limits<std::uint64_t>::max()) return std::unexpected(std::string(kPublicationExhausted));
  return ++counter;
}

std::expected<void, std::string> submit(SourceProgramController& controller, std::unique_ptr<Publication> publication) {
  if (controller.stopped()) return std::unexpected(std::string(kControllerStopped));
  // The exchange may return a publication that was still pending. This function then owns it,
  // marks it superseded and releases it on return.
  std::unique_ptr<Publication> older = controller.exchange_pending(std::move(publication));
  if (older) {
    for (std::uint8_t& entry : older->entries) entry = kSuperseded;
    if (older->status != kReturnedUnapplied) older->status = kSuperseded;
  }
  return {};
}

// A stopped controller is reported ahead of a timeout, and the instant of the deadline itself
// still counts as in time.
std::expected<void, std::string> check(const SourceProgramController& controller, const Waiting& waiting) {
  if (controller.stopped()) return std::unexpected(std::string(kControllerStopped));
  if (waiting.now() > waiting.deadline) return std::unexpected(std::string(kPublicationTimedOut));
  return {};
}

struct Polled {
  std::uint8_t status = kNoAcknowledgement;
  std::unique_ptr<Publication> record;
};

// Takes every waiting acknowledgement and keeps the first that matches; the others, including
// those for older identities, are dropped here.
Polled poll(SourceProgramController& controller, std::uint64_t identity) {
  Polled result;
  for (std::unique_ptr<Publication>& record : controller.take_acknowledgements()) {
    if (!record || record->status == kReturnedUnapplied || record->identity != identity) continue;
    if (result.status != kNoAcknowledgement) continue;
    // A record counts as returned unapplied if its own status and all its entries are still
    // untaken. With no entries the status alone decides. The record itself isn't altered, so it
    // can be submitted again as it is.
    bool untaken = record->status == kUntaken;
    for (std::uint8_t entry : record->entries) untaken = untaken && entry == kUntaken;
    result.status = untaken ? kReturnedUnapplied : record->status;
    result.record = std::move(record);
  }
  return result;
}

std::unique_ptr<Publication> empty_publication(std::uint64_t identity) {
  auto publication = std::make_unique<Publication>();
  publication->identity = identity;
  return publication;
}

// The outer loop issues one identity per attempt and the inner loop waits for its answer. Both use
// the caller's Waiting, so retries can't extend the time allowed.
std::expected<void, std::string> clear_within(SourceProgramController& controller, std::uint64_t& counter,
                                              const Waiting& waiting) {
  if (auto ok = check(controller, waiting); !ok) return ok;
  for (;;) {
    auto identity = next_identity(counter);
    if (!identity) return std::unexpected(identity.error());
    if (auto ok = submit(controller, empty_publication(*identity)); !ok) return ok;
    for (;;) {
      if (auto ok = check(controller, waiting); !ok) return ok;
      Polled polled = poll(controller, *identity);
      if (polled.status == kNoAcknowledgement) {
        waiting.pause();
        continue;
      }
      // Nothing was applied, so the same record goes back under the same identity and the inner
      // loop keeps waiting for it.
      if (polled.status == kReturnedUnapplied) {
        if (auto ok = submit(controller, std::move(polled.record)); !ok) return ok;
        continue;
      }
      if (polled.status == kGenerationDiffers) {
        if (auto ok = check(controller, waiting); !ok) return ok;
        break; // a new identity, the same deadline
      }
      if (polled.status == kAccepted) return {};
      return std::unexpected(controller.status_text(polled.status));
    }
  }
}

} // namespace

// Yields null when the output has no controller or one of another type; callers in this namespace
// report that as programs being unavailable.
SourceProgramController* source_controller_of(const ::audio::RunningOutput& output) noexcept {
  return dynamic_cast<SourceProgramController*>(output.source_controller());
}

namespace audio_source {

std::expected<void, std::string> await_publication(SourceProgramController& controller, std::uint64_t& counter,
                                                   const PublicationTiming& timing) {
  const Waiting waiting(timing);
  return clear_within(controller, counter, waiting);
}

std::expected<void, std::string> clear_programs(::audio::RunningOutput& output, std::uint64_t& counter,
                                                const PublicationTiming& timing) {
  SourceProgramController* controller = source_controller_of(output);
  if (!controller) return std::unexpected(std::string(kProgramsUnavailable));
  return await_publication(*controller, counter, timing);
}

// Three outcomes: the accepted generation, an empty optional when a newer request took over and
// the programs were cleared, or an error text.
std::expected<std::optional<std::uint64_t>, std::string> publish_programs(
    ::audio::RunningOutput& output, const PreparedPerformance& performance, std::uint64_t request,
    const std::atomic<std::uint64_t>& latest_request, std::uint64_t& counter, const PublicationTiming& timing) {
  using Result = std::expected<std::optional<std::uint64_t>, std::string>;
  SourceProgramController* controller = source_controller_of(output);
  if (!controller) return std::unexpected(std::string(kProgramsUnavailable));
  // Clearing starts its own deadline through await_publication, separate from the time already
  // spent on the publication.
  auto superseded = [&]() -> Result {
    if (auto cleared = await_publication(*controller, counter, timing); !cleared) {
      return std::unexpected(cleared.error());
    }
    return std::optional<std::uint64_t>{};
  };

  // The identity is drawn before building because the program is built with it, and the same value
  // later matches the acknowledgement.
  auto identity = next_identity(counter);
  if (!identity) return std::unexpected(identity.error());
  auto program = controller->build_program(*identity, controller->shared_state().generation, performance);
  if (!program) return std::unexpected(program.error());
  // Building may take a while, so the request is compared again before anything is submitted.
  if (latest_request.load() != request) return superseded();

  auto publication = empty_publication(*identity);
  publication->program = std::move(*program);
  // One entry per track, each starting untaken, which is the state poll reads to recognise a
  // record nobody applied.
  publication->entries.assign(performance.instrument.tracks.size(), kUntaken);
  if (auto ok = submit(*controller, std::move(publication)); !ok) return std::unexpected(ok.error());

  // Started after building and submitting, so the deadline covers just the wait for the answer.
  const Waiting waiting(timing);
  for (;;) {
    if (auto ok = check(*controller, waiting); !ok) return std::unexpected(ok.error());
    // Tested before polling, so once a newer request is seen an acceptance of this one is not
    // reported and the programs are cleared.
    if (latest_request.load() != request) return superseded();
    Polled polled = poll(*controller, *identity);
    if (polled.status == kAccepted) return std::optional<std::uint64_t>{polled.record->generation};
    if (polled.status == kReturnedUnapplied) {
      if (auto ok = submit(*controller, std::move(polled.record)); !ok) return std::unexpected(ok.error());
    } else if (polled.status != kNoAcknowledgement) {
      // A differing generation ends up here as an error, whereas clearing retries it: this program
      // was built for the generation read earlier.
      return std::unexpected(controller->status_text(polled.status));
    }
    waiting.pause();
  }
}

} // namespace audio_source
} // namespace engine::audio
