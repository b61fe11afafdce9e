/*
 * Launches grains into a fixed pool and steps the whole cloud one frame at a time. Each call to
 * render refreshes the settings, detects gate and trigger edges, updates the scan position,
 * launches at most one grain and then has grain_voices mix and advance the pool. The random traits
 * of the grains come from one generator whose state is derived from the seed and the salt. The
 * alive flags in the pool and counters_.live describe the same set of grains and have to change
 * together.
 */
#include "synth/sample/grain/voices/cloud.hpp"

#include <bit>
#include <cmath>
#include <cstdio>
#include <limits>

#include "base/invariant.hpp"
#include "base/num.hpp"

namespace synth::sample {
namespace {

float bounded(float value, float fallback, float lo, float hi) noexcept {
  return std::isfinite(value) ? base::fclamp(value, lo, hi) : fallback;
}

std::uint32_t bits(float x) noexcept { return std::bit_cast<std::uint32_t>(x); }

void saturating_increment(std::uint64_t& counter) noexcept {
  if (counter != std::numeric_limits<std::uint64_t>::max()) ++counter;
}

// Maps 32 bits to [0, 1), so a reverse_probability of 1 is met by every draw and 0 by none.
double uniform(std::uint32_t x) noexcept { return static_cast<double>(x) * 0x1p-32; }
double bipolar(std::uint32_t x) noexcept { return 2.0 * uniform(x) - 1.0; }

// x wrapped into [0, 1).
double wrap_unit(double x) noexcept {
  const double r = x - std::floor(x);
  // A tiny negative x such as -1e-20 gives exactly 1 once the floor is subtracted, which would
  // leave the half-open range.
  return r >= 1.0 || r != r ? 0.0 : r;
}

bool storage_matches(const GrainCloudStorage& storage, const GrainStorageLayout& layout) noexcept {
  return storage.grains.size() == layout.grains && storage.cache.descriptors().size() == layout.descriptor_slots &&
         storage.cache.values().size() == layout.value_entries && storage.cache.mask() == layout.mask;
}

}  // namespace

GranularSettings GranularSettings::sanitized() const noexcept {
  GranularSettings s = *this;
  // Infinities are replaced like NaN, not clamped: an infinite density becomes 40, not 1000.
  s.region_start = bounded(region_start, 0.0f, 0.0f, 1.0f);
  s.region_end = bounded(region_end, 1.0f, 0.0f, 1.0f);
  s.scan_position = bounded(scan_position, 0.5f, 0.0f, 1.0f);
  s.scan_rate = bounded(scan_rate, 0.0f, -4.0f, 4.0f);
  s.density = bounded(density, 40.0f, 0.0f, 1000.0f);
  s.interval_spread = bounded(interval_spread, 0.0f, 0.0f, 1.0f);
  s.duration = bounded(duration, 100.0f, 1.0f, 2000.0f);
  s.duration_spread = bounded(duration_spread, 0.0f, 0.0f, 1.0f);
  s.position_spread = bounded(position_spread, 0.0f, 0.0f, 1.0f);
  s.pitch_spread = bounded(pitch_spread, 0.0f, 0.0f, 2400.0f);
  s.reverse_probability = bounded(reverse_probability, 0.0f, 0.0f, 1.0f);
  s.pan = bounded(pan, 0.0f, -1.0f, 1.0f);
  s.pan_spread = bounded(pan_spread, 0.0f, 0.0f, 1.0f);
  s.gain_spread = bounded(gain_spread, 0.0f, 0.0f, 24.0f);
  s.window_width = bounded(window_width, 0.5f, 0.05f, 1.0f);
  s.window_peak = bounded(window_peak, 0.5f, 0.05f, 0.95f);
  if (static_cast<std::uint8_t>(window_shape) > 3) s.window_shape = GrainWindowShape::Tukey;
  if (boundary > 2) s.boundary = 2;
  return s;
}

// Compares bits rather than values, so unchanged NaN settings count as equal and render does not
// sanitize them again on every frame.
bool GranularSettings::same_bits(const GranularSettings& o) const noexcept {
  const float a[] = {region_start, region_end, scan_position, scan_rate, density, interval_spread,
                     duration, duration_spread, position_spread, pitch_spread, reverse_probability, pan,
                     pan_spread, gain_spread, window_width, window_peak};
  const float b[] = {o.region_start, o.region_end, o.scan_position, o.scan_rate, o.density, o.interval_spread,
                     o.duration, o.duration_spread, o.position_spread, o.pitch_spread, o.reverse_probability, o.pan,
                     o.pan_spread, o.gain_spread, o.window_width, o.window_peak};
  for (std::size_t i = 0; i < std::size(a); ++i) {
    if (bits(a[i]) != bits(b[i])) return false;
  }
  return seed == o.seed && window_shape == o.window_shape && boundary == o.boundary &&
         restart_on_note == o.restart_on_note && freeze == o.freeze;
}

GrainWindow grain_window(const GranularSettings& s, double duration_ms, double engine_rate) noexcept {
  const double frames = std::ceil(duration_ms * engine_rate / 1000.0);
  GrainWindow window;
  // 100 ms at 48000 Hz gives 4800 frames; the minimum of 2 keeps length - 1 above zero.
  window.length = frames > 2.0 ? static_cast<std::uint64_t>(frames) : 2;
  window.width = static_cast<double>(s.window_width);
  window.peak = static_cast<double>(s.window_peak);
  window.gaussian_edge = std::exp(-0.5 / (window.width * window.width));
  window.width32 = s.window_width;
  window.peak32 = s.window_peak;
  window.shape = s.window_shape;
  return window;
}

// Returns the one window that all grains share when the duration has no spread. For a table built
// from it to match in acquire, the settings must have the same bits as those used at launch, which
// are sanitized.
std::optional<GrainWindow> fixed_birth_window(const GranularSettings& s, double engine_rate) noexcept {
  if (s.window_shape == GrainWindowShape::Triangle || s.duration_spread != 0.0f) return std::nullopt;
  return grain_window(s, static_cast<double>(s.duration), engine_rate);
}

GrainCloudStorage GrainCloudStorage::allocate(const GrainStorageLayout& layout, std::optional<BirthBoundTable> table) {
  GrainCloudStorage out;
  out.grains.assign(layout.grains, GrainVoice{});
  out.cache = GrainWindowCache::create(layout, std::move(table));
  return out;
}

GrainCloud GrainCloud::create(std::shared_ptr<const PreparedSample> sample, double engine_rate,
                              const GrainStorageLayout& layout, std::uint32_t salt,
                              GrainCloudStorage storage) noexcept {
  if (!storage_matches(storage, layout)) base::invariant_failure_abort("consumed grain storage layout");
  if (!sample) base::invariant_failure_abort("prepared sample has frames");
  GrainCloud c;
  c.grains_ = std::move(storage.grains);
  for (GrainVoice& g : c.grains_) g.alive = false;
  c.cache_ = std::move(storage.cache);
  c.engine_rate_ = sample::engine_rate(engine_rate);
  // Sample frames per engine frame: 44100 in a 48000 engine gives 0.91875. This has to come before
  // sample is moved away.
  c.step_ratio_ = static_cast<double>(sample->asset()->sample_rate) / c.engine_rate_;
  c.sample_ = std::move(sample);
  c.base_seed_ = salt;
  c.random_state_ = salt == 0 ? 1 : salt;
  c.settings_ = c.raw_.sanitized();
  return c;
}

// Mixing in the salt lets clouds with the same seed differ. Zero is replaced by 1 because the
// xorshift generator in draw would stay at zero for good.
std::uint32_t GrainCloud::seeded_state() const noexcept {
  const std::uint32_t state = current_seed_ ^ base_seed_;
  return state == 0 ? 1 : state;
}

std::uint32_t GrainCloud::draw() noexcept {
  std::uint32_t x = random_state_;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  random_state_ = x;
  return x;
}

GrainSpawn GrainCloud::spawn_grain(const GranularSettings& s) noexcept {
  std::uint32_t d[7];
  // All seven numbers are drawn first, even those that a zero spread or a full pool leaves unused.
  // Each launch thus consumes the same amount, and changing one spread does not shift the draws of
  // another.
  for (std::uint32_t& x : d) x = draw();
  GrainSpawn out;
  // With full spread the factor lies between 0.25 and 1.75, so the threshold that render takes
  // from it stays positive.
  out.interval_factor = bipolar(d[0]) * static_cast<double>(s.interval_spread) * 0.75 + 1.0;
  const double duration = base::fclamp(
      (bipolar(d[1]) * static_cast<double>(s.duration_spread) * 0.75 + 1.0) * static_cast<double>(s.duration), 1.0,
      2000.0);
  const double position =
      base::fclamp(bipolar(d[2]) * static_cast<double>(s.position_spread) + scan_position_, 0.0, 1.0);
  const double pitch = std::exp2(bipolar(d[3]) * static_cast<double>(s.pitch_spread) / 1200.0);
  const bool reversed = uniform(d[4]) < static_cast<double>(s.reverse_probability);
  const double pan = base::fclamp(bipolar(d[5]) * static_cast<double>(s.pan_spread) + static_cast<double>(s.pan),
                                  -1.0, 1.0);
  std::size_t slot = 0;
  while (slot < grains_.size() && grains_[slot].alive) ++slot;
  // A full pool drops the new grain rather than cutting an old one. The interval factor is already
  // set, so the launch clock goes on.
  if (slot == grains_.size()) {
    saturating_increment(dropped_);
    out.full = true;
    return out;
  }
  const double gain = std::pow(10.0, static_cast<double>(s.gain_spread) * bipolar(d[6]) / 20.0);

  const auto region =
      SampleRegion::create(s.region_start, s.region_end, sample_->asset()->frame_count());
  if (!region) base::invariant_failure_abort("prepared sample has frames");
  const double first = static_cast<double>(region->first);
  const double w = static_cast<double>(region->span());

  GrainVoice& g = grains_[slot];
  g.start = first;
  g.position = first + position * w;
  g.reflect_phase = position * w;
  // span differs by boundary, as advance expects: the number of frames for Wrap, the turning
  // distance for Reflect and the position of the last frame for Clamp.
  switch (s.boundary) {
    case 1:
      g.boundary = GrainBoundary::Wrap;
      g.span = static_cast<double>(region->end - region->first);
      g.period = 2.0 * g.span;
      break;
    case 2:
      g.boundary = GrainBoundary::Reflect;
      g.span = w;
      g.period = 2.0 * w;
      break;
    default:
      g.boundary = GrainBoundary::Clamp;
      g.span = static_cast<double>(region->end - 1);
      g.period = 2.0 * g.span;
      break;
  }
  const GrainWindow window = grain_window(s, duration, engine_rate_);
  const std::uint64_t length = window.length;
  // Density 40 at 48000 Hz gives 1200 frames between launches. An infinite interval makes acquire
  // choose unmasked lookup.
  const double interval = s.density > 0.0f ? engine_rate_ / static_cast<double>(s.density)
                                           : std::numeric_limits<double>::infinity();
  const GrainWindowHandle handle = cache_.acquire(window, length, interval);
  g.window = handle.window;
  g.window_id = handle.window_id;
  g.masked_lookup = handle.masked_lookup;
  g.tabled = handle.tabled;
  g.age = 0;
  // Holds pitch and direction only. The playback step is multiplied in on each frame, so later
  // rate changes also reach grains already sounding.
  g.rate = reversed ? -pitch : pitch;
  g.gain = gain;
  // The squares of the two gains add up to 2 for any pan, which keeps the power constant; the
  // centre gives 1 on each side.
  g.left = std::sqrt(1.0 - pan);
  g.right = std::sqrt(1.0 + pan);
  g.alive = true;
  saturating_increment(launched_);
  ++counters_.live;
  return out;
}

GrainCloudFrame GrainCloud::render(const GranularSettings& settings, double rate, bool gate, bool trigger) noexcept {
  if (!settings.same_bits(raw_)) {
    raw_ = settings;
    settings_ = settings.sanitized();
  }
  const GranularSettings& s = settings_;
  if (s.seed != current_seed_) {
    current_seed_ = s.seed;
    random_state_ = seeded_state();
  }

  const bool gate_edge = gate && !previous_gate_;
  const bool trigger_edge = trigger && !previous_trigger_;
  previous_gate_ = gate;
  previous_trigger_ = trigger;
  const bool restart = pending_restart_ || gate_edge;
  pending_restart_ = false;
  // A restart silences the living grains and counts them in cut_off_. Without restart_on_note a
  // gate edge leaves them playing, but can still launch a grain below.
  if (restart && s.restart_on_note != 0) {
    cut_off_ = counters_.live > std::numeric_limits<std::uint64_t>::max() - cut_off_
                   ? std::numeric_limits<std::uint64_t>::max()
                   : cut_off_ + counters_.live;
    counters_.live = 0;
    for (GrainVoice& g : grains_) g.alive = false;
    scan_offset_ = 0.0;
    random_state_ = seeded_state();
    accumulator_ = 0.0;
    compensation_ = 0.0;
    threshold_ = 1.0;
  }

  // The first frame sets the position even when frozen, so a cloud that starts frozen still takes
  // up scan_position.
  if (s.freeze == 0 || !initialised_) scan_position_ = wrap_unit(static_cast<double>(s.scan_position) + scan_offset_);
  initialised_ = true;

  GrainCloudFrame out;
  // A trigger launches even with zero density or a closed gate.
  if (trigger_edge || (restart && s.density > 0.0f)) {
    const GrainSpawn spawn = spawn_grain(s);
    out.launched = !spawn.full;
    accumulator_ = 0.0;
    compensation_ = 0.0;
    threshold_ = spawn.interval_factor;
  } else if (gate) {
    // Compensated summation keeps the launch spacing exact over long runs.
    const double y = static_cast<double>(s.density) / engine_rate_ - compensation_;
    const double t = accumulator_ + y;
    compensation_ = (t - accumulator_) - y;
    accumulator_ = t;
    // Density 40 at 48000 Hz adds 1/1200 per frame, so a threshold of 1 is reached after about
    // 1200 frames. Subtracting the threshold carries the remainder over, so late crossings do not
    // build up into drift.
    if (accumulator_ >= threshold_) {
      accumulator_ -= threshold_;
      const GrainSpawn spawn = spawn_grain(s);
      out.launched = !spawn.full;
      threshold_ = spawn.interval_factor;
    }
  }

  // Moves after the launch, so a grain born in this frame uses the position reported with it.
  if (s.freeze == 0) scan_offset_ = wrap_unit(scan_offset_ + static_cast<double>(s.scan_rate) / engine_rate_);

  // A rate that is not finite gives step 0: grains hold their position but still age and end.
  const double step = std::isfinite(rate) ? base::fclamp(rate, -1e6, 1e6) * step_ratio_ : 0.0;
  const SincPair frame =
      cache_.table() ? grain_voices::render_frame_tabled(*sample_, grains_, grains_.size(), step, counters_, cache_)
                     : grain_voices::render_frame(*sample_, grains_, grains_.size(), step, counters_, cache_);
  out.active = counters_.live;
  out.scan_position = scan_position_;
  out.left = frame[0];
  out.right = frame[1];
  return out;
}

// The settings and current seed survive, so the random sequence starts again from the same point.
// Cached values may stay because they are keyed by window id and age.
void GrainCloud::reset() noexcept {
  for (GrainVoice& g : grains_) g.alive = false;
  accumulator_ = 0.0;
  compensation_ = 0.0;
  threshold_ = 1.0;
  scan_offset_ = 0.0;
  scan_position_ = 0.0;
  launched_ = 0;
  cut_off_ = 0;
  dropped_ = 0;
  counters_ = {};
  random_state_ = seeded_state();
  initialised_ = false;
  pending_restart_ = false;
  previous_gate_ = false;
  previous_trigger_ = false;
}

// The sample is not copied, so both clouds must already hold the same one for the copied positions
// to mean the same.
void GrainCloud::copy_from(const GrainCloud& twin) noexcept {
  if (grains_.size() != twin.grains_.size()) {
    char message[96];
    std::snprintf(message, sizeof message, "grain capacity mismatch: %zu and %zu", grains_.size(),
                  twin.grains_.size());
    base::invariant_failure_abort(message);
  }
  std::copy(twin.grains_.begin(), twin.grains_.end(), grains_.begin());
  cache_.copy_from(twin.cache_);
  engine_rate_ = twin.engine_rate_;
  step_ratio_ = twin.step_ratio_;
  accumulator_ = twin.accumulator_;
  compensation_ = twin.compensation_;
  threshold_ = twin.threshold_;
  scan_offset_ = twin.scan_offset_;
  scan_position_ = twin.scan_position_;
  launched_ = twin.launched_;
  cut_off_ = twin.cut_off_;
  dropped_ = twin.dropped_;
  counters_ = twin.counters_;
  base_seed_ = twin.base_seed_;
  current_seed_ = twin.current_seed_;
  random_state_ = twin.random_state_;
  raw_ = twin.raw_;
  settings_ = twin.settings_;
  initialised_ = twin.initialised_;
  pending_restart_ = twin.pending_restart_;
  previous_gate_ = twin.previous_gate_;
  previous_trigger_ = twin.previous_trigger_;
}

}  // namespace synth::sample
