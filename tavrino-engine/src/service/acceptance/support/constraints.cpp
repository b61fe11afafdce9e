/*
 * Proves four musical constraints end to end: an all open chord in an open tuning, pinned open
 * strings that include a note foreign to the chord, a chord without its root, and a custom tuning
 * given as absolute pitches. Each case sets up its own model, searches for a playable shape,
 * checks it and confirms a project round trip. All but the first also render a preview into the
 * output folder. The checks are separate functions that look at a document or a prepared
 * performance, and the cases are joined into one receipt once all have passed.
 */
#include "engine/service/acceptance/constraints.hpp"

#include "engine/infra/audio/runtime/performance.hpp"
#include "engine/service/acceptance/fixtures.hpp"
#include "engine/service/acceptance/trace_fixture.hpp"
#include "service/acceptance/support/error_text.hpp"

namespace engine::acceptance::fixtures {

namespace {

using fret::StringFret;
using harmony::PitchClass;

// Serves both as the shape a search is expected to find and as the shape for reading back a
// tuning's open pitches.
fret::Frets all_open() {
  fret::Frets frets{};
  for (auto& f : frets) f = StringFret::open();
  return frets;
}

std::expected<json::Value, std::string> render_preview(const std::filesystem::path& output, const char* name,
                                                       const domain::Model& model) {
  return fixture::write_applied_performance_traces(output, name, model.document(), false, audio::PlayStyle::Together);
}

std::expected<json::Value, std::string> open_d(const std::filesystem::path& output) {
  domain::Model model;
  if (auto set = model.set_tuning("Open D", std::nullopt, 0); !set) return std::unexpected(error_text(set.error()));
  if (auto set = model.set_step_chord("D"); !set) return std::unexpected(error_text(set.error()));
  auto search = expect_physical_realization(model, open_position_options(), all_open());
  if (!search) return std::unexpected(std::move(search.error()));
  if (auto kept = expect_roundtrip(output, "open-d", model); !kept) return std::unexpected(std::move(kept.error()));
  json::Value out = json::Value::object();
  // A constant that is reached only after the search accepted the all open shape and the round
  // trip held. The suite's report picks it up under "openDTuningAllOpen".
  out["allOpen"] = true;
  out["search"] = std::move(*search);
  return out;
}

// Pins strings 4 and 5 open under an F#7 chord. In standard guitar tuning they sound B (59) and E
// (64): E is the chord's seventh, while B is not in the chord at all.
std::expected<json::Value, std::string> pinned_drone(const std::filesystem::path& output) {
  domain::Model model;
  if (auto set = model.set_step_chord("F#7"); !set) return std::unexpected(error_text(set.error()));
  domain::VoicingIntent intent;
  intent.fixed[4] = StringFret::open();
  intent.fixed[5] = StringFret::open();
  // The highest note must be 64, which is what open string 5 sounds. Asking for six strings rules
  // out a shape that mutes one.
  intent.top_midi = 64;
  intent.min_strings = 6;
  if (auto set = model.set_draft_intent(intent); !set) return std::unexpected(error_text(set.error()));
  // Counted from string 0 in standard tuning, these frets sound 42, 49, 54, 58, 59 and 64, so the
  // top note agrees with the intent.
  const fret::Frets expected{StringFret::at(2), StringFret::at(4), StringFret::at(4),
                             StringFret::at(3), StringFret::open(), StringFret::open()};
  auto search = expect_physical_realization(model, f_sharp7_window_options(), expected);
  if (!search) return std::unexpected(std::move(search.error()));

  if (auto kept = check_pinned_drone(model.document(), expected); !kept) return std::unexpected(std::move(kept.error()));
  if (auto kept = expect_roundtrip(output, "pinned-open-drone", model); !kept) {
    return std::unexpected(std::move(kept.error()));
  }
  auto render = render_preview(output, "pinned-open-drone", model);
  if (!render) return std::unexpected(std::move(render.error()));
  json::Value out = json::Value::object();
  // This and the two members below restate what check_pinned_drone has just verified, so they must
  // change together with its numbers.
  out["exactMelodyMidi"] = std::uint64_t{64};
  out["nonchordString"] = std::uint64_t{4};
  out["pitchClass"] = "B";
  out["render"] = std::move(*render);
  out["search"] = std::move(*search);
  return out;
}

std::expected<json::Value, std::string> rootless(const std::filesystem::path& output) {
  domain::Model model;
  if (auto set = model.set_step_chord("Cmaj7"); !set) return std::unexpected(error_text(set.error()));
  domain::VoicingIntent intent;
  // Interval 0 is the root, so the search has to find a Cmaj7 without any C.
  intent.omitted_intervals = {0};
  if (auto set = model.set_draft_intent(intent); !set) return std::unexpected(error_text(set.error()));
  // No exact frets are demanded here. The shape that was found is judged by check_rootless
  // instead.
  auto search = expect_physical_realization(model, default_search_options(), std::nullopt);
  if (!search) return std::unexpected(std::move(search.error()));
  if (auto kept = check_rootless(model.document()); !kept) return std::unexpected(std::move(kept.error()));
  auto id = model.save_personal_shape("Rootless Cmaj7");
  if (!id) return std::unexpected(error_text(id.error()));
  // The shape and the intent are copied before the recall. References into the document would show
  // the recalled state, and the comparison below would then test it against itself.
  const domain::Shape shape = model.document().draft;
  const domain::VoicingIntent kept_intent = model.document().draft_intent;
  if (auto recalled = model.recall_personal_shape(*id, false); !recalled) {
    return std::unexpected(error_text(recalled.error()));
  }
  if (auto kept = check_recall(shape, kept_intent, model.document()); !kept) {
    return std::unexpected(std::move(kept.error()));
  }
  if (auto kept = expect_roundtrip(output, "rootless-personal-shape", model); !kept) {
    return std::unexpected(std::move(kept.error()));
  }
  auto render = render_preview(output, "rootless", model);
  if (!render) return std::unexpected(std::move(render.error()));
  json::Value out = json::Value::object();
  out["omittedRoot"] = "C";
  out["personalRecallPreservedIntent"] = true;
  out["render"] = std::move(*render);
  out["search"] = std::move(*search);
  return out;
}

std::expected<json::Value, std::string> custom_tuning(const std::filesystem::path& output) {
  // String 0 is tuned above string 1, which makes the tuning reentrant, and strings 2 and 3 share
  // pitch 55. The open strings sound E, E, G, G, B and E, so all open is already a full Em. The
  // "reentrant" and "unisonStrings" members below are constants that rest on these values.
  constexpr fret::OpenPitches kOpen{64, 40, 55, 55, 59, 64};
  domain::Model model;
  if (auto set = model.set_custom_tuning(kOpen, 0); !set) return std::unexpected(error_text(set.error()));
  if (auto set = model.set_step_chord("Em"); !set) return std::unexpected(error_text(set.error()));
  domain::VoicingIntent intent;
  for (auto& f : intent.fixed) f = StringFret::open();
  intent.top_midi = 64;
  // The lowest pitch is 40, an E, and it lies on string 1 rather than string 0.
  intent.bass = PitchClass(PitchClass::E);
  intent.min_strings = 6;
  if (auto set = model.set_draft_intent(intent); !set) return std::unexpected(error_text(set.error()));
  auto search = expect_physical_realization(model, open_position_options(), all_open());
  if (!search) return std::unexpected(std::move(search.error()));

  if (auto kept = check_custom_pitches(model.document(), kOpen); !kept) return std::unexpected(std::move(kept.error()));
  json::Value::Array realized_json;
  // Each pitch can be dereferenced because check_custom_pitches has just shown that this shape has
  // one on every string.
  for (const auto& p : model.document().shape_pitches(all_open())) realized_json.push_back(std::uint64_t{*p});
  auto prepared = prepare_chord_preview(model.document());
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  // The pitches are tested twice: first as the document reports them, here as keys in the compiled
  // notes that would be played.
  if (auto kept = check_custom_schedule(*prepared, kOpen); !kept) return std::unexpected(std::move(kept.error()));
  if (auto kept = expect_roundtrip(output, "custom-absolute-tuning", model); !kept) {
    return std::unexpected(std::move(kept.error()));
  }
  auto render = render_preview(output, "custom-absolute-tuning", model);
  if (!render) return std::unexpected(std::move(render.error()));
  json::Value::Array open_json;
  for (const std::uint8_t p : kOpen) open_json.push_back(std::uint64_t{p});
  json::Value out = json::Value::object();
  out["openMidi"] = json::Value(std::move(open_json));
  out["realizedMidi"] = json::Value(std::move(realized_json));
  out["reentrant"] = true;
  out["render"] = std::move(*render);
  out["search"] = std::move(*search);
  out["unisonStrings"] = json::Value(json::Value::Array{std::uint64_t{2}, std::uint64_t{3}});
  return out;
}

}  // namespace

// String 4 must still be a B with a chord_tone of 0, meaning it was not turned into a member of
// the chord, and the top pitch must be 64. Strings without a pitch are passed over when the
// highest is sought.
std::expected<void, std::string> check_pinned_drone(const domain::Document& document, const fret::Frets& expected) {
  const auto roles = document.string_note_roles();
  std::uint8_t highest = 0;
  for (const auto& p : document.shape_pitches(expected)) {
    if (p && *p > highest) highest = *p;
  }
  if (roles[4].chord_tone != 0 || roles[4].pitch_class != PitchClass(PitchClass::B).value() || highest != 64) {
    return std::unexpected(std::string(kDroneReinterpreted));
  }
  return {};
}

std::expected<void, std::string> check_rootless(const domain::Document& document) {
  if (!document.draft.frets) return std::unexpected(std::string(kRootlessNoFrets));
  for (const auto& p : document.shape_pitches(*document.draft.frets)) {
    // MIDI numbers divisible by 12 are the Cs: 60 % 12 is 0 and fails, while 59 % 12 is 11 and
    // passes. Muted strings have no pitch and are skipped. The test is tied to a chord rooted on
    // C.
    if (p && *p % 12 == 0) return std::unexpected(std::string(kRootlessHasC));
  }
  return {};
}

// Compares the whole shape, then the omitted intervals, the top settings and the bass of the
// intent.
std::expected<void, std::string> check_recall(const domain::Shape& shape, const domain::VoicingIntent& intent,
                                              const domain::Document& recalled) {
  const domain::VoicingIntent& back = recalled.draft_intent;
  if (!(recalled.draft == shape) || back.omitted_intervals != intent.omitted_intervals || back.top != intent.top ||
      back.top_midi != intent.top_midi || back.bass != intent.bass) {
    return std::unexpected(std::string(kRecallLostIntent));
  }
  return {};
}

std::expected<void, std::string> check_custom_pitches(const domain::Document& document, const fret::OpenPitches& open) {
  const fret::Pitches realized = document.shape_pitches(all_open());
  for (std::size_t s = 0; s < realized.size(); ++s) {
    // Compares absolute pitch per string, not pitch class. String 1 coming back as 52 instead of
    // 40 would still be an E, yet it fails, and so does a muted string.
    if (!realized[s] || *realized[s] != open[s]) return std::unexpected(std::string(kCustomPitchesLost));
  }
  return {};
}

// Prepares the chord without rendering it, so that custom_tuning can inspect the scheduled notes
// themselves.
std::expected<audio::PreparedPerformance, std::string> prepare_chord_preview(const domain::Document& document) {
  return audio::performance::prepare_performance(
      document, audio::PerformanceOptions{audio::PerformanceScope::ShapeAudition, 0, 4, 1}, audio::PlayStyle::Together,
      48000, SoundSettings{});
}

std::expected<void, std::string> check_custom_schedule(const audio::PreparedPerformance& preview,
                                                       const fret::OpenPitches& open) {
  for (std::size_t s = 0; s < open.size(); ++s) {
    const auto& notes = preview.compiled.notes[s];
    // Each string must carry exactly one note at its open pitch. The size is tested first, so an
    // empty list is refused before its first element is read.
    if (notes.size() != 1 || notes[0].key != open[s]) return std::unexpected(std::string(kCustomScheduleMoved));
  }
  return {};
}

// The cases run in a fixed order and the first failure ends the run, leaving the files of earlier
// cases in the folder. No case uses another's model.
std::expected<json::Value, std::string> run_musical_constraints(const std::filesystem::path& output) {
  auto d = open_d(output);
  if (!d) return std::unexpected(std::move(d.error()));
  auto drone = pinned_drone(output);
  if (!drone) return std::unexpected(std::move(drone.error()));
  auto rootless_shape = rootless(output);
  if (!rootless_shape) return std::unexpected(std::move(rootless_shape.error()));
  auto custom = custom_tuning(output);
  if (!custom) return std::unexpected(std::move(custom.error()));
  json::Value out = json::Value::object();
  out["customAbsoluteTuning"] = std::move(*custom);
  out["openD"] = std::move(*d);
  out["pinnedNonchordOpen"] = std::move(*drone);
  // Holds for all four cases, since each of them returns an error if its round trip fails.
  out["projectRoundtrips"] = true;
  out["rootless"] = std::move(*rootless_shape);
  out["schema"] = "tavrino.musical-constraints.v1";
  out["scope"] = "Offline search, model, project roundtrip and scheduled PCM; no physical guitar or subjective listening.";
  return out;
}

}  // namespace engine::acceptance::fixtures
