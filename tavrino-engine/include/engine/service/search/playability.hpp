#pragma once
// Playability ranking of the fingerings found for one shape: the bonuses for
// familiar and saved shapes, the preferred bass, the caller's check and the
// collapse of fingerings that press the same frets.
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/domain/model/document.hpp"
#include "engine/service/search/candidate.hpp"
#include "harmony/chord/chord.hpp"

namespace engine::search::playability {

inline constexpr float kFamiliarShapeBonus = 8.0f;
inline constexpr float kSavedShapeBonus = 4.0f;

// Per string the stopped fret, 0 for open and muted strings.
using PressedPattern = std::array<std::uint8_t, fret::kStringCount>;
PressedPattern pressed_pattern(const fret::Frets& frets) noexcept;

// The lowest stopped fret, 0 when no string is stopped.
std::uint8_t lowest_pressed_fret(const fret::Frets& frets) noexcept;

// Keeps what `keep` accepts, sorts by `Candidate::cmp` and collapses equal
// pressed-fret patterns onto the candidate with the most sounding strings.
void rank_candidates(std::vector<Candidate>& candidates, const std::function<bool(const Candidate&)>& keep);

// The ranking at the end of a bounded realization. `bass_target` is the
// search's bass pitch class, 12 for none.
std::expected<std::vector<Candidate>, std::string> rank_for_target(const domain::Document& document,
                                                                   const domain::Shape& shape,
                                                                   const domain::VoicingIntent& intent,
                                                                   const std::optional<harmony::Chord>& chord,
                                                                   std::uint8_t bass_target,
                                                                   const CandidateCheck& check,
                                                                   std::vector<Candidate> candidates);

} // namespace engine::search::playability
