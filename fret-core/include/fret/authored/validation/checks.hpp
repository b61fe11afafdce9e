#pragma once
#include <cstdint>
#include <expected>

#include "fret/authored/fingering.hpp"

namespace fret::checks {

// Checks an authored hand against six string states; `fret_limit` is the
// highest playable fret (24 minus the capo). Returns the first failure.
std::expected<void, AuthoredFingeringError> check_fingering(const AuthoredFingering& fingering,
                                                            const Frets& frets,
                                                            std::uint8_t fret_limit);

// Only the shape's own frets: the neck range and every stopped fret.
std::expected<void, AuthoredFingeringError> check_shape_frets(const Frets& frets,
                                                              std::uint8_t fret_limit);

} // namespace fret::checks
