#pragma once
// The render-diagnostics ring: the renderer records one small event record
// per block outcome into an observation source's packet ring, at most one
// record of a normally completed block per sampling interval (the first due
// at the starting frame) and every other outcome as it happens. A full ring
// drops the record and counts it; the writer never waits.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "synth/observation/source.hpp"

namespace synth::output {

// Event codes of the records.
inline constexpr std::uint32_t kDiagnosticAbnormalBlock = 10;
inline constexpr std::uint32_t kDiagnosticCompletedBlock = 12;

// The packet ring's five counters.
inline constexpr std::size_t kDiagnosticsWritten = 0;
inline constexpr std::size_t kDiagnosticsRead = 1;
inline constexpr std::size_t kDiagnosticsDropped = 2;
inline constexpr std::size_t kDiagnosticsSkipped = 3;  // completed blocks inside an interval
inline constexpr std::size_t kDiagnosticsSequence = 4;

// What one packet holds, at its front.
struct DiagnosticsRecord {
  std::uint32_t event = 0;
  std::uint32_t reserved = 0;
  std::uint64_t frame = 0;   // first frame of the block
  std::uint64_t frames = 0;  // frames the block rendered
  std::uint64_t sequence = 0;
};

class DiagnosticsRing {
 public:
  // The source's checks: capacity 1..=64 and interval 1..=1000000 µs
  // (InvalidPolicy) before the rate 8000..=384000 Hz (InvalidSampleRate).
  static std::expected<DiagnosticsRing, ObservationError> create(std::uint32_t sample_rate,
                                                                 std::uint64_t start_frame, std::uint64_t capacity,
                                                                 std::uint32_t interval_us, std::uint64_t identity);
  DiagnosticsRing(DiagnosticsRing&&) noexcept = default;
  DiagnosticsRing& operator=(DiagnosticsRing&&) noexcept = default;
  ~DiagnosticsRing();

  // Render thread: records the event of one block; false when it was not
  // due or the ring was full.
  bool push(std::uint32_t event, std::uint64_t frame, std::uint64_t frames) noexcept;
  // Clears the ring's open flag; the reader then knows no more records come.
  void close() noexcept;

  const ObservationSource& source() const noexcept { return source_; }
  std::shared_ptr<ObservationPacketRing> reader() const noexcept { return source_.consumer_ring; }

 private:
  explicit DiagnosticsRing(ObservationSource source, std::uint64_t start_frame) noexcept
      : source_(std::move(source)), next_due_(start_frame) {}

  ObservationSource source_;
  std::uint64_t next_due_ = 0;
  std::uint64_t sequence_ = 0;
  bool due_ = true;
};

// Reader side: the oldest record, taken out of the ring; none when empty.
std::optional<DiagnosticsRecord> take_diagnostics_record(ObservationPacketRing& ring) noexcept;

}  // namespace synth::output
