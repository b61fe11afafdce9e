#pragma once
// The project document: key, tuning and capo, tempo, the draft shape with its
// intent and performance, the personal library, the steps and the cursor.
// A plain value: copies are deep and equality compares every field.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/domain/intent/voicing_intent.hpp"
#include "engine/domain/model/error.hpp"
#include "engine/domain/model/shape.hpp"
#include "engine/domain/model/step.hpp"
#include "engine/domain/performance/piece.hpp"
#include "engine/domain/placement/mode.hpp"
#include "fret/pitch/class/voicing.hpp"
#include "harmony/tonal/key.hpp"

namespace engine::domain {

inline constexpr std::uint32_t kProjectSchema = 3;
inline constexpr std::size_t kMaxSteps = 64;
inline constexpr std::size_t kMaxLibraryEntries = 256;
inline constexpr std::size_t kMaxShapeNameChars = 80;
inline constexpr std::uint8_t kMaxCapo = 12;
// The ranges that the tempo and step-length controls keep to.
inline constexpr std::uint16_t kMinBpm = 30;
inline constexpr std::uint16_t kMaxBpm = 240;
inline constexpr std::uint8_t kMinBeats = 1;
inline constexpr std::uint8_t kMaxBeats = 16;

// One entry of the personal shape library.
struct SavedShape {
  std::uint64_t id = 0;
  std::string name;
  Shape shape;
  VoicingIntent intent;
  std::string tuning;
  std::optional<fret::OpenPitches> custom_tuning;
  std::uint8_t capo = 0;

  friend bool operator==(const SavedShape&, const SavedShape&) = default;
};

// How an open string stands to the key and the draft's chord.
struct StringNoteRole {
  std::uint8_t in_scale = 0;   // 1 when the pitch class is in the key's scale
  std::uint8_t chord_tone = 0; // 0 not a chord tone, 1 a chord tone, 2 no parsable draft chord
  std::uint8_t pitch_class = 0;
  std::uint8_t midi = 0;
  friend bool operator==(const StringNoteRole&, const StringNoteRole&) = default;
};

struct TransformPreview;

struct Document {
  std::uint32_t schema = kProjectSchema;
  harmony::TonalKey key{};
  std::string tuning = "E Standard";
  std::optional<fret::OpenPitches> custom_tuning;
  std::uint8_t capo = 0;
  std::uint16_t bpm = 96;
  Shape draft{std::string("C"), std::nullopt, std::nullopt};
  VoicingIntent draft_intent;
  Performance draft_performance{};
  std::array<bool, fret::kStringCount> wrap_ties{};
  std::vector<SavedShape> library;
  std::vector<Step> steps;
  // The selected step; absent while the draft is a free sketch.
  std::optional<std::size_t> cursor;

  // Defined in the source file: a document is copied, compared and destroyed
  // in many places, and each inline copy would make every includer compile
  // the whole tree of members again.
  Document();
  Document(const Document&);
  Document(Document&&) noexcept;
  Document& operator=(const Document&);
  Document& operator=(Document&&) noexcept;
  ~Document();
  friend bool operator==(const Document&, const Document&);

  // 24 minus the capo (0 for a capo past 24).
  std::uint8_t fret_limit() const noexcept;

  // Draft and cursor. `select_step` copies the step into the draft and moves
  // the cursor there (an index past the steps changes nothing);
  // `sync_selected_step` writes the draft back into the selected step.
  void select_step(std::size_t index);
  Document select_draft() const;
  void sync_selected_step();

  // The custom tuning when present, else the named tuning's pitches; the
  // tuning name must be known (validation sees to it).
  fret::OpenPitches open_pitches() const;
  fret::OpenPitches capo_pitches() const;
  std::array<harmony::PitchClass, fret::kStringCount> capo_pitch_classes() const;
  std::array<StringNoteRole, fret::kStringCount> string_note_roles() const;

  // The authored hand of the shape at a placement target when its frets equal `frets`.
  std::optional<fret::AuthoredFingering> authored_hand_for_frets(PlacementMode target, std::size_t index,
                                                                 const fret::Frets& frets) const;

  // Pitch queries under this document's tuning and capo.
  fret::Pitches shape_pitches(const fret::Frets& frets) const;
  // The lowest sounding pitch mod 12, or 12 when nothing sounds.
  std::uint8_t bass_pitch_class(const fret::Frets& frets) const;
  // `pitch::name_chord` with the draft's chord symbol as the hint.
  std::optional<std::string> chord_names_for(const fret::Frets& frets) const;
  // The text shown for a shape; `symbol` is empty for a shape without one.
  std::string shape_chord_label(std::string_view symbol, const fret::Frets& frets) const;

  // Validation: the whole document, or one shape with its intent under this
  // document's tuning and capo.
  std::expected<void, DocumentError> validate() const;
  std::expected<void, DocumentError> check_shape(const Shape& shape, const VoicingIntent& intent) const;

  // Piece checks: ties, chokes and return ties.
  std::expected<void, PieceError> check_piece() const;
  std::expected<Document, PieceError> with_string_action(std::size_t string, StringAction action) const;
  std::expected<Document, PieceError> with_return_action(std::size_t string, bool tied) const;
  bool candidate_keeps_ties(std::size_t step, const fret::Frets& frets) const;
  Document without_string_actions() const;

  // Workflow edits (entries, steps, shape and string edits, tuning).
  // A typed chord symbol on the draft; `fresh` enters it as a new chord, else
  // it changes the chord of the current shape.
  std::expected<Document, DocumentError> with_entered_chord(std::string_view text, bool fresh) const;
  // The draft appended as a new step of 4 beats after the selected one (or at the end), selected.
  std::expected<Document, DocumentError> append_chord_step() const;
  // Every shape brought to a new tuning and capo: kept and hand-placed frets
  // stay, the others are dropped for a new realization.
  std::expected<Document, DocumentError> retune(std::string_view tuning_name,
                                                const std::optional<fret::OpenPitches>& custom,
                                                std::uint8_t new_capo) const;
  // A new draft intent; frets that no longer satisfy it are dropped unless kept.
  std::expected<Document, DocumentError> with_draft_intent(const VoicingIntent& intent) const;

  // Library, transforms, placement and descriptions.
  // Reviewable previews of sliding the draft's pressed notes by `frets`, and of
  // transposing the key, the draft and every step by `semitones`.
  std::expected<TransformPreview, DocumentError> preview_slide(std::int8_t frets) const;
  std::expected<TransformPreview, DocumentError> preview_transpose(std::int8_t semitones) const;
  // A copy with `shape` placed as a harmony placement (inserted, replacing,
  // starting the progression or as a new draft) and made the draft, with the
  // cursor on the placed step; nullopt when the position does not apply.
  std::optional<Document> with_placed_shape(PlacementMode mode, std::size_t position, const Shape& shape) const;
  // Whether placing `shape` as a harmony placement keeps the piece playable.
  bool placement_keeps_piece(PlacementMode mode, std::size_t position, const Shape& shape) const;
};

} // namespace engine::domain
