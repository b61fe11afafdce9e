/*
 * Builds the four-step document that the composition checks share, and turns documents into
 * evidence for them. build_basis drives a model through its editing calls, then validates a copy
 * of the document and confirms that the tuning and the omitted root came through. The helpers in
 * the basis namespace work on a finished document: one saves, reloads and compares it, another
 * records shapes and intents next to the pitches they produce. Failures travel as text in
 * std::unexpected, with domain errors reduced to their message.
 */
#include <system_error>

#include "base/fs.hpp"
#include "base/utf8.hpp"
#include "engine/domain/model/history.hpp"
#include "engine/project_file/format.hpp"
#include "engine/project_file/project_file.hpp"
#include "engine/project_file/values.hpp"
#include "engine/service/acceptance/composition.hpp"
#include "engine/service/acceptance/fixtures.hpp"

namespace engine::acceptance {

namespace {

using fret::StringFret;

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }
std::unexpected<std::string> fail(domain::DocumentError error) { return std::unexpected(std::move(error.text)); }

// Constraints for the first step, Cmaj7 over E without its root. Both outer strings are muted, so
// four remain and a minimum of 4 obliges each of them to sound. The values agree with the shape
// placed in build_basis, where fret 7 on string 1 gives the bass E and fret 8 on string 4 gives
// the G at MIDI 67, so change them together.
domain::VoicingIntent rootless_intent() {
  domain::VoicingIntent intent;
  intent.fixed[0] = StringFret::mute();
  intent.fixed[1] = StringFret::at(7);
  intent.fixed[5] = StringFret::mute();
  intent.top = harmony::PitchClass::G;
  intent.top_midi = 67;
  intent.bass = harmony::PitchClass::E;
  intent.omitted_intervals = {0};
  intent.min_strings = 4;
  intent.keep_shape = true;
  intent.author_fingering = true;
  return intent;
}

fret::Frets frets_of(const char* text) {
  // Six space-separated entries: "x" muted, "0" open, else a fret.
  fret::Frets out{};
  std::size_t string = 0;
  // Digits accumulate, so "12" becomes 1 * 10 + 2, fret 12. The text must hold nothing but spaces,
  // x and digits, because p advances past no other character. Entries beyond the string count are
  // ignored, and missing ones keep their value-initialised state.
  for (const char* p = text; *p && string < fret::kStringCount;) {
    if (*p == ' ') {
      ++p;
      continue;
    }
    if (*p == 'x') {
      out[string++] = StringFret::mute();
      ++p;
      continue;
    }
    unsigned value = 0;
    while (*p >= '0' && *p <= '9') value = value * 10 + static_cast<unsigned>(*p++ - '0');
    out[string++] = value == 0 ? StringFret::open() : StringFret::at(static_cast<std::uint8_t>(value));
  }
  return out;
}

json::Value optional_pitches(const domain::Document& document, const std::optional<fret::Frets>& frets) {
  // A shape without frets yields a default JSON value, which keeps "unresolved" apart from
  // "resolved but muted".
  return frets ? fixtures::pitches_json(document.shape_pitches(*frets)) : json::Value();
}

json::Value shape_state(const domain::Document& document, const domain::Shape& shape,
                        const domain::VoicingIntent& intent) {
  json::Value out = json::Value::object();
  out["intent"] = project_file::serialize_value(intent);
  out["midi"] = optional_pitches(document, shape.frets);
  out["shape"] = project_file::serialize_value(shape);
  return out;
}

} // namespace

namespace composition {

std::expected<domain::Document, std::string> build_basis() {
  domain::Model model;
  if (auto tuned = model.set_custom_tuning(kBasisTuning, 0); !tuned) return fail(tuned.error());
  if (auto chord = model.set_step_chord("Cmaj7/E"); !chord) return fail(chord.error());
  if (auto intent = model.set_draft_intent(rootless_intent()); !intent) return fail(intent.error());
  const fret::Frets rootless = frets_of("x 7 9 9 8 x");
  if (auto placed = model.choose_candidate(rootless); !placed) return fail(placed.error());
  if (auto saved = model.save_personal_shape(kLibraryShapeName); !saved) return fail(saved.error());
  if (auto added = model.add_chord_step_fixture(); !added) return fail(added.error());
  struct Next {
    const char* chord;
    const char* frets;
  };
  for (const Next& next : {Next{"G", "3 2 0 0 0 3"}, Next{"Am", "x 0 2 2 1 0"}, Next{"F", "1 3 3 2 1 1"}}) {
    model.select_draft_fixture();
    // Each further chord starts from an empty intent, because the first step's constraints do not
    // suit it: G as 3 2 0 0 0 3 sounds strings 0 and 5, which rootless_intent mutes.
    if (auto intent = model.set_draft_intent(domain::VoicingIntent{}); !intent) return fail(intent.error());
    if (auto chord = model.set_step_chord(next.chord); !chord) return fail(chord.error());
    if (auto placed = model.choose_candidate(frets_of(next.frets)); !placed) return fail(placed.error());
    if (auto added = model.add_chord_step_fixture(); !added) return fail(added.error());
  }
  model.set_tempo_fixture();
  domain::Document document = model.document();
  // Selected last because the context checks depend on it: they expect an insertion at position 1
  // and a replacement of step 0.
  document.select_step(0);
  if (auto valid = document.validate(); !valid) return fail(valid.error());
  if (document.capo_pitches() != kBasisTuning) return fail(kRegistersChangedText);
  // MIDI numbers divisible by 12 are Cs. The shape sounds 52, 59, 64 and 67, with remainders 4,
  // 11, 4 and 7, so no C is heard; muted strings carry no pitch and are skipped.
  for (const auto& pitch : document.shape_pitches(rootless)) {
    if (pitch && *pitch % 12 == 0) return fail(kRootSoundsText);
  }
  return document;
}

} // namespace composition

namespace basis {

std::string file_name_text(const std::filesystem::path& path) {
  // JSON text has to be UTF-8, so a name that is not valid UTF-8 is recorded as empty text.
  const std::string name = path.filename().string();
  return base::utf8::is_valid(name) ? name : std::string();
}

std::expected<json::Value, std::string> write_project_roundtrip(const std::filesystem::path& folder,
                                                                std::string_view name,
                                                                const domain::Document& document) {
  const std::filesystem::path path = folder / (std::string(name) + ".tavrino");
  if (auto saved = project_file::save(path, document); !saved) return std::unexpected(std::move(saved.error()));
  auto loaded = project_file::load(path);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  // Whole documents are compared, so the literal true under "roundtrip" is reached only when the
  // reloaded document equals the saved one.
  if (*loaded != document) return fail(kRoundtripChangedText);
  std::error_code ec;
  // The error_code overload reports a failure as a value, in line with the other error paths here,
  // instead of throwing.
  const auto bytes = std::filesystem::file_size(path, ec);
  if (ec) return std::unexpected(base::fs::system_error_text(ec.value()));
  json::Value out = json::Value::object();
  out["bytes"] = json::Value(std::uint64_t{bytes});
  out["file"] = json::Value(file_name_text(path));
  out["roundtrip"] = json::Value(true);
  return out;
}

// Resolves each shape through its own document, so pitches are compared and not fret numbers. A
// muted string must stay muted, and a sounding one must rise by exactly two semitones, for example
// from 52 to 54.
std::expected<void, std::string> check_full_transposition(const domain::Document& before_document,
                                                          const domain::Document& after_document,
                                                          const fret::Frets& before, const fret::Frets& after) {
  const fret::Pitches from = before_document.shape_pitches(before);
  const fret::Pitches to = after_document.shape_pitches(after);
  for (std::size_t s = 0; s < fret::kStringCount; ++s) {
    const bool passes = (!from[s] && !to[s]) || (from[s] && to[s] && *to[s] == *from[s] + 2);
    if (!passes) return fail(kTranspositionText);
  }
  return {};
}

// Records the resolved MIDI pitches beside each serialized shape and intent, so a reader of the
// receipt need not work them out from tuning and capo.
json::Value physical_state(const domain::Document& document) {
  json::Value out = json::Value::object();
  out["capo"] = json::Value(std::uint64_t{document.capo});
  out["draft"] = shape_state(document, document.draft, document.draft_intent);
  json::Value key = json::Value::object();
  key["mode"] = project_file::serialize_value(document.key.mode);
  key["tonic"] = project_file::serialize_value(document.key.tonic);
  out["key"] = std::move(key);
  json::Value open = json::Value::array();
  for (std::uint8_t pitch : document.capo_pitches()) open.push_back(json::Value(std::uint64_t{pitch}));
  out["openMidi"] = std::move(open);
  json::Value steps = json::Value::array();
  for (std::size_t i = 0; i < document.steps.size(); ++i) {
    const domain::Step& step = document.steps[i];
    json::Value entry = shape_state(document, step.shape, step.intent);
    entry["beats"] = json::Value(std::uint64_t{step.beats});
    entry["index"] = json::Value(std::uint64_t{i});
    steps.push_back(std::move(entry));
  }
  out["steps"] = std::move(steps);
  return out;
}

} // namespace basis
} // namespace engine::acceptance
