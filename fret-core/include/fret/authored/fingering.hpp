/*
 * Holds a hand as plain data, together with the error that names what is wrong with one. The types
 * check nothing themselves, so a hand can be built with any values and has to be validated
 * separately. Two numberings meet here: fingers are indexed from the lowest string, while barres
 * and errors use string numbers, where 6 is the lowest, so index i belongs to string 6 - i.
 */
#pragma once
// An authored hand: one finger per string and the barres the user laid.
#include <array>
#include <cstdint>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "fret/pitch/class/string_fret.hpp"

namespace fret {

// Unknown must stay first: its value 0 is what the empty initializer of the fingers array
// produces.
enum class Finger : std::uint8_t { Unknown, Thumb, Index, Middle, Ring, Little };

// A barre over all six strings has from_string 6 and to_string 1. The default string numbers of 0
// name no string, so both ends have to be set.
struct AuthoredBarre {
  std::uint8_t fret = 0;
  std::uint8_t from_string = 0; // lower end: the larger string number
  std::uint8_t to_string = 0;   // higher end: the smaller string number
  Finger finger = Finger::Unknown;
  friend bool operator==(const AuthoredBarre&, const AuthoredBarre&) = default;
};

struct AuthoredFingering {
  std::array<Finger, kStringCount> fingers{}; // index 0 is the lowest string
  std::vector<AuthoredBarre> barres;
  // The barre lists are compared in order, so two hands with the same barres listed differently
  // are unequal.
  friend bool operator==(const AuthoredFingering&, const AuthoredFingering&) = default;
};

inline constexpr std::size_t kMaxAuthoredBarres = 32;

// Barre indexes count from 0 in list order; strings are string numbers 1 to 6.
struct AuthoredFingeringError {
  struct InvalidShapeFret {
    std::uint8_t string = 0;
    std::uint8_t fret = 0;
    friend bool operator==(const InvalidShapeFret&, const InvalidShapeFret&) = default;
  };
  struct FingerOnOpenString {
    std::uint8_t string = 0;
    friend bool operator==(const FingerOnOpenString&, const FingerOnOpenString&) = default;
  };
  struct TooManyBarres {
    friend bool operator==(const TooManyBarres&, const TooManyBarres&) = default;
  };
  struct InvalidNeckRange {
    friend bool operator==(const InvalidNeckRange&, const InvalidNeckRange&) = default;
  };
  struct InvalidBarreRange {
    std::size_t barre = 0;
    friend bool operator==(const InvalidBarreRange&, const InvalidBarreRange&) = default;
  };
  struct InvalidBarreFret {
    std::size_t barre = 0;
    friend bool operator==(const InvalidBarreFret&, const InvalidBarreFret&) = default;
  };
  // Both positions refer to the barre list as it was checked; removing an entry shifts the later
  // ones.
  struct DuplicateBarre {
    std::size_t first = 0;
    std::size_t second = 0;
    friend bool operator==(const DuplicateBarre&, const DuplicateBarre&) = default;
  };
  struct BarreOverOpen {
    std::size_t barre = 0;
    std::uint8_t string = 0;
    friend bool operator==(const BarreOverOpen&, const BarreOverOpen&) = default;
  };
  struct BarreAboveSoundingFret {
    std::size_t barre = 0;
    std::uint8_t string = 0;
    friend bool operator==(const BarreAboveSoundingFret&, const BarreAboveSoundingFret&) = default;
  };
  struct InconsistentShift {
    std::uint8_t string = 0;
    friend bool operator==(const InconsistentShift&, const InconsistentShift&) = default;
  };

  using Kind = std::variant<InvalidShapeFret, FingerOnOpenString, TooManyBarres, InvalidNeckRange,
                            InvalidBarreRange, InvalidBarreFret, DuplicateBarre, BarreOverOpen,
                            BarreAboveSoundingFret, InconsistentShift>;
  Kind kind;

  // Not explicit, so an alternative converts to the error by itself. The error's own type is
  // excluded, as otherwise copying a non-const error would choose this template over the copy
  // constructor.
  template <typename V>
    requires std::is_constructible_v<Kind, V&&> &&
             (!std::is_same_v<std::remove_cvref_t<V>, AuthoredFingeringError>)
  constexpr AuthoredFingeringError(V&& value) : kind(std::forward<V>(value)) {}

  template <typename V>
  bool is() const noexcept {
    return std::holds_alternative<V>(kind);
  }
  // Returns null when another alternative is held. The pointer leads into this error and must not
  // outlive it.
  template <typename V>
  const V* get() const noexcept {
    return std::get_if<V>(&kind);
  }

  // Errors of different kinds are unequal even when their fields match, as with InvalidBarreRange
  // and InvalidBarreFret for barre 1.
  friend bool operator==(const AuthoredFingeringError&, const AuthoredFingeringError&) = default;
};

// "TooManyBarres", "FingerOnOpenString { string: 2 }", "DuplicateBarre { first: 0, second: 3 }".
std::string debug_text(const AuthoredFingeringError& error);

} // namespace fret
