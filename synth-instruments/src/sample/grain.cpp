/*
 * Mixes one stereo frame from a pool of grains and supplies the window value that shapes each
 * grain's loudness. At launch, acquire decides whether a grain takes its values from a table, from
 * the shared cache or by direct evaluation. On each frame, render reads the sample for the living
 * grains, weights each result through lookup and then advances the grain. That order matters,
 * because advance changes the position and age which the other two steps use.
 */
#include "synth/sample/grain.hpp"

#include <bit>
#include <cmath>
#include <cstdio>
#include <numbers>

#include "base/invariant.hpp"
#include "base/num.hpp"
#include "synth/sample/grain/voice_storage.hpp"

namespace synth::sample {
namespace {

// Cache keys keep the age in their low 32 bits, so ages from this value up bypass the cache.
constexpr std::uint64_t kTwo32 = std::uint64_t{1} << 32;

[[noreturn]] void length_mismatch(const char* what, std::size_t left, std::size_t right) noexcept {
  char message[160];
  std::snprintf(message, sizeof message, "%s length mismatch: %zu and %zu", what, left, right);
  base::invariant_failure_abort(message);
}

bool same_descriptor(std::uint64_t length, float width, float peak, GrainWindowShape shape, std::uint64_t l2,
                     float w2, float p2, GrainWindowShape s2) noexcept {
  return length == l2 && std::bit_cast<std::uint32_t>(width) == std::bit_cast<std::uint32_t>(w2) &&
         std::bit_cast<std::uint32_t>(peak) == std::bit_cast<std::uint32_t>(p2) && shape == s2;
}

}  // namespace

double GrainWindow::value(std::uint64_t a) const noexcept {
  if (a == 0 || a >= length - 1) return 0.0;
  const double f = static_cast<double>(a) / static_cast<double>(length - 1);
  const double p = peak;
  // Warps the age so that the peak lands on g = 0.5 and the shapes below can assume symmetry. With
  // length 101 and peak 0.25, age 10 gives f = 0.1 and g = 0.2, and age 25 gives g = 0.5.
  const double g = p >= f ? f * 0.5 / p : (f - p) * 0.5 / (1.0 - p) + 0.5;
  switch (shape) {
    case GrainWindowShape::Hann: {
      const double s = std::sin(std::numbers::pi * g);
      return s * s;
    }
    case GrainWindowShape::Triangle:
      return 1.0 - std::fabs(2.0 * g - 1.0);
    case GrainWindowShape::Gaussian: {
      const double x = (2.0 * g - 1.0) / width;
      // gaussian_edge is the raw curve at g = 0 and g = 1. Subtracting it and rescaling brings the
      // ends to 0 while the peak stays at 1.
      return (std::exp(-0.5 * x * x) - gaussian_edge) / (1.0 - gaussian_edge);
    }
    case GrainWindowShape::Tukey: {
      const double w = g != g ? 1.0 - g : base::fmin(g, 1.0 - g);
      // w is the distance to the nearer end. With width 0.5 the ramps cover g below 0.25 and above
      // 0.75.
      if (w >= 0.5 * width) return 1.0;
      return 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * w / width);
    }
  }
  return 0.0;
}

// The grain count and the masked part of the window cache come from the
// voice storage of the cloud: its event ring is the cache's masked range.
// Beyond it the value table holds a further P / 2 − 2 × grains entries for
// unmasked lookups (P = ring capacity / 2), and one descriptor slot per grain.
std::optional<GrainStorageLayout> GrainStorageLayout::for_grains(std::uint64_t grains) noexcept {
  const auto voices = grain_cloud::voice_storage(grains);
  if (!voices) return std::nullopt;
  GrainStorageLayout out;
  out.grains = voices->count;
  if (voices->ring_capacity == 0) return out;
  const std::uint64_t p = voices->ring_capacity / 2;
  out.descriptor_slots = voices->count;
  // For 16 grains the ring is 2048 and p is 1024, so this gives 2048 + 512 - 32 = 2528 entries.
  out.value_entries = voices->ring_capacity + p / 2 - 2 * voices->count;
  out.mask = voices->ring_mask;
  return out;
}

BirthBoundTable BirthBoundTable::create(const GrainWindow& window) {
  BirthBoundTable out;
  out.length = window.length;
  out.width32 = window.width32;
  out.peak32 = window.peak32;
  out.shape = window.shape;
  out.values.resize(window.length);
  for (std::uint64_t a = 0; a < window.length; ++a) out.values[a] = window.value(a);
  return out;
}

// Keeps a view of the values without copying them, so their owner must outlive the table. The span
// may be shorter than the window, since lookup computes the ages beyond it.
BirthBoundTable BirthBoundTable::borrow(const GrainWindow& window, std::span<const double> values) noexcept {
  BirthBoundTable out;
  out.length = window.length;
  out.width32 = window.width32;
  out.peak32 = window.peak32;
  out.shape = window.shape;
  out.borrowed = values;
  out.is_borrowed = true;
  return out;
}

GrainWindowCache GrainWindowCache::create(const GrainStorageLayout& layout, std::optional<BirthBoundTable> table) {
  GrainWindowCache out;
  out.table_ = std::move(table);
  out.descriptors_.assign(layout.descriptor_slots, Descriptor{});
  out.values_.assign(layout.value_entries, Entry{});
  out.mask_ = layout.mask;
  return out;
}

// Prefers the table if its descriptor matches, then a cache id shared by grains with equal
// windows. An id of 0 leaves the grain to direct evaluation, which is what Triangle windows get.
GrainWindowHandle GrainWindowCache::acquire(const GrainWindow& window, std::uint64_t length,
                                            double interval) noexcept {
  GrainWindowHandle handle{window, 0, false, false};
  handle.window.length = length;
  if (table_ && same_descriptor(table_->length, table_->width32, table_->peak32, table_->shape, length,
                                window.width32, window.peak32, window.shape)) {
    handle.tabled = true;
    return handle;
  }
  if (!descriptors_.empty() && window.shape != GrainWindowShape::Triangle) {
    for (const Descriptor& d : descriptors_) {
      if (d.id != 0 &&
          same_descriptor(d.length, d.width32, d.peak32, d.shape, length, window.width32, window.peak32, window.shape)) {
        handle.window_id = d.id;
        break;
      }
    }
    if (handle.window_id == 0 && next_id_ != 0) {
      // Slots are replaced in turn, even while older grains still carry the replaced id. This
      // works because no id is issued twice: after the last 32-bit id the counter stays at 0, so
      // new windows cannot match stale entries.
      descriptors_[next_slot_] = {length, window.width32, window.peak32, window.shape, next_id_};
      handle.window_id = next_id_;
      next_slot_ = next_slot_ + 1 == descriptors_.size() ? 0 : next_slot_ + 1;
      next_id_ = next_id_ == 4294967295u ? 0 : next_id_ + 1;
    }
  }
  // Masking is chosen when slots times launch interval fit the ring. With 16 slots and 2048
  // entries, an interval of 48 frames needs 768 and is masked, while 1200 needs 19200 and is not.
  handle.masked_lookup =
      static_cast<double>(mask_ + 1) >= static_cast<double>(descriptors_.size()) * interval;
  return handle;
}

// Aborts unless both caches have equal sizes, so the copies fit the existing memory. The table is
// not copied, so a grain marked as tabled in the twin needs one here as well.
void GrainWindowCache::copy_from(const GrainWindowCache& twin) noexcept {
  if (descriptors_.size() != twin.descriptors_.size()) {
    length_mismatch("descriptor slot", descriptors_.size(), twin.descriptors_.size());
  }
  if (values_.size() != twin.values_.size()) length_mismatch("value table", values_.size(), twin.values_.size());
  std::copy(twin.descriptors_.begin(), twin.descriptors_.end(), descriptors_.begin());
  std::copy(twin.values_.begin(), twin.values_.end(), values_.begin());
  mask_ = twin.mask_;
  next_slot_ = twin.next_slot_;
  next_id_ = twin.next_id_;
}

double GrainWindowCache::lookup(const GrainVoice& grain, std::uint64_t alive_at_start, bool with_table) noexcept {
  const std::uint64_t age = grain.age;
  const GrainWindow& w = grain.window;
  if (age == 0 || age >= w.length - 1) return 0.0;
  if (with_table && grain.tabled) {
    if (!table_) base::invariant_failure_abort("birth bound table");
    const std::span<const double> values = table_->read();
    if (age < values.size()) return values[age];
    return w.value(age);
  }
  if (alive_at_start < 4 || grain.window_id == 0 || age >= kTwo32) return w.value(age);
  // With mask 2047, age 3000 uses index 952. It shares that entry with age 952, and the full key
  // tells them apart.
  const std::uint64_t index = grain.masked_lookup ? (age & mask_) : age;
  if (index >= values_.size()) return w.value(age);
  const std::uint64_t key = std::uint64_t{grain.window_id} << 32 | age;
  Entry& entry = values_[index];
  if (entry.key == key) return entry.value;
  const double v = w.value(age);
  entry = {key, v};
  return v;
}

namespace grain_voices {
namespace {

void advance(GrainVoice& g, double step, GrainCounters& counters) noexcept {
  switch (g.boundary) {
    case GrainBoundary::Wrap: {
      // fmod keeps the sign of d, so a backward step needs the span added. With start 0, span 100,
      // position 10 and step -30, d goes from -20 to 80.
      double d = step + g.position - g.start;
      if (d < 0.0 || d >= g.span) {
        d = std::fmod(d, g.span);
        if (d < 0.0) d += std::fabs(g.span);
      }
      g.position = g.start + d;
      break;
    }
    case GrainBoundary::Reflect:
      if (g.span != 0.0) {
        // The phase covers a full there-and-back period and is folded onto the region: with span
        // 100 and period 200, phase 130 puts the position at start + 70.
        double phase = g.reflect_phase + step;
        if (phase < 0.0 || phase >= g.period) {
          phase = std::fmod(phase, g.period);
          if (phase < 0.0) phase += std::fabs(g.period);
        }
        g.reflect_phase = phase;
        g.position = phase <= g.span ? g.start + phase : g.start + (g.period - phase);
      }
      break;
    case GrainBoundary::Clamp:
    default:
      // For clamped grains, span holds the highest allowed position, not a length.
      g.position = base::fmin(base::fmax(g.start, g.position + step), g.span);
      break;
  }
  g.age += 1;
  if (g.age >= g.window.length) {
    g.alive = false;
    if (counters.live > 0) --counters.live;
    if (counters.finished != UINT64_MAX) ++counters.finished;
  }
}

SincPair render(const PreparedSample& sample, std::span<GrainVoice> grains, std::size_t count, double ratio,
                GrainCounters& counters, GrainWindowCache& cache, bool with_table) noexcept {
  if (count > grains.size()) count = grains.size();
  // Taken before the loop because advance lowers live as grains end; lookup thus sees one count
  // for the whole frame.
  const std::uint64_t alive_at_start = counters.live;
  double left = 0.0, right = 0.0;
  auto contribute = [&](GrainVoice& g, const SincPair& s) {
    const double v = cache.lookup(g, alive_at_start, with_table);
    const double gain = v * g.gain;
    left += static_cast<double>(s[0]) * gain * g.left;
    right += static_cast<double>(s[1]) * gain * g.right;
    advance(g, g.rate * ratio, counters);
  };
  auto singles = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      if (grains[i].alive) contribute(grains[i], sample.read(grains[i].position, grains[i].rate * ratio));
    }
  };
  auto all_alive = [&](std::size_t from, std::size_t n) {
    for (std::size_t i = from; i < from + n; ++i) {
      if (!grains[i].alive) return false;
    }
    return true;
  };
  // Tries blocks of eight, then four, then single grains; a block read needs all of its grains
  // alive. Fourteen living grains split into 8, 4 and 2.
  for (std::size_t c = 0; c < count; c += 8) {
    const std::size_t end = c + 8 < count ? c + 8 : count;
    if (end - c == 8 && all_alive(c, 8)) {
      std::array<double, 8> p, r;
      for (std::size_t i = 0; i < 8; ++i) {
        p[i] = grains[c + i].position;
        r[i] = grains[c + i].rate * ratio;
      }
      const std::array<SincPair, 8> s = sample.read8(p, r);
      for (std::size_t i = 0; i < 8; ++i) contribute(grains[c + i], s[i]);
      continue;
    }
    for (std::size_t q = c; q < end; q += 4) {
      const std::size_t qend = q + 4 < end ? q + 4 : end;
      if (qend - q == 4 && all_alive(q, 4)) {
        std::array<double, 4> p, r;
        for (std::size_t i = 0; i < 4; ++i) {
          p[i] = grains[q + i].position;
          r[i] = grains[q + i].rate * ratio;
        }
        const std::array<SincPair, 4> s = sample.read4(p, r);
        for (std::size_t i = 0; i < 4; ++i) contribute(grains[q + i], s[i]);
      } else {
        singles(q, qend);
      }
    }
  }
  return {static_cast<float>(left), static_cast<float>(right)};
}

}  // namespace

SincPair render_frame_tabled(const PreparedSample& sample, std::span<GrainVoice> grains, std::size_t count,
                             double ratio, GrainCounters& counters, GrainWindowCache& cache) noexcept {
  return render(sample, grains, count, ratio, counters, cache, true);
}

// Ignores the table: a tabled grain has no window id, so its values are computed directly.
SincPair render_frame(const PreparedSample& sample, std::span<GrainVoice> grains, std::size_t count, double ratio,
                      GrainCounters& counters, GrainWindowCache& cache) noexcept {
  return render(sample, grains, count, ratio, counters, cache, false);
}

}  // namespace grain_voices

}  // namespace synth::sample
