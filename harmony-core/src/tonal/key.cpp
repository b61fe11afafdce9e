/*
 * Describes scales as 12-bit masks in which bit n stands for the note n semitones above the tonic.
 * A key's mode selects a mask, degree_offsets lists its set bits as seven offsets, and
 * scale_pitch_classes moves those onto the tonic.
 */
#include "harmony/tonal/key.hpp"

namespace harmony {

namespace {

// {0, 4, 7} gives 1 + 16 + 128 = 0x091.
constexpr std::uint16_t mask_of(std::initializer_list<int> offsets) {
  std::uint16_t mask = 0;
  for (const int o : offsets) mask = static_cast<std::uint16_t>(mask | (1u << o));
  return mask;
}

// Indexed by ScaleKind::Id, Custom excluded.
constexpr std::array<std::uint16_t, 13> kScaleMasks = {
    0x0FFF,                              // Chromatic
    mask_of({0, 2, 4, 5, 7, 9, 11}),     // Major
    mask_of({0, 2, 3, 5, 7, 8, 10}),     // NaturalMinor
    mask_of({0, 2, 3, 5, 7, 8, 11}),     // HarmonicMinor
    mask_of({0, 2, 3, 5, 7, 9, 11}),     // MelodicMinor
    mask_of({0, 2, 3, 5, 7, 9, 10}),     // Dorian
    mask_of({0, 1, 3, 5, 7, 8, 10}),     // Phrygian
    mask_of({0, 2, 4, 6, 7, 9, 11}),     // Lydian
    mask_of({0, 2, 4, 5, 7, 9, 10}),     // Mixolydian
    mask_of({0, 1, 3, 5, 6, 8, 10}),     // Locrian
    mask_of({0, 2, 4, 7, 9}),            // MajorPentatonic
    mask_of({0, 3, 5, 7, 10}),           // MinorPentatonic
    mask_of({0, 3, 5, 6, 7, 10}),        // Blues
};

} // namespace

std::string_view name(KeyMode mode) noexcept {
  switch (mode) {
    case KeyMode::Major: return "Major";
    case KeyMode::NaturalMinor: return "NaturalMinor";
    case KeyMode::Dorian: return "Dorian";
    case KeyMode::Mixolydian: return "Mixolydian";
  }
  return "Major";
}

namespace diatonic {

std::uint16_t scale_mask(ScaleKind kind) noexcept {
  // Custom has to be handled first, because it has no row in kScaleMasks and its mask travels with
  // the kind.
  if (kind.id() == ScaleKind::Custom) return kind.custom_mask();
  return kScaleMasks[kind.id()];
}

// Major, with bits 0, 2, 4, 5, 7, 9 and 11, comes out as those seven numbers in rising order. A
// mask with fewer set bits would leave zeros at the end, which read as the tonic.
std::array<std::uint8_t, 7> degree_offsets(KeyMode mode) noexcept {
  const std::uint16_t mask = scale_mask(ScaleKind::of(mode));
  std::array<std::uint8_t, 7> offsets{};
  std::size_t degree = 0;
  for (std::uint8_t semitone = 0; semitone < 12 && degree < offsets.size(); ++semitone) {
    if (mask & (1u << semitone)) offsets[degree++] = semitone;
  }
  return offsets;
}

} // namespace diatonic

std::array<PitchClass, 7> TonalKey::scale_pitch_classes() const noexcept {
  const auto offsets = diatonic::degree_offsets(mode);
  std::array<PitchClass, 7> out{};
  // The result is in degree order, not sorted by pitch: D Dorian runs D E F G A B C.
  for (std::size_t d = 0; d < out.size(); ++d) out[d] = tonic.transposed(offsets[d]);
  return out;
}

} // namespace harmony
