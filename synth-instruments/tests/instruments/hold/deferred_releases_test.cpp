/*
 * Checks how note releases that arrive during a hold are stored in a fixed table of 64 entries, by
 * calling HoldWrapper::defer_identified_release directly. The function gets the table and an
 * instrument that says whether it knows notes by identity and whether one is still active. A true
 * result means the release is in the table; false leaves the caller without a deferred release.
 */
#include "synth/instruments/hold/wrapper.hpp"

#include <gtest/gtest.h>

#include <set>

#include "test_support/alloc_counter.hpp"

namespace {

using synth::DeferredReleaseTable;
using synth::HoldWrapper;

// Stands in for an instrument: a test starts or ends a note by editing the active set. The query
// counter is mutable because the counted method is const.
class FakeInstrument final : public synth::IdentifiedNoteQueries {
 public:
  bool supported = true;
  std::set<std::uint64_t> active;
  mutable int queries = 0;

  bool supports_identified_notes() const noexcept override { return supported; }
  bool is_identified_note_active(std::uint64_t note_id) const noexcept override {
    ++queries;
    return active.count(note_id) != 0;
  }
};

// Entries 0..63 hold identities 100..163, all active.
DeferredReleaseTable full_table(FakeInstrument& instrument) {
  DeferredReleaseTable table{};
  // Each identity is new and goes to the lowest free entry, so identity 100 + i lands in entry i.
  // Later tests rely on that mapping.
  for (std::uint64_t i = 0; i < 64; ++i) {
    instrument.active.insert(100 + i);
    EXPECT_TRUE(HoldWrapper::defer_identified_release(table, 100 + i, instrument));
  }
  return table;
}

TEST(DeferredReleases, NothingIsRecordedWithoutSupportOrForAnEndedNote) {
  FakeInstrument instrument;
  DeferredReleaseTable table{};
  instrument.active.insert(5);
  instrument.supported = false;
  EXPECT_FALSE(HoldWrapper::defer_identified_release(table, 5, instrument));
  instrument.supported = true;
  EXPECT_FALSE(HoldWrapper::defer_identified_release(table, 6, instrument));
  EXPECT_EQ(table, DeferredReleaseTable{});
}

// Deferring 5 again still returns true, since its release is already recorded, but it takes no
// third entry.
TEST(DeferredReleases, AnIdentityIsRecordedOnce) {
  FakeInstrument instrument;
  instrument.active = {5, 6};
  DeferredReleaseTable table{};
  EXPECT_TRUE(HoldWrapper::defer_identified_release(table, 5, instrument));
  EXPECT_TRUE(HoldWrapper::defer_identified_release(table, 6, instrument));
  EXPECT_TRUE(HoldWrapper::defer_identified_release(table, 5, instrument));
  EXPECT_EQ(table[0], (synth::DeferredRelease{1, 5}));
  EXPECT_EQ(table[1], (synth::DeferredRelease{1, 6}));
  EXPECT_EQ(table[2].occupied, 0u);
}

TEST(DeferredReleases, TheFirstEntryIsPreferredWhenFree) {
  FakeInstrument instrument;
  instrument.active = {5, 6, 7};
  DeferredReleaseTable table{};
  // Filled by hand to leave a gap. New releases fill entries 0 and 1 and do not continue after the
  // occupied entry 3.
  table[3] = {1, 6};
  EXPECT_TRUE(HoldWrapper::defer_identified_release(table, 5, instrument));
  EXPECT_EQ(table[0], (synth::DeferredRelease{1, 5}));
  EXPECT_TRUE(HoldWrapper::defer_identified_release(table, 7, instrument));
  EXPECT_EQ(table[1], (synth::DeferredRelease{1, 7}));
}

// A full table drops entries whose notes have ended, then gives the lowest freed one to the new
// release. With 140, 104 and 163 ended, entries 40, 4 and 63 come free; 999 goes into 4 and the
// other two stay empty.
TEST(DeferredReleases, AFullTableIsPurgedOfEndedNotes) {
  struct Case {
    const char* what;
    std::set<std::uint64_t> ended;
    std::size_t taken;
  };
  const Case cases[] = {
      {"the first entry freed", {100, 110, 140}, 0},
      {"the lowest freed entry", {140, 104, 163}, 4},
      {"only the last entry freed", {163}, 63},
  };
  for (const Case& c : cases) {
    FakeInstrument instrument;
    DeferredReleaseTable table = full_table(instrument);
    for (const std::uint64_t id : c.ended) instrument.active.erase(id);
    instrument.active.insert(999);
    // Created after the set insertions, which allocate, so that the zero count covers the deferral
    // itself.
    test_support::AllocationCounter counter;
    EXPECT_TRUE(HoldWrapper::defer_identified_release(table, 999, instrument)) << c.what;
    EXPECT_EQ(counter.count(), 0u);
    EXPECT_EQ(table[c.taken], (synth::DeferredRelease{1, 999})) << c.what;
    for (std::size_t i = 0; i < 64; ++i) {
      if (i == c.taken) continue;
      EXPECT_EQ(table[i].occupied, c.ended.count(100 + i) ? 0u : 1u) << c.what << " entry " << i;
    }
  }
}

TEST(DeferredReleases, AFullTableOfSoundingNotesRefusesAndStaysAsItWas) {
  FakeInstrument instrument;
  DeferredReleaseTable table = full_table(instrument);
  const DeferredReleaseTable before = table;
  instrument.active.insert(999);
  // Filling the table made queries of its own, so the count starts again here.
  instrument.queries = 0;
  EXPECT_FALSE(HoldWrapper::defer_identified_release(table, 999, instrument));
  EXPECT_EQ(table, before);
  // One query for the new note and one for each entry. A refusal therefore costs a single pass
  // over the table.
  EXPECT_EQ(instrument.queries, 1 + 64);
}

}  // namespace
