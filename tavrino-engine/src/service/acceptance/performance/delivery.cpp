/*
 * Exports one document as WAV and as MIDI, renders the same performance again while recording what
 * the synth did, and proves that the three agree. check_shared_delivery writes and decodes the
 * files, collects the results in DeliveryFacts and hands them to check_delivery, which compares
 * them and names the first mismatch. The recorded trace links the two formats:
 * expected_midi_events turns it into the events the MIDI file must hold. Separately,
 * midi_controller_order writes a small fixture to test event order within one tick. A receipt is
 * built only after the checks pass.
 */
#include "engine/service/acceptance/delivery.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <string_view>

#include "base/num.hpp"
#include "engine/infra/audio/runtime/performance.hpp"
#include "engine/project_file/format.hpp"
#include "engine/service/acceptance/artifacts.hpp"
#include "engine/service/acceptance/observed.hpp"
#include "engine/service/acceptance/trace_fixture.hpp"
#include "engine/service/export/destination.hpp"
#include "engine/service/export/report_json.hpp"
#include "midi/files/encode.hpp"

namespace engine::acceptance::delivery {

namespace {

using midi_evidence::SmfEvidenceEvent;
using Kind = synth::AppliedAction::Kind;

// Returns the bare std::unexpected, which converts to std::expected of whatever value type the
// calling function returns.
std::unexpected<std::string> fail(const char* text) { return std::unexpected(std::string(text)); }

// Status values without the channel in the low four bits; the evidence events carry the channel in
// a field of its own.
constexpr std::uint8_t kNoteOff = 0x80;
constexpr std::uint8_t kControl = 0xB0;
constexpr std::uint8_t kNoteOn = 0x90;
constexpr std::uint8_t kAllSoundOff = 120;
constexpr std::uint64_t kStringTracks = 6;
constexpr double kMidiDurationTolerance = 0.0001;
constexpr float kClipPeak = 0.98f;
constexpr float kAudiblePeak = 0.000001f;

// Note-off, then control change, then note-on at one tick.
int status_rank(std::uint8_t status) {
  // A note struck again on the same tick needs the old sound ended first; in the other order the
  // note-off or all-sound-off would cut the new note.
  if (status == kNoteOff) return 0;
  if (status == kControl) return 1;
  return 2;
}

// The largest magnitude, or NaN when any sample is not finite.
float peak_magnitude(std::span<const float> pcm) {
  const PcmStatistics stats = pcm_statistics(pcm);
  // NaN fails both tests in check_delivery that a sounding peak must pass, so an infinite sample
  // is refused there even when file and render agree on it.
  return stats.finite ? stats.peak : std::nanf("");
}

double rms_of(std::span<const float> pcm) { return pcm.empty() ? 0.0 : pcm_statistics(pcm).rms; }

json::Value counts_json(const ExpectedCounts& counts) {
  json::Value out = json::Value::object();
  out["attacks"] = counts.attacks;
  out["chokes"] = counts.chokes;
  out["releases"] = counts.releases;
  return out;
}

const char* style_name(audio::PlayStyle style) {
  switch (style) {
  case audio::PlayStyle::Strum: return "Strum";
  case audio::PlayStyle::Arpeggio: return "Arpeggio";
  case audio::PlayStyle::Together: return "Together";
  }
  return "Strum";
}

} // namespace

// An Unexpected action is left out of the counts; expected_midi_events is what refuses it.
ExpectedCounts trace_counts(std::span<const synth::AppliedCommand> trace) noexcept {
  ExpectedCounts counts;
  for (const synth::AppliedCommand& entry : trace) {
    if (entry.action.kind == Kind::Attack) ++counts.attacks;
    if (entry.action.kind == Kind::Release) ++counts.releases;
    if (entry.action.kind == Kind::Choke) ++counts.chokes;
  }
  return counts;
}

std::vector<std::uint64_t> action_frames(std::span<const synth::AppliedCommand> trace, Kind kind, std::uint8_t string) {
  std::vector<std::uint64_t> frames;
  for (const synth::AppliedCommand& entry : trace) {
    if (entry.action.kind == kind && entry.string == string) frames.push_back(entry.frame);
  }
  return frames;
}

// Compares values, not bits: 0.0 equals -0.0, and a NaN differs even from itself, so PCM
// containing one never counts as equal.
bool samples_equal(std::span<const float> a, std::span<const float> b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!(a[i] == b[i])) return false;
  }
  return true;
}

// Converts an audio frame to the nearest MIDI tick. Frame 24000 at 48000 Hz, 500000 microseconds
// per quarter and 480 ticks per quarter gives 1.152e13 / 2.4e10 = 480, one quarter note. A zero
// rate or tempo yields tick 0 instead of a division by zero.
std::uint64_t frame_tick(std::uint64_t frame, std::uint32_t rate, std::uint32_t tempo_us_per_quarter,
                         std::uint16_t ppq) noexcept {
  const unsigned __int128 divisor = static_cast<unsigned __int128>(rate) * tempo_us_per_quarter;
  if (divisor == 0) return 0;
  // The factors need up to 16, 64 and 20 bits, about 100 together, so the product fits in 128 bits
  // but could overflow 64.
  const unsigned __int128 scaled = static_cast<unsigned __int128>(ppq) * frame * 1000000u;
  // Adding half the divisor rounds to the nearest tick, with halves going up, where plain division
  // would drop the fraction.
  const unsigned __int128 tick = (scaled + divisor / 2) / divisor;
  return tick > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(tick);
}

// Builds the event list the MIDI file should contain from what the synth really played. Fails if
// the trace holds something that these MIDI events cannot express.
std::expected<std::vector<SmfEvidenceEvent>, std::string> expected_midi_events(
    std::span<const synth::AppliedCommand> trace, std::uint32_t rate, std::uint32_t tempo_us_per_quarter,
    std::uint16_t ppq) {
  std::vector<SmfEvidenceEvent> events;
  events.reserve(trace.size());
  for (const synth::AppliedCommand& entry : trace) {
    SmfEvidenceEvent event;
    // String 0 goes to track 1 on channel 0, and so on up; track 0 is left without string events.
    event.track = std::uint64_t{entry.string} + 1;
    event.channel = entry.string;
    event.tick = frame_tick(entry.frame, rate, tempo_us_per_quarter, ppq);
    switch (entry.action.kind) {
    case Kind::Attack: {
      // A note-on carries just a key and a velocity, so a detuned attack would lose its detune
      // without notice; it is refused instead.
      if (entry.action.detune_cents != 0.0f) return fail(kDetuneDiscarded);
      const long scaled = base::saturating_cast<long>(std::round(entry.action.velocity * 127.0f));
      event.status = kNoteOn;
      event.key = entry.action.key;
      // Velocity 0.8 becomes 101.6 and rounds to 102. The lower limit is 1 because a note-on with
      // velocity 0 means note-off in MIDI.
      event.value = static_cast<std::uint8_t>(std::clamp(scaled, 1L, 127L));
      break;
    }
    case Kind::Release:
      event.status = kNoteOff;
      event.key = entry.action.key;
      event.value = 0;
      break;
    case Kind::Choke:
      // A choke becomes controller 120, all sound off, with the controller number in the key
      // field. It acts on a whole channel, which here means one string.
      event.status = kControl;
      event.key = kAllSoundOff;
      event.value = 0;
      break;
    case Kind::Unexpected: return fail(kUnexpectedInMidi);
    }
    events.push_back(event);
  }
  // check_delivery compares position by position, so this order must match the decoder's. The sort
  // is stable: events equal in channel, tick and rank keep their order from the trace.
  std::stable_sort(events.begin(), events.end(), [](const SmfEvidenceEvent& a, const SmfEvidenceEvent& b) {
    if (a.channel != b.channel) return a.channel < b.channel;
    if (a.tick != b.tick) return a.tick < b.tick;
    return status_rank(a.status) < status_rank(b.status);
  });
  return events;
}

// Compares the gathered facts without touching files. The checks run from basic to detailed, and
// the first that fails decides the message.
std::expected<void, std::string> check_delivery(const DeliveryFacts& facts) {
  // The samples are interleaved stereo, two per frame. An export report without a frame count
  // fails the check below just as a wrong count does.
  const std::uint64_t wav_frames = facts.wav.pcm.size() / 2;
  if (facts.wav.sample_rate != facts.options_rate || !facts.wav_report_frames ||
      *facts.wav_report_frames != wav_frames) {
    return fail(kHeaderDuration);
  }
  if (!samples_equal(facts.wav.pcm, facts.rendered.pcm)) return fail(kWavDiffers);

  if (!facts.rendered.silent_at_end) return fail(kReleaseIncomplete);
  const std::uint32_t rate = facts.wav.sample_rate;
  if (rate >= 5) {
    // A fifth of the rate in interleaved samples is the last 100 ms: 9600 samples at 48000 Hz, or
    // 4800 frames. These must be exactly zero, so a release cut off at the end of the file is
    // caught. A shorter file is tested whole.
    const std::size_t tail = std::min<std::size_t>(rate / 5, facts.wav.pcm.size());
    const auto last = std::span<const float>(facts.wav.pcm).last(tail);
    if (!std::all_of(last.begin(), last.end(), [](float v) { return v == 0.0f; })) return fail(kReleaseIncomplete);
  }

  if (trace_counts(facts.rendered.trace) != facts.expected) return fail(kAudioCounts);
  const ExpectedCounts midi_counts{facts.midi.attack_count, facts.midi.release_count, facts.midi.choke_count};
  if (midi_counts != facts.expected) return fail(kMidiCounts);

  for (const SmfEvidenceEvent& event : facts.midi.events) {
    if (event.channel >= kStringTracks || event.track != std::uint64_t{event.channel} + 1) return fail(kLostChannels);
  }
  const auto& ends = facts.midi.end_ticks;
  // Expects one end tick for each string track and one for track 0, seven in total. Searching for
  // two unequal neighbours is enough to prove that they all match.
  if (ends.size() != kStringTracks + 1 || std::adjacent_find(ends.begin(), ends.end(), std::not_equal_to<>()) != ends.end()) {
    return fail(kTrackEnds);
  }

  // The trace frames count at the plan's rate, while tempo and resolution come from the decoded
  // file, so both sides are in the file's own ticks.
  auto expected = expected_midi_events(facts.rendered.trace, facts.plan_rate, facts.midi.tempo_us_per_quarter,
                                       facts.midi.ppq);
  if (!expected) return std::unexpected(std::move(expected.error()));
  // The track is left out because the loop above has already tied it to the channel. std::equal
  // gets both end iterators, so a missing or extra event fails too.
  const auto reduced_equal = [](const SmfEvidenceEvent& a, const SmfEvidenceEvent& b) {
    return a.tick == b.tick && a.channel == b.channel && a.status == b.status && a.key == b.key && a.value == b.value;
  };
  if (!std::equal(expected->begin(), expected->end(), facts.midi.events.begin(), facts.midi.events.end(),
                  reduced_equal)) {
    return fail(kMidiOrder);
  }

  const double music_seconds = static_cast<double>(facts.music_frames) / static_cast<double>(facts.plan_rate);
  // The negated form also refuses NaN and infinity, which a plan rate of zero would produce in
  // music_seconds.
  if (!(std::fabs(facts.midi.duration().first - music_seconds) < kMidiDurationTolerance)) return fail(kMidiDuration);

  const float peak = peak_magnitude(facts.wav.pcm);
  const bool sounding = facts.expected.attacks != 0;
  // With attacks expected, the peak must lie above 0.000001 and below 0.98; without them, it must
  // be exactly zero.
  if (!(peak < kClipPeak) || (sounding && !(peak > kAudiblePeak)) || (!sounding && !(peak == 0.0f))) {
    return fail(kPeakState);
  }
  return {};
}

// Runs the whole sequence for one document and returns the decoded evidence with its receipt. The
// files must be written before they can be decoded, and the WAV decoded before the second render,
// which takes its length from it.
std::expected<DeliveryEvidence, std::string> check_shared_delivery(const std::filesystem::path& folder,
                                                                   const std::string& name,
                                                                   const domain::Document& document,
                                                                   const exports::ExportOptions& options,
                                                                   const ExpectedCounts& expected) {
  auto project = files::check_project_roundtrip(folder, name, document);
  if (!project) return std::unexpected(std::move(project.error()));

  // Both exports start from a copy of the same options and change just the format, so a difference
  // between the files cannot come from their settings.
  exports::ExportOptions wav_options = options;
  wav_options.format = exports::ExportFormat::Wav;
  const std::string wav_file = name + ".wav";
  auto wav_report = exports::export_to_destination(document, wav_options, folder / wav_file, false);
  if (!wav_report) return std::unexpected(std::move(wav_report.error()));
  exports::ExportOptions midi_options = options;
  midi_options.format = exports::ExportFormat::Midi;
  const std::string midi_file = name + ".mid";
  auto midi_report = exports::export_to_destination(document, midi_options, folder / midi_file, false);
  if (!midi_report) return std::unexpected(std::move(midi_report.error()));

  const bool whole = options.scope == exports::ExportScope::Progression;
  const audio::PerformanceOptions play{whole ? audio::PerformanceScope::Progression
                                             : audio::PerformanceScope::CurrentShape,
                                       0, options.beats, options.repeats};
  auto prepared =
      audio::performance::prepare_performance(document, play, options.style, options.sample_rate, options.sound);
  if (!prepared) return std::unexpected(std::move(prepared.error()));

  auto wav = render::decode_wav_evidence(folder / wav_file);
  if (!wav) return std::unexpected(std::move(wav.error()));
  auto midi = midi_evidence::decode_smf(folder / midi_file);
  if (!midi) return std::unexpected(std::move(midi.error()));

  const std::uint64_t wav_frames = wav->pcm.size() / 2;
  // Renders as many frames as the WAV holds, so the sample comparison is not decided by a
  // difference in length.
  auto rendered = render::render_observed_case(*prepared, wav_frames, render::kMaxBlockFrames, std::nullopt);
  if (!rendered) return std::unexpected(std::move(rendered.error()));
  // Written before the checks, so the trace is already in the folder beside the exports when
  // check_delivery reports a mismatch.
  auto trace_file = files::write_trace_file(folder, name, *rendered);
  if (!trace_file) return std::unexpected(std::move(trace_file.error()));

  // Filled by position. The two rates stand side by side, the requested one before the plan's, and
  // swapping them would still compile.
  const DeliveryFacts facts{*wav,
                            *midi,
                            *rendered,
                            wav_report->rendered_frames,
                            options.sample_rate,
                            prepared->sample_rate,
                            prepared->total_frames,
                            expected};
  if (auto checked = check_delivery(facts); !checked) return std::unexpected(std::move(checked.error()));

  const double rate = static_cast<double>(prepared->sample_rate);
  const double decoded_rate = static_cast<double>(wav->sample_rate);
  json::Value receipt = json::Value::object();
  receipt["actualAudioCounts"] = counts_json(trace_counts(rendered->trace));
  // This and the other fixed true values below hold because check_delivery has returned without
  // error; they must not be set before it.
  receipt["actualAudioToMidiEventsAndOrderVerified"] = true;
  receipt["actualMidi"] = midi_evidence::summary_json(*midi);
  receipt["completeReleaseSilent"] = true;
  receipt["expectedCounts"] = counts_json(expected);
  json::Value file_names = json::Value::object();
  file_names["actualTrace"] = *trace_file;
  file_names["midi"] = midi_file;
  file_names["project"] = *project;
  file_names["wav"] = wav_file;
  receipt["files"] = std::move(file_names);
  receipt["midiDurationSeconds"] = receipt_number(midi->duration().first);
  receipt["midiMetadata"] = exports::serialize_value(*midi_report);
  receipt["musicDurationSeconds"] = receipt_number(static_cast<double>(prepared->total_frames) / rate);
  receipt["musicFrames"] = prepared->total_frames;
  receipt["name"] = name;
  receipt["peak"] = receipt_number(static_cast<double>(peak_magnitude(wav->pcm)));
  receipt["projectSchema"] = std::uint64_t{3};
  receipt["renderedFrames"] = wav_frames;
  json::Value request = json::Value::object();
  request["currentBeats"] = std::uint64_t{options.beats};
  request["entry"] = whole ? "Strict" : "Fresh";
  request["repeats"] = std::uint64_t{options.repeats};
  request["scope"] = exports::serialize_value(options.scope);
  request["style"] = style_name(options.style);
  receipt["request"] = std::move(request);
  receipt["rms"] = receipt_number(rms_of(wav->pcm));
  receipt["sampleRate"] = std::uint64_t{wav->sample_rate};
  json::Value context = json::Value::object();
  json::Value::Array open;
  for (const auto pitch : document.open_pitches()) open.push_back(std::uint64_t{pitch});
  context["baseOpenMidi"] = json::Value(std::move(open));
  context["capo"] = std::uint64_t{document.capo};
  context["sound"] = project_file::serialize_value(options.sound);
  json::Value::Array tone_bits;
  for (const float tone : prepared->compiled.context.sound) {
    // Stores the exact bits of each float, so that equal numbers mean identical tones with no
    // rounding in the text: 1.0f is written as 1065353216.
    tone_bits.push_back(std::uint64_t{std::bit_cast<std::uint32_t>(tone)});
  }
  context["toneBits"] = json::Value(std::move(tone_bits));
  receipt["sourceContext"] = std::move(context);
  // Uses the frames and rate decoded from the WAV, whereas musicDurationSeconds comes from the
  // plan, so the two may differ.
  receipt["wavDurationSeconds"] = receipt_number(static_cast<double>(wav_frames) / decoded_rate);
  receipt["wavMatchesSharedRendererExactly"] = true;
  receipt["wavMetadata"] = exports::serialize_value(*wav_report);

  // The evidence is moved out last because the receipt code above still reads it.
  return DeliveryEvidence{std::move(*wav), std::move(*midi), std::move(*rendered), std::move(receipt)};
}

// Collects the statuses at the shared tick in file order and wants exactly note-off, control
// change, note-on. An extra event on that tick fails as much as a wrong order, and so does a key
// left sounding.
std::expected<void, std::string> check_controller_order(const midi_evidence::SmfEvidence& evidence) {
  std::vector<std::uint8_t> statuses;
  for (const SmfEvidenceEvent& event : evidence.events) {
    if (event.tick == kControllerOrderTick) statuses.push_back(event.status);
  }
  const std::vector<std::uint8_t> wanted{kNoteOff, kControl, kNoteOn};
  if (statuses != wanted || !evidence.no_stuck_keys) return fail(kControllerOrder);
  return {};
}

std::expected<json::Value, std::string> midi_controller_order(const std::filesystem::path& folder) {
  const midi::SmfHeader header{24, 500000, 480};
  // The first note ends at tick 10, where the second begins on the same key 64. The control change
  // below has to fall on that tick too, so that the three kinds of event meet and the writer must
  // put them in order.
  const std::vector<midi::SmfTrack> tracks{midi::SmfTrack{
      "Explicit MIDI writer controller boundary", {{0, 10, 64, 90}, {10, 20, 64, 80}}, std::uint8_t{24}, 2}};
  const std::vector<midi::SmfControl> controls{{0, kControllerOrderTick, kAllSoundOff, 0}};
  auto bytes = midi::encode::encode_smf(header, tracks, controls, midi::TempoMap{}, {});
  if (!bytes) return std::unexpected(midi::display_text(bytes.error()));

  const std::filesystem::path path = folder / kControllerOrderFile;
  const std::string_view view(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (auto written = artifacts::write_bytes(path, view); !written) return std::unexpected(std::move(written.error()));
  // Reads the file back from disk through the same decoder as the shared exports, so the order
  // tested is the one really written.
  auto decoded = midi_evidence::decode_smf(path);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  if (auto checked = check_controller_order(*decoded); !checked) return std::unexpected(std::move(checked.error()));

  json::Value out = json::Value::object();
  out["file"] = kControllerOrderFile;
  out["origin"] =
      "Actual midi-core writer boundary fixture, independently parsed; shared product exports above separately "
      "exercise authored Choke";
  out["parsed"] = midi_evidence::summary_json(*decoded);
  out["sameTick"] = kControllerOrderTick;
  json::Value::Array statuses;
  for (const SmfEvidenceEvent& event : decoded->events) {
    // Taken from the decoded events, not from the wanted list. After the check above they are 128,
    // 176 and 144.
    if (event.tick == kControllerOrderTick) statuses.push_back(std::uint64_t{event.status});
  }
  out["sameTickStatusOrder"] = json::Value(std::move(statuses));
  return out;
}

} // namespace engine::acceptance::delivery
