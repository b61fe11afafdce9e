#pragma once
// Keeping an authored hand valid while its shape changes.
#include <cstdint>
#include <expected>
#include <vector>

#include "fret/authored/fingering.hpp"

namespace fret::edited {

struct EditedFingering {
  AuthoredFingering fingering;
  std::vector<std::uint8_t> released_strings; // string numbers, lowest string first
  std::vector<AuthoredBarre> removed_barres;  // in list order
  friend bool operator==(const EditedFingering&, const EditedFingering&) = default;
};

struct MovedFingering {
  AuthoredFingering fingering;
  std::vector<std::uint8_t> released_strings;
  std::vector<std::uint8_t> stopped_strings; // open strings now stopped at the shift fret
  std::vector<AuthoredBarre> removed_barres;
  friend bool operator==(const MovedFingering&, const MovedFingering&) = default;
};

// One or more string cells changed from `before` to `after`: fingers on strings
// that became open are released and barres that no longer fit are removed.
std::expected<EditedFingering, AuthoredFingeringError> edit_cell(const AuthoredFingering& fingering,
                                                                 const Frets& before,
                                                                 const Frets& after,
                                                                 std::uint8_t fret_limit);

// The whole shape moved by `shift` frets along the strings.
std::expected<MovedFingering, AuthoredFingeringError> follow_string_movement(
    const AuthoredFingering& fingering, const Frets& before, const Frets& after, std::int8_t shift,
    std::uint8_t fret_limit);

} // namespace fret::edited
