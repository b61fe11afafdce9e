#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "pcm/diagnostics.hpp"
#include "test_support/alloc_counter.hpp"

namespace pcm {
namespace {

// Gives the templates the kind() and token() accessors, with public fields so tests can build and
// inspect values directly.
struct Outcome {
  std::uint32_t kind_ = 0;
  std::uint64_t token_ = 0;
  std::uint32_t kind() const { return kind_; }
  std::uint64_t token() const { return token_; }
};
using Sender = RenderEventSender<Outcome>;
const Outcome kStopped{1, 0};

std::uint64_t status(const std::shared_ptr<Sender::Shared>& s) { return s->status_cell->status.load(); }

TEST(RenderEventSender, CapacityMustBeOneToSixtyFour) {
  for (std::uint64_t c : {0u, 65u})
    EXPECT_EQ(display_text(Sender::create(c).error()), "render diagnostics require a capacity in 1..=64");
  // The ring rounds up, so a requested capacity of 1 gets 2 slots while 64 stays 64.
  EXPECT_EQ(Sender::create(1)->second->ring.capacity(), 2u);
  EXPECT_EQ(Sender::create(64)->second->ring.capacity(), 64u);
}

// The limit is the requested 5, not the ring's 8 slots. The sixth send is dropped yet still
// numbered, which gives status 2 * 6 + 1 = 13.
TEST(RenderEventSender, QueuesAtMostItsCapacityAndCountsTheRest) {
  auto [sender, shared] = *Sender::create(5);
  EXPECT_EQ(shared->ring.capacity(), 8u);
  // Counted after create(), which may allocate; the sends themselves must not.
  const std::uint64_t before = test_support::thread_allocation_count();
  for (std::uint64_t i = 0; i < 6; ++i) sender.send(i * 256, 0, kStopped);
  EXPECT_EQ(test_support::thread_allocation_count(), before);
  EXPECT_EQ(shared->ring.len(), 5u);
  EXPECT_EQ(shared->status_cell->dropped.load(), 1u);
  EXPECT_EQ(status(shared), 13u);
  std::array<RenderEventRecord<Outcome>, 8> out{};
  ASSERT_EQ(shared->ring.pop_slice(out), 5u);
  EXPECT_EQ(out[4].sequence, 5u);
  // The fifth record was sent with i = 4, hence frame 4 * 256 = 1024.
  EXPECT_EQ(out[4].frame, 1024u);
}

// The nth outcome sets status to 2n + 1, giving 3, 5 and 7. A completed block whose token matches
// the expected one clears the low bit, turning 7 into 6; the two sends before it leave 7 alone.
TEST(RenderEventSender, StatusNamesTheNewestOutcomeAndANormalBlockAfterIt) {
  auto [sender, shared] = *Sender::create(8);
  std::vector<std::uint64_t> seen;
  for (int i = 0; i < 3; ++i) {
    sender.send(0, 77, kStopped);
    seen.push_back(status(shared));
  }
  sender.send(0, 77, Outcome{kOutcomeCompleted, 78}); // another token: no change
  sender.send(0, 0, Outcome{kOutcomeCompleted, 0});   // no token: no change
  seen.push_back(status(shared));
  sender.send(0, 77, Outcome{kOutcomeCompleted, 77});
  seen.push_back(status(shared));
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{3, 5, 7, 7, 6}));
}

TEST(RenderEventSender, OutcomesLostForGoodUseTheReservedValues) {
  auto [sender, shared] = *Sender::create(8);
  // Starts the outcome count near the top of its range. The next outcome is not queued but counted
  // as dropped, and status takes a reserved value instead of a number.
  sender.set_counters_for_testing((std::uint64_t{1} << 63) - 2, 0);
  sender.send(0, 5, kStopped);
  EXPECT_EQ(status(shared), kStatusLost);
  EXPECT_EQ(shared->status_cell->dropped.load(), 1u);
  EXPECT_EQ(shared->ring.len(), 0u);
  // A matching completed block still registers after the loss, moving status to the second
  // reserved value.
  sender.send(0, 5, Outcome{kOutcomeCompleted, 5});
  EXPECT_EQ(status(shared), kStatusLostReported);
}

struct Engine {
  std::uint64_t probes = 0;
};
struct Probe {
  std::uint64_t frame = 0;
  std::uint32_t track = 0;
  std::uint64_t identity = 0;
};
// Echoes the frame and target, so a report shows which frame and track the reporter asked about.
Probe probe_engine(const Engine&, const ProbeTarget& t, std::uint64_t frame) {
  return {frame, t.track_index, t.instrument_identity};
}
using Reporter = ProbeReporter<Engine, Probe, Outcome>;
using Report = Reporter::Report;

// Values derive from the tag so they can be recognised in reports: tag 5 gives sequence 50. The
// target is track 2 with instrument identity 9.
std::unique_ptr<ProbeRequest> request(std::uint64_t tag, bool track = true) {
  auto r = std::make_unique<ProbeRequest>();
  r->tag = tag;
  r->sequence = tag * 10;
  r->header = 0xABC;
  r->selects = true;
  r->track_selected = track;
  r->target = {2, 9};
  return r;
}

// Pops one report at a time until the ring is empty, so a second call returns just what was added
// since.
std::vector<Report> drain(const std::shared_ptr<Reporter::Shared>& s) {
  std::vector<Report> all;
  Report r{};
  while (s->ring.pop_slice(std::span<Report>(&r, 1)) == 1) all.push_back(r);
  return all;
}

struct ProbeFixture : ::testing::Test {
  // Room for two returned request boxes, which the refused-box test relies on to fill the return
  // ring.
  std::shared_ptr<ProbeRequestSlot> slot = std::make_shared<ProbeRequestSlot>(2);
  Engine engine;
  Reporter::Shared* shared = nullptr;
};

TEST(ProbeReporter, IntervalIsRoundedUpToWholeFrames) {
  EXPECT_EQ(probe_interval_frames(48000, 1000), 48u);
  // 44.1 frames round up to 45, while the 48 kHz case is exact.
  EXPECT_EQ(probe_interval_frames(44100, 1000), 45u);
  EXPECT_EQ(probe_interval_frames(48000, 0), 0u);
}

TEST_F(ProbeFixture, ReportsFallDueOneIntervalAfterThePrevious) {
  auto [reporter, out] = Reporter::create(48000, 1000, 8, slot, probe_engine);
  slot->publish(request(5));
  // 1000 us at 48 kHz is 48 frames. Frame 0 gives no report, and after 148 the next one is due at
  // 196, beyond the last call.
  for (std::uint64_t f : {0u, 100u, 140u, 148u, 190u}) reporter.report(engine, 48000.0f, f, true, Outcome{2, 0});
  auto reports = drain(out);
  ASSERT_EQ(reports.size(), 2u); // at 100, then at 148 (due at 100 + 48); 140 and 190 are not due
  EXPECT_EQ(reports[0].kind, ProbeReportKind::Probe);
  EXPECT_EQ(reports[0].probe.frame, 100u);
  EXPECT_EQ(reports[0].probe.identity, 9u);
  // The report's own frame is one below the probed frame 100.
  EXPECT_EQ(reports[0].frame, 99u);
  EXPECT_EQ(reports[0].header, 0xABCu);
  EXPECT_EQ(reports[0].sequence, 50u);
  EXPECT_EQ(reports[0].instrument_identity, 9u);
  EXPECT_EQ(reports[0].sample_rate, 48000u);
  EXPECT_EQ(reports[1].probe.frame, 148u);
  EXPECT_EQ(out->request_tag.load(), 5u);
  EXPECT_NE(slot->returns->take(), nullptr) << "the request box went home at once";
}

// Walks through the report kinds in order: a rate mismatch, an outcome with its token, a normal
// probe and two clock faults. A ring of 16 leaves room for all five.
TEST_F(ProbeFixture, FaultsAndOutcomesAreReported) {
  auto [reporter, out] = Reporter::create(48000, 1000, 16, slot, probe_engine);
  slot->publish(request(1, false));
  reporter.report(engine, 44100.0f, 64, true, Outcome{2, 0});
  reporter.report(engine, 48000.0f, 80, false, Outcome{1, 33});
  reporter.report(engine, 48000.0f, 512, true, Outcome{2, 0});
  reporter.report(engine, 48000.0f, 256, true, Outcome{2, 0}); // backwards
  // The clock fault persists: frame 1024 is ahead of 512 again, yet it is still reported as a
  // fault.
  reporter.report(engine, 48000.0f, 1024, true, Outcome{2, 0});
  auto reports = drain(out);
  ASSERT_EQ(reports.size(), 5u);
  EXPECT_EQ(reports[0].kind, ProbeReportKind::Fault);
  EXPECT_EQ(reports[0].fault.kind, kFaultRateMismatch);
  EXPECT_EQ(reports[0].fault.observation_rate, 48000u);
  EXPECT_EQ(reports[0].fault.engine_rate, 44100u);
  EXPECT_EQ(reports[0].instrument_identity, 0u) << "no track selected";
  EXPECT_EQ(reports[1].kind, ProbeReportKind::Outcome);
  EXPECT_EQ(reports[1].outcome.token_, 33u);
  EXPECT_EQ(reports[2].kind, ProbeReportKind::Probe);
  for (int i : {3, 4}) {
    EXPECT_EQ(reports[i].kind, ProbeReportKind::Fault) << i;
    EXPECT_EQ(reports[i].fault.kind, kFaultClockBackwards) << i;
  }
}

// An inactive reporter neither writes a report nor takes the request, which stays published in the
// slot.
TEST_F(ProbeFixture, InactiveOrEmptyObservationReportsNothing) {
  auto [reporter, out] = Reporter::create(48000, 1000, 4, slot, probe_engine);
  slot->publish(request(1));
  out->active.store(false);
  reporter.report(engine, 48000.0f, 100, true, Outcome{2, 0});
  EXPECT_TRUE(drain(out).empty());
  EXPECT_NE(slot->published.load(), nullptr) << "not taken while inactive";
}

TEST_F(ProbeFixture, FullReportRingCountsDroppedReports) {
  // One microsecond is 0.048 frames, rounded up to 1, so frames 10, 20 and 30 are all due. The
  // ring rounds a capacity of 1 up to 2 slots, and the third report is dropped.
  auto [reporter, out] = Reporter::create(48000, 1, 1, slot, probe_engine);
  slot->publish(request(1));
  for (std::uint64_t f = 1; f <= 3; ++f) reporter.report(engine, 48000.0f, f * 10, true, Outcome{2, 0});
  EXPECT_EQ(out->ring.len(), 2u);
  EXPECT_EQ(out->dropped_reports.load(), 1u);
}

// A request box the owner's return ring refuses stays with the reporter, which
// takes nothing new until the box has gone home; the render thread neither
// allocates nor frees.
TEST_F(ProbeFixture, RefusedRequestBoxIsKeptUntilTheNextBlock) {
  auto [reporter, out] = Reporter::create(48000, 1000, 8, slot, probe_engine);
  // The first two requests send their boxes home and fill the two-slot return ring.
  for (std::uint64_t tag = 1; tag <= 2; ++tag) {
    slot->publish(request(tag));
    reporter.report(engine, 48000.0f, tag * 100, true, Outcome{2, 0});
  }
  EXPECT_EQ(slot->returns->ring().len(), 2u); // full
  slot->publish(request(3));
  // Built before the allocation count is read, because making a request allocates on this same
  // thread.
  auto fourth = request(4);
  const std::uint64_t before = test_support::thread_allocation_count();
  reporter.report(engine, 48000.0f, 300, true, Outcome{2, 0}); // takes 3, keeps its box
  EXPECT_EQ(out->request_tag.load(), 3u);
  EXPECT_EQ(test_support::thread_allocation_count(), before);
  slot->publish(std::move(fourth));
  reporter.report(engine, 48000.0f, 400, true, Outcome{2, 0});
  EXPECT_EQ(out->request_tag.load(), 3u) << "nothing new while a box is kept";
  // Emptying the return ring makes room for the kept box.
  EXPECT_EQ(slot->returns->drain(), 2u);
  reporter.report(engine, 48000.0f, 500, true, Outcome{2, 0});
  EXPECT_EQ(out->request_tag.load(), 4u);
  // Box 3 went home first, which let the reporter take request 4 and return its box within the
  // same call.
  EXPECT_EQ(slot->returns->drain(), 2u);
}

} // namespace
} // namespace pcm
