#pragma once
// The authored string performance of a progression: per pass and step, what
// each of the six physical strings sounds and when it is struck. All times are
// sample frames from the start of the first step.
#include "rhythm/timeline/frame/cursor/events.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace seq {

inline constexpr std::size_t kStringCount = 6;
inline constexpr std::size_t kMaxPasses = 16;
inline constexpr std::size_t kMaxStepsPerPass = 64;
inline constexpr std::size_t kMaxStrokes = 32768;
inline constexpr std::uint32_t kMinSampleRate = 8000;
inline constexpr std::uint32_t kMaxSampleRate = 384000;
inline constexpr std::uint64_t kMaxSeconds = 36000;
inline constexpr float kMaxDetuneCents = 1200.0f;
inline constexpr int kMaxFret = 24;

// The instrument a performance is played on. `sound` holds the eight float
// fields of the guitar-string tone settings in their declared order; contexts
// compare by bit pattern, so two contexts are equal only when every bit is.
struct PhysicalContext {
  std::array<float, 8> sound{};
  std::array<std::uint8_t, kStringCount> open_pitches{};
  std::uint8_t capo = 0;

  friend bool operator==(const PhysicalContext& a, const PhysicalContext& b) noexcept;
};

// What one string sounds at one step.
struct PhysicalSource {
  PhysicalContext context;
  float detune_cents = 0.0f;
  std::uint8_t string = 0;
  std::uint8_t fret = 0;
  std::uint8_t key = 0;

  // Context bit for bit, detune as floats (a NaN never matches), the rest exactly.
  friend bool operator==(const PhysicalSource& a, const PhysicalSource& b) noexcept;
};

// How a string enters a step; the values match the document's string actions.
enum class StringAction : std::uint8_t { Repluck = 0, Tie = 1, Choke = 2 };

struct StringSlot {
  std::optional<PhysicalSource> source;  // absent: the string is silent at this step
  StringAction action = StringAction::Repluck;
};

struct Stroke {
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // exclusive
  float detune_cents = 0.0f;
  float level = 0.0f;
  std::uint8_t string = 0;
  std::uint8_t key = 0;
};

struct PerformanceStep {
  std::vector<Stroke> strokes;  // ordered by start
  std::array<StringSlot, kStringCount> strings{};
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t tie_release_lead = 0;
};

using Pass = std::vector<PerformanceStep>;

struct PerformanceOptions {
  std::optional<std::uint64_t> end_frame;
  std::uint32_t sample_rate = 48000;
  std::array<bool, kStringCount> return_ties{};
  bool fresh_entry = false;
};

enum class StringPerformanceErrorKind : std::uint8_t {
  InvalidPhysicalString,
  MixedContexts,
  InvalidInput,
  SizeBound,
  TieWithoutAttack,
  ReturnTieWithoutSource,
  MidiDetune,
  Timeline,
};

struct StringPerformanceError {
  StringPerformanceErrorKind kind = StringPerformanceErrorKind::InvalidInput;
  const char* text = "";  // InvalidInput
  std::uint32_t pass = 0;  // TieWithoutAttack
  std::uint32_t step = 0;  // TieWithoutAttack
  std::uint32_t string = 0;  // TieWithoutAttack, ReturnTieWithoutSource
  rhythm::TimelineError timeline{};  // Timeline

  static StringPerformanceError of(StringPerformanceErrorKind kind) noexcept { return {kind}; }
  static StringPerformanceError invalid_input(const char* text) noexcept;
  static StringPerformanceError tie_without_attack(std::uint32_t pass, std::uint32_t step,
                                                   std::uint32_t string) noexcept;
  static StringPerformanceError return_tie_without_source(std::uint32_t string) noexcept;
  static StringPerformanceError wrap(rhythm::TimelineError error) noexcept;

  friend bool operator==(const StringPerformanceError& a, const StringPerformanceError& b) noexcept;
};

std::string display_text(const StringPerformanceError& error);

// The texts this library reports through `InvalidInput`.
inline constexpr const char* kFreshEntryReturnTie = "fresh entry cannot infer a return tie";
inline constexpr const char* kRepeatStepCount = "repeat step count differs";
inline constexpr const char* kInvalidStepClock = "invalid step clock or duration";
inline constexpr const char* kInvalidStroke = "invalid or unsorted stroke";
inline constexpr const char* kDuplicateAttack = "duplicate attack frame on one physical string";

} // namespace seq
