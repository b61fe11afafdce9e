/*
 * Rejects a performance at the first rule it breaks, going from overall sizes through each step's
 * clock, sources and strokes to the end frame, and finally to the ties. The tie walk comes last
 * because it relies on non-empty passes and on sources and strokes already checked. It follows the
 * same open-string rules as the compiler's step walk, tracking sources where that one tracks
 * notes, so a change to either has to be made in both.
 */
#include "seq/string_performance/validation.hpp"

#include <cmath>

#include "step_rules.hpp"

namespace seq::validation {
namespace {

using Error = StringPerformanceError;
using Kind = StringPerformanceErrorKind;

// The key must be the open pitch plus capo plus fret: open pitch 40, capo 2 and fret 3 demand key
// 45.
bool source_is_valid(const PhysicalContext& context, const PhysicalSource& source,
                     std::size_t string) noexcept {
  if (source.string != string) return false;
  // Frets count from the capo, so capo 2 leaves frets 0 to 22. Signed arithmetic makes the limit
  // negative for a capo above 24, which rejects every fret.
  if (int{source.fret} > kMaxFret - int{context.capo}) return false;
  const unsigned capoed = unsigned{context.open_pitches[string]} + context.capo;
  if (capoed > 255) return false;
  const unsigned key = capoed + source.fret;
  // The sum is kept wider than a byte, so an excessive pitch is refused rather than wrapped into a
  // plausible key.
  if (key > 255 || key != source.key || key > 127) return false;
  return std::isfinite(source.detune_cents) && std::fabs(source.detune_cents) <= kMaxDetuneCents;
}

// Strings 0..5 that have at least one stroke in the step, one bit each.
unsigned struck_strings(const PerformanceStep& step) noexcept {
  unsigned mask = 0;
  for (const Stroke& stroke : step.strokes) {
    if (stroke.string < kStringCount) mask |= 1u << stroke.string;
  }
  return mask;
}

std::expected<void, Error> check_step(const PhysicalContext& context, const PerformanceStep& step,
                                      std::uint32_t pass, std::uint32_t index,
                                      std::uint64_t expected_start, bool may_start_late,
                                      std::uint64_t frame_limit) {
  // Steps must join without gaps, except that the first step of a later pass may begin one frame
  // late: after an end at 48000, both 48000 and 48001 are accepted.
  const bool start_ok = step.start == expected_start ||
                        (may_start_late && step.start == expected_start + 1);
  // A lead strictly shorter than the step lets compilation subtract it from the step's end and
  // still land after the step's start.
  if (!start_ok || step.end <= step.start || step.end > frame_limit ||
      step.tie_release_lead >= step.end - step.start) {
    return std::unexpected(Error::invalid_input(kInvalidStepClock));
  }

  for (std::size_t s = 0; s < kStringCount; ++s) {
    const StringSlot& slot = step.strings[s];
    if (slot.source) {
      if (!(slot.source->context == context)) return std::unexpected(Error::of(Kind::MixedContexts));
      if (!source_is_valid(context, *slot.source, s)) {
        return std::unexpected(Error::of(Kind::InvalidPhysicalString));
      }
    } else if (slot.action == StringAction::Tie) {
      // The authored action is tested here, so a tie without a source fails even where a fresh
      // entry would turn it into a repluck.
      return std::unexpected(Error::tie_without_attack(pass, index, static_cast<std::uint32_t>(s)));
    }
  }

  std::array<std::optional<std::uint64_t>, kStringCount> last_start{};
  // Starts may not go backwards across the whole step, whatever the string; equal starts on
  // different strings are allowed.
  std::uint64_t previous = step.start;
  for (const Stroke& stroke : step.strokes) {
    if (stroke.string >= kStringCount || stroke.start < previous || stroke.start >= step.end ||
        stroke.end <= stroke.start || stroke.end > step.end || !std::isfinite(stroke.level) ||
        !(stroke.level > 0.0f) || stroke.level > 1.0f) {
      return std::unexpected(Error::invalid_input(kInvalidStroke));
    }
    // Because starts never decrease, comparing with the string's latest start is enough to find a
    // duplicate. An empty entry equals no frame.
    if (last_start[stroke.string] == stroke.start) {
      return std::unexpected(Error::invalid_input(kDuplicateAttack));
    }
    const StringSlot& slot = step.strings[stroke.string];
    // A stroke must agree with its string's slot, so striking a string that has no source is an
    // error whatever the slot's action.
    if (!slot.source || stroke.key != slot.source->key ||
        !(stroke.detune_cents == slot.source->detune_cents)) {
      return std::unexpected(Error::of(Kind::InvalidPhysicalString));
    }
    last_start[stroke.string] = stroke.start;
    previous = stroke.start;
  }
  return {};
}

bool same_source(const PhysicalSource* held, const std::optional<PhysicalSource>& slot) noexcept {
  return held && slot && *held == *slot;
}

std::expected<void, Error> walk_ties(std::span<const Pass> passes, const PerformanceOptions& options) {
  // Points at the source each string is holding, inside the caller's passes; null means there is
  // nothing to tie.
  std::array<const PhysicalSource*, kStringCount> open{};
  for (std::size_t p = 0; p < passes.size(); ++p) {
    const Pass& pass = passes[p];
    if (p > 0) {
      for (std::size_t s = 0; s < kStringCount; ++s) {
        if (!options.return_ties[s]) open[s] = nullptr;
      }
    }
    for (std::size_t k = 0; k < pass.size(); ++k) {
      const PerformanceStep& step = pass[k];
      const unsigned struck = struck_strings(step);
      for (std::size_t s = 0; s < kStringCount; ++s) {
        const StringSlot& slot = step.strings[s];
        const StringAction action = step_rules::effective_action(slot.action, k, options);
        const bool has_stroke = (struck >> s) & 1u;
        const auto tie_error = [&] { return step_rules::tie_without_attack(p, k, s); };
        switch (action) {
        case StringAction::Repluck:
          // A repluck opens the string only if it is actually struck; otherwise a tie in the next
          // step fails.
          open[s] = has_stroke && slot.source ? &*slot.source : nullptr;
          break;
        case StringAction::Choke: open[s] = nullptr; break;
        case StringAction::Tie:
          // At the very first step a return tie opens the string from its own slot, provided there
          // is a stroke to sound it. Any other tie needs a source held from before.
          if (!open[s] && p == 0 && k == 0) {
            if (!has_stroke || !options.return_ties[s]) return tie_error();
            open[s] = slot.source ? &*slot.source : nullptr;
          }
          if (!same_source(open[s], slot.source)) return tie_error();
          break;
        default: return tie_error();
        }
      }
    }
    // Checked after every pass, the last included: a return tie needs the first step to tie the
    // string to exactly what the pass leaves held.
    const PerformanceStep& first = pass.front();
    for (std::size_t s = 0; s < kStringCount; ++s) {
      if (!options.return_ties[s]) continue;
      if (first.strings[s].action != StringAction::Tie || !same_source(open[s], first.strings[s].source)) {
        return std::unexpected(Error::return_tie_without_source(static_cast<std::uint32_t>(s)));
      }
    }
  }
  return {};
}

} // namespace

std::expected<std::uint64_t, StringPerformanceError> validate(const PhysicalContext& context,
                                                              std::span<const Pass> passes,
                                                              const PerformanceOptions& options) {
  if (passes.empty() || passes.size() > kMaxPasses || options.sample_rate < kMinSampleRate ||
      options.sample_rate > kMaxSampleRate) {
    return std::unexpected(Error::of(Kind::SizeBound));
  }
  if (options.fresh_entry) {
    for (const bool tie : options.return_ties) {
      if (tie) return std::unexpected(Error::invalid_input(kFreshEntryReturnTie));
    }
  }
  // The first pass sets the step count that all the others must repeat.
  const std::size_t steps = passes.front().size();
  if (steps == 0 || steps > kMaxStepsPerPass) return std::unexpected(Error::of(Kind::SizeBound));
  std::size_t strokes = 0;
  for (const Pass& pass : passes) {
    if (pass.size() != steps) return std::unexpected(Error::invalid_input(kRepeatStepCount));
    for (const PerformanceStep& step : pass) strokes += step.strokes.size();
    if (strokes > kMaxStrokes) return std::unexpected(Error::of(Kind::SizeBound));
  }

  // Widened before multiplying, since 384000 * 36000 = 13824000000 does not fit in 32 bits.
  const std::uint64_t frame_limit = std::uint64_t{options.sample_rate} * kMaxSeconds;
  // The running end of the previous step; starting at zero forces the first step of the
  // performance to begin at frame 0.
  std::uint64_t clock = 0;
  for (std::size_t p = 0; p < passes.size(); ++p) {
    for (std::size_t k = 0; k < steps; ++k) {
      const PerformanceStep& step = passes[p][k];
      if (auto ok = check_step(context, step, static_cast<std::uint32_t>(p),
                               static_cast<std::uint32_t>(k), clock, p > 0 && k == 0, frame_limit);
          !ok) {
        return std::unexpected(ok.error());
      }
      clock = step.end;
    }
  }

  const std::uint64_t end = options.end_frame.value_or(clock);
  // The declared end may exceed the last step by one frame at most: after 96000, only 96000 and
  // 96001 pass. Testing for a smaller end first keeps the subtraction from wrapping.
  if (end < clock || end - clock >= 2 || end > frame_limit) return std::unexpected(Error::of(Kind::SizeBound));

  if (auto ok = walk_ties(passes, options); !ok) return std::unexpected(ok.error());
  return end;
}

} // namespace seq::validation
