/*
 * Delivers four tuning and capo set-ups as project, WAV and MIDI files and checks that the
 * physical string context can be heard even where the notes are the same.
 * run_physical_string_context builds a model per fixture, and check_delivery exports it, reads the
 * files back and compares them with expected pitches and with a separate render of the prepared
 * performance. The decoded samples and keys are kept in memory, so the first three fixtures can
 * then be compared with each other: equal MIDI, different PCM. The receipt is written last, after
 * the checks have passed.
 */
#include "engine/service/acceptance/string_context.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <variant>

#include "engine/project_file/project_file.hpp"
#include "engine/service/acceptance/artifacts.hpp"
#include "engine/service/acceptance/measurement.hpp"
#include "engine/service/acceptance/observed.hpp"
#include "engine/service/export/destination.hpp"
#include "midi/files/parse.hpp"

namespace engine::acceptance::string_context {

std::expected<void, std::string> ensure(bool condition, std::string_view message) {
  if (condition) return {};
  return std::unexpected(std::string(message));
}

std::expected<domain::Model, std::string> model_for_document(const domain::Document& document) {
  domain::Model model;
  if (auto opened = model.open_document(document); !opened) return std::unexpected(std::move(opened.error().text));
  return model;
}

// Gives all six strings the same state, open or fret 2, so that tuning and capo account for the
// other differences between fixtures. The document goes through a model to gain its chord step,
// then is copied, shortened and committed. At 240 bpm one beat lasts 60 / 240 = 0.25 seconds.
std::expected<domain::Model, std::string> build_fixture(const std::optional<fret::OpenPitches>& custom_tuning,
                                                        std::uint8_t capo, StringState strings) {
  domain::Document document;
  document.bpm = 240;
  document.custom_tuning = custom_tuning;
  document.capo = capo;
  fret::Frets frets{};
  for (auto& f : frets) f = strings == StringState::Open ? fret::StringFret::open() : fret::StringFret::at(2);
  document.draft = domain::Shape{std::nullopt, frets, std::nullopt};
  auto model = model_for_document(document);
  if (!model) return model;
  if (auto added = model->add_chord_step_fixture(); !added) return std::unexpected(std::move(added.error().text));
  domain::Document one_beat = model->document();
  one_beat.steps.back().beats = 1;
  // Validated before the commit, which hands back no result that is looked at here.
  if (auto valid = one_beat.validate(); !valid) return std::unexpected(std::move(valid.error().text));
  model->commit(std::move(one_beat));
  return model;
}

// Frets count from the capo: a fretted string adds its fret to the capo pitch, so 38 with fret 2
// gives 40. Other string states, and a draft without frets, keep the capo pitch. There are always
// six entries, in string order.
std::array<std::uint8_t, 6> expected_sounding_pitches(const domain::Document& document) {
  const fret::OpenPitches capo_pitches = document.capo_pitches();
  std::array<std::uint8_t, 6> pitches{};
  for (std::size_t s = 0; s < pitches.size(); ++s) {
    pitches[s] = capo_pitches[s];
    if (document.draft.frets && (*document.draft.frets)[s].is_fret())
      pitches[s] = static_cast<std::uint8_t>(pitches[s] + (*document.draft.frets)[s].fret());
  }
  return pitches;
}

// Lists open key, capo and string number per track, in track order. One track with other
// instrument settings fails the whole call, because it carries no string identity to report.
std::expected<std::vector<StringIdentity>, std::string> string_identity(
    const audio::PreparedPerformance& performance) {
  std::vector<StringIdentity> identities;
  for (const synth::TrackSettings& track : performance.instrument.tracks) {
    const auto* config = std::get_if<synth::GuitarConfig>(&track.instrument.settings);
    if (config == nullptr) return std::unexpected(std::string(kLegacyInstrument));
    identities.push_back({config->open_key, config->capo, config->string});
  }
  return identities;
}

// Puts each value together from four bytes, lowest first, so the result does not depend on the
// host's byte order. The bytes 00 00 80 3F give the bits 0x3F800000, which is 1.0. One to three
// bytes left at the end are dropped; read_delivery_wav has already refused such a length.
std::vector<float> decode_float_samples(std::span<const std::uint8_t> bytes) {
  std::vector<float> samples(bytes.size() / 4);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const std::uint8_t* b = bytes.data() + 4 * i;
    const std::uint32_t bits = std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 |
                               std::uint32_t{b[3]} << 24;
    std::memcpy(&samples[i], &bits, sizeof bits);
  }
  return samples;
}

namespace {

// Reads little-endian without a bounds check, so callers must make sure that four bytes exist from
// at onwards. The same holds for u16_at with two bytes.
std::uint32_t u32_at(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
         std::uint32_t{b[at + 3]} << 24;
}

std::uint16_t u16_at(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}

// The array type accepts four-character tags plus their terminator, and just the four characters
// are compared. The trailing space in "fmt " is therefore part of the tag.
bool tag_at(std::span<const std::uint8_t> b, std::size_t at, const char (&tag)[5]) {
  return std::memcmp(b.data() + at, tag, 4) == 0;
}

// Whether a format chunk's body describes 48 kHz stereo 32-bit IEEE float.
bool delivers_float_stereo(std::span<const std::uint8_t> body) {
  const std::uint16_t tag = u16_at(body, 0);
  // Tag 3 is IEEE float. Tag 65534 is the extensible form, which keeps the real format code at
  // byte 24 and needs a body of 40 bytes, so the size is tested before that read. The caller
  // guarantees the 16 bytes used by the other fields.
  const bool float_tag = tag == 3 || (tag == 65534 && body.size() >= 40 && u32_at(body, 24) == 3);
  return float_tag && u16_at(body, 2) == 2 && u32_at(body, 4) == 48000 && u16_at(body, 14) == 32;
}

// Fills the first {} and leaves later ones for another call. The pattern must contain one, because
// replace throws when find returns npos.
std::string with_name(const char* pattern, std::string_view name) {
  std::string text(pattern);
  text.replace(text.find("{}"), 2, name);
  return text;
}

// A delivery is 480 kB; the bound only keeps a wrong file from filling memory.
std::expected<std::vector<std::uint8_t>, std::string> read_back(const std::filesystem::path& path) {
  return artifacts::read_bytes(path, std::size_t{64} << 20);
}

json::Value midi_array(std::span<const std::uint8_t> keys) {
  json::Value::Array out;
  for (const std::uint8_t k : keys) out.push_back(std::uint64_t{k});
  return json::Value(std::move(out));
}

// The name is also the stem of the three delivered files, so it must be unique within the folder.
// An empty custom_tuning leaves the document without one.
struct Fixture {
  const char* name;
  std::optional<fret::OpenPitches> custom_tuning;
  std::uint8_t capo;
  StringState strings;
};

// What one delivery check keeps for the cross-fixture check and the receipt.
struct Delivered {
  json::Value record;
  std::vector<float> samples;
  std::vector<std::uint8_t> midi;
};

// Takes one fixture from document to checked files. Expected pitches come from the document,
// actual ones from the exported MIDI file, and the WAV is held against a render made here from the
// prepared performance. The first mismatch returns an error, and files already written stay in the
// folder.
std::expected<Delivered, std::string> check_delivery(const std::filesystem::path& folder, const Fixture& fixture,
                                                     const domain::Document& document) {
  const std::string name = fixture.name;
  const std::string project = name + ".tavrino", wav = name + ".wav", mid = name + ".mid";
  if (auto saved = project_file::save(folder / project, document); !saved) return std::unexpected(saved.error());

  exports::ExportOptions options = delivery_options();
  auto wav_report = exports::export_to_destination(document, options, folder / wav, false);
  if (!wav_report) return std::unexpected(std::move(wav_report.error()));
  // The same options are used again with just the format changed, so WAV and MIDI share one play
  // style.
  options.format = exports::ExportFormat::Midi;
  auto midi_report = exports::export_to_destination(document, options, folder / mid, false);
  if (!midi_report) return std::unexpected(std::move(midi_report.error()));

  auto midi_bytes = read_back(folder / mid);
  if (!midi_bytes) return std::unexpected(std::move(midi_bytes.error()));
  auto parsed = midi::files::parse_midi(*midi_bytes);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  // Keys are flattened track by track in file order. The comparison below is positional, so the
  // right pitches in another order fail as well.
  std::vector<std::uint8_t> actual;
  for (const auto& track : parsed->tracks)
    for (const auto& note : track.notes) actual.push_back(note.key);

  auto prepared = audio::performance::prepare_performance(
      document, audio::PerformanceOptions{audio::PerformanceScope::Progression, 0, 4, 1}, audio::PlayStyle::Together,
      kSampleRate, SoundSettings{});
  if (!prepared) return std::unexpected(std::move(prepared.error()));

  const auto expected = expected_sounding_pitches(document);
  // The sizes are compared first because std::equal, given one end iterator, would otherwise read
  // past the six expected pitches. Musical length and rendered length are tested separately, as
  // they are two different frame counts.
  const bool timing = actual.size() == expected.size() &&
                      std::equal(actual.begin(), actual.end(), expected.begin()) &&
                      prepared->total_frames == kMusicalFrames && wav_report->rendered_frames == kDeliveryFrames;
  if (!timing) return std::unexpected(with_name("{} changed actual MIDI or one-beat delivery timing", name));

  auto strings = string_identity(*prepared);
  if (!strings) return std::unexpected(std::move(strings.error()));

  auto audition = render::render_observed_case(*prepared, kDeliveryFrames, 512, std::nullopt);
  if (!audition) return std::unexpected(std::move(audition.error()));

  auto wav_bytes = read_back(folder / wav);
  if (!wav_bytes) return std::unexpected(std::move(wav_bytes.error()));
  auto samples = read_delivery_wav(*wav_bytes);
  if (!samples) return std::unexpected(std::move(samples.error()));
  // The length and range check runs first, so check_matches_audition receives a delivery of the
  // exact size it indexes.
  auto peak = check_delivery_pcm(name, *samples);
  if (!peak) return std::unexpected(std::move(peak.error()));
  if (auto same = check_matches_audition(name, *samples, audition->pcm); !same) return std::unexpected(same.error());

  json::Value::Array string_records;
  for (const StringIdentity& s : *strings) {
    json::Value r = json::Value::object();
    r["baseOpenMidi"] = std::uint64_t{s.base_open_midi};
    r["capo"] = std::uint64_t{s.capo};
    r["stringIndex"] = std::uint64_t{s.string_index};
    string_records.push_back(std::move(r));
  }
  const fret::OpenPitches open = document.open_pitches();
  json::Value record = json::Value::object();
  record["actualMidi"] = midi_array(actual);
  // The three RMS values use kSegments in the order attack, ring, release: indices 0, 1 and 2.
  record["attackRms"] = receipt_number(measurement::window_rms(*samples, kSegments[0].begin, kSegments[0].end));
  record["baseOpenMidi"] = midi_array(open);
  record["capo"] = std::uint64_t{document.capo};
  record["deliveryFrames"] = kDeliveryFrames;
  record["midi"] = mid;
  record["musicalFrames"] = kMusicalFrames;
  record["name"] = name;
  record["peak"] = receipt_number(*peak);
  record["project"] = project;
  record["releaseRms"] = receipt_number(measurement::window_rms(*samples, kSegments[2].begin, kSegments[2].end));
  record["ringRms"] = receipt_number(measurement::window_rms(*samples, kSegments[1].begin, kSegments[1].end));
  record["strings"] = json::Value(std::move(string_records));
  record["wav"] = wav;
  record["wavMatchesAuditionPcm"] = true;
  // The samples are moved out at the very end, after the record has taken its measurements from
  // them.
  return Delivered{std::move(record), std::move(*samples), std::move(actual)};
}

} // namespace

// Walks the chunks after the 12-byte header and returns the samples of a 48 kHz stereo float file.
// The RIFF size excludes its first 8 bytes, hence the + 8, done in 64 bits so that it cannot wrap.
// Unknown chunks are skipped. If a chunk kind repeats, the last one counts, and fewer than 8 bytes
// at the end are ignored.
std::expected<std::vector<float>, std::string> read_delivery_wav(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 12 || !tag_at(bytes, 0, "RIFF") || !tag_at(bytes, 8, "WAVE") ||
      std::uint64_t{u32_at(bytes, 4)} + 8 != bytes.size())
    return std::unexpected(std::string(kNotRiffWave));
  bool format = false;
  std::optional<std::vector<float>> data;
  std::size_t at = 12;
  while (bytes.size() - at >= 8) {
    const std::size_t size = u32_at(bytes, at + 4);
    const std::size_t body = at + 8;
    // Written as a subtraction because body never exceeds the file size here, whereas adding a
    // large size to body could overflow where size_t is 32 bits.
    if (size > bytes.size() - body) return std::unexpected(std::string(kTruncatedChunk));
    const auto content = bytes.subspan(body, size);
    // A format chunk under 16 bytes is passed over, so format stays false and the file is refused
    // at the end unless another chunk sets it.
    if (tag_at(bytes, at, "fmt ") && size >= 16) {
      format = delivers_float_stereo(content);
    } else if (tag_at(bytes, at, "data")) {
      // A stereo frame of 32-bit samples takes 2 * 4 = 8 bytes. A size of 0 passes and gives an
      // empty vector, which check_delivery_pcm refuses.
      if (size % 8 != 0) return std::unexpected(std::string(kIncompleteFrame));
      data = decode_float_samples(content);
    }
    // The padding byte of an odd chunk may be missing at the very end.
    at = body + size + (size % 2);
    // Keeps at within the file for the loop test. With a 5-byte body at 20 in a 25-byte file, at
    // becomes 26, and the unsigned 25 - 26 would wrap to a huge number.
    if (at > bytes.size()) break;
  }
  if (!format) return std::unexpected(std::string(kWrongFormat));
  if (!data) return std::unexpected(std::string(kNoData));
  return std::move(*data);
}

// Returns the highest absolute sample value, after checking the exact sample count, finiteness and
// range. A peak of 0.001 still passes, while 1.0 is refused as clipped.
std::expected<double, std::string> check_delivery_pcm(std::string_view name, std::span<const float> samples) {
  const auto refused = [&] {
    return std::unexpected(with_name("{} physical PCM is silent, nonfinite, clipped, or lacks release", name));
  };
  if (samples.empty()) return refused();
  double peak = 0.0;
  bool finite = true;
  for (const float s : samples) {
    const double magnitude = std::fabs(static_cast<double>(s));
    if (magnitude > peak) peak = magnitude;  // NaN compares false and is ignored
    // Tracked apart from the peak, since a NaN never raises it: a buffer with one NaN among normal
    // samples would otherwise show an ordinary peak.
    finite = finite && std::isfinite(s);
  }
  if (samples.size() != kDeliverySamples || !finite || !(peak >= 0.001) || !(peak < 1.0)) return refused();
  return peak;
}

// Demands equal samples with no tolerance, then exact zeros over the last kSilentTailSamples. The
// audition may be shorter than the delivery.
std::expected<void, std::string> check_matches_audition(std::string_view name, std::span<const float> delivered,
                                                        std::span<const float> audition) {
  const auto differs = [&] {
    return std::unexpected(with_name("{} WAV differs from the actual audition configuration/schedule", name));
  };
  // Bounds both loops: audition indices stay below kDeliverySamples, and delivered has at least
  // that many entries.
  if (audition.size() > kDeliverySamples || delivered.size() < kDeliverySamples) return differs();
  for (std::size_t i = 0; i < audition.size(); ++i)
    if (!(audition[i] == delivered[i])) return differs();
  for (std::size_t i = kDeliverySamples - kSilentTailSamples; i < kDeliverySamples; ++i)
    if (delivered[i] != 0.0f) return differs();
  return {};
}

exports::ExportOptions delivery_options() {
  exports::ExportOptions options = exports::default_options();
  options.style = audio::PlayStyle::Together;
  return options;
}

// Runs the whole check under a folder that it creates first, and returns the same receipt that it
// writes there.
std::expected<json::Value, std::string> run_physical_string_context(const std::filesystem::path& output) {
  const std::filesystem::path folder = output / kFolder;
  if (auto created = artifacts::create_new_folder(folder); !created) return std::unexpected(std::move(created.error()));

  constexpr fret::OpenPitches kDStandard{38, 43, 48, 53, 57, 62};
  // Order matters: index 0 is the reference, and 1 and 2 reach the same notes by another route,
  // for example 38 + 2 = 40 through fret 2 or through capo 2. The last fixture is left out of that
  // comparison. Its tuning repeats 55 and 64, so pitch alone cannot tell those strings apart.
  const Fixture fixtures[] = {{"standard-open", std::nullopt, 0, StringState::Open},
                              {"d-standard-fret2", kDStandard, 0, StringState::Fret2},
                              {"d-standard-capo2-open", kDStandard, 2, StringState::Open},
                              {"reentrant-unison-capo3", fret::OpenPitches{64, 40, 55, 55, 59, 64}, 3,
                               StringState::Open}};
  // The models are all built before the first delivery, so a fixture that cannot be built fails
  // before project or audio files are written.
  std::vector<domain::Model> models;
  for (const Fixture& f : fixtures) {
    auto model = build_fixture(f.custom_tuning, f.capo, f.strings);
    if (!model) return std::unexpected(std::move(model.error()));
    models.push_back(std::move(*model));
  }
  std::vector<Delivered> delivered;
  for (std::size_t i = 0; i < models.size(); ++i) {
    auto one = check_delivery(folder, fixtures[i], models[i].document());
    if (!one) return std::unexpected(std::move(one.error()));
    delivered.push_back(std::move(*one));
  }

  json::Value::Array differences;
  // Compares fixtures 1 and 2 with fixture 0. Equal MIDI is required first; only then does a
  // difference in the PCM show the effect of tuning, fret or capo and not of other notes. Each of
  // the segments has to differ by itself, so a change in the attack cannot make up for an
  // identical release.
  for (std::size_t k = 1; k <= 2; ++k) {
    if (delivered[k].midi != delivered[0].midi) return std::unexpected(std::string(kMidiChanged));
    for (const Segment& segment : kSegments) {
      const std::size_t length = segment.end - segment.begin;
      auto rms = render::compare_pcm(std::span<const float>(delivered[0].samples).subspan(segment.begin, length),
                                     std::span<const float>(delivered[k].samples).subspan(segment.begin, length));
      if (!rms) return std::unexpected(std::move(rms.error()));
      // The limit itself is not enough, and a NaN is refused too, because the comparison is
      // negated.
      if (!(*rms > kMinSegmentDifference)) {
        // The pattern has two placeholders, so with_name runs twice: the fixture name goes in
        // first, then the segment name.
        std::string text = with_name("{} lost physical context in {} PCM", fixtures[k].name);
        return std::unexpected(with_name(text.c_str(), segment.name));
      }
      json::Value d = json::Value::object();
      d["differenceRms"] = receipt_number(*rms);
      d["other"] = fixtures[k].name;
      d["reference"] = fixtures[0].name;
      d["segment"] = segment.name;
      differences.push_back(std::move(d));
    }
  }

  json::Value::Array fixture_records;
  // The records are moved out here, once the comparisons that use the samples and keys are done.
  for (Delivered& d : delivered) fixture_records.push_back(std::move(d.record));
  json::Value receipt = json::Value::object();
  receipt["deviceOpened"] = false;
  receipt["fixtures"] = json::Value(std::move(fixture_records));
  receipt["instrument"] = "GuitarString";
  receipt["sameMidiSegmentDifferences"] = json::Value(std::move(differences));
  receipt["sampleRate"] = kSampleRate;
  receipt["schema"] = kSchema;
  receipt["scope"] =
      "Authored physical-string approximation with source tuning, capo and physical string identity; coefficients "
      "are not measured guitar calibration. Legacy Guitar helper compatibility is tested separately.";
  receipt["subjectiveListening"] = false;
  // An earlier failure returns before this write, so the receipt is not left behind by a run whose
  // checks failed.
  if (auto written = artifacts::write_json_artifact(folder / "receipt.json", receipt); !written)
    return std::unexpected(std::move(written.error()));
  return receipt;
}

} // namespace engine::acceptance::string_context
