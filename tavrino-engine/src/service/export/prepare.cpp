/*
 * Validates a document and its export options, then has the audio layer compile the performance
 * that the export writers use. Editing happens on a copy, so the caller's document stays as it
 * was. Charts are compiled from the edited copy, while MIDI and WAV are compiled from the original
 * document; the copy is returned in both cases. The note count, beats and frame total are taken
 * from the compiled performance.
 */
#include "engine/service/export/prepare.hpp"

#include "base/utf8.hpp"

namespace engine::exports {
namespace {

domain::Performance all_repluck() {
  domain::Performance p{};
  p.fill(domain::StringAction::Repluck);
  return p;
}

// The draft as the copy's only step, selected, with no wrap ties.
void keep_only_draft(domain::Document& copy, std::uint8_t beats, const domain::Performance& actions) {
  domain::Step step;
  step.shape = copy.draft;
  step.intent = copy.draft_intent;
  step.beats = beats;
  step.performance = actions;
  copy.steps.clear();
  copy.steps.push_back(std::move(step));
  // The list now has exactly one step, so 0 is the only index that selects one.
  copy.cursor = 0;
  copy.wrap_ties.fill(false);
  copy.draft_performance = actions;
}

}  // namespace

std::expected<void, std::string> validate_export_options(const ExportOptions& options) {
  // Sound settings are validated first because they have their own error texts; the remaining
  // limits share a single message.
  if (auto sound = options.sound.validate(); !sound) return std::unexpected(std::string(display_text(sound.error())));
  // The bounds are inclusive and apply to every format, so even a MIDI export needs a sample rate
  // from 8000 to 384000. The title is counted in scalar values, not bytes.
  const bool within = options.repeats >= 1 && options.repeats <= 16 && options.beats >= 1 && options.beats <= 16 &&
                      options.sample_rate >= 8000 && options.sample_rate <= 384000 && options.tail_ms <= 5000 &&
                      base::utf8::scalar_count(options.title) <= kTitleLimit;
  if (!within) return std::unexpected(std::string(kOptionsOutOfBounds));
  return {};
}

std::expected<PreparedExport, std::string> prepare_export(const domain::Document& document,
                                                          const ExportOptions& options) {
  if (auto valid = document.validate(); !valid) return std::unexpected(display_text(valid.error()));
  if (auto valid = validate_export_options(options); !valid) return std::unexpected(std::move(valid.error()));

  domain::Document copy = document;
  const bool chart = options.format == ExportFormat::SvgDiagrams || options.format == ExportFormat::PracticeSheet;
  if (options.scope == ExportScope::Progression) {
    if (copy.steps.empty()) return std::unexpected(std::string(kNoProgressionSteps));
  } else if (chart) {
    // Printed as played from a fresh start: a tie has nothing before it.
    domain::Performance actions = copy.draft_performance;
    for (domain::StringAction& a : actions)
      if (a == domain::StringAction::Tie) a = domain::StringAction::Repluck;
    keep_only_draft(copy, options.beats, actions);
  } else {
    // This only shapes the returned copy. The notes for MIDI and WAV come from the original
    // document, with the scope chosen further down.
    keep_only_draft(copy, options.beats, all_repluck());
  }

  // Only WAV is compiled at the rate the user picked. The other formats use a fixed rate, and
  // their frame totals must be read against it.
  const std::uint32_t rate = options.format == ExportFormat::Wav ? options.sample_rate : kExactRate;
  audio::PerformanceOptions performance_options;
  performance_options.looping = 0;
  performance_options.shape_beats = options.beats;
  performance_options.repeats = options.repeats;
  auto performance = [&] {
    if (chart) {
      // Only the tie structure of what is printed is checked.
      performance_options.scope = audio::PerformanceScope::Progression;
      return audio::performance::prepare_performance(copy, performance_options, audio::PlayStyle::Together, rate,
                                                     options.sound);
    }
    performance_options.scope = options.scope == ExportScope::Current ? audio::PerformanceScope::CurrentShape
                                                                      : audio::PerformanceScope::Progression;
    return audio::performance::prepare_performance(document, performance_options, options.style, rate,
                                                   options.sound);
  }();
  if (!performance) return std::unexpected(std::move(performance.error()));

  // The copy can be moved out only now, because the chart branch above compiles from it.
  PreparedExport prepared{std::move(copy), std::move(*performance)};
  for (const auto& notes : prepared.performance.compiled.notes) prepared.note_count += notes.size();
  prepared.beats = prepared.performance.total_beats;
  prepared.total_frames = prepared.performance.total_frames;
  prepared.sample_rate = rate;
  // The limit is 36000 seconds, which at 48000 Hz is 1,728,000,000 frames; exactly ten hours still
  // passes. The 64-bit product matters, since 384000 * 36000 does not fit in 32 bits. The WAV tail
  // is not part of this total.
  if (prepared.total_frames > std::uint64_t{rate} * 36000) return std::unexpected(std::string(kTenHourLimit));
  prepared.all_rest = prepared.note_count == 0;
  return prepared;
}

}  // namespace engine::exports
