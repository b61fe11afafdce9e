#pragma once
// Grains: short windowed excerpts of a prepared sample. The window shapes,
// the per-cloud cache that lets grains with one window share its computed
// values, and the frame render that sums every live grain and advances it.
// Storage is fixed when a cloud is built; nothing here allocates per frame.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "synth/sample/prepared.hpp"

namespace synth::sample {

enum class GrainWindowShape : std::uint8_t { Hann = 0, Triangle = 1, Gaussian = 2, Tukey = 3 };
enum class GrainBoundary : std::uint64_t { Clamp = 0, Wrap = 1, Reflect = 2 };

struct GrainWindow {
  std::uint64_t length = 2;  // frames, at least 2
  double width = 0.5;        // Gaussian width or Tukey taper
  double peak = 0.5;         // peak position, 0.05..0.95
  double gaussian_edge = 0.1353352832366127;  // exp(−0.5 / width²)
  float width32 = 0.5f;
  float peak32 = 0.5f;
  GrainWindowShape shape = GrainWindowShape::Hann;

  // The window at `age`: 0 at age 0 and from length − 1 on.
  double value(std::uint64_t age) const noexcept;
};

struct GrainVoice {
  GrainBoundary boundary = GrainBoundary::Clamp;
  double start = 0.0;
  double span = 0.0;    // clamp: last frame; wrap: region length; reflect: length − 1
  double period = 0.0;  // 2·span, reflect only
  double position = 0.0;
  double reflect_phase = 0.0;
  GrainWindow window{};
  std::uint32_t window_id = 0;  // 0: not cached
  bool masked_lookup = false;
  bool tabled = false;
  std::uint64_t age = 0;
  double rate = 1.0;
  double gain = 1.0;
  double left = 1.0;
  double right = 1.0;
  bool alive = false;
};

// The fixed sizes of a cloud of `grains` records (1..64).
struct GrainStorageLayout {
  std::uint64_t grains = 0;
  std::uint64_t descriptor_slots = 0;
  std::uint64_t value_entries = 0;
  std::uint64_t mask = 0;

  // None outside 1..64.
  static std::optional<GrainStorageLayout> for_grains(std::uint64_t grains) noexcept;
};

// A window's values by age, prepared before rendering: owned, one per age
// below length, or borrowed from a table prepared once and shared by many
// clouds. A borrowed table may hold only the first ages of its window (the
// later ones are computed); its owner must outlive every cloud reading it.
struct BirthBoundTable {
  std::uint64_t length = 0;
  float width32 = 0.0f;
  float peak32 = 0.0f;
  GrainWindowShape shape = GrainWindowShape::Hann;
  std::vector<double> values;
  std::span<const double> borrowed;
  bool is_borrowed = false;

  // The values by age: the borrowed ones or the owned ones.
  std::span<const double> read() const noexcept { return is_borrowed ? borrowed : std::span<const double>(values); }

  static BirthBoundTable create(const GrainWindow& window);
  // Allocates nothing.
  static BirthBoundTable borrow(const GrainWindow& window, std::span<const double> values) noexcept;
};

struct GrainWindowHandle {
  GrainWindow window;
  std::uint32_t window_id = 0;
  bool masked_lookup = false;
  bool tabled = false;
};

class GrainWindowCache {
public:
  struct Descriptor {
    std::uint64_t length = 0;
    float width32 = 0.0f;
    float peak32 = 0.0f;
    GrainWindowShape shape = GrainWindowShape::Hann;
    std::uint32_t id = 0;  // 0: empty slot
  };
  struct Entry {
    std::uint64_t key = 0;  // id << 32 | age
    double value = 0.0;
  };

  static GrainWindowCache create(const GrainStorageLayout& layout, std::optional<BirthBoundTable> table);

  // Called once per birth; `interval` is the distance between births in frames.
  GrainWindowHandle acquire(const GrainWindow& window, std::uint64_t length, double interval) noexcept;
  // The checkpoint twin's copy; unequal sizes end the process.
  void copy_from(const GrainWindowCache& twin) noexcept;

  // The window value of a live grain at its age (the frame render's rule).
  double lookup(const GrainVoice& grain, std::uint64_t alive_at_start, bool with_table) noexcept;

  const std::optional<BirthBoundTable>& table() const noexcept { return table_; }
  std::span<const Descriptor> descriptors() const noexcept { return descriptors_; }
  std::span<const Entry> values() const noexcept { return values_; }
  std::uint64_t mask() const noexcept { return mask_; }
  std::uint32_t next_id() const noexcept { return next_id_; }
  // For tests of id exhaustion.
  void set_next_id(std::uint32_t id) noexcept { next_id_ = id; }

private:
  std::optional<BirthBoundTable> table_;
  std::vector<Descriptor> descriptors_;
  std::vector<Entry> values_;
  std::uint64_t mask_ = 0;
  std::size_t next_slot_ = 0;
  std::uint32_t next_id_ = 1;
};

struct GrainCounters {
  std::uint64_t live = 0;
  std::uint64_t finished = 0;  // saturating
};

namespace grain_voices {

// One output frame of `count` grains at the cloud's playback ratio: the
// form for clouds whose cache holds a birth bound table, and the form for
// clouds without one.
SincPair render_frame_tabled(const PreparedSample& sample, std::span<GrainVoice> grains, std::size_t count,
                             double ratio, GrainCounters& counters, GrainWindowCache& cache) noexcept;
SincPair render_frame(const PreparedSample& sample, std::span<GrainVoice> grains, std::size_t count, double ratio,
                      GrainCounters& counters, GrainWindowCache& cache) noexcept;

}  // namespace grain_voices

}  // namespace synth::sample
