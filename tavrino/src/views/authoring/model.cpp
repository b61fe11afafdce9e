/*
 * Holds the rules behind the authoring editors, apart from their drawing: window sizes, labels,
 * staleness, finger suggestions, fingering checks and pitch arithmetic. The drawing code calls
 * these while it builds a frame, then ends the frame with finish, which turns footer flags into a
 * queued intent, a reload or a close. Pitches are MIDI numbers throughout, with the octave being
 * the number divided by 12, minus 1.
 */
#include <algorithm>

#include "app/i18n/tr.hpp"
#include "app/i18n/labels.hpp"
#include "app/views/authoring/editors.hpp"
#include "fret/authored/validation/checks.hpp"
#include "fret/material/search/hand.hpp"
#include "harmony/chord/chord.hpp"

namespace app::authoring {
namespace {

using engine::domain::Shape;

// Numbers outside 1 to 4 become Unknown instead of being forced onto a finger.
fret::Finger finger_for_number(std::uint8_t number) {
  switch (number) {
  case 1: return fret::Finger::Index;
  case 2: return fret::Finger::Middle;
  case 3: return fret::Finger::Ring;
  case 4: return fret::Finger::Little;
  default: return fret::Finger::Unknown;
  }
}

std::string num(std::size_t value) { return std::to_string(value); }

} // namespace

// Leaves 190 units of screen outside the fields, within limits: a height of 600 gives 410, 1000
// gives 490 and 250 gives 120.
float scroll_max_height(float screen_height) { return std::clamp(screen_height - 190.0f, 120.0f, 490.0f); }

// The floor applies before the cap: a screen 1280 wide gives 560, 500 gives 468, and 320 gives 300
// instead of 288.
float hand_window_width(float screen_width) { return std::min(560.0f, std::max(screen_width - 32.0f, 300.0f)); }

std::string header_text(ImGuiContext* ctx, const Document& snapshot) {
  const std::string shape = i18n::shape_label(ctx, snapshot, snapshot.draft);
  // The cursor counts from 0, while the step number shown counts from 1.
  if (snapshot.cursor)
    return i18n::tr_format(ctx, "Editing step {number}: {shape}", {{"number", num(*snapshot.cursor + 1)}, {"shape", shape}});
  return i18n::tr_format(ctx, "Editing sketch: {shape}", {{"shape", shape}});
}

bool is_stale(bool stale_flag, const std::optional<AuthoringTarget>& target, const Document& document,
              const TokenRef& session) {
  // A raised flag is final, whatever the target says. An editor with no target also counts as
  // stale.
  if (stale_flag) return true;
  return !target || !target->matches(document, session);
}

bool reload_offered(bool stale, const Document& snapshot, const Document& current) {
  const Shape& a = snapshot.draft;
  const Shape& b = current.draft;
  // Reload is offered before the target is stale too, as soon as the draft's chord, frets or hand
  // differs from the snapshot.
  return stale || a.chord != b.chord || a.frets != b.frets || a.authored_fingering != b.authored_fingering;
}

std::uint8_t neck_limit(const Document& snapshot) {
  // Frets left above the capo. A capo at or past kMaxFret gives 0, where the cast of a negative
  // difference would wrap to a large fret number.
  return snapshot.capo >= fret::kMaxFret ? 0 : static_cast<std::uint8_t>(fret::kMaxFret - snapshot.capo);
}

// Converts the search's finger assignment into an authored hand, or returns nothing when no
// assignment is found. Strings without an assignment keep the default finger.
std::optional<fret::AuthoredFingering> suggested_hand(const fret::Frets& frets) {
  const auto assigned = fret::traversal::assign_fingers(frets, true);
  if (!assigned) return std::nullopt;
  fret::AuthoredFingering hand;
  for (const auto& a : assigned->assignments) {
    // Assignments number strings from 1; anything outside the neck is skipped before string_index
    // turns it into an array position.
    if (a.string < 1 || a.string > fret::kStringCount) continue;
    hand.fingers[fret::string_index(a.string)] = finger_for_number(a.finger);
  }
  if (assigned->barre) {
    const auto& b = *assigned->barre;
    hand.barres.push_back(fret::AuthoredBarre{b.fret, b.from_string, b.to_string, finger_for_number(b.finger)});
  }
  return hand;
}

// Turns the first problem found by the check into a sentence. Barre positions count from 0 in the
// error and are shown from 1; a duplicate is named by the later of the two barres.
std::string hand_check_message(ImGuiContext* ctx, const fret::AuthoredFingeringError& error, std::uint8_t limit) {
  using E = fret::AuthoredFingeringError;
  if (const auto* e = error.get<E::InvalidShapeFret>())
    return i18n::tr_format(ctx, "String {string}: fret {fret} lies outside the current neck.",
                           {{"string", num(e->string)}, {"fret", num(e->fret)}});
  if (const auto* e = error.get<E::FingerOnOpenString>())
    return i18n::tr_format(ctx, "String {string} is open: release its finger annotation.", {{"string", num(e->string)}});
  if (error.is<E::TooManyBarres>())
    return i18n::tr_format(ctx, "At most {limit} barre annotations can be stored.",
                           {{"limit", num(fret::kMaxAuthoredBarres)}});
  if (error.is<E::InvalidNeckRange>()) return std::string(i18n::tr_ui(ctx, "The playable fret range is invalid."));
  if (const auto* e = error.get<E::InvalidBarreRange>())
    return i18n::tr_format(ctx, "Barre {number} must span at least two strings, from a higher string number to a lower one.",
                           {{"number", num(e->barre + 1)}});
  if (const auto* e = error.get<E::InvalidBarreFret>())
    return i18n::tr_format(ctx, "Barre {number}: choose a fret from 1 through {last}.",
                           {{"number", num(e->barre + 1)}, {"last", num(limit)}});
  if (const auto* e = error.get<E::DuplicateBarre>())
    return i18n::tr_format(ctx, "Barre {number} duplicates the same contact.", {{"number", num(e->second + 1)}});
  if (const auto* e = error.get<E::BarreOverOpen>())
    return i18n::tr_format(ctx, "Barre {number} crosses open string {string}. Shorten or remove the barre.",
                           {{"number", num(e->barre + 1)}, {"string", num(e->string)}});
  if (const auto* e = error.get<E::BarreAboveSoundingFret>())
    return i18n::tr_format(ctx, "Barre {number} lies above the sounding stop on string {string}.",
                           {{"number", num(e->barre + 1)}, {"string", num(e->string)}});
  // The last kind has no test of its own, so any error not matched above lands here too. The null
  // check then shows string 0 instead of reading a missing value.
  const auto* e = error.get<E::InconsistentShift>();
  return i18n::tr_format(ctx, "String {string} did not follow the reviewed same-string movement.",
                         {{"string", num(e ? e->string : 0)}});
}

std::optional<std::string> hand_problem(ImGuiContext* ctx, const fret::AuthoredFingering& hand,
                                        const fret::Frets& frets, std::uint8_t limit) {
  const auto checked = fret::checks::check_fingering(hand, frets, limit);
  if (checked) return std::nullopt;
  return hand_check_message(ctx, checked.error(), limit);
}

bool hand_apply_enabled(const Document& snapshot, const std::optional<fret::AuthoredFingering>& hand, bool stale) {
  if (stale || !snapshot.draft.frets) return false;
  // No authored hand is a valid choice, meaning automatic suggestions, so it can be applied
  // without a check. An authored one must pass the same check that hand_problem reports.
  return !hand || fret::checks::check_fingering(*hand, *snapshot.draft.frets, neck_limit(snapshot)).has_value();
}

void add_barre(fret::AuthoredFingering& hand) {
  if (hand.barres.size() >= fret::kMaxAuthoredBarres) return;
  // Starts with the shortest span the range rule accepts, two strings, written from the higher
  // string number to the lower.
  hand.barres.push_back(fret::AuthoredBarre{1, 2, 1, fret::Finger::Index});
}

std::string finger_label(ImGuiContext* ctx, fret::Finger finger) {
  switch (finger) {
  case fret::Finger::Thumb: return "T";
  case fret::Finger::Index: return "1";
  case fret::Finger::Middle: return "2";
  case fret::Finger::Ring: return "3";
  case fret::Finger::Little: return "4";
  case fret::Finger::Unknown: break;
  }
  return std::string(i18n::tr_ui(ctx, "Unknown"));
}

VoicingIntent default_intent() { return VoicingIntent{}; }

// Picks the highest pitch the draft sounds, skipping strings that have none. Without frets, or
// with no sounding string, it falls back to 64 (E4).
std::uint8_t exact_octave_start(const Document& snapshot) {
  if (!snapshot.draft.frets) return 64;
  std::optional<std::uint8_t> highest;
  for (const auto& p : snapshot.shape_pitches(*snapshot.draft.frets))
    if (p && (!highest || *p > *highest)) highest = p;
  return highest.value_or(64);
}

void set_exact_octave(VoicingIntent& intent, bool on, const Document& snapshot) {
  if (!on) {
    intent.top_midi.reset();
    return;
  }
  intent.top_midi = exact_octave_start(snapshot);
  // Settling lets an already chosen melody note win over the starting pitch: a start of 64 with
  // melody class 7 (G) keeps octave 4 and becomes 48 + 7 + 12 = 67.
  settle_exact_octave(intent, *intent.top_midi / 12 - 1);
}

// Keeps top and top_midi describing the same note. The melody class decides if there is one;
// otherwise the class of the current exact note is used.
void settle_exact_octave(VoicingIntent& intent, int octave) {
  if (!intent.top_midi) return;
  const int p = intent.top ? intent.top->value() : *intent.top_midi % 12;
  const int midi = std::clamp(12 * octave + p + 12, 0, 127);
  intent.top_midi = static_cast<std::uint8_t>(midi);
  // Read back from the clamped note, since clamping can change the class: octave 9 with class 11
  // gives 131, which is cut to 127, class 7.
  intent.top = harmony::PitchClass::from_semitones(midi % 12);
}

void toggle_omitted(VoicingIntent& intent, std::uint8_t interval, bool checked) {
  auto& list = intent.omitted_intervals;
  // Removing first makes the call repeatable: ticking an interval twice still leaves one entry,
  // and the list stays in ascending order.
  list.erase(std::remove(list.begin(), list.end(), interval), list.end());
  if (checked) {
    list.push_back(interval);
    std::sort(list.begin(), list.end());
  }
}

// The order is a contract with intent_body, which turns list positions into held states. With no
// frets left above the capo, only the first three entries remain.
std::vector<std::string> held_options(ImGuiContext* ctx, std::uint8_t capo) {
  std::vector<std::string> options{std::string(i18n::tr_ui(ctx, "Free")), std::string(i18n::tr_ui(ctx, "Muted")),
                                   std::string(i18n::tr_ui(ctx, "Open"))};
  const int limit = capo >= fret::kMaxFret ? 0 : fret::kMaxFret - capo;
  for (int f = 1; f <= limit; ++f) options.push_back(i18n::tr_format(ctx, "Fret {number}", {{"number", num(f)}}));
  return options;
}


// Inverse of the split in tuning_body: class 0 in octave 4 gives 48 + 0 + 12 = 60. The clamp keeps
// the result a valid MIDI note before it is narrowed.
std::uint8_t tuning_pitch(int pitch_class, int octave) {
  return static_cast<std::uint8_t>(std::clamp(12 * octave + pitch_class + 12, 0, 127));
}

bool tuning_valid(const std::array<std::uint8_t, 6>& pitches) {
  // Both ends are included: 24 is C1 and 96 is C7. Strings are not compared with each other, so
  // unisons and reentrant tunings pass.
  return std::all_of(pitches.begin(), pitches.end(), [](std::uint8_t p) { return p >= 24 && p <= 96; });
}

// E2, A2, D3, G3, B3 and E4 as MIDI numbers, from the lowest string to the highest.
std::array<std::uint8_t, 6> e_standard() { return {40, 45, 50, 55, 59, 64}; }

namespace {

template <typename Editor, typename MakeIntent>
void finish_editor(Editor& editor, bool still_open, FooterFlags flags, const Document& document,
                   const TokenRef& session, std::vector<Intent>& intents, MakeIntent make) {
  // Set before the reload below, because loading opens the editor again. Apply does not close the
  // window by itself.
  editor.open = still_open && !flags.close;
  // The intent is built before any reload, so it carries the target the edits were made against
  // and not the one load is about to install.
  if (flags.apply && editor.target) intents.push_back(make(*editor.target));
  if (flags.reload) editor.load(document, session);
  // A reload opens the editor; a close in the same frame still wins.
  if (flags.reload && (!still_open || flags.close)) editor.open = false;
}

} // namespace

void finish(IntentEditor& editor, bool still_open, FooterFlags flags, const Document& document,
            const TokenRef& session, std::vector<Intent>& intents) {
  finish_editor(editor, still_open, flags, document, session, intents, [&](const AuthoringTarget& target) {
    return Intent{intent::ApplyVoicingIntentEditor{editor.intent, target}};
  });
}

void finish(TuningEditor& editor, bool still_open, FooterFlags flags, const Document& document,
            const TokenRef& session, std::vector<Intent>& intents) {
  finish_editor(editor, still_open, flags, document, session, intents, [&](const AuthoringTarget& target) {
    return Intent{intent::ApplyTuningEditor{target, editor.pitches}};
  });
}

void finish(HandEditor& editor, bool still_open, FooterFlags flags, const Document& document,
            const TokenRef& session, std::vector<Intent>& intents) {
  finish_editor(editor, still_open, flags, document, session, intents, [&](const AuthoringTarget& target) {
    // An empty hand is passed on as it is; it stands for a return to automatic suggestions.
    return Intent{intent::ApplyHandEditor{editor.hand, target}};
  });
}

} // namespace app::authoring
