#pragma once
// What moves between two voicings: features, the eight weighted terms of the
// transition cost, and the traced account of a chosen transition.
#include <cstdint>
#include <optional>
#include <vector>

#include "fret/phrase/alignment/alignment.hpp"

namespace fret {

struct VoiceMotion {
  std::optional<Voice> from;
  std::optional<Voice> to;
  std::optional<std::int16_t> semitones; // to minus from, when both are present
  friend bool operator==(const VoiceMotion&, const VoiceMotion&) = default;
};

struct TransitionFeatures {
  std::optional<std::int16_t> bass;
  std::optional<std::int16_t> top;
  std::optional<std::int16_t> hand;
  std::uint16_t pressed_fret_motion = 0;
  std::uint8_t kept_presses = 0;
  std::uint8_t lifted_presses = 0;
  std::uint8_t placed_presses = 0;
  std::uint8_t changed_strings = 0;
  friend bool operator==(const TransitionFeatures&, const TransitionFeatures&) = default;
};

// In the order of the first eight weights.
struct TransitionTerms {
  std::uint64_t voice_semitone = 0;
  std::uint64_t voice_entry_exit = 0;
  std::uint64_t bass_semitone = 0;
  std::uint64_t top_semitone = 0;
  std::uint64_t hand_fret = 0;
  std::uint64_t pressed_fret = 0;
  std::uint64_t press_coordinate = 0;
  std::uint64_t changed_string = 0;

  constexpr std::uint64_t sum() const noexcept {
    return voice_semitone + voice_entry_exit + bass_semitone + top_semitone + hand_fret +
           pressed_fret + press_coordinate + changed_string;
  }
  friend bool operator==(const TransitionTerms&, const TransitionTerms&) = default;
};

struct Transition {
  std::vector<VoiceMotion> motions; // from the lowest voices upward
  std::vector<std::uint8_t> held_strings;
  std::vector<std::uint8_t> common_pitches;
  TransitionFeatures features;
  std::uint16_t semitones = 0;
  std::uint8_t entered = 0;
  std::uint8_t departed = 0;
  TransitionTerms terms;
  friend bool operator==(const Transition&, const Transition&) = default;
};

namespace transition {

TransitionFeatures features(const VoicingProfile& first, const VoicingProfile& second) noexcept;
TransitionTerms weighted_terms(const AlignmentCell& final_cell, const TransitionFeatures& features,
                               const Weights& weights) noexcept;
// The sum of the eight terms, without tracing and without allocating.
std::uint64_t cost(const VoicingProfile& first, const VoicingProfile& second,
                   const Weights& weights);

} // namespace transition

namespace matching {

Transition trace_alignment(const VoicingProfile& first, const VoicingProfile& second,
                           const Weights& weights);

} // namespace matching
} // namespace fret
