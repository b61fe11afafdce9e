/*
 * Simulates a rotating speaker cabinet heard by two microphones. Each channel is split into a low
 * band for the drum and a high band for the horn, and each band is read back through a delay that
 * follows the rotor's changing distance. Both rotors record their past angles in delay lines, so
 * the position at the moment of emission can be looked up. set chooses speeds and coefficients,
 * process advances the rotors once per frame before either channel reads them, and reset starts
 * them at their target speeds.
 */
#include "fx/spatial/rotary.hpp"

#include <cmath>
#include <limits>
#include <numbers>
#include <utility>

#include "base/invariant.hpp"
#include "base/num.hpp"
#include "base/numbers.hpp"
#include "fx/parameters.hpp"

namespace fx {
namespace {

using base::kTwoPi;
constexpr double kSpeedOfSound = 343.0;

// Rows must follow the Key order, since set pairs values, ranges and params_ by index.
constexpr std::array<ParameterRange, RotarySpeaker::kValueCount> kRotaryRanges = {{
    // The mode keeps its own rule: 1 fast, 2 stop, any other value slow.
    {0.0, 255.0, 0.0},
    {-1.0, 1.0, 0.0},
    {0.0, 1.0, 1.0},
    {0.0, 1.0, 1.0},
    {0.1, 2.5, 0.88},
    {2.5, 12.0, 6.65},
    {30.0, 6000.0, 270.0},
    {30.0, 6000.0, 480.0},
    {0.1, 2.5, 0.68},
    {2.5, 12.0, 5.95},
    {30.0, 8000.0, 1250.0},
    {30.0, 8000.0, 1900.0},
    {250.0, 2400.0, 800.0},
    {0.28, 2.4, 0.62},
    {0.0, 180.0, 100.0},
    {0.0, 1.0, 0.82},
    {1600.0, 20000.0, 14000.0},
    {-18.0, 12.0, 0.0},
}};

enum Key : std::size_t {
  kMode,
  kBalance,
  kDoppler,
  kRotaryMix,
  kHornSlow,
  kHornFast,
  kHornAccel,
  kHornDecel,
  kDrumSlow,
  kDrumFast,
  kDrumAccel,
  kDrumDecel,
  kCrossover,
  kMicDistance,
  kMicAngle,
  kDirectivity,
  kRotaryHighCut,
  kTrim,
};

// 90 % of a speed change within `ms`.
double ramp_coefficient(double ms, double rate) noexcept {
  return -std::expm1(-1000.0 * std::numbers::ln10 / (ms * rate));
}

// Keeps cosine and sine instead of the angle itself, so interpolated reads have no jump where a
// turn wraps. The sign of scale sets the direction of rotation.
Rotor make_rotor(History&& cos_line, History&& sin_line, double radius, double floor, double scale,
                 double offset) {
  Rotor r;
  r.angle_cos = std::move(cos_line);
  r.angle_sin = std::move(sin_line);
  r.radius = radius;
  r.directivity_floor = floor;
  r.angle_scale = scale;
  r.angle_offset = offset;
  return r;
}

std::size_t frames(const DelayLineSize& line) noexcept { return static_cast<std::size_t>(line.samples); }

} // namespace

// Eight lines of equal length: audio holds drum and horn for the left, then for the right, and
// angles holds cosine and sine for the drum, then for the horn.
std::expected<RotaryLayout, dsp::StorageLayoutError> rotary_layout(double sample_rate) noexcept {
  constexpr std::array<double, 4> kTimes = {kRotaryLineMs, kRotaryLineMs, kRotaryLineMs, kRotaryLineMs};
  auto audio = delay_layout::four_lines(sample_rate, kTimes);
  if (!audio) return std::unexpected(audio.error());
  auto angles = delay_layout::four_lines(sample_rate, kTimes);
  if (!angles) return std::unexpected(angles.error());
  auto total = audio->total.checked_add(angles->total);
  if (!total) return std::unexpected(total.error());
  return RotaryLayout{*audio, *angles, *total};
}

// Finds when the sound now arriving left the rotor. The delay depends on the rotor's angle at that
// time, and that angle on the delay, so three passes refine a first guess taken from the centre
// distance.
RetardedSource retarded_source(const Rotor& rotor, MicVector mic, double distance_m, double samples_per_m) noexcept {
  const double a = distance_m;
  double d = a * samples_per_m;
  double g = 0.0;
  double distance = a;
  for (int pass = 0; pass < 3; ++pass) {
    const double c = rotor.angle_cos.read_linear(d).value;
    const double n = rotor.angle_sin.read_linear(d).value;
    g = base::fclamp(c * mic.x + n * mic.y, -1.0, 1.0);
    // Law of cosines between the rotor's edge and the microphone. The smallest microphone
    // distance, 0.28 m, exceeds both radii, so the result stays above zero. With the horn facing a
    // microphone at 0.62 m it is 0.45 m.
    distance = std::sqrt(rotor.radius * rotor.radius + a * a - 2.0 * a * rotor.radius * g);
    d = distance * samples_per_m;
  }
  // Turns the cosine of the angle off the rotor's axis into 0 to 1. Facing the microphone gives q
  // = 1 and gain 1; facing away gives q = 0 and the floor gain.
  const double q = ((a * g - rotor.radius) / distance + 1.0) / 2.0;
  return {d, (1.0 - rotor.directivity_floor) * q * q + rotor.directivity_floor};
}

RotarySpeaker::RotarySpeaker(const RotaryLayout& layout, float sample_rate, std::span<const double> values)
    : drum_(make_rotor(History(frames(layout.angles.lines[0])), History(frames(layout.angles.lines[1])), 0.14, 0.62,
                       -kTwoPi, 0.25)),
      horn_(make_rotor(History(frames(layout.angles.lines[2])), History(frames(layout.angles.lines[3])), 0.17, 0.24,
                       kTwoPi, 0.0)),
      rate_(sample_rate) {
  if (values.size() != kValueCount) base::invariant_failure("rotary speaker descriptor shape");
  for (std::size_t c = 0; c < 2; ++c) {
    channels_[c].drum = History(frames(layout.audio.lines[2 * c]));
    channels_[c].horn = History(frames(layout.audio.lines[2 * c + 1]));
    channels_[c].crossover = LinkwitzRileyCrossover(sample_rate);
  }
  // NaN matches no sanitised value, so the first set computes every coefficient. reset must come
  // after it, because it copies the speed targets set there.
  params_.fill(std::numeric_limits<double>::quiet_NaN());
  set(values);
  reset();
}

std::array<std::uint64_t, 4> RotarySpeaker::line_lengths() const noexcept {
  return {channels_[0].drum.length(), channels_[0].horn.length(), channels_[1].drum.length(),
          channels_[1].horn.length()};
}

void RotarySpeaker::set(std::span<const double> values) noexcept {
  if (values.size() != kValueCount) base::invariant_failure_abort("rotary speaker descriptor shape");
  std::array<double, kValueCount> v;
  for (std::size_t i = 0; i < kValueCount; ++i) {
    v[i] = std::isfinite(values[i]) ? base::fclamp(values[i], kRotaryRanges[i].min, kRotaryRanges[i].max)
                                    : kRotaryRanges[i].fallback;
  }
  const double rate = rate_;
  // Fractions are cut off, so 1.9 still selects fast.
  const auto mode = static_cast<std::uint32_t>(v[kMode]);
  if (mode == 1) {
    drum_.speed_target = v[kDrumFast];
    horn_.speed_target = v[kHornFast];
  } else if (mode == 2) {
    drum_.speed_target = 0.0;
    horn_.speed_target = 0.0;
  } else {
    drum_.speed_target = v[kDrumSlow];
    horn_.speed_target = v[kHornSlow];
  }
  // Compared with the previous params_, which is why params_ is replaced only at the end of this
  // method.
  if (!bitwise_equal(v[kDrumAccel], params_[kDrumAccel]) || !bitwise_equal(v[kDrumDecel], params_[kDrumDecel])) {
    drum_.acceleration = ramp_coefficient(v[kDrumAccel], rate);
    drum_.deceleration = ramp_coefficient(v[kDrumDecel], rate);
  }
  if (!bitwise_equal(v[kHornAccel], params_[kHornAccel]) || !bitwise_equal(v[kHornDecel], params_[kHornDecel])) {
    horn_.acceleration = ramp_coefficient(v[kHornAccel], rate);
    horn_.deceleration = ramp_coefficient(v[kHornDecel], rate);
  }
  if (!bitwise_equal(v[kCrossover], params_[kCrossover])) {
    for (Channel& c : channels_) c.crossover.set_frequency(v[kCrossover]);
  }
  if (!bitwise_equal(v[kMicAngle], params_[kMicAngle])) {
    // The microphones sit half the angle to either side of the axis: 100 degrees gives x = 0.643
    // and y = -0.766 or 0.766.
    const double half = v[kMicAngle] * std::numbers::pi / 180.0 / 2.0;
    mic_[0] = {std::cos(half), -std::sin(half)};
    mic_[1] = {std::cos(half), std::sin(half)};
  }
  // Below 0.45 × rate, where the one-pole formula still holds.
  v[kRotaryHighCut] = base::fmin(v[kRotaryHighCut], base::fmax(0.45 * rate, kRotaryRanges[kRotaryHighCut].min));
  if (!bitwise_equal(v[kRotaryHighCut], params_[kRotaryHighCut])) {
    const double s = std::sin(std::numbers::pi * v[kRotaryHighCut] / rate);
    const double r = 2.0 * s * s;
    cabinet_coefficient_ = static_cast<float>(std::sqrt((2.0 + r) * r) - r);
  }
  if (!bitwise_equal(v[kTrim], params_[kTrim])) trim_ = static_cast<float>(std::pow(10.0, v[kTrim] / 20.0));
  params_ = v;
}

void RotarySpeaker::advance(Rotor& rotor, double rate) noexcept {
  const double gap = rotor.speed_target - rotor.speed;
  // Ends the exponential approach, which would otherwise creep towards the target for a very long
  // time.
  if (std::fabs(gap) < 1e-8) {
    rotor.speed = rotor.speed_target;
  } else {
    rotor.speed += gap * (rotor.speed_target > rotor.speed ? rotor.acceleration : rotor.deceleration);
  }
  // Uses the phase before it moves on, so the first frame after a reset records the starting
  // angle.
  const double theta = (rotor.phase + rotor.angle_offset) * rotor.angle_scale;
  const double next = rotor.phase + rotor.speed / rate;
  rotor.phase = next - std::floor(next);
  if (rotor.phase >= 1.0) rotor.phase = 0.0;
  rotor.angle_cos.write(flush_subnormal(static_cast<float>(std::cos(theta))));
  rotor.angle_sin.write(flush_subnormal(static_cast<float>(std::sin(theta))));
}

std::pair<float, float> RotarySpeaker::process(float left, float right) noexcept {
  const double rate = rate_;
  advance(drum_, rate);
  advance(horn_, rate);

  const double s = rate / kSpeedOfSound;
  const double distance = params_[kMicDistance];
  const double fixed = distance * s;
  const double doppler = params_[kDoppler];
  const double directivity = params_[kDirectivity];
  // Only one rotor is turned down at a time: balance 0 keeps both at full level, 1 mutes the drum
  // and -1 the horn.
  const double drum_gain = 1.0 - base::fmax(params_[kBalance], 0.0);
  const double horn_gain = 1.0 + base::fmin(params_[kBalance], 0.0);

  const std::array<float, 2> input = {left, right};
  std::array<float, 2> wet{};
  for (std::size_t c = 0; c < 2; ++c) {
    Channel& ch = channels_[c];
    const BandSplit band = ch.crossover.split(input[c]);
    const RetardedSource d = retarded_source(drum_, mic_[c], distance, s);
    // Doppler 0 keeps the delay at the centre distance, and 1 follows the moving source
    // completely.
    const float drum_read = ch.drum.read_cubic(fixed + doppler * (d.delay_samples - fixed)).value;
    ch.drum.write(flush_subnormal(static_cast<float>(band.low)));
    const RetardedSource h = retarded_source(horn_, mic_[c], distance, s);
    const float horn_read = ch.horn.read_cubic(fixed + doppler * (h.delay_samples - fixed)).value;
    ch.horn.write(flush_subnormal(static_cast<float>(band.high)));
    // Directivity fades between no angle dependence and the full pattern. fixed / delay is the
    // distance loss relative to the centre: a horn at 0.45 m instead of 0.62 m plays 1.38 times
    // louder. This applies even with Doppler at 0.
    const double sum = drum_read * ((d.gain - 1.0) * directivity + 1.0) * drum_gain * fixed / d.delay_samples +
                       horn_read * ((h.gain - 1.0) * directivity + 1.0) * horn_gain * fixed / h.delay_samples;
    ch.cabinet = flush_subnormal(ch.cabinet + cabinet_coefficient_ * (static_cast<float>(sum) - ch.cabinet));
    wet[c] = ch.cabinet * trim_;
  }
  const float mix = static_cast<float>(params_[kRotaryMix]);
  // Rotors, lines and filters have already advanced, so raising the mix later joins a running
  // effect.
  if (mix == 0.0f) return {left, right};
  return {left * (1.0f - mix) + wet[0] * mix, right * (1.0f - mix) + wet[1] * mix};
}

// Both rotors return to phase 0 but start at full target speed, without a spin-up. The cleared
// angle lines read as zero until new angles reach the delay being read.
void RotarySpeaker::reset() noexcept {
  for (Channel& c : channels_) {
    c.crossover.reset();
    c.cabinet = 0.0f;
    c.drum.clear();
    c.horn.clear();
  }
  for (Rotor* r : {&drum_, &horn_}) {
    r->angle_cos.clear();
    r->angle_sin.clear();
    r->phase = 0.0;
    r->speed = r->speed_target;
  }
}

// The rotors are left out because they keep turning without input and add no sound of their own.
bool RotarySpeaker::is_silent() const noexcept {
  for (const Channel& c : channels_) {
    if (!c.drum.is_silent() || !c.horn.is_silent() || !c.crossover.is_silent() || !(c.cabinet == 0.0f)) return false;
  }
  return true;
}

} // namespace fx
