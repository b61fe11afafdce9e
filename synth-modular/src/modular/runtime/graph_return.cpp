/*
 * Reduces the sub-samples of a stereo graph output to one sample per channel, under one of two
 * laws held in a variant: a pair of oversampler engines, or return filters run from a shared plan
 * with a delayed gain ahead of them. Either law starts in a mono state that runs the left channel
 * alone and hands its result to both sides. The first call whose sides differ in their bits copies
 * the left state to the right, and from then on both channels run until a reset. Checkpoint
 * restore first checks that the twin has the same shape and then copies its state.
 */
#include "synth/modular/runtime/graph_return.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <type_traits>

#include "base/invariant.hpp"
#include "synth/modular/program/compiled_patch.hpp"

namespace synth {

namespace {

constexpr const char* kResourcesMessage =
    "internal error: entered unreachable code: resources and output layout share one program";

// Gives the caller its own owning reference to the same plan, whichever way the plan is held. The
// coefficients themselves are not duplicated.
ReturnCoefficients reference(const ReturnCoefficients& source) {
  if (const auto* counted = std::get_if<std::shared_ptr<const GeneratorReturnPlan>>(&source)) return *counted;
  return std::get<dsp::SharedBacking<GeneratorReturnPlan>>(source).clone_ref();
}

const GeneratorReturnPlan& plan_of(const ReturnCoefficients& source) noexcept {
  if (const auto* counted = std::get_if<std::shared_ptr<const GeneratorReturnPlan>>(&source)) return **counted;
  return std::get<dsp::SharedBacking<GeneratorReturnPlan>>(source).get();
}

// Equal bits guarantee equal filter results, which equal values do not: 0.0 and -0.0 compare equal
// but differ here, while two NaNs with the same bits match. The loop runs over the length of a, so
// b must be at least as long.
bool same_bits(std::span<const double> a, std::span<const double> b) noexcept {
  for (std::size_t k = 0; k < a.size(); ++k) {
    if (std::bit_cast<std::uint64_t>(a[k]) != std::bit_cast<std::uint64_t>(b[k])) return false;
  }
  return true;
}

bool same_bits(std::span<const float> a, std::span<const float> b) noexcept {
  for (std::size_t k = 0; k < a.size(); ++k) {
    if (std::bit_cast<std::uint32_t>(a[k]) != std::bit_cast<std::uint32_t>(b[k])) return false;
  }
  return true;
}

// Copies a twin channel's history. A channel reads and writes only what its
// quality runs: nothing at quality 0 (the sample passes through), the
// return filter's history at quality 1, the half-band history too above.
// Between channels of one quality the rest is left alone (it holds the
// zeros both were built with); channels of different qualities copy all.
void copy_history(GraphReturn::Channel& to, const GraphReturn::Channel& from) noexcept {
  // The histories are plain records; copied through the library's block
  // copy, which starts faster than the string move an assignment of this
  // size compiles to.
  static_assert(std::is_trivially_copyable_v<GeneratorReturnState>);
  GeneratorReturnState& h = to.history;
  const GeneratorReturnState& t = from.history;
  if (to.quality != from.quality || to.quality >= 2) {
    std::memmove(&h, &t, sizeof(GeneratorReturnState));
  } else if (to.quality == 1) {
    std::memmove(h.return_history.data(), t.return_history.data(), sizeof(h.return_history));
    h.return_position = t.return_position;
  }
}

}  // namespace

// Counts sub-samples, not output samples. If the last non-zero return tap is 10, quality 1 gives
// 10; if the last non-zero half-band position is also 11, quality 2 gives f = 24 + 22 = 46 and 2 x
// 10 + 46 = 66.
std::uint64_t GraphReturn::filter_latency(const GeneratorReturnPlan& plan, std::uint8_t quality) noexcept {
  if (quality == 0) return 0;
  // c: the last non-zero tap of the return filter.
  std::uint64_t c = 0;
  for (std::size_t i = 0; i < plan.return_taps.size(); ++i) {
    if (plan.return_taps[i] != 0.0) c = i;
  }
  if (quality == 1) return c;
  // f: the half-band table holds the taps at odd offsets -23 .. 23; its
  // distinct taps are those at offsets 1, 3 .. 23 (position j at offset
  // 2j + 1). f = 24 + 2 x the last non-zero position, 23 when all are zero.
  std::uint64_t f = 23;
  constexpr std::size_t kHalf = 12;
  for (std::size_t j = 0; j < kHalf; ++j) {
    // Position j is stored twice, mirrored around the middle of the table, at indices 12 + j and
    // 11 - j. A non-zero value on either side counts.
    if (plan.halfband_taps[kHalf + j] != 0.0 || plan.halfband_taps[kHalf - 1 - j] != 0.0) f = 24 + 2 * j;
  }
  return 2 * c + f;
}

GraphReturn GraphReturn::construct(std::uint8_t quality, ReturnLaw law, const ReturnResources* resources) {
  // Qualities above 2 act as 2, so 7 builds the same return as 2.
  const std::uint8_t q = quality > 2 ? 2 : quality;
  if (law == ReturnLaw::Legacy) {
    if (resources != nullptr) base::invariant_failure(kResourcesMessage);
    return GraphReturn(Legacy{quality_sub_steps(q), 1, fx::Oversampler::make(q, 79), fx::Oversampler::make(q, 79)});
  }
  if (resources == nullptr) base::invariant_failure(kResourcesMessage);
  const bool shared = std::holds_alternative<dsp::SharedBacking<GeneratorReturnPlan>>(resources->coefficients);
  // The way the plan is held must agree with the law: the shared backing goes with FilteredShared
  // alone, and the counted pointer with the other filtered law.
  if (shared != (law == ReturnLaw::FilteredShared)) base::invariant_failure(kResourcesMessage);
  Filtered f{Channel{reference(resources->coefficients), {}, q},
             Channel{reference(resources->coefficients), {}, q},
             std::vector<float>(resources->gain_delay, 0.0f),
             resources->gain_delay,
             0,
             quality_sub_steps(q),
             0,
             0,
             1};
  // The shift divides by the sub-sample count, which must therefore be a power of two. With 4
  // sub-samples the shift is 2, and a total of 66 sub-samples becomes a latency of 16 render
  // calls, rounded down.
  const std::uint64_t shift = static_cast<std::uint64_t>(std::countr_zero(f.sub_samples));
  f.latency = (f.delay_length + filter_latency(plan_of(f.left.coefficients), q)) >> shift;
  return GraphReturn(std::move(f));
}

std::pair<float, float> GraphReturn::render(std::span<const float> left, std::span<const float> right, float gain,
                                            float fade_gain) noexcept {
  if (auto* legacy = std::get_if<Legacy>(&law_)) {
    const std::size_t n = legacy->sub_samples;
    if (left.size() < n || right.size() < n) base::invariant_failure_abort("graph return sub-sample span");
    // With one sub-sample there is nothing to reduce, so the engines are bypassed and the mono
    // flag keeps its value.
    if (n == 1) return {left[0] * gain * fade_gain, right[0] * gain * fade_gain};
    const std::span<const float> l = left.first(n);
    const std::span<const float> r = right.first(n);
    const float g = gain * fade_gain;
    if (legacy->mono != 0) {
      if (same_bits(l, r)) {
        const float v = g * legacy->left.process(l);
        return {v, v};
      }
      // The right engine has stood still during mono. Its input so far was identical to the
      // left's, so the left state is exactly what it would hold. The copy must come before the
      // left engine takes in the new, differing samples.
      legacy->right.copy_state_from(legacy->left);
      legacy->mono = 0;
    }
    const float lv = legacy->left.process(l);
    const float rv = legacy->right.process(r);
    return {lv * g, rv * g};
  }

  Filtered& f = std::get<Filtered>(law_);
  const std::size_t n = f.sub_samples;
  if (left.size() < n || right.size() < n) base::invariant_failure_abort("graph return sub-sample span");
  // Room for four weighted sub-samples per side, so sub_samples must not exceed 4.
  std::array<double, 4> wl{};
  std::array<double, 4> wr{};
  for (std::size_t k = 0; k < n; ++k) {
    float d = gain;
    if (f.delay_length != 0) {
      // A ring that yields the gain from delay_length sub-samples ago and stores the current one
      // in its place. With a delay of 2 and 4 sub-samples, the first two use older gains and the
      // last two already use this call's gain.
      d = f.gain_delay[f.delay_index];
      f.gain_delay[f.delay_index] = gain;
      f.delay_index = f.delay_index + 1 == f.delay_length ? 0 : f.delay_index + 1;
    }
    wl[k] = static_cast<double>(left[k]) * static_cast<double>(d);
    wr[k] = static_cast<double>(right[k]) * static_cast<double>(d);
  }
  // Counts the render calls for which the filters may still ring after the gain closes. With a
  // latency of 16, the first call at zero gain leaves 15 and the sixteenth leaves 0. The test
  // looks at the gain, not the signal, so silent input with an open gain keeps the tail full.
  if (gain != 0.0f) {
    f.tail = f.latency;
  } else if (f.tail > 0) {
    --f.tail;
  }
  const std::span<const double> l(wl.data(), n);
  const std::span<const double> r(wr.data(), n);
  if (f.mono != 0) {
    // The sides are compared after the gain. Even at zero gain, inputs of opposite sign give 0.0
    // and -0.0 and so end the mono state.
    if (same_bits(l, r)) {
      const double v = GeneratorReturn::process(f.left.history, plan_of(f.left.coefficients), f.left.quality, l);
      // The gain went in ahead of the filter, but the fade is applied behind it, so a fade acts at
      // once and is not delayed by the filter.
      const float out = static_cast<float>(v) * fade_gain;
      return {out, out};
    }
    f.right.history = f.left.history;
    f.mono = 0;
  }
  const double lv = GeneratorReturn::process(f.left.history, plan_of(f.left.coefficients), f.left.quality, l);
  const double rv = GeneratorReturn::process(f.right.history, plan_of(f.right.coefficients), f.right.quality, r);
  return {static_cast<float>(lv) * fade_gain, static_cast<float>(rv) * fade_gain};
}

// Clears what the signal has left behind and returns to mono. The coefficients, quality,
// sub-sample count and latency stay, so no rebuilding is needed.
void GraphReturn::reset() noexcept {
  if (auto* legacy = std::get_if<Legacy>(&law_)) {
    legacy->left.reset();
    legacy->right.reset();
    legacy->mono = 1;
    return;
  }
  Filtered& f = std::get<Filtered>(law_);
  f.left.history = {};
  f.right.history = {};
  std::fill(f.gain_delay.begin(), f.gain_delay.end(), 0.0f);
  f.delay_index = 0;
  f.tail = 0;
  f.mono = 1;
}

void GraphReturn::copy_from_checkpoint(const GraphReturn& twin) noexcept {
  // The whole shape is checked before the first write, so a mismatch stops with this object still
  // unchanged.
  check_checkpoint_twin(twin);
  copy_checked_twin(twin);
}

void GraphReturn::check_checkpoint_twin(const GraphReturn& twin) const noexcept {
  constexpr const char* kLaw = "internal error: entered unreachable code: same program and resources bind return law";
  if (law_.index() != twin.law_.index()) base::invariant_failure_abort(kLaw);
  if (const auto* legacy = std::get_if<Legacy>(&law_)) {
    const Legacy& other = std::get<Legacy>(twin.law_);
    // Each engine's own checks: the mode, then the FIR length.
    const auto check = [&](const fx::Oversampler& a, const fx::Oversampler& b) {
      if (a.mode() != b.mode()) base::invariant_failure_abort(kLaw);
      if (a.fir().size() != b.fir().size()) base::invariant_failure_abort("oversampler FIR lengths differ");
    };
    check(legacy->left, other.left);
    check(legacy->right, other.right);
    return;
  }
  if (std::get<Filtered>(law_).gain_delay.size() != std::get<Filtered>(twin.law_).gain_delay.size()) {
    base::invariant_failure_abort("assertion failed: checkpoint gain delay length");
  }
}

void GraphReturn::copy_checked_twin(const GraphReturn& twin) noexcept {
  if (auto* legacy = std::get_if<Legacy>(&law_)) {
    // The pointer is used without a test because check_checkpoint_twin has already matched the
    // law. Calling this without that check breaks the precondition.
    const Legacy& other = *std::get_if<Legacy>(&twin.law_);
    // Both engines run one mode; at x1 they hold nothing to copy.
    if (legacy->left.mode() != 0) {
      legacy->left.copy_histories_from(other.left);
      legacy->right.copy_histories_from(other.right);
    }
    legacy->sub_samples = other.sub_samples;
    legacy->mono = other.mono;
    return;
  }
  Filtered& f = *std::get_if<Filtered>(&law_);
  const Filtered& other = *std::get_if<Filtered>(&twin.law_);
  copy_history(f.left, other.left);
  copy_history(f.right, other.right);
  // Equal lengths were established by the check, so the copy fits the existing buffer and
  // allocates nothing.
  std::copy(other.gain_delay.begin(), other.gain_delay.end(), f.gain_delay.begin());
  f.delay_index = other.delay_index;
  f.sub_samples = other.sub_samples;
  f.latency = other.latency;
  f.tail = other.tail;
  f.mono = other.mono;
}

// Only the filtered law counts a tail. Under the legacy law this is false, and a voice then stops
// sounding as soon as its envelope is idle.
bool GraphReturn::holds_tail() const noexcept {
  const auto* f = std::get_if<Filtered>(&law_);
  return f != nullptr && f->tail != 0;
}

std::uint64_t GraphReturn::latency() const noexcept {
  const auto* f = std::get_if<Filtered>(&law_);
  return f != nullptr ? f->latency : 0;
}

std::uint64_t GraphReturn::tail() const noexcept {
  const auto* f = std::get_if<Filtered>(&law_);
  return f != nullptr ? f->tail : 0;
}

bool GraphReturn::mono() const noexcept {
  if (const auto* f = std::get_if<Filtered>(&law_)) return f->mono != 0;
  return std::get<Legacy>(law_).mono != 0;
}

}  // namespace synth
