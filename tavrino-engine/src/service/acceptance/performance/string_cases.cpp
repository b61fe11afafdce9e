/*
 * Checks how plucks, ties and chokes behave in delivered output, using small documents whose
 * results are known in advance. One entry point delivers the basic phrases and compares them with
 * a continuous reference. The other covers exporting a single tied shape, refusing a broken
 * phrase, and choking one of two strings that play the same pitch. Documents go through the shared
 * delivery check, then the trace, decoded MIDI and WAV samples go to narrow checks. The first
 * failure stops the run and comes back as text; success returns a JSON record.
 */
#include "engine/service/acceptance/string_cases.hpp"

#include <system_error>

#include "engine/domain/model/fixtures.hpp"
#include "engine/infra/audio/runtime/performance.hpp"
#include "engine/project_file/format.hpp"
#include "engine/service/acceptance/artifacts.hpp"
#include "engine/service/acceptance/delivery.hpp"
#include "engine/service/acceptance/observed.hpp"
#include "engine/service/export/destination.hpp"
#include "service/acceptance/performance/low_string.hpp"

namespace engine::acceptance::cases {

namespace {

using domain::StringAction;
using Kind = synth::AppliedAction::Kind;
using midi_evidence::SmfEvidenceEvent;

std::unexpected<std::string> fail(const char* text) { return std::unexpected(std::string(text)); }

constexpr std::uint8_t kNoteOff = 0x80;
constexpr std::uint8_t kControl = 0xB0;
constexpr std::uint8_t kNoteOn = 0x90;
constexpr std::uint8_t kAllSoundOff = 120;
constexpr std::uint8_t kUnisonPitch = 64;
constexpr float kTieLevel = 0.8f;
constexpr float kUnisonLevel = 0.73f;
constexpr std::uint8_t kHighString = 5;

std::expected<domain::Document, std::string> fixture(std::initializer_list<StringAction> actions) {
  const std::vector<StringAction> list(actions);
  auto document = build_fixture_document(list, false);
  if (!document) return std::unexpected(domain::display_text(document.error()));
  return std::move(*document);
}

json::Value uint_array(std::span<const std::uint64_t> values) {
  json::Value::Array out;
  for (const std::uint64_t v : values) out.emplace_back(v);
  return json::Value(std::move(out));
}

// Uses the tempo and ppq decoded from the file itself, so expected ticks follow the file's own
// resolution rather than a fixed number.
std::uint64_t tick_at(std::uint64_t frame, const midi_evidence::SmfEvidence& smf) {
  return delivery::frame_tick(frame, kCaseRate, smf.tempo_us_per_quarter, smf.ppq);
}

// Positions count samples, not frames. A begin at or past the end of the audio gives an empty
// span, and end is cut to the size. Begin must not exceed end, as the length is an unsigned
// difference.
std::span<const float> window(std::span<const float> pcm, std::uint64_t begin, std::uint64_t end) {
  if (begin >= pcm.size()) return {};
  return pcm.subspan(begin, std::min<std::uint64_t>(end, pcm.size()) - begin);
}

} // namespace

exports::ExportOptions delivery_options() {
  exports::ExportOptions options = exports::default_options();
  options.style = audio::PlayStyle::Together;
  return options;
}

std::expected<domain::Document, std::string> tie_fixture() {
  return fixture({StringAction::Repluck, StringAction::Tie});
}
std::expected<domain::Document, std::string> repluck_fixture() {
  return fixture({StringAction::Repluck, StringAction::Repluck});
}
// The tie in the middle keeps the first note sounding until the choke, so the phrase has one
// attack.
std::expected<domain::Document, std::string> choke_fixture() {
  return fixture({StringAction::Repluck, StringAction::Tie, StringAction::Choke});
}
std::expected<domain::Document, std::string> controls_only_fixture() { return fixture({StringAction::Choke}); }

std::expected<domain::Document, std::string> current_document() {
  auto document = tie_fixture();
  if (!document) return document;
  // Selects the second step, the tie. Taken alone it has no earlier note to continue, which is the
  // case a current-shape export must turn into a fresh attack.
  document->select_step(1);
  if (auto valid = document->validate(); !valid) return std::unexpected(domain::display_text(valid.error()));
  return document;
}

// Only the first step changes, so the tie after it follows a choke instead of a sounding note.
// Works on a copy; a document with no steps comes back unchanged.
domain::Document broken_whole_document(const domain::Document& current) {
  domain::Document broken = current;
  if (!broken.steps.empty()) broken.steps[0].performance[0] = StringAction::Choke;
  return broken;
}

std::expected<domain::Document, std::string> unison_document() {
  domain::Document document;
  document.bpm = 240;
  // Strings 0 and 5 are both tuned to 64, so the two open strings sound the same pitch and must be
  // told apart by string or channel.
  document.custom_tuning = fret::OpenPitches{64, 40, 55, 55, 59, 64};
  fret::Frets frets{};
  frets[0] = fret::StringFret::open();
  frets[kHighString] = fret::StringFret::open();
  document.draft = domain::Shape{std::nullopt, frets, std::nullopt};
  // Read by column: both strings are plucked on the first beat and tied on the second, then string
  // 0 is choked on the third while string 5 rings on. At 240 bpm a beat is a quarter second, so
  // the choke falls at 0.5 seconds.
  const StringAction lowest[] = {StringAction::Repluck, StringAction::Tie, StringAction::Choke};
  const StringAction highest[] = {StringAction::Repluck, StringAction::Tie, StringAction::Tie};
  for (std::size_t i = 0; i < 3; ++i) {
    domain::Step step;
    step.shape = document.draft;
    step.beats = 1;
    step.performance.fill(StringAction::Repluck);
    step.performance[0] = lowest[i];
    step.performance[kHighString] = highest[i];
    document.steps.push_back(std::move(step));
  }
  if (auto valid = document.validate(); !valid) return std::unexpected(domain::display_text(valid.error()));
  return document;
}

std::expected<void, std::string> check_tie_gate(std::span<const float> tie_wav, std::span<const float> reference) {
  if (!delivery::samples_equal(tie_wav, reference)) return fail(kTieGate);
  return {};
}

std::expected<double, std::string> check_repluck_excitation(std::span<const float> repluck_wav,
                                                           std::span<const float> tie_wav) {
  auto difference =
      render::compare_pcm(window(repluck_wav, kRepluckBegin, kRepluckEnd), window(tie_wav, kRepluckBegin, kRepluckEnd));
  if (!difference) return difference;
  // Written as a negated greater-than so that a NaN difference is refused as well.
  if (!(*difference > kMinimumRepluckRms)) return fail(kNoExcitation);
  return difference;
}

// At the choke tick channel 0 must hold exactly a note-off and then a controller, in that order.
// Extra events fail too, since the whole list is compared. Only status bytes are looked at here,
// not the key or controller number.
std::expected<std::vector<std::uint64_t>, std::string> check_choke_order(const midi_evidence::SmfEvidence& smf) {
  const std::uint64_t tick = tick_at(kChokeFrame, smf);
  std::vector<std::uint64_t> kinds;
  for (const SmfEvidenceEvent& event : smf.events) {
    if (event.channel == 0 && event.tick == tick) kinds.push_back(event.status);
  }
  if (kinds != std::vector<std::uint64_t>{kNoteOff, kControl}) return fail(kChokeOrder);
  return kinds;
}

// The selected tie is played twice at two beats each, so fresh attacks belong at frame 0 and where
// the second pass begins, the same frame as the choke in the other phrases. An extra, missing or
// shifted attack is refused.
std::expected<std::vector<std::uint64_t>, std::string> check_current_attacks(
    std::span<const synth::AppliedCommand> trace) {
  std::vector<std::uint64_t> frames;
  for (const synth::AppliedCommand& entry : trace) {
    if (entry.action.kind == Kind::Attack) frames.push_back(entry.frame);
  }
  if (frames != std::vector<std::uint64_t>{0, kChokeFrame}) return fail(kCurrentNotFresh);
  return frames;
}

std::expected<json::Value, std::string> check_broken_refusals(const std::optional<std::string>& prepare_error,
                                                             const std::optional<std::string>& export_error,
                                                             bool destination_exists) {
  // Prepare is judged first because the export is tried only after prepare has refused, so a
  // missing export error means little before this test.
  if (!prepare_error) return fail(kCropAccepted);
  if (!export_error) return fail(kExportAccepted);
  if (destination_exists) return fail(kInvalidPublished);
  json::Value record = json::Value::object();
  record["exportError"] = *export_error;
  record["inputFile"] = kInvalidInputFile;
  record["noInvalidDestinationPublished"] = true;
  record["prepareError"] = *prepare_error;
  return record;
}

// Compares complete lists, so each of the two strings must have exactly one release, string 0 at
// the choke and string 5 at its own frame.
std::expected<void, std::string> check_unison_releases(std::span<const synth::AppliedCommand> trace) {
  if (delivery::action_frames(trace, Kind::Release, 0) != std::vector<std::uint64_t>{kChokeFrame} ||
      delivery::action_frames(trace, Kind::Release, kHighString) != std::vector<std::uint64_t>{kUnisonSecondRelease}) {
    return fail(kUnisonReleases);
  }
  return {};
}

// The controller silences a whole channel, so one sent on string 5's channel would cut the note
// meant to ring on. With no such event on_first stays true, which is why the count is tested as
// well.
std::expected<void, std::string> check_unison_controller(const midi_evidence::SmfEvidence& smf) {
  std::uint64_t count = 0;
  bool on_first = true;
  for (const SmfEvidenceEvent& event : smf.events) {
    if (event.status != kControl || event.key != kAllSoundOff) continue;
    ++count;
    on_first = on_first && event.channel == 0;
  }
  if (count != 1 || !on_first) return fail(kUnisonController);
  return {};
}

// Channel numbers equal string indexes here, 0 and 5. Both notes use key 64, so separate channels
// are what keep one note-off from ending the other. Each channel needs one note-on, and one
// note-off at its own release tick.
std::expected<void, std::string> check_unison_register(const midi_evidence::SmfEvidence& smf) {
  std::uint64_t ons[2] = {0, 0};
  std::vector<std::uint64_t> offs[2];
  for (const SmfEvidenceEvent& event : smf.events) {
    if (event.channel != 0 && event.channel != kHighString) continue;
    const int side = event.channel == 0 ? 0 : 1;
    if (event.status == kNoteOn) {
      ++ons[side];
      if (event.key != kUnisonPitch) return fail(kUnisonRegister);
    } else if (event.status == kNoteOff) {
      offs[side].push_back(event.tick);
    }
  }
  if (ons[0] != 1 || ons[1] != 1 || offs[0] != std::vector<std::uint64_t>{tick_at(kChokeFrame, smf)} ||
      offs[1] != std::vector<std::uint64_t>{tick_at(kUnisonSecondRelease, smf)}) {
    return fail(kUnisonRegister);
  }
  return {};
}

std::expected<void, std::string> check_unison_second_string(std::span<const float> unison_wav,
                                                            std::span<const float> reference) {
  // Sizes are compared first because each window runs to the end of its own audio. Samples before
  // kUnisonCompareFrom are left out, as the first string still sounds in the early part.
  if (unison_wav.size() != reference.size() ||
      !delivery::samples_equal(window(unison_wav, kUnisonCompareFrom, unison_wav.size()),
                               window(reference, kUnisonCompareFrom, reference.size()))) {
    return fail(kUnisonSecondString);
  }
  return {};
}

std::expected<json::Value, std::string> tie_repluck_choke(const std::filesystem::path& folder) {
  struct Case {
    const char* name;
    std::expected<domain::Document, std::string> (*build)();
    delivery::ExpectedCounts expected;
  };
  // The order is fixed: indexes 0, 1 and 2 are read below as tie, repluck and choke. The numbers
  // are the expected attacks, releases and chokes.
  const Case cases[] = {
      {"single-tie", &tie_fixture, {1, 1, 0}},
      {"explicit-repluck", &repluck_fixture, {2, 2, 0}},
      {"explicit-choke", &choke_fixture, {1, 1, 1}},
      {"controls-only-choke", &controls_only_fixture, {0, 0, 1}},
  };
  std::vector<delivery::DeliveryEvidence> delivered;
  for (const Case& c : cases) {
    auto document = c.build();
    if (!document) return std::unexpected(std::move(document.error()));
    auto evidence = delivery::check_shared_delivery(folder, c.name, *document, delivery_options(), c.expected);
    if (!evidence) return std::unexpected(std::move(evidence.error()));
    delivered.push_back(std::move(*evidence));
  }
  // Bound after the loop, since push_back may reallocate and would leave an earlier reference
  // dangling.
  const delivery::DeliveryEvidence& tie = delivered[0];

  auto reference_document = tie_fixture();
  if (!reference_document) return std::unexpected(std::move(reference_document.error()));
  // The audio has two samples per frame, so half its size is the frame count. The reference is
  // released one gap before the choke frame, where the tied note has to end.
  auto reference = render::check_continuous_reference(*reference_document, kCaseRate, tie.wav.pcm.size() / 2,
                                                      kChokeFrame - kReleaseGapFrames, 0, kLowPitch, kTieLevel);
  if (!reference) return std::unexpected(std::move(reference.error()));
  if (auto gate = check_tie_gate(tie.wav.pcm, *reference); !gate) return std::unexpected(std::move(gate.error()));

  auto difference = check_repluck_excitation(delivered[1].wav.pcm, tie.wav.pcm);
  if (!difference) return std::unexpected(std::move(difference.error()));
  auto kinds = check_choke_order(delivered[2].midi);
  if (!kinds) return std::unexpected(std::move(kinds.error()));

  json::Value record = json::Value::object();
  record["authoredChokeSameTickStatusOrder"] = uint_array(*kinds);
  json::Value::Array receipts;
  for (delivery::DeliveryEvidence& evidence : delivered) receipts.push_back(std::move(evidence.receipt));
  record["cases"] = json::Value(std::move(receipts));
  record["publishedRepluckTransientDifferenceRms"] = receipt_number(*difference);
  // A plain true is enough, because this line is reached only when check_tie_gate has passed.
  record["singleContinuousGatePcmEqual"] = true;
  return record;
}

std::expected<json::Value, std::string> current_and_unison(const std::filesystem::path& folder) {
  auto current = current_document();
  if (!current) return std::unexpected(std::move(current.error()));

  exports::ExportOptions current_options = delivery_options();
  current_options.scope = exports::ExportScope::Current;
  current_options.repeats = 2;
  current_options.beats = 2;
  auto fresh = delivery::check_shared_delivery(folder, "current-incoming-tie", *current, current_options, {2, 2, 0});
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  auto attacks = check_current_attacks(fresh->rendered.trace);
  if (!attacks) return std::unexpected(std::move(attacks.error()));

  const domain::Document broken = broken_whole_document(*current);
  // Saved before the attempts, so the refused input remains on disk whichever check fails.
  if (auto written = artifacts::write_json_artifact(folder / kInvalidInputFile, project_file::serialize_value(broken));
      !written) {
    return std::unexpected(std::move(written.error()));
  }
  // The request covers only the current shape, yet a refusal is required, because the bad first
  // step must not be hidden by cropping it away.
  const audio::PerformanceOptions crop{audio::PerformanceScope::CurrentShape, 0, 2, 2};
  auto prepared = audio::performance::prepare_performance(broken, crop, audio::PlayStyle::Together, kCaseRate,
                                                          SoundSettings{});
  std::optional<std::string> prepare_error;
  std::optional<std::string> export_error;
  bool published = false;
  if (!prepared) {
    prepare_error = std::move(prepared.error());
    exports::ExportOptions broken_options = current_options;
    broken_options.format = exports::ExportFormat::Wav;
    const std::filesystem::path destination = folder / kInvalidWavFile;
    auto exported = exports::export_to_destination(broken, broken_options, destination, false);
    if (!exported) export_error = std::move(exported.error());
    std::error_code ec;
    // symlink_status doesn't follow links, so a dangling link counts as published. If the status
    // can't be read the type is none, which counts as published too.
    published = std::filesystem::symlink_status(destination, ec).type() != std::filesystem::file_type::not_found;
  }
  auto invalid = check_broken_refusals(prepare_error, export_error, published);
  if (!invalid) return std::unexpected(std::move(invalid.error()));

  auto unison = unison_document();
  if (!unison) return std::unexpected(std::move(unison.error()));
  auto independent = delivery::check_shared_delivery(folder, "reentrant-unison-independent-choke", *unison,
                                                     delivery_options(), {2, 2, 1});
  if (!independent) return std::unexpected(std::move(independent.error()));
  if (auto checked = check_unison_releases(independent->rendered.trace); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  if (auto checked = check_unison_controller(independent->midi); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  if (auto checked = check_unison_register(independent->midi); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  // The reference asks for string 5 only, held to its own release, so a match after the choke
  // shows that silencing string 0 left the other string untouched.
  auto reference = render::check_continuous_reference(*unison, kCaseRate, independent->wav.pcm.size() / 2,
                                                      kUnisonSecondRelease, kHighString, kUnisonPitch, kUnisonLevel);
  if (!reference) return std::unexpected(std::move(reference.error()));
  if (auto checked = check_unison_second_string(independent->wav.pcm, *reference); !checked) {
    return std::unexpected(std::move(checked.error()));
  }

  json::Value record = json::Value::object();
  record["currentExpectedAttackFrames"] = uint_array(*attacks);
  record["currentFresh"] = std::move(fresh->receipt);
  record["invalidWholePhrase"] = std::move(*invalid);
  record["isolatedSecondStringPcmEqualAfterFirstChoke"] = true;
  record["reentrantUnison"] = std::move(independent->receipt);
  return record;
}

} // namespace engine::acceptance::cases
