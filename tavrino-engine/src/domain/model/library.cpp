// The personal shape library: saving the draft by name, deleting entries and
// recalling them into the draft.
#include <algorithm>
#include <limits>
#include <string>

#include "base/invariant.hpp"
#include "base/utf8.hpp"
#include "domain/model/refusals.hpp"
#include "engine/domain/model/history.hpp"
#include "engine/domain/model/pitch.hpp"

namespace engine::domain {

namespace {

bool all_muted(const fret::Frets& frets) {
  return std::all_of(frets.begin(), frets.end(), [](fret::StringFret f) { return f.is_mute(); });
}

// Adds the capo as an int, so the sum cannot wrap in a byte. It lets two setups be compared by
// sound: an open pitch of 38 with capo 2 and one of 40 with capo 0 both give 40.
std::array<int, fret::kStringCount> sounding_open_pitches(const fret::OpenPitches& open, std::uint8_t capo) {
  std::array<int, fret::kStringCount> out{};
  for (std::size_t s = 0; s < fret::kStringCount; ++s) out[s] = int{open[s]} + int{capo};
  return out;
}

// The draft becomes the entry as a kept sketch.
void recall_into_draft(Document& document, const SavedShape& entry) {
  // The recalled shape becomes a free sketch, no longer bound to a selected step. Ties are turned
  // into replucks because they were set for the draft that is being replaced.
  document.cursor.reset();
  for (StringAction& action : document.draft_performance) {
    if (action == StringAction::Tie) action = StringAction::Repluck;
  }
  document.draft = entry.shape;
  document.draft_intent = entry.intent;
  // With these flags retune_shape keeps the recalled frets instead of clearing them in favour of
  // the chord symbol.
  document.draft_intent.keep_shape = true;
  document.draft_intent.author_fingering = true;
}

// The chord symbol, omissions and material follow what the frets sound now;
// melody and bass targets are dropped.
void describe_anew(Shape& shape, VoicingIntent& intent, const fret::OpenPitches& capo_pitches) {
  const fret::Frets& frets = *shape.frets;
  intent.top.reset();
  intent.top_midi.reset();
  intent.bass.reset();
  // No hint is passed, so the old symbol cannot sway the new name. If nothing fits, the chord
  // stays empty and there are no omissions to record.
  shape.chord = pitch::name_chord(capo_pitches, std::nullopt, frets);
  intent.omitted_intervals = shape.chord ? pitch::implied_omissions(capo_pitches, *shape.chord, frets)
                                         : std::vector<std::uint8_t>{};
  intent.material = pitch::sounding_set(capo_pitches, frets).classes;
}

} // namespace

std::expected<std::uint64_t, DocumentError> Model::save_personal_shape(std::string_view name) {
  const std::string_view trimmed = base::utf8::trim(name);
  // Length is counted in Unicode scalars after trimming, not in bytes, so accented letters do not
  // use up the limit faster. A name of nothing but blanks trims to length 0 and is refused.
  const std::size_t length = base::utf8::scalar_count(trimmed);
  if (length < 1 || length > kMaxShapeNameChars) return fail("Give the shape a name of 1\u201380 characters");
  const Document& current = document();
  if (current.library.size() >= kMaxLibraryEntries) return fail("Personal library is full (256 shapes)");
  if (!current.draft.frets) return fail("Choose a concrete shape first");
  // The check for frets has to come first, because this one dereferences them.
  if (all_muted(*current.draft.frets)) return fail("Add sounding notes before saving a personal shape");
  if (auto valid = current.check_shape(current.draft, current.draft_intent); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  // A new id is one above the highest in use: ids 1 and 3 give 4, and the gap at 2 is not filled.
  // An empty library starts at 1. The maximum value is refused because adding one would wrap to 0.
  std::uint64_t id = 1;
  if (!current.library.empty()) {
    const auto highest = std::max_element(current.library.begin(), current.library.end(),
                                          [](const SavedShape& a, const SavedShape& b) { return a.id < b.id; });
    if (highest->id == std::numeric_limits<std::uint64_t>::max()) return fail("Shape identity exhausted");
    id = highest->id + 1;
  }
  // Tuning, custom pitches and capo are stored with the shape, so that a later recall can restore
  // them or tell whether the frets still sound the same.
  SavedShape entry{id,           std::string(trimmed),   current.draft, current.draft_intent,
                   current.tuning, current.custom_tuning, current.capo};
  // The lambda moves the entry into the library, so it must run no more than once.
  auto added = commit_app_edit([&](Document& document) { document.library.push_back(std::move(entry)); });
  if (!added) return std::unexpected(std::move(added.error()));
  return id;
}

// An id that no entry carries removes nothing and is not reported.
void Model::delete_personal_shape(std::uint64_t id) {
  // Removing entries leaves a valid library, so the edit cannot be refused.
  (void)commit_app_edit([id](Document& document) {
    std::erase_if(document.library, [id](const SavedShape& entry) { return entry.id == id; });
  });
}

std::expected<void, DocumentError> Model::recall_personal_shape(std::uint64_t id, bool restore_tuning) {
  const Document& current = document();
  const auto found = std::find_if(current.library.begin(), current.library.end(),
                                  [id](const SavedShape& entry) { return entry.id == id; });
  if (found == current.library.end()) return fail("Personal shape is missing");
  const SavedShape entry = *found;
  // Saving refuses a draft without frets, so an entry lacking them is a broken rule, not a user
  // error. describe_anew relies on this when it dereferences the frets.
  if (!entry.shape.frets) base::invariant_failure("validated personal shape");

  auto entry_open = tuning::named_tuning_pitches(entry.tuning);
  if (!entry_open) return std::unexpected(std::move(entry_open.error()));
  // Compares sounding strings, not tuning names, so a different name or capo with the same result
  // does not cause the shape to be renamed.
  const bool same_sound = sounding_open_pitches(entry.custom_tuning ? *entry.custom_tuning : *entry_open,
                                                entry.capo) == sounding_open_pitches(current.open_pitches(),
                                                                                     current.capo);

  Document next = current;
  // The entry is put in the draft before retuning so that retune judges the recalled shape and not
  // the draft it replaces. Retuning may rename the chord or rewrite the material, which is why the
  // entry is recalled a second time below.
  if (restore_tuning) {
    recall_into_draft(next, entry);
    auto retuned = next.retune(entry.tuning, entry.custom_tuning, entry.capo);
    if (!retuned) return std::unexpected(std::move(retuned.error()));
    next = std::move(*retuned);
  }
  recall_into_draft(next, entry);
  // The same frets sound other notes on the current strings, so the saved name and targets no
  // longer describe them. The frets themselves stay as they were saved.
  if (!restore_tuning && !same_sound) {
    describe_anew(next.draft, next.draft_intent, next.capo_pitches());
  }
  if (auto valid = next.validate(); !valid) return valid;
  commit(std::move(next));
  return {};
}

} // namespace engine::domain
