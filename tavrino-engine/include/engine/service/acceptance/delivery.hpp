#pragma once
// One string-performance case delivered the way the user receives it: the
// product's exporter writes the WAV and the MIDI file, the self-test's own
// readers decode them, the observed renderer plays the same prepared
// performance again, and the ten delivery checks prove the three agree.
// The checks are functions over the decoded evidence so that small synthetic
// evidence reaches every failure text.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/domain/model/document.hpp"
#include "engine/service/acceptance/evidence.hpp"
#include "engine/service/export/records.hpp"
#include "json/value.hpp"
#include "synth/engine/applied_command.hpp"

namespace engine::acceptance::delivery {

inline constexpr const char* kHeaderDuration = "Actual WAV header/metadata duration differs";
inline constexpr const char* kWavDiffers =
    "Shared exported WAV differs sample-for-sample from the actual shared performance renderer";
inline constexpr const char* kReleaseIncomplete = "Finite performance delivery did not finish its complete release";
inline constexpr const char* kAudioCounts =
    "Actual applied command counts differ from the independent finite case expectation";
inline constexpr const char* kMidiCounts = "Decoded actual SMF counts differ from the independent finite case expectation";
inline constexpr const char* kLostChannels = "Actual SMF lost independent physical-string channels";
inline constexpr const char* kTrackEnds = "Actual SMF tracks disagree on full EndOfTrack duration";
inline constexpr const char* kDetuneDiscarded = "MIDI evidence cannot silently discard detune";
inline constexpr const char* kUnexpectedInMidi = "Unexpected applied command in MIDI comparison";
inline constexpr const char* kMidiOrder =
    "Independently parsed SMF attacks/releases/controllers differ from actual applied audio commands or same-tick order";
inline constexpr const char* kMidiDuration = "Actual MIDI duration differs from the full finite musical duration";
inline constexpr const char* kPeakState = "Performance delivered PCM has the wrong silent/clipped state";
inline constexpr const char* kControllerOrder = "Actual MIDI bytes do not preserve off/control/on at the same tick";

inline constexpr const char* kControllerOrderFile = "midi-controller-order.mid";
inline constexpr std::uint64_t kControllerOrderTick = 10;

// The case's own expectation of applied note-ons, note-offs and all-sound-offs.
struct ExpectedCounts {
  std::uint64_t attacks = 0;
  std::uint64_t releases = 0;
  std::uint64_t chokes = 0;
  friend bool operator==(const ExpectedCounts&, const ExpectedCounts&) = default;
};

struct DeliveryEvidence {
  ObservedRender wav;              // the WAV export as decoded
  midi_evidence::SmfEvidence midi; // the MIDI export as decoded
  ObservedRender rendered;         // the observed render of the same prepared performance
  json::Value receipt;
};

// The numbers of attack, release and choke entries of a trace.
ExpectedCounts trace_counts(std::span<const synth::AppliedCommand> trace) noexcept;
// The frames of one kind of entry on one string, in trace order.
std::vector<std::uint64_t> action_frames(std::span<const synth::AppliedCommand> trace, synth::AppliedAction::Kind kind,
                                         std::uint8_t string);
// Same length and every pair equal as numbers (a NaN equals nothing).
bool samples_equal(std::span<const float> a, std::span<const float> b) noexcept;

// The tick of a frame: ppq · frame · 10^6 / (rate · tempo), halves rounded up,
// in exact integer arithmetic. A rate or tempo of 0 gives tick 0.
std::uint64_t frame_tick(std::uint64_t frame, std::uint32_t rate, std::uint32_t tempo_us_per_quarter,
                         std::uint16_t ppq) noexcept;

// The MIDI events the trace must have become, in file order: by string, then
// tick, then note-off before control change before note-on. `track` is the
// string plus one.
std::expected<std::vector<midi_evidence::SmfEvidenceEvent>, std::string> expected_midi_events(
    std::span<const synth::AppliedCommand> trace, std::uint32_t rate, std::uint32_t tempo_us_per_quarter,
    std::uint16_t ppq);

// What the ten checks look at, all of it already decoded or rendered.
struct DeliveryFacts {
  const ObservedRender& wav;
  const midi_evidence::SmfEvidence& midi;
  const ObservedRender& rendered;
  std::optional<std::uint64_t> wav_report_frames; // the WAV export's rendered_frames
  std::uint32_t options_rate = 0;                 // the export options' sample rate
  std::uint32_t plan_rate = 0;                    // the prepared performance's sample rate
  std::uint64_t music_frames = 0;                 // the prepared performance's music length
  ExpectedCounts expected;
};

// The ten delivery checks in order; the first that fails gives its text.
std::expected<void, std::string> check_delivery(const DeliveryFacts& facts);

// Exports `<name>.wav` and `<name>.mid` into `folder` (never over an existing
// file), saves `<name>.tavrino`, renders the same performance observed,
// writes `<name>.trace.json` and runs the checks. Files written before a
// failure stay.
std::expected<DeliveryEvidence, std::string> check_shared_delivery(const std::filesystem::path& folder,
                                                                   const std::string& name,
                                                                   const domain::Document& document,
                                                                   const exports::ExportOptions& options,
                                                                   const ExpectedCounts& expected);

// The statuses at tick 10 must be note-off, control change, note-on and no
// key may be left sounding.
std::expected<void, std::string> check_controller_order(const midi_evidence::SmfEvidence& evidence);

// Writes "midi-controller-order.mid" with the MIDI writer, reads it back and
// gives its evidence record.
std::expected<json::Value, std::string> midi_controller_order(const std::filesystem::path& folder);

} // namespace engine::acceptance::delivery
