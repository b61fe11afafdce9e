/*
 * Validates recording settings and builds replacement recordings, each stamped with an identity
 * drawn from one process-wide atomic counter.
 */
#include "pcm/recording/writer.hpp"

#include "base/identity.hpp"

namespace pcm {
namespace {

std::atomic<base::IdentityCounter> g_replacement_identities{base::IdentityCounter{}};

} // namespace

std::expected<std::uint64_t, dsp::RecordingError> recording_slots(std::uint32_t sample_rate,
                                                                  std::uint64_t capacity) noexcept {
  // Capacity is checked before the rate, so its error wins when both are bad. Zero then selects
  // the default capacity.
  if (auto ok = dsp::check_recording_capacity(capacity); !ok) return std::unexpected(ok.error());
  if (auto ok = dsp::check_recording_sample_rate(sample_rate); !ok) return std::unexpected(ok.error());
  return sync_core::ring_capacity_for(capacity == 0 ? kDefaultRecordingCapacity : capacity);
}

std::expected<std::uint64_t, dsp::RecordingError> next_recording_identity() noexcept {
  base::IdentityCounter seen = g_replacement_identities.load();
  for (;;) {
    base::IdentityCounter next = seen;
    // The counter is advanced on a local copy and published by compare-exchange. If another thread
    // got in first, seen is reloaded with its value and the step is repeated, so two callers
    // cannot take the same identity.
    const auto taken = next.next();
    if (!taken) return std::unexpected(dsp::RecordingError::IdentitiesExhausted);
    if (g_replacement_identities.compare_exchange_weak(seen, next)) return *taken;
  }
}

std::expected<std::shared_ptr<ReplacementRecording>, dsp::RecordingError> ReplacementRecording::create(
    std::uint32_t sample_rate, std::uint64_t snapshot_capacity, std::uint64_t byte_budget) {
  if (auto ok = dsp::check_recording_sample_rate(sample_rate); !ok) return std::unexpected(ok.error());
  if (snapshot_capacity == 0 || snapshot_capacity > kMaxSnapshots || byte_budget == 0 || byte_budget > kMaxByteBudget)
    return std::unexpected(dsp::RecordingError::SnapshotBudgetExhausted);
  // Drawn after the argument checks, so a refused request does not use up an identity.
  const auto identity = next_recording_identity();
  if (!identity) return std::unexpected(identity.error());
  auto recording = std::make_shared<ReplacementRecording>();
  recording->snapshot_capacity = snapshot_capacity;
  recording->byte_budget = byte_budget;
  recording->identity = *identity;
  recording->sample_rate = sample_rate;
  return recording;
}

// Overwrites the counter shared by all recordings, so identities handed out earlier may come up
// again.
void set_replacement_identity_for_testing(std::uint64_t last) noexcept {
  g_replacement_identities.store(base::IdentityCounter{last});
}

} // namespace pcm
