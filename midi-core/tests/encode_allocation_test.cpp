// The writer checks every bound before it allocates anything for the file.
#include <gtest/gtest.h>

#include "midi/files/encode.hpp"
#include "test_support/alloc_counter.hpp"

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
    test_support::AllocationCounter allocations;
    auto r = encode::encode_smf(header, tracks, controls, std::move(c.map), c.meters);
    const std::uint64_t made = allocations.count();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), SmfExportError::Kind::InvalidExport);
    EXPECT_LE(made, 1u) << display_text(r.error()); // the error's text
  }

  tracks[127].notes.push_back(MidiNote{0, 10, 60, 100}); // 262145 notes
  test_support::AllocationCounter allocations;
  auto r = encode::encode_smf(header, tracks, controls, TempoMap{}, {});
  const std::uint64_t made = allocations.count();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), SmfExportError::Kind::SizeBounds);
  EXPECT_EQ(made, 0u);
}

} // namespace
} // namespace midi
