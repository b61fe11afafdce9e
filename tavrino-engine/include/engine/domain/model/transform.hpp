#pragma once
// Slide and transpose: previews that hold the document before and after and
// what changed in each shape, applied only once the user has reviewed them.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/domain/model/document.hpp"
#include "engine/domain/model/error.hpp"

namespace engine::domain {

class Model;

enum class TransformKind : std::uint8_t { Slide = 0, Transpose = 1 };

// The draft (`Current`) or one step of the progression.
struct TransformTarget {
  enum class Kind : std::uint8_t { Current, Step };
  Kind kind = Kind::Current;
  std::size_t step = 0; // 0-based; 0 for `Current`

  static TransformTarget current() noexcept { return {}; }
  static TransformTarget at_step(std::size_t index) noexcept { return {Kind::Step, index}; }

  friend bool operator==(const TransformTarget&, const TransformTarget&) = default;
};

namespace change {

struct HandChanged {
  TransformTarget target;
  std::optional<fret::AuthoredFingering> before, after;
  friend bool operator==(const HandChanged&, const HandChanged&) = default;
};
struct KeyChanged {
  harmony::TonalKey before, after;
  friend bool operator==(const KeyChanged&, const KeyChanged&) = default;
};
struct ChordChanged {
  TransformTarget target;
  std::optional<std::string> before, after;
  friend bool operator==(const ChordChanged&, const ChordChanged&) = default;
};
struct PinChanged {
  TransformTarget target;
  std::uint8_t string = 0;
  std::optional<fret::StringFret> before, after;
  friend bool operator==(const PinChanged&, const PinChanged&) = default;
};
struct BassTargetChanged {
  TransformTarget target;
  std::optional<harmony::PitchClass> before, after;
  friend bool operator==(const BassTargetChanged&, const BassTargetChanged&) = default;
};
struct TopTargetChanged {
  TransformTarget target;
  std::optional<harmony::PitchClass> before, after;
  friend bool operator==(const TopTargetChanged&, const TopTargetChanged&) = default;
};
struct TopPitchChanged {
  TransformTarget target;
  std::optional<std::uint8_t> before, after;
  friend bool operator==(const TopPitchChanged&, const TopPitchChanged&) = default;
};
struct OmittedChanged {
  TransformTarget target;
  std::vector<std::uint8_t> before, after;
  friend bool operator==(const OmittedChanged&, const OmittedChanged&) = default;
};
struct MaterialChanged {
  TransformTarget target;
  std::vector<harmony::PitchClass> before, after;
  friend bool operator==(const MaterialChanged&, const MaterialChanged&) = default;
};
struct AuthorFingeringChanged {
  TransformTarget target;
  bool before = false, after = false;
  friend bool operator==(const AuthorFingeringChanged&, const AuthorFingeringChanged&) = default;
};

} // namespace change

using TransformChange =
    std::variant<change::HandChanged, change::KeyChanged, change::ChordChanged, change::PinChanged,
                 change::BassTargetChanged, change::TopTargetChanged, change::TopPitchChanged,
                 change::OmittedChanged, change::MaterialChanged, change::AuthorFingeringChanged>;

struct TransformPreview {
  Document before;
  Document after;
  std::vector<TransformChange> changes;
  TransformKind kind = TransformKind::Slide;
  std::int8_t amount = 0;

  // The key first, then the draft, then (with steps) each step that both
  // documents have, in step order.
  static TransformPreview build(const Document& before, const Document& after, TransformKind kind,
                                std::int8_t amount, bool with_steps);

  // Appends the differences of one target in their fixed order: hand, chord,
  // pins S6 to S1, bass target, melody target, melody pitch, omissions,
  // material, the authored-fingering flag.
  static void summarize(std::vector<TransformChange>& changes, TransformTarget target, const Shape& shape_before,
                        const VoicingIntent& intent_before, const Shape& shape_after,
                        const VoicingIntent& intent_after);

  friend bool operator==(const TransformPreview&, const TransformPreview&) = default;
};

namespace transform {

// Moves one string by `offset` frets under the limit 24 - capo; an open
// string moves (as fret 0) only with `move_open`.
std::expected<fret::StringFret, DocumentError> move_string_state(fret::StringFret state, std::int8_t offset,
                                                                 std::uint8_t capo, bool move_open);

// All six strings; the first failure is reported with "String N: " in front.
std::expected<fret::Frets, DocumentError> slide_frets(const fret::Frets& frets, std::int8_t offset,
                                                      std::uint8_t capo, bool move_open);

// Moves a shape (frets, open strings included, its hand and its chord symbol)
// and its intent by `semitones`. Changes the arguments even when it fails.
std::expected<void, DocumentError> transpose_shape(Shape& shape, VoicingIntent& intent, std::int8_t semitones,
                                                   std::uint8_t capo);

// A transpose preview of the current document applied at once.
std::expected<TransformPreview, DocumentError> preview_and_apply_fixture(Model& model, std::int8_t semitones);

} // namespace transform

} // namespace engine::domain
