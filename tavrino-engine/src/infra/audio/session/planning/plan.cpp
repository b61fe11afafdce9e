/*
 * Turns a document into per-string note lists with frame positions, for either its whole
 * progression or its draft shape alone. Each step's frets become pitches, its sounding strings are
 * put in order, and the play style spaces their onsets. Progression notes end shortly before their
 * step does, while draft notes ring for a fixed time. The lists are sanitized last, and the first
 * problem found returns an error text instead of a plan.
 */
#include "engine/infra/audio/session/planning.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace engine::audio::planning {
namespace {

// Points into the document, which must outlive the planning call.
struct PlannedStep {
  const domain::Shape* shape;
  std::uint64_t beats;
};

struct Clock {
  std::uint64_t rate;
  std::uint64_t bpm;

  // Frame of a beat position: beats x rate x 60 / bpm.
  std::uint64_t frame(std::uint64_t beats) const noexcept { return beats * rate * 60 / bpm; }
  // Frame of an eighth-note position: eighths x rate x 60 / (2 x bpm).
  std::uint64_t eighth(std::uint64_t eighths) const noexcept { return eighths * rate * 60 / (2 * bpm); }
};

// Plain unsigned subtraction would wrap to a huge frame count where this gives 0.
std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) noexcept { return a > b ? a - b : 0; }

struct Stroke {
  std::uint8_t string;
  std::uint8_t key;
};

}  // namespace

std::expected<SessionPlan, std::string> plan_session_steps(const domain::Document& document, bool progression,
                                                           PlayStyle style, std::uint32_t sample_rate) {
  if (auto valid = document.validate(); !valid) return std::unexpected(std::move(valid.error().text));
  if (sample_rate < 8000 || sample_rate > 384000) return std::unexpected(std::string(kUnsupportedSampleRate));

  std::vector<PlannedStep> steps;
  if (progression) {
    if (document.steps.empty()) return std::unexpected(std::string(kEmptyProgression));
    steps.reserve(document.steps.size());
    for (const domain::Step& step : document.steps) steps.push_back({&step.shape, step.beats});
  } else {
    steps.push_back({&document.draft, 4});
  }

  const Clock clock{sample_rate, document.bpm};
  const std::uint64_t rate = sample_rate;
  const std::uint64_t strum_limit = rate * 16 / 1000;
  const std::uint64_t release_gap = rate * 12 / 1000;
  const std::uint64_t arpeggio_gap = rate * 120 / 1000;
  const std::uint64_t hold = rate * 4;
  const double pitch_limit = static_cast<double>(sample_rate) * 0.125;

  SessionPlan plan;
  plan.step_starts.reserve(steps.size());
  std::uint64_t beat_position = 0;
  for (const PlannedStep& step : steps) {
    if (!step.shape->frets) return std::unexpected(std::string(kChooseShapeFor) + std::string(step.shape->label()));
    const fret::Pitches pitches = document.shape_pitches(*step.shape->frets);
    // Only the first sounding entries are filled, in rising string index; silent strings leave no
    // gap.
    std::array<Stroke, 6> order{};
    std::uint64_t sounding = 0;
    for (std::uint8_t s = 0; s < 6; ++s) {
      if (pitches[s]) order[sounding++] = {s, *pitches[s]};
    }
    // A silent step is a rest within a progression, but a draft with no sound is refused.
    if (!progression && sounding == 0) return std::unexpected(std::string(kSilentShape));
    for (std::uint64_t i = 0; i < sounding; ++i) {
      // Key 69 is 440 Hz and 12 keys double it. At 8000 Hz the limit is 1000 Hz, so key 83 (about
      // 988 Hz) passes and key 84 (about 1047 Hz) is refused.
      const double hz = 440.0 * std::pow(2.0, (static_cast<double>(order[i].key) - 69.0) / 12.0);
      if (hz > pitch_limit) return std::unexpected(std::string(kPitchTooHigh));
    }
    const std::uint64_t start = clock.frame(beat_position);
    const std::uint64_t end = clock.frame(beat_position + step.beats);
    plan.step_starts.push_back(start);
    // A step in which no string sounds adds its start and nothing else, in
    // every style: there is nothing to cycle through or to space apart.
    if (sounding > 0) {
      const bool eighths = style == PlayStyle::Arpeggio && progression;
      // A progression arpeggio fills the step with eighths: 4 beats over 3 strings give 8 notes,
      // the strings repeating in order.
      const std::uint64_t count = eighths ? 2 * step.beats : sounding;
      // Keeps the last stroke inside the step. At 48000 Hz and 120 bpm, one beat with six strings
      // allows 3999 frames, cut to the limit of 768.
      const std::uint64_t spacing = std::min(saturating_sub(end - start, 1) / sounding, strum_limit);
      for (std::uint64_t j = 0; j < count; ++j) {
        const Stroke& stroke = order[j % sounding];
        std::uint64_t onset = start;
        switch (style) {
        case PlayStyle::Strum: onset = start + j * spacing; break;
        case PlayStyle::Arpeggio: onset = progression ? clock.eighth(2 * beat_position + j) : start + j * arpeggio_gap; break;
        default: onset = start; break;
        }
        // Runs to the step's end less the gap, not to the next onset; at least 1 frame remains for
        // an onset inside the gap.
        const std::uint64_t length =
            progression ? std::max<std::uint64_t>(saturating_sub(saturating_sub(end, onset), release_gap), 1) : hold;
        plan.strings[stroke.string].push_back(
            {onset, length, 0.0f, j == 0 ? kFirstVelocity : kLaterVelocity, stroke.key});
      }
    }
    beat_position += step.beats;
  }

  if (progression) {
    plan.end_frame = clock.frame(beat_position);
  } else {
    std::uint64_t last = 0;
    for (const auto& notes : plan.strings) {
      for (const synth::SequencerNote& note : notes) last = std::max(last, note.start + note.length);
    }
    // Half a second follows the last note's end.
    plan.end_frame = last + rate / 2;
  }
  for (auto& notes : plan.strings) notes = synth::sequencer_notes::sanitize(std::move(notes)).notes;
  return plan;
}

}  // namespace engine::audio::planning
