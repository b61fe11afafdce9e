#pragma once
// The records that cross the instrument interface: instrument kinds, the
// velocity byte every layer derives the same way, per-note expression,
// identified note events, control records and the graph work model.
#include <array>
#include <cstdint>
#include <variant>

#include "synth/instruments/guitar_string/config.hpp"
#include "synth/instruments/models/settings.hpp"

namespace synth {

struct ModularControl;

// One number names an instrument kind everywhere: build requests, control
// tags and the scene encoding.
enum class InstrumentKind : std::uint32_t {
  Modular = 0,
  Subtractive = 1,
  Additive = 2,
  Fm = 3,
  Pluck = 4,
  Guitar = 5,
  Sampler = 6,
  Piano = 7,
  GuitarString = 8,
};

// Non-finite counts as 0, then clamp to 0..1, times 127, round half away from
// zero. A note start whose byte is 0 is a release.
std::uint8_t velocity_byte(float velocity) noexcept;

struct NoteExpression {
  float pitch_offset = 0.0f;  // semitones
  float pressure = 0.0f;
  float timbre = 0.0f;
  float fourth = 0.0f;

  friend constexpr bool operator==(const NoteExpression&, const NoteExpression&) = default;
};

namespace note_expression {
// Non-finite members become 0; the pitch offset is clamped to -120..120 and
// the other three to 0..1.
NoteExpression sanitize(const NoteExpression& expression) noexcept;
// The four values in field order, as a voice's expression signals take them.
std::array<float, 4> values(const NoteExpression& expression) noexcept;
}  // namespace note_expression

// The per-note events; the variant index is the event's tag (0..6).
struct IdentifiedNoteEvent {
  struct Start {
    NoteExpression expression;
    std::uint64_t note_id = 0;
    float detune_cents = 0.0f;
    float velocity = 0.0f;
    std::uint8_t key = 0;
    friend constexpr bool operator==(const Start&, const Start&) = default;
  };
  struct Release {
    std::uint64_t note_id = 0;
    friend constexpr bool operator==(const Release&, const Release&) = default;
  };
  struct ExpressionUpdate {
    std::uint64_t note_id = 0;
    NoteExpression expression;
    friend constexpr bool operator==(const ExpressionUpdate&, const ExpressionUpdate&) = default;
  };
  // A start whose expression update layer takes the second expression at once.
  struct StartWithUpdateLayer {
    Start start;
    NoteExpression update_layer;
    friend constexpr bool operator==(const StartWithUpdateLayer&, const StartWithUpdateLayer&) = default;
  };
  struct UpdateLayerChange {
    std::uint64_t note_id = 0;
    NoteExpression expression;
    friend constexpr bool operator==(const UpdateLayerChange&, const UpdateLayerChange&) = default;
  };
  // With a latch flag of 0 this is a plain release.
  struct LatchedRelease {
    std::uint8_t latch = 0;
    std::uint8_t lane = 0;
    std::uint64_t note_id = 0;
    friend constexpr bool operator==(const LatchedRelease&, const LatchedRelease&) = default;
  };
  struct LaneRelease {
    std::uint8_t lane = 0;
    friend constexpr bool operator==(const LaneRelease&, const LaneRelease&) = default;
  };

  using Kind = std::variant<Start, Release, ExpressionUpdate, StartWithUpdateLayer, UpdateLayerChange,
                            LatchedRelease, LaneRelease>;

  Kind kind;

  std::uint8_t tag() const noexcept { return static_cast<std::uint8_t>(kind.index()); }
  // The start carried by tags 0 and 3, else null.
  const Start* start() const noexcept;

  friend constexpr bool operator==(const IdentifiedNoteEvent&, const IdentifiedNoteEvent&) = default;
};

// The note-on of an identified note as the voice pool receives it.
using IdentifiedNoteOn = IdentifiedNoteEvent::Start;

// A kind tag followed by that kind's settings record. Each model adds its
// settings record as an alternative; an instrument applies only a control
// whose tag is its own kind.
struct InstrumentControl {
  using Settings = std::variant<std::monostate, GuitarConfig, PluckSettings, GuitarSynthSettings, FmSettings,
                                AdditiveSettings, SamplerSettings, SubtractiveSettings,
                                PianoSettings>;

  std::uint32_t kind = 0;
  Settings settings;
  // A modular control update, for kind 0 only. It is read during the call
  // that receives the control and never kept; an engine command record
  // carries a copy of it.
  const ModularControl* modular = nullptr;

  // The settings when the tag names `own` and the record is an S, else null.
  template <class S>
  const S* settings_for(InstrumentKind own) const noexcept {
    if (kind != static_cast<std::uint32_t>(own)) return nullptr;
    return std::get_if<S>(&settings);
  }
};

// Per-voice work, one unsigned 64-bit count per budget dimension.
struct GraphWork {
  static constexpr std::size_t kDimensionCount = 19;

  std::array<std::uint64_t, kDimensionCount> counts{};

  // Every count times `count`; a product past 2^64 - 1 stays at 2^64 - 1.
  GraphWork saturating_scale(std::uint64_t count) const noexcept;
  // Count by count; a sum past 2^64 - 1 stays at 2^64 - 1.
  GraphWork saturating_add(const GraphWork& other) const noexcept;

  friend constexpr bool operator==(const GraphWork&, const GraphWork&) = default;
};

}  // namespace synth
