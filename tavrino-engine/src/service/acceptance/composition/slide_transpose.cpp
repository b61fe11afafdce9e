/*
 * Checks that moving a chord by two semitones keeps two operations apart: a physical slide moves
 * only the fretted strings, while a transposition moves each sounding pitch, open strings
 * included. Both are previewed from one small fixture document, so their results can be compared
 * string by string. A second round transposes the caller's progression, undoes it, and then tries
 * a shift that must be refused, which relies on the undo having restored the model. The first
 * failed check returns its message; project files and the JSON record are produced only once the
 * checks have held.
 */
#include <variant>

#include "engine/domain/model/transform.hpp"
#include "engine/domain/model/history.hpp"
#include "engine/project_file/values.hpp"
#include "engine/service/acceptance/composition.hpp"
#include "engine/service/acceptance/string_context.hpp"

namespace engine::acceptance::artifacts {

namespace {

using fret::StringFret;
using string_context::ensure;

// Several expectations below are worked out by hand for this distance: frets 5 and 2, the chord
// Dmaj7/F#, top note 69 and the recorded deltaSemitones of 2. Changing it means changing those
// too.
constexpr std::int8_t kDistance = 2;

// Turns a domain error into the plain string error that the check returns. Helpers that already
// report strings go straight through std::unexpected.
std::unexpected<std::string> fail(domain::DocumentError error) { return std::unexpected(std::move(error.text)); }

// One muted string, three fretted ones and two open ones, so a single shape covers each case a
// slide treats differently. The pressed strings listed in check_slide_and_transpose (1, 2 and 4)
// repeat this layout and must change with it.
fret::Frets c_shape() {
  return {StringFret::mute(), StringFret::at(3), StringFret::at(2), StringFret::open(), StringFret::at(1),
          StringFret::open()};
}

// The two pins match c_shape on the same strings: fret 3 on string 1, which a slide must move, and
// open on string 3, which it must leave. MIDI 64 is an E (64 mod 12 = 4), so top_midi agrees with
// the top pitch class.
domain::VoicingIntent fixture_intent() {
  domain::VoicingIntent intent;
  intent.fixed[1] = StringFret::at(3);
  intent.fixed[3] = StringFret::open();
  intent.top_midi = 64;
  intent.top = harmony::PitchClass::E;
  intent.bass = harmony::PitchClass::C;
  intent.keep_shape = true;
  return intent;
}

std::string target_text(const domain::TransformTarget& target) {
  return target.kind == domain::TransformTarget::Kind::Current ? "Current" : "Step(" + std::to_string(target.step) + ")";
}

// The pitch class value is the index into kPitchClassNames, so table order and class numbering
// have to agree.
std::string pitch_class_text(const std::optional<harmony::PitchClass>& pc) {
  return pc ? "Some(" + std::string(project_file::kPitchClassNames[pc->value()]) + ")" : "None";
}

std::string string_fret_text(const std::optional<StringFret>& state) {
  return state ? "Some(" + fret::debug_text(*state) + ")" : "None";
}

// The callable must return std::string, because the separator is a plain C string and two of those
// cannot be added. Items 0 and 7 give "[0, 7]"; an empty vector gives "[]".
template <typename T, typename F>
std::string list_text(const std::vector<T>& items, F&& text) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + text(items[i]);
  return out + "]";
}

// The debug rendering of a voicing-intent change; other kinds give nothing.
std::optional<std::string> intent_change_text(const domain::TransformChange& change) {
  namespace c = domain::change;
  // Leaves its brace open; each branch appends its own fields and the closing brace.
  auto head = [](const char* name, const domain::TransformTarget& target) {
    return std::string(name) + " { target: " + target_text(target);
  };
  if (const auto* pin = std::get_if<c::PinChanged>(&change)) {
    return head("PinChanged", pin->target) + ", string: " + std::to_string(pin->string) +
           ", before: " + string_fret_text(pin->before) + ", after: " + string_fret_text(pin->after) + " }";
  }
  if (const auto* bass = std::get_if<c::BassTargetChanged>(&change)) {
    return head("BassTargetChanged", bass->target) + ", before: " + pitch_class_text(bass->before) +
           ", after: " + pitch_class_text(bass->after) + " }";
  }
  if (const auto* top = std::get_if<c::TopTargetChanged>(&change)) {
    return head("TopTargetChanged", top->target) + ", before: " + pitch_class_text(top->before) +
           ", after: " + pitch_class_text(top->after) + " }";
  }
  if (const auto* top = std::get_if<c::TopPitchChanged>(&change)) {
    auto midi = [](const std::optional<std::uint8_t>& m) { return m ? "Some(" + std::to_string(*m) + ")" : std::string("None"); };
    return head("TopPitchChanged", top->target) + ", before: " + midi(top->before) + ", after: " + midi(top->after) +
           " }";
  }
  if (const auto* omitted = std::get_if<c::OmittedChanged>(&change)) {
    // std::to_string takes the byte as an integer, so interval 0 prints as the digit 0 rather than
    // as a control character.
    auto number = [](std::uint8_t v) { return std::to_string(v); };
    return head("OmittedChanged", omitted->target) + ", before: " + list_text(omitted->before, number) +
           ", after: " + list_text(omitted->after, number) + " }";
  }
  if (const auto* material = std::get_if<c::MaterialChanged>(&change)) {
    auto name = [](harmony::PitchClass pc) { return std::string(project_file::kPitchClassNames[pc.value()]); };
    return head("MaterialChanged", material->target) + ", before: " + list_text(material->before, name) +
           ", after: " + list_text(material->after, name) + " }";
  }
  if (const auto* flag = std::get_if<c::AuthorFingeringChanged>(&change)) {
    return head("AuthorFingeringChanged", flag->target) + ", before: " + (flag->before ? "true" : "false") +
           ", after: " + (flag->after ? "true" : "false") + " }";
  }
  return std::nullopt;
}

} // namespace

// The progression's expected chord, omitted interval and top note are fixed values, so
// basis_document must be the one they belong to. Its compared steps must have resolved frets, and
// a shift of -1 on it must be refused.
std::expected<json::Value, std::string> check_slide_and_transpose(const std::filesystem::path& folder,
                                                                  const domain::Document& basis_document) {
  domain::Model fixture;
  if (auto r = fixture.set_custom_tuning(composition::kBasisTuning, 0); !r) return fail(r.error());
  if (auto r = fixture.choose_candidate(c_shape()); !r) return fail(r.error());
  if (auto r = fixture.set_draft_intent(fixture_intent()); !r) return fail(r.error());
  if (auto r = fixture.choose_candidate(c_shape()); !r) return fail(r.error());
  // Copied after the last fixture edit, so both previews start from the same state and later
  // comparisons have a fixed reference.
  const domain::Document before = fixture.document();

  auto slide = before.preview_slide(kDistance);
  if (!slide) return fail(slide.error());
  auto transpose = before.preview_transpose(kDistance);
  if (!transpose) return fail(transpose.error());
  // These are references into the two previews, so slide and transpose must stay alive and unmoved
  // until the files and the record have been made from them.
  const domain::Document& slid = slide->after;
  const domain::Document& transposed = transpose->after;
  if (auto r = ensure(slid.draft.frets.has_value(), "Slide preview lost its shape"); !r) return std::unexpected(r.error());
  if (auto r = ensure(transposed.draft.frets.has_value(), "Transpose preview lost its shape"); !r) {
    return std::unexpected(r.error());
  }

  // Pitches are compared rather than fret numbers, each taken from its own document, so a change
  // of tuning or capo would show up here as well.
  const fret::Pitches original = before.shape_pitches(c_shape());
  const fret::Pitches moved = slid.shape_pitches(*slid.draft.frets);
  bool slide_holds = true;
  for (std::size_t s = 0; s < fret::kStringCount; ++s) {
    const bool pressed = s == 1 || s == 2 || s == 4;
    // A string that sounds now must have sounded before, rising by 2 if pressed and by 0 if open:
    // string 1 going from fret 3 to 5 gains 2, open string 3 gains nothing. Testing original[s]
    // first keeps a muted string from being dereferenced.
    if (moved[s]) {
      slide_holds = slide_holds && original[s] && *moved[s] == *original[s] + (pressed ? kDistance : 0);
    } else {
      slide_holds = slide_holds && !original[s];
    }
  }
  if (auto r = ensure(slide_holds, "Slide changed an open/muted string or failed to move a pressed note"); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = basis::check_full_transposition(before, transposed, c_shape(), *transposed.draft.frets); !r) {
    return std::unexpected(r.error());
  }
  // String 3 is where the operations part: the slide leaves it open, while the transposition has
  // to fret it at 2 to raise its pitch by the same two semitones.
  const bool distinguished = (*slid.draft.frets)[3] == StringFret::open() && (*transposed.draft.frets)[3] == StringFret::at(2);
  if (auto r = ensure(distinguished, "The two operations did not distinguish an open string"); !r) {
    return std::unexpected(r.error());
  }
  // The fixture set a bass of C and a top of 64 for the shape before it moved. The slide must
  // clear both, since targets carried over unchanged could contradict the new shape.
  const domain::VoicingIntent& slid_intent = slid.draft_intent;
  if (auto r = ensure(!slid_intent.top_midi && !slid_intent.bass, "Physical slide kept stale voice targets"); !r) {
    return std::unexpected(r.error());
  }
  // Pins follow their strings: 3 + 2 = 5 on string 1, while the open pin on string 3 stays open.
  const bool pins_hold = slid_intent.fixed[1] == StringFret::at(5) && slid_intent.fixed[3] == StringFret::open();
  if (auto r = ensure(pins_hold, "Slide changed a fixed open string or failed to move a pressed pin"); !r) {
    return std::unexpected(r.error());
  }

  auto slide_model = string_context::model_for_document(before);
  if (!slide_model) return std::unexpected(std::move(slide_model.error()));
  if (auto r = slide_model->apply_transform_preview(*slide); !r) return fail(r.error());
  // A single undo has to restore the document and also empty the stack. Had the slide been stored
  // as two entries, one would still be left here.
  slide_model->undo();
  if (auto r = ensure(slide_model->document() == before && slide_model->undo_stack().empty(),
                      "Slide is not one undoable transaction");
      !r) {
    return std::unexpected(r.error());
  }

  auto model = string_context::model_for_document(basis_document);
  if (!model) return std::unexpected(std::move(model.error()));
  auto whole = domain::transform::preview_and_apply_fixture(*model, kDistance);
  if (!whole) return fail(whole.error());
  const domain::Document transposed_basis = whole->after;
  // The shorter length bounds the loop, so neither step list is indexed past its end.
  const std::size_t steps = std::min(basis_document.steps.size(), transposed_basis.steps.size());
  for (std::size_t i = 0; i < steps; ++i) {
    const auto& source = basis_document.steps[i].shape.frets;
    const auto& target = transposed_basis.steps[i].shape.frets;
    if (!source) return std::unexpected(std::string("Source step is unresolved"));
    if (!target) return std::unexpected(std::string("Transposed step is unresolved"));
    if (auto r = basis::check_full_transposition(basis_document, transposed_basis, *source, *target); !r) {
      return std::unexpected(r.error());
    }
  }
  // Chord name and top note are tested at their shifted values, but the omitted interval must
  // still be 0: leaving out the root is part of the chord's meaning and does not move with the
  // pitch.
  const domain::VoicingIntent& draft_intent = transposed_basis.draft_intent;
  const bool rootless_kept = transposed_basis.draft.chord == "Dmaj7/F#" &&
                             draft_intent.omitted_intervals == std::vector<std::uint8_t>{0} &&
                             draft_intent.top_midi == std::optional<std::uint8_t>(69);
  if (auto r = ensure(rootless_kept, "Full transposition reinterpreted a rootless harmonic target"); !r) {
    return std::unexpected(r.error());
  }
  const bool context_kept = transposed_basis.library == basis_document.library &&
                            transposed_basis.custom_tuning == basis_document.custom_tuning &&
                            transposed_basis.capo == basis_document.capo;
  if (auto r = ensure(context_kept, "Full transposition changed an instrument or saved-library context"); !r) {
    return std::unexpected(r.error());
  }
  // Besides proving that the whole progression is one transaction, this returns the model to
  // basis_document, the starting state that the refused shift below is compared with.
  model->undo();
  if (auto r = ensure(model->document() == basis_document && model->undo_stack().empty(),
                      "Whole-progression transposition is not one undo");
      !r) {
    return std::unexpected(r.error());
  }
  // Here success is the failure. The refusal text is kept for the record, and the model must still
  // equal basis_document with an empty undo stack, which shows that nothing was applied before the
  // refusal.
  auto below = domain::transform::preview_and_apply_fixture(*model, -1);
  if (below) return std::unexpected(std::string("Open-string transposition below the nut unexpectedly succeeded"));
  const std::string below_text = below.error().text;
  if (auto r = ensure(model->document() == basis_document && model->undo_stack().empty(),
                      "A failed transpose partially edited the project/history");
      !r) {
    return std::unexpected(r.error());
  }

  json::Value files = json::Value::array();
  // Holds a pointer so that listing the four documents does not copy them; all of them outlive the
  // loop.
  struct Saved {
    const char* name;
    const domain::Document* document;
  };
  for (const Saved& saved : {Saved{"slide-before", &before}, Saved{"slide-pressed-only", &slid},
                             Saved{"transpose-all-strings", &transposed},
                             Saved{"transpose-progression", &transposed_basis}}) {
    auto record = basis::write_project_roundtrip(folder, saved.name, *saved.document);
    if (!record) return std::unexpected(std::move(record.error()));
    files.push_back(std::move(*record));
  }

  json::Value intent_changes = json::Value::array();
  for (const domain::TransformChange& change : slide->changes) {
    if (auto text = intent_change_text(change)) intent_changes.push_back(json::Value(*text));
  }
  // The literal true values below are earned by position: each matching check above returns early
  // on failure, so this point is reached only when they held. Removing a check means removing its
  // flag.
  json::Value record = json::Value::object();
  record["allPhysicalPitchesShiftedUniformly"] = json::Value(true);
  record["before"] = basis::physical_state(before);
  record["deltaSemitones"] = json::Value(std::uint64_t{2});
  json::Value refused = json::Value::object();
  refused["atomic"] = json::Value(true);
  refused["historyUnchanged"] = json::Value(true);
  refused["message"] = json::Value(below_text);
  record["failedBelowNut"] = std::move(refused);
  record["files"] = std::move(files);
  record["fullProgressionAfter"] = basis::physical_state(transposed_basis);
  record["libraryAndInstrumentUnchanged"] = json::Value(true);
  record["rootlessTargetPreserved"] = json::Value(true);
  record["singleUndoVerified"] = json::Value(true);
  record["slideAfter"] = basis::physical_state(slid);
  record["slideIntentChanges"] = std::move(intent_changes);
  record["transposeAfter"] = basis::physical_state(transposed);
  return record;
}

} // namespace engine::acceptance::artifacts
