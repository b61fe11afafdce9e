/*
 * Adapts a fingering to a changed shape, either after a free edit of the strings or after a slide
 * by a number of frets. Both paths check the old fingering and the new shape, build an adapted
 * copy that records what was dropped, then check that copy against the new shape. The first failed
 * check ends the call with its error.
 */
#include "fret/authored/cells/edited.hpp"

#include "fret/authored/validation/checks.hpp"

namespace fret::edited {

using checks::check_fingering;
using checks::check_shape_frets;

std::expected<EditedFingering, AuthoredFingeringError> edit_cell(const AuthoredFingering& fingering,
                                                                 const Frets& before,
                                                                 const Frets& after,
                                                                 std::uint8_t fret_limit) {
  if (auto old = check_fingering(fingering, before, fret_limit); !old) {
    return std::unexpected(old.error());
  }
  if (auto shape = check_shape_frets(after, fret_limit); !shape) {
    return std::unexpected(shape.error());
  }
  EditedFingering result;
  result.fingering.fingers = fingering.fingers;
  // Fingers must leave open strings before the barres are tried: a leftover one would fail
  // check_fingering and so drop every barre. Muted strings keep their finger.
  for (std::size_t s = 0; s < kStringCount; ++s) {
    if (after[s].is_open() && result.fingering.fingers[s] != Finger::Unknown) {
      result.fingering.fingers[s] = Finger::Unknown;
      result.released_strings.push_back(string_number(s));
    }
  }
  // Each barre is tried on top of those already kept. One at fret 3 is dropped if a string under
  // it opens or moves to fret 2, but stays if that string moves to fret 5 or is muted.
  for (const AuthoredBarre& barre : fingering.barres) {
    result.fingering.barres.push_back(barre);
    if (!check_fingering(result.fingering, after, fret_limit)) {
      result.fingering.barres.pop_back();
      result.removed_barres.push_back(barre);
    }
  }
  if (auto final_check = check_fingering(result.fingering, after, fret_limit); !final_check) {
    return std::unexpected(final_check.error());
  }
  return result;
}

std::expected<MovedFingering, AuthoredFingeringError> follow_string_movement(
    const AuthoredFingering& fingering, const Frets& before, const Frets& after, std::int8_t shift,
    std::uint8_t fret_limit) {
  if (auto old = check_fingering(fingering, before, fret_limit); !old) {
    return std::unexpected(old.error());
  }
  if (auto shape = check_shape_frets(after, fret_limit); !shape) {
    return std::unexpected(shape.error());
  }
  MovedFingering result;
  result.fingering.fingers = fingering.fingers;
  const int k = shift;
  for (std::size_t s = 0; s < kStringCount; ++s) {
    const StringFret old_state = before[s];
    const StringFret new_state = after[s];
    const std::uint8_t number = string_number(s);
    bool consistent = false;
    bool released = false;
    switch (old_state.state()) {
    case StringState::Mute: consistent = new_state.is_mute(); break;
    case StringState::Open:
      // An open string may stay open under any shift, or become stopped at exactly fret k.
      if (new_state.is_open()) {
        consistent = released = true;
      } else if (new_state.is_fret() && int{new_state.fret()} == k) {
        consistent = true;
        result.stopped_strings.push_back(number);
      }
      break;
    case StringState::Fret: {
      // Computed as int, so a downward shift can pass below zero without wrapping. Fret 3 with
      // shift -3 gives 0, which must appear as open and frees the finger; with shift 2 it must
      // appear as fret 5.
      const int moved = int{old_state.fret()} + k;
      if (new_state.is_fret() && int{new_state.fret()} == moved) {
        consistent = true;
      } else if (new_state.is_open() && moved == 0) {
        consistent = released = true;
      }
      break;
    }
    }
    if (!consistent) return std::unexpected(AuthoredFingeringError::InconsistentShift{number});
    if (released && result.fingering.fingers[s] != Finger::Unknown) {
      result.fingering.fingers[s] = Finger::Unknown;
      result.released_strings.push_back(number);
    }
  }
  for (const AuthoredBarre& barre : fingering.barres) {
    // A barre at fret 2 shifted by -2 lands on 0 and is removed.
    const int moved = int{barre.fret} + k;
    if (moved >= 1 && moved <= int{fret_limit}) {
      AuthoredBarre kept = barre;
      kept.fret = static_cast<std::uint8_t>(moved);
      result.fingering.barres.push_back(kept);
    } else {
      result.removed_barres.push_back(barre);
    }
  }
  if (auto final_check = check_fingering(result.fingering, after, fret_limit); !final_check) {
    return std::unexpected(final_check.error());
  }
  return result;
}

} // namespace fret::edited
