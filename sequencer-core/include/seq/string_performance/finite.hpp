#pragma once
// Compilation of a validated string performance into sounding notes per string
// and one time-ordered schedule of attacks, releases and chokes.
#include "seq/string_performance/input.hpp"
#include "rhythm/timeline/frame/cursor/timeline.hpp"

#include <expected>
#include <optional>

namespace seq {

struct PhysicalNote {
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // exclusive
  float detune_cents = 0.0f;
  float level = 0.0f;
  std::uint8_t string = 0;
  std::uint8_t key = 0;
  PhysicalSource source;
  std::uint32_t id = 0;  // 1 + the stroke's position among all strokes of all steps and passes
  bool return_pick = false;
};

struct TieJoin {
  std::uint32_t note_id = 0;
  std::uint8_t pass = 0;
  std::uint8_t step = 0;
  std::uint8_t string = 0;
  friend bool operator==(const TieJoin&, const TieJoin&) = default;
};

enum class StringEventKind : std::uint8_t { Attack = 1, Release = 2, Choke = 3 };

// The payload of a schedule entry. For a Release only the key carries meaning
// besides kind and string; a Choke carries neither key, detune nor level. The
// remaining fields repeat earlier events and are ignored by equality.
struct StringEventPayload {
  StringEventKind kind = StringEventKind::Attack;
  std::uint8_t key = 0;
  float detune_cents = 0.0f;
  float level = 0.0f;
  std::uint8_t string = 0;

  friend bool operator==(const StringEventPayload& a, const StringEventPayload& b) noexcept;
};

struct StringEvent {
  StringEventKind kind = StringEventKind::Attack;
  std::uint8_t key = 0;
  float detune_cents = 0.0f;
  float level = 0.0f;
  std::uint8_t string = 0;
  std::uint64_t frame = 0;

  StringEventPayload payload() const noexcept { return {kind, key, detune_cents, level, string}; }
  friend bool operator==(const StringEvent& a, const StringEvent& b) noexcept;
};

using StringTimeline = rhythm::FrameTimeline<StringEventPayload>;

struct CompiledStringPerformance {
  std::array<std::vector<PhysicalNote>, kStringCount> notes;
  std::vector<TieJoin> tie_joins;
  std::vector<StringEvent> chokes;
  std::array<std::optional<PhysicalSource>, kStringCount> exit_sources;
  StringTimeline timeline;
  PhysicalContext context;

  // The timeline's entry segment as events with their frames, in schedule order.
  std::vector<StringEvent> schedule() const;
};

struct MidiNote {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint8_t key = 0;
  std::uint8_t velocity = 0;
  friend bool operator==(const MidiNote&, const MidiNote&) = default;
};

inline constexpr std::size_t kMaxScheduleEntries = 71680;

namespace finite {

std::expected<CompiledStringPerformance, StringPerformanceError> compile(
    const PhysicalContext& context, std::span<const Pass> passes, const PerformanceOptions& options);

// Whether the events of [2p, 3p) repeat those of [p, 2p), frames taken
// relative to each window's start.
bool loop_cycle_is_stationary(std::span<const StringEvent> events, std::uint64_t period) noexcept;

// From `position`, the index of the next event whose frame lies in [first, last),
// with `position` moved past it; nothing when no such event remains.
std::optional<std::size_t> next_event_in_window(std::span<const StringEvent> events,
                                                std::size_t& position, std::uint64_t first,
                                                std::uint64_t last) noexcept;

} // namespace finite

namespace compile {

// The notes as MIDI notes in frames; a note that a later note of the same key
// on its string interrupts ends where that note starts.
std::expected<std::array<std::vector<MidiNote>, kStringCount>, StringPerformanceError> project_midi(
    const std::array<std::vector<PhysicalNote>, kStringCount>& notes);

} // namespace compile
} // namespace seq
