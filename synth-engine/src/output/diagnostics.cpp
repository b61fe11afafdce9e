/*
 * Queues diagnostics records in the packet ring of an ObservationSource and takes them out again
 * in order. push thins out completed-block events, numbers the rest and copies them into slots;
 * take_diagnostics_record advances the read counter to free those slots. The written and read
 * counters are updated by plain load and store, so the scheme needs one pushing thread and one
 * taking thread.
 */
#include "synth/output/diagnostics.hpp"

#include <cstring>
#include <limits>

namespace synth::output {

// Records travel as raw bytes inside a packet, so a record that outgrows it must stop the build.
static_assert(sizeof(DiagnosticsRecord) <= sizeof(ObservationPacket));

std::expected<DiagnosticsRing, ObservationError> DiagnosticsRing::create(std::uint32_t sample_rate,
                                                                         std::uint64_t start_frame,
                                                                         std::uint64_t capacity,
                                                                         std::uint32_t interval_us,
                                                                         std::uint64_t identity) {
  auto source = ObservationSource::create(sample_rate, identity, capacity, interval_us);
  if (!source) return std::unexpected(source.error());
  return DiagnosticsRing(std::move(*source), start_frame);
}

DiagnosticsRing::~DiagnosticsRing() { close(); }

void DiagnosticsRing::close() noexcept {
  if (source_.ring) source_.ring->flag.store(false, std::memory_order_release);
}

bool DiagnosticsRing::push(std::uint32_t event, std::uint64_t frame, std::uint64_t frames) noexcept {
  ObservationPacketRing& ring = *source_.ring;
  // Only completed-block events are held to the interval; other events go straight to the ring.
  if (event == kDiagnosticCompletedBlock && (!due_ || frame < next_due_)) {
    ring.counters[kDiagnosticsSkipped].fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  if (event == kDiagnosticCompletedBlock) {
    // With an interval of 480, a block at frame 1000 makes the next one due at 1480. If that sum
    // would overflow, due_ turns false and later completed blocks are skipped. The due frame moves
    // even when the ring then proves full.
    due_ = frame <= std::numeric_limits<std::uint64_t>::max() - source_.interval_frames;
    if (due_) next_due_ = frame + source_.interval_frames;
  }
  // Taken before the full check, so a dropped record shows as a gap in the sequence; skipped
  // blocks use no number.
  const std::uint64_t sequence = sequence_++;
  ring.counters[kDiagnosticsSequence].store(sequence_, std::memory_order_relaxed);
  const std::uint64_t written = ring.counters[kDiagnosticsWritten].load(std::memory_order_relaxed);
  // Acquire pairs with the release in take_diagnostics_record, so a slot is reused only after its
  // old record was copied out.
  const std::uint64_t read = ring.counters[kDiagnosticsRead].load(std::memory_order_acquire);
  if (written - read >= ring.capacity) {
    ring.counters[kDiagnosticsDropped].fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  const DiagnosticsRecord record{event, 0, frame, frames, sequence};
  ObservationPacket& packet = ring.packets[written & ring.mask];
  packet.bytes.fill(0);
  std::memcpy(packet.bytes.data(), &record, sizeof record);
  // Published last with release, so the taker that sees the new count also sees the bytes.
  ring.counters[kDiagnosticsWritten].store(written + 1, std::memory_order_release);
  return true;
}

std::optional<DiagnosticsRecord> take_diagnostics_record(ObservationPacketRing& ring) noexcept {
  const std::uint64_t read = ring.counters[kDiagnosticsRead].load(std::memory_order_relaxed);
  const std::uint64_t written = ring.counters[kDiagnosticsWritten].load(std::memory_order_acquire);
  if (read == written) return std::nullopt;
  DiagnosticsRecord record;
  std::memcpy(&record, ring.packets[read & ring.mask].bytes.data(), sizeof record);
  // Advancing the counter hands the slot back to push, so it must follow the copy.
  ring.counters[kDiagnosticsRead].store(read + 1, std::memory_order_release);
  return record;
}

}  // namespace synth::output
