// The writer checks every bound before it allocates anything for the file.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "midi/files/encode.hpp"

namespace {
std::atomic<bool> counting{false};
std::atomic<std::size_t> allocations{0};
} // namespace

// GCC pairs the replaced operators with the library's own and warns about free().
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace midi {
namespace {

TEST(EncodeAllocation, RefusalsAllocateNothingButTheirText) {
  std::vector<SmfTrack> tracks(128);
  for (auto& t : tracks) t.notes.assign(2048, MidiNote{0, 10, 60, 100});
  std::vector<SmfControl> controls(kMaxSmfControls, SmfControl{127, 5, 7, 100});
  const SmfHeader header{100, 500000, 480};

  struct Case {
    TempoMap map;
    std::vector<MeterChange> meters;
    std::vector<SmfTrack> extra;
  };
  // Each fails at one of the last checks, after every note and control was looked at.
  std::vector<Case> cases;
  cases.push_back({TempoMap{{{1, 500000}}, std::nullopt}, {}, {}});
  cases.push_back({TempoMap{{{0, 500000}, {0, 400000}}, std::nullopt}, {}, {}});
  cases.push_back({TempoMap{}, {{101, 3, 4}}, {}});
  for (Case& c : cases) {
    allocations = 0;
    counting = true;
    auto r = encode::encode_smf(header, tracks, controls, std::move(c.map), c.meters);
    counting = false;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), SmfExportError::Kind::InvalidExport);
    EXPECT_LE(allocations.load(), 1u) << display_text(r.error()); // the error's text
  }

  allocations = 0;
  tracks[127].notes.push_back(MidiNote{0, 10, 60, 100}); // 262145 notes
  counting = true;
  auto r = encode::encode_smf(header, tracks, controls, TempoMap{}, {});
  counting = false;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), SmfExportError::Kind::SizeBounds);
  EXPECT_EQ(allocations.load(), 0u);
}

} // namespace
} // namespace midi
