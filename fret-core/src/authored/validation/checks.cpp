/*
 * Decides whether a shape and a fingering laid over it fit together, and turns the resulting
 * errors into text. The fingering check runs the shape check first, then looks at fingers on open
 * strings, then at each barre in list order. Checking stops at the first failure, so the order of
 * the tests decides which error a caller sees.
 */
#include "fret/authored/validation/checks.hpp"

#include <string>

namespace fret {

namespace {

std::string field(const char* name, std::uint64_t value) {
  return std::string(name) + ": " + std::to_string(value);
}
std::string with(const char* variant, const std::string& fields) {
  return std::string(variant) + " { " + fields + " }";
}

// Visitor with one overload per error kind; std::visit does not compile if a kind has none. A
// stopped fret 25 on string 6 reads "InvalidShapeFret { string: 6, fret: 25 }".
struct Debug {
  using E = AuthoredFingeringError;
  std::string operator()(const E::InvalidShapeFret& e) const {
    return with("InvalidShapeFret", field("string", e.string) + ", " + field("fret", e.fret));
  }
  std::string operator()(const E::FingerOnOpenString& e) const {
    return with("FingerOnOpenString", field("string", e.string));
  }
  std::string operator()(const E::TooManyBarres&) const { return "TooManyBarres"; }
  std::string operator()(const E::InvalidNeckRange&) const { return "InvalidNeckRange"; }
  std::string operator()(const E::InvalidBarreRange& e) const {
    return with("InvalidBarreRange", field("barre", e.barre));
  }
  std::string operator()(const E::InvalidBarreFret& e) const {
    return with("InvalidBarreFret", field("barre", e.barre));
  }
  std::string operator()(const E::DuplicateBarre& e) const {
    return with("DuplicateBarre", field("first", e.first) + ", " + field("second", e.second));
  }
  std::string operator()(const E::BarreOverOpen& e) const {
    return with("BarreOverOpen", field("barre", e.barre) + ", " + field("string", e.string));
  }
  std::string operator()(const E::BarreAboveSoundingFret& e) const {
    return with("BarreAboveSoundingFret", field("barre", e.barre) + ", " + field("string", e.string));
  }
  std::string operator()(const E::InconsistentShift& e) const {
    return with("InconsistentShift", field("string", e.string));
  }
};

} // namespace

std::string debug_text(const AuthoredFingeringError& error) { return std::visit(Debug{}, error.kind); }

namespace checks {

std::expected<void, AuthoredFingeringError> check_shape_frets(const Frets& frets,
                                                              std::uint8_t fret_limit) {
  if (fret_limit > kMaxFret) return std::unexpected(AuthoredFingeringError::InvalidNeckRange{});
  // Runs from the lowest string, so with several bad frets string 6 is reported before string 1.
  // Muted and open strings pass under any limit, while a limit of 0 refuses every stopped string.
  for (std::size_t s = 0; s < kStringCount; ++s) {
    const StringFret f = frets[s];
    if (f.is_fret() && (f.fret() == 0 || f.fret() > fret_limit)) {
      return std::unexpected(AuthoredFingeringError::InvalidShapeFret{string_number(s), f.fret()});
    }
  }
  return {};
}

std::expected<void, AuthoredFingeringError> check_fingering(const AuthoredFingering& fingering,
                                                            const Frets& frets,
                                                            std::uint8_t fret_limit) {
  using E = AuthoredFingeringError;
  if (auto shape = check_shape_frets(frets, fret_limit); !shape) return shape;
  for (std::size_t s = 0; s < kStringCount; ++s) {
    if (frets[s].is_open() && fingering.fingers[s] != Finger::Unknown) {
      return std::unexpected(E::FingerOnOpenString{string_number(s)});
    }
  }
  const auto& barres = fingering.barres;
  if (barres.size() > kMaxAuthoredBarres) return std::unexpected(E::TooManyBarres{});
  for (std::size_t j = 0; j < barres.size(); ++j) {
    const AuthoredBarre& b = barres[j];
    // The range must be settled before the strings are walked below, since string_index is only
    // valid for 1 to 6. The larger number comes first and equal ends are refused, so a barre spans
    // at least two strings.
    if (b.to_string < 1 || b.to_string > 6 || b.from_string < 1 || b.from_string > 6 ||
        b.from_string <= b.to_string) {
      return std::unexpected(E::InvalidBarreRange{j});
    }
    if (b.fret == 0 || b.fret > fret_limit) return std::unexpected(E::InvalidBarreFret{j});
    // Comparing with earlier entries only meets each pair once; the error gives zero-based list
    // positions, the earlier one first.
    for (std::size_t k = 0; k < j; ++k) {
      if (barres[k] == b) return std::unexpected(E::DuplicateBarre{k, j});
    }
    // Walks from the smaller string number up. Under a barre at fret 3, a string stopped at 3 or 5
    // passes and a muted one is ignored, but an open string or one stopped at 2 fails.
    for (std::uint8_t number = b.to_string; number <= b.from_string; ++number) {
      const StringFret f = frets[string_index(number)];
      if (f.is_open()) return std::unexpected(E::BarreOverOpen{j, number});
      if (f.is_fret() && f.fret() < b.fret) {
        return std::unexpected(E::BarreAboveSoundingFret{j, number});
      }
    }
  }
  return {};
}

} // namespace checks
} // namespace fret
