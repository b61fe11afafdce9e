/*
 * Checks a document, play options and sound settings, then builds what a renderer needs to play
 * them: an instrument, a compiled performance and an engine timeline. Session planning supplies
 * the note times, build_string_performance joins them with the fingering and string actions for
 * one pass, and prepare_performance shifts that pass to each repeat and compiles the whole. A
 * looping progression then has its timeline replaced by the one from plan_loop. String events
 * become engine commands only near the end. The range checks must come first, because later
 * arithmetic relies on them.
 */
#include <algorithm>
#include <utility>

#include "engine/infra/audio/runtime/performance.hpp"
#include "engine/infra/audio/session/planning.hpp"
#include "synth/engine/command.hpp"

namespace engine::audio::performance {
namespace {

std::string invalid_source() {
  return seq::display_text(seq::StringPerformanceError::of(seq::StringPerformanceErrorKind::InvalidPhysicalString));
}

seq::StringAction action_of(domain::StringAction action) noexcept {
  switch (action) {
  case domain::StringAction::Tie: return seq::StringAction::Tie;
  case domain::StringAction::Choke: return seq::StringAction::Choke;
  default: return seq::StringAction::Repluck;
  }
}

// floor(k x rate x 60 x beats / bpm); every factor is bounded by the checks
// before it, so the product stays far below 2^64.
std::uint64_t pass_frame(std::uint64_t passes, std::uint32_t rate, std::uint64_t beats, std::uint16_t bpm) noexcept {
  // Multiplying before dividing rounds each pass start once, straight from the exact value, so
  // error doesn't build up over the repeats. At 44100 Hz, 1 beat and 110 bpm, pass 1 starts at
  // 24054 and pass 2 at 48109, not 48108.
  return passes * (std::uint64_t{rate} * 60) * beats / bpm;
}

// Moves the step and its strokes by the same amount, so strokes keep their place within the step;
// the input stays unchanged for the next pass.
seq::PerformanceStep shifted(const seq::PerformanceStep& step, std::uint64_t offset) {
  seq::PerformanceStep copy = step;
  copy.start += offset;
  copy.end += offset;
  for (seq::Stroke& stroke : copy.strokes) {
    stroke.start += offset;
    stroke.end += offset;
  }
  return copy;
}

std::vector<EngineTimeline::Event> engine_events(std::span<const seq::StringTimeline::Event> events) {
  std::vector<EngineTimeline::Event> out;
  out.reserve(events.size());
  for (const auto& event : events) out.push_back({engine_command(event.payload), event.frame});
  return out;
}

std::vector<synth::EngineCommand> engine_payloads(std::span<const seq::StringEventPayload> events) {
  std::vector<synth::EngineCommand> out;
  out.reserve(events.size());
  for (const auto& event : events) out.push_back(engine_command(event));
  return out;
}

}  // namespace

PhysicalStringSource string_source(const SoundSettings& sound, const std::array<std::uint8_t, 6>& open_pitches,
                                   std::uint8_t capo) noexcept {
  PhysicalStringSource source;
  source.sound = {sound.brightness, sound.damping,    sound.decay_s,      sound.body,
                  sound.pick_position, sound.release_ms, sound.stereo_width, sound.level_db};
  source.open_pitches = open_pitches;
  source.capo = capo;
  return source;
}

// The string number doubles as the track number. Only an attack passes on detune and level; a
// choke drops even the key, since it silences the whole track.
synth::EngineCommand engine_command(const seq::StringEventPayload& event) noexcept {
  using synth::TrackCommand;
  switch (event.kind) {
  case seq::StringEventKind::Attack:
    return synth::engine_command::track(event.string,
                                        TrackCommand::note_on(event.key, event.detune_cents, event.level));
  case seq::StringEventKind::Release:
    return synth::engine_command::track(event.string, TrackCommand::note_off(event.key));
  case seq::StringEventKind::Choke:
    return synth::engine_command::track(event.string, TrackCommand::all_sound_off());
  }
  return synth::engine_command::no_op();
}

std::expected<StringPerformance, std::string> build_string_performance(const domain::Document& document,
                                                                       const PerformanceOptions& options,
                                                                       PlayStyle style, std::uint32_t sample_rate,
                                                                       const PhysicalStringSource& source) {
  // Planning runs on a copy with the string actions removed; the actions themselves are read
  // further down from the original document.
  domain::Document copy = document.without_string_actions();
  // CurrentShape is planned as a progression of one step built from the draft, which lets the
  // planner treat it like any other step list.
  if (options.scope == PerformanceScope::CurrentShape) {
    domain::Step step;
    step.shape = copy.draft;
    step.intent = copy.draft_intent;
    step.beats = options.shape_beats;
    step.performance.fill(domain::StringAction::Repluck);
    copy.steps.assign(1, std::move(step));
    copy.cursor = 0;
  }
  auto plan = planning::plan_session_steps(copy, options.scope != PerformanceScope::ShapeAudition, style, sample_rate);
  if (!plan) return std::unexpected(std::move(plan.error()));

  // Points into the caller's document instead of copying, so entries are valid only while that
  // document lives unchanged, which covers this call.
  struct Source {
    const domain::Shape* shape;
    std::uint64_t beats;
    const domain::Performance* actions;
  };
  std::vector<Source> sources;
  if (options.scope == PerformanceScope::Progression) {
    for (const domain::Step& step : document.steps) sources.push_back({&step.shape, step.beats, &step.performance});
  } else {
    // An audition lasts 4 beats whatever shape_beats says.
    const std::uint64_t beats = options.scope == PerformanceScope::ShapeAudition ? 4 : options.shape_beats;
    sources.push_back({&document.draft, beats, &document.draft_performance});
  }

  // This is 12 ms in whole frames: 576 at 48000 Hz, 529 at 44100 Hz. An audition gets no lead.
  const std::uint64_t lead =
      options.scope == PerformanceScope::ShapeAudition ? 0 : std::uint64_t{sample_rate} * 12 / 1000;
  // Fret numbers count from the capo, so capo and fret together may reach 24: with the capo at 2
  // the highest fret is 22. A capo above 24 would wrap this unsigned subtraction;
  // prepare_performance admits at most 12.
  const unsigned fret_limit = 24u - source.capo;
  StringPerformance out;
  out.steps.reserve(sources.size());
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const Source& step = sources[i];
    if (!step.shape->frets) return std::unexpected(std::string(planning::kChooseShapeFor) + std::string(step.shape->label()));
    seq::PerformanceStep record;
    for (std::uint8_t s = 0; s < 6; ++s) {
      const fret::StringFret string = (*step.shape->frets)[s];
      seq::StringSlot& slot = record.strings[s];
      slot.action = action_of((*step.actions)[s]);
      if (string.is_mute()) continue;
      const unsigned fret = string.is_fret() ? string.fret() : 0u;
      if (fret > fret_limit) return std::unexpected(invalid_source());
      // An open pitch of 40 with capo 2 and fret 3 gives 45. The sum is made in unsigned int, so a
      // result above 127 is caught before it is narrowed to a byte.
      const unsigned pitch = unsigned{source.open_pitches[s]} + source.capo + fret;
      if (pitch > 127) return std::unexpected(invalid_source());
      slot.source = seq::PhysicalSource{source, 0.0f, s, static_cast<std::uint8_t>(fret), static_cast<std::uint8_t>(pitch)};
    }
    // A step ends where the next one starts, and the last ends with the plan. Should the plan have
    // fewer starts than there are steps, the remaining steps are empty and sit at the end frame.
    record.start = i < plan->step_starts.size() ? plan->step_starts[i] : plan->end_frame;
    record.end = i + 1 < plan->step_starts.size() ? plan->step_starts[i + 1] : plan->end_frame;
    for (std::uint8_t s = 0; s < 6; ++s) {
      for (const synth::SequencerNote& note : plan->strings[s]) {
        // A note belongs to the step in which it starts, even if it rings past the end. One
        // starting exactly at record.end goes to the next step, so no note is counted twice.
        if (note.start < record.start || note.start >= record.end) continue;
        record.strokes.push_back({note.start, note.start + note.length, note.detune, note.velocity, s, note.key});
      }
    }
    // Strokes were gathered string by string and are now put in time order; the stable sort leaves
    // simultaneous strokes in string order.
    std::stable_sort(record.strokes.begin(), record.strokes.end(),
                     [](const seq::Stroke& a, const seq::Stroke& b) { return a.start < b.start; });
    record.tie_release_lead = lead;
    out.steps.push_back(std::move(record));
    out.beats += step.beats;
  }
  out.step_starts = std::move(plan->step_starts);
  out.end_frame = plan->end_frame;
  return out;
}

std::expected<PreparedPerformance, std::string> prepare_performance(const domain::Document& document,
                                                                    const PerformanceOptions& options,
                                                                    PlayStyle style, std::uint32_t sample_rate,
                                                                    const SoundSettings& sound) {
  if (auto valid = document.validate(); !valid) return std::unexpected(std::move(valid.error().text));
  if (auto valid = sound.validate(); !valid) return std::unexpected(std::string(display_text(valid.error())));
  if (sample_rate < seq::kMinSampleRate || sample_rate > seq::kMaxSampleRate)
    return std::unexpected(std::string(planning::kUnsupportedSampleRate));
  const bool audition = options.scope == PerformanceScope::ShapeAudition;
  const bool progression = options.scope == PerformanceScope::Progression;
  if (static_cast<std::uint8_t>(options.scope) > 2) return std::unexpected(std::string(kOptionsOutOfBounds));
  // Only the lowest bit counts, so 2 means no loop and 3 means loop.
  const bool looping = (options.looping & 1) != 0;
  if (!audition) {
    const bool beats_ok = options.shape_beats >= 1 && options.shape_beats <= 16;
    const bool repeats_ok = options.repeats >= 1 && options.repeats <= 16;
    // A loop needs a progression and exactly one repeat, since plan_loop makes its own copies of a
    // single pass.
    const bool loop_ok = !looping || (options.repeats == 1 && progression);
    if (!beats_ok || !repeats_ok || !loop_ok) return std::unexpected(std::string(kOptionsOutOfBounds));
  }

  const fret::OpenPitches open = document.open_pitches();
  for (std::uint8_t pitch : open) {
    if (pitch < 24 || pitch > 96) return std::unexpected(invalid_source());
  }
  if (document.capo >= 13) return std::unexpected(invalid_source());
  const PhysicalStringSource source = string_source(sound, open, document.capo);

  // A shape is never auditioned or exported while the progression around it
  // is unplayable.
  if (!progression && !document.steps.empty()) {
    const PerformanceOptions whole{PerformanceScope::Progression, 0, 4, 1};
    auto steps = build_string_performance(document, whole, style, sample_rate, source);
    if (!steps) return std::unexpected(std::move(steps.error()));
    const seq::Pass pass = std::move(steps->steps);
    const seq::PerformanceOptions context{std::nullopt, sample_rate, document.wrap_ties, false};
    // Compiled only for its error; the result is dropped. No end frame is given and the document's
    // wrap ties apply, unlike the shape's own compile below.
    auto compiled = seq::finite::compile(source, std::span(&pass, 1), context);
    if (!compiled) return std::unexpected(seq::display_text(compiled.error()));
  }

  auto built = build_string_performance(document, options, style, sample_rate, source);
  if (!built) return std::unexpected(std::move(built.error()));

  const std::uint64_t passes = audition ? 1 : options.repeats;
  const std::uint64_t total_frames =
      audition ? built->end_frame : pass_frame(passes, sample_rate, built->beats, document.bpm);

  std::uint64_t strokes = 0;
  for (const seq::PerformanceStep& step : built->steps) strokes += step.strokes.size();
  // The budget is tested on the strokes of one pass and the pass count, before memory is spent on
  // copying the steps.
  if (!within_attack_budget(strokes, passes)) return std::unexpected(std::string(kTooManyAttacks));

  std::vector<seq::Pass> all(passes);
  std::vector<std::uint64_t> step_starts;
  step_starts.reserve(built->step_starts.size() * passes);
  for (std::uint64_t k = 0; k < passes; ++k) {
    const std::uint64_t offset = audition ? 0 : pass_frame(k, sample_rate, built->beats, document.bpm);
    all[k].reserve(built->steps.size());
    for (const seq::PerformanceStep& step : built->steps) all[k].push_back(shifted(step, offset));
    for (std::uint64_t start : built->step_starts) step_starts.push_back(start + offset);
  }

  std::array<bool, 6> ties{};
  if (progression) ties = document.wrap_ties;
  const seq::PerformanceOptions context{total_frames, sample_rate, ties, !progression};
  auto compiled = seq::finite::compile(source, all, context);
  if (!compiled) return std::unexpected(seq::display_text(compiled.error()));

  if (looping && !audition) {
    // Only the timeline is swapped: the rest of compiled and total_frames still describe the
    // single finite pass.
    const seq::PerformanceOptions loop_context{std::nullopt, sample_rate, document.wrap_ties, false};
    auto loop = plan_loop(source, built->steps, loop_context);
    if (!loop) return std::unexpected(seq::display_text(loop.error()));
    compiled->timeline = std::move(*loop);
  }

  const seq::StringTimeline& events = compiled->timeline;
  auto timeline = EngineTimeline::create(events.duration(), engine_events(events.entry()), engine_events(events.cycle()),
                                         engine_events(events.finish()), engine_payloads(events.ending()),
                                         engine_payloads(events.stop()), events.looping());
  if (!timeline) return std::unexpected(std::string(rhythm::display_text(timeline.error())));

  auto instrument = build_string_instrument(document, std::nullopt, sound);
  if (!instrument) return std::unexpected(std::move(instrument.error()));

  // The step starts, total frames and beat count cover all repeats, while the step count is for
  // one pass.
  return PreparedPerformance{std::move(*instrument),
                             std::move(step_starts),
                             std::move(*compiled),
                             std::move(*timeline),
                             total_frames,
                             built->beats * passes,
                             built->steps.size(),
                             sample_rate,
                             progression};
}

}  // namespace engine::audio::performance
