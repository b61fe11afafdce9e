/*
 * Tests how passes of steps and strokes are compiled into notes, tie joins, chokes, an ordered
 * event schedule and a timeline, and how notes become MIDI. The compile tests mostly build silent
 * steps, give chosen strings a source and action with sound(), then add strokes with stroke(),
 * which reads that source. compiled() runs the compiler and hands back its result, and events_of()
 * reduces the schedule to comparable rows. Later tests feed hand-made notes and events straight to
 * the MIDI projection and the loop check.
 */
#include "seq/string_performance/finite.hpp"

#include "fixture.hpp"

#include <cmath>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

namespace {

using namespace seq;
using namespace seq::testing;
using K = StringEventKind;

const PhysicalContext kContext = standard_context();

// A step with every string silent and repluck.
PerformanceStep silent_step(std::uint64_t start, std::uint64_t end) {
  PerformanceStep s = step(kContext, start, end);
  for (auto& slot : s.strings) slot.source.reset();
  return s;
}

// Call this before stroke() on the same string: stroke() dereferences the slot's source, which
// silent_step() has emptied.
PerformanceStep& sound(PerformanceStep& s, std::uint8_t string, StringAction action,
                       std::uint8_t fret = 0) {
  s.strings[string] = StringSlot{source(kContext, string, fret), action};
  return s;
}

CompiledStringPerformance compiled(const std::vector<Pass>& passes, PerformanceOptions options = {}) {
  auto r = finite::compile(kContext, passes, options);
  if (!r) {
    ADD_FAILURE() << display_text(r.error());
    // A failed compile leaves no value to return, and ASSERT macros need a void function, so the
    // error is recorded first and the run aborts.
    std::abort();
  }
  return std::move(*r);
}

struct Ev {
  K kind;
  std::uint8_t string;
  std::uint64_t frame;
  std::uint8_t key;
  friend bool operator==(const Ev&, const Ev&) = default;
  // GoogleTest finds PrintTo() by argument-dependent lookup. The casts to int keep std::uint8_t
  // values from printing as characters.
  friend void PrintTo(const Ev& e, std::ostream* os) {
    *os << "{" << int(e.kind) << " s" << int(e.string) << " @" << e.frame << " k" << int(e.key) << "}";
  }
};

std::vector<Ev> events_of(const CompiledStringPerformance& c) {
  std::vector<Ev> v;
  for (const StringEvent& e : c.schedule()) {
    // A choke's key is filler carried over from earlier events, so it becomes 0 here and expected
    // lists need not track it.
    v.push_back({e.kind, e.string, e.frame, e.kind == K::Choke ? std::uint8_t{0} : e.key});
  }
  return v;
}

TEST(FiniteCompile, ReplucksMakeNotesAndTiesExtendTheLastOne) {
  PerformanceStep a = silent_step(0, 1000);
  sound(a, 2, StringAction::Repluck);
  sound(a, 0, StringAction::Repluck);
  // Ids number strokes from 1 in list order across the steps, so these are 1 to 4 and string 2
  // owns 1, 3 and 4. Step b's strokes take 5 and 6, and step c's takes 7.
  a.strokes = {stroke(a, 2, 0, 200), stroke(a, 0, 10, 500), stroke(a, 2, 300, 400), stroke(a, 2, 600, 700)};
  PerformanceStep b = silent_step(1000, 2000);
  sound(b, 2, StringAction::Tie);
  sound(b, 0, StringAction::Repluck);
  b.tie_release_lead = 100;
  b.strokes = {stroke(b, 0, 1000, 1500), stroke(b, 2, 1200, 1300)};  // the tie ignores string 2's stroke
  PerformanceStep c = silent_step(2000, 3000);
  sound(c, 0, StringAction::Repluck);
  c.strokes = {stroke(c, 0, 2000, 2100)};

  const auto out = compiled({{a, b, c}});
  ASSERT_EQ(out.notes[2].size(), 3u);
  EXPECT_EQ(out.notes[2][0].id, 1u);
  EXPECT_EQ(out.notes[2][1].id, 3u);
  EXPECT_EQ(out.notes[2][2].id, 4u);
  EXPECT_EQ(out.notes[2][0].end, 200u);
  EXPECT_EQ(out.notes[2][1].end, 400u);
  EXPECT_EQ(out.notes[2][2].end, 1900u);  // tie step end minus the release lead
  ASSERT_EQ(out.notes[0].size(), 3u);
  EXPECT_EQ(out.notes[0][1].id, 5u);
  EXPECT_EQ(out.notes[0][2].id, 7u);  // ids count the stroke the tie ignored
  // The join names the held note's id, then pass, step and string: note 4 is extended in pass 0,
  // step 1, on string 2.
  EXPECT_EQ(out.tie_joins, (std::vector<TieJoin>{{4, 0, 1, 2}}));
  EXPECT_TRUE(out.chokes.empty());
  EXPECT_EQ(out.exit_sources[0], source(kContext, 0, 0));
  EXPECT_FALSE(out.exit_sources[2]);  // step c replucks string 2 without a stroke
  EXPECT_FALSE(out.exit_sources[1]);
  EXPECT_EQ(out.notes[2][0].source, source(kContext, 2, 0));
  EXPECT_EQ(out.notes[2][0].level, 0.5f);

  const StringTimeline& t = out.timeline;
  EXPECT_EQ(t.duration(), 3000u);
  EXPECT_FALSE(t.looping());
  EXPECT_TRUE(t.cycle().empty());
  EXPECT_TRUE(t.finish().empty());
  EXPECT_TRUE(t.ending().empty());
  ASSERT_EQ(t.stop().size(), 6u);
  for (std::uint8_t s = 0; s < 6; ++s) {
    EXPECT_EQ(t.stop()[s], (StringEventPayload{K::Choke, 0, 0.0f, 0.0f, s}));
  }
  EXPECT_EQ(t.entry().size(), 12u);
}

TEST(FiniteCompile, TieNeverEndsANoteBeforeItStarts) {
  // Only a return tie's own stroke can start after its step's end minus the lead.
  PerformanceStep a = silent_step(0, 1000);
  sound(a, 1, StringAction::Tie);
  a.tie_release_lead = 900;
  a.strokes = {stroke(a, 1, 500, 600)};
  PerformanceOptions options;
  options.return_ties[1] = true;
  // The step end minus the lead is 1000 - 900 = 100, before the stroke at 500, so the end is
  // raised to start + 1 = 501 and the note keeps a positive length.
  const auto out = compiled({{a}}, options);
  ASSERT_EQ(out.notes[1].size(), 1u);
  EXPECT_EQ(out.notes[1][0].end, 501u);
  EXPECT_TRUE(out.notes[1][0].return_pick);

  // A stroke at 50 starts before frame 100, so the note ends there and the stroke's own end at 600
  // is not used.
  a.strokes = {stroke(a, 1, 50, 600)};
  EXPECT_EQ(compiled({{a}}, options).notes[1][0].end, 100u);
}

TEST(FiniteCompile, ChokeEndsTheHeldNoteAtItsStep) {
  PerformanceStep a = silent_step(0, 1000);
  sound(a, 4, StringAction::Repluck);
  sound(a, 3, StringAction::Repluck);
  a.strokes = {stroke(a, 4, 0, 300), stroke(a, 3, 0, 1000)};
  PerformanceStep b = silent_step(1000, 2000);
  sound(b, 4, StringAction::Choke);
  sound(b, 3, StringAction::Choke);
  b.strokes = {stroke(b, 4, 1000, 1500)};  // ignored: the string is choked
  PerformanceStep c = silent_step(2000, 3000);
  sound(c, 4, StringAction::Choke);  // nothing held: a choke event but no note changes

  const auto out = compiled({{a, b, c}});
  ASSERT_EQ(out.notes[4].size(), 1u);
  EXPECT_EQ(out.notes[4][0].end, 1000u);  // extended from 300 to the choke point
  EXPECT_EQ(out.notes[3][0].end, 1000u);
  // Step b chokes strings 3 and 4 at 1000 and step c chokes string 4 again at 2000, which makes
  // three events although only two notes were held.
  ASSERT_EQ(out.chokes.size(), 3u);
  EXPECT_EQ(out.chokes[0].string, 3);
  EXPECT_EQ(out.chokes[0].frame, 1000u);
  EXPECT_EQ(out.chokes[1].string, 4);
  EXPECT_EQ(out.chokes[2].frame, 2000u);
  EXPECT_FALSE(out.exit_sources[4]);
  // Starts and ends at one frame follow the stroke ids, chokes the string index.
  EXPECT_EQ(events_of(out), (std::vector<Ev>{{K::Attack, 4, 0, 59},
                                             {K::Attack, 3, 0, 55},
                                             {K::Release, 4, 1000, 59},
                                             {K::Release, 3, 1000, 55},
                                             {K::Choke, 3, 1000, 0},
                                             {K::Choke, 4, 1000, 0},
                                             {K::Choke, 4, 2000, 0}}));
}

// Frame 100 is both the end of step a's notes and the start of step b, so it shows the order of
// the kinds. Releasing string 5 before its new attack on the same key 64 keeps that release from
// ending the new note.
TEST(FiniteCompile, OrdersReleaseChokeAttackAtOneFrame) {
  PerformanceStep a = silent_step(0, 100);
  for (std::uint8_t s : {0, 3, 5}) sound(a, s, StringAction::Repluck);
  a.strokes = {stroke(a, 5, 0, 100), stroke(a, 0, 10, 100), stroke(a, 3, 20, 100)};
  PerformanceStep b = silent_step(100, 200);
  sound(b, 0, StringAction::Repluck, 2);
  sound(b, 3, StringAction::Choke);
  sound(b, 5, StringAction::Repluck);
  b.strokes = {stroke(b, 0, 100, 200), stroke(b, 5, 100, 200)};
  const auto out = compiled({{a, b}});
  EXPECT_EQ(events_of(out), (std::vector<Ev>{{K::Attack, 5, 0, 64},
                                             {K::Attack, 0, 10, 40},
                                             {K::Attack, 3, 20, 55},
                                             {K::Release, 5, 100, 64},
                                             {K::Release, 0, 100, 40},
                                             {K::Release, 3, 100, 55},
                                             {K::Choke, 3, 100, 0},
                                             {K::Attack, 0, 100, 42},
                                             {K::Attack, 5, 100, 64},
                                             {K::Release, 0, 200, 42},
                                             {K::Release, 5, 200, 64}}));
  // Filler: a Release repeats the last Attack's detune and level, a Choke the last key.
  const auto schedule = out.schedule();
  EXPECT_EQ(schedule[4].level, a.strokes[2].level);
  EXPECT_EQ(schedule[6].key, 55);
  EXPECT_EQ(out.chokes[0].key, 55);
}

TEST(FiniteCompile, SameKeyTakeoverDropsTheEarlierRelease) {
  PerformanceStep a = silent_step(0, 1000);
  sound(a, 1, StringAction::Repluck);
  // The second stroke starts at 400 while the first would last to 600. Both use key 45, so a
  // release at 600 would cut off the new note; the schedule leaves it out and keeps the one at
  // 800.
  a.strokes = {stroke(a, 1, 0, 600, 0.001f), stroke(a, 1, 400, 800, 1.0f)};
  const auto out = compiled({{a}});
  EXPECT_EQ(events_of(out), (std::vector<Ev>{{K::Attack, 1, 0, 45},
                                             {K::Attack, 1, 400, 45},
                                             {K::Release, 1, 800, 45}}));

  const auto midi = compile::project_midi(out.notes);
  ASSERT_TRUE(midi);
  // The MIDI notes do not overlap on one key: the first is cut at 400, where the second starts.
  // Levels 0.001 and 1.0 become velocities 1 and 127.
  EXPECT_EQ((*midi)[1], (std::vector<MidiNote>{{0, 400, 45, 1}, {400, 800, 45, 127}}));
  for (std::size_t s = 0; s < 6; ++s) {
    if (s != 1) {
      EXPECT_TRUE((*midi)[s].empty());
    }
  }
}

TEST(FiniteCompile, ReturnTiePicksTheFirstStrokeAndHoldsItThroughPasses) {
  const auto pass = [](std::uint64_t at) {
    PerformanceStep a = silent_step(at, at + 1000);
    sound(a, 0, StringAction::Tie);
    // The return tie in pass 0 picks the stroke at 100 as its source. The stroke at 300 and those
    // of the second pass add no notes, because the string is already held.
    a.strokes = {stroke(a, 0, at + 100, at + 200), stroke(a, 0, at + 300, at + 400)};
    PerformanceStep b = silent_step(at + 1000, at + 2000);
    sound(b, 0, StringAction::Tie);
    b.tie_release_lead = 10;
    return Pass{a, b};
  };
  PerformanceOptions options;
  options.return_ties[0] = true;
  const auto out = compiled({pass(0), pass(2000)}, options);
  ASSERT_EQ(out.notes[0].size(), 1u);
  const PhysicalNote& held = out.notes[0][0];
  EXPECT_TRUE(held.return_pick);
  EXPECT_EQ(held.id, 1u);
  EXPECT_EQ(held.start, 100u);
  // The last tie step ends at 4000 with a lead of 10, which gives 3990. Each of the four tie steps
  // records a join to id 1, the picking step included.
  EXPECT_EQ(held.end, 3990u);
  EXPECT_EQ(out.tie_joins, (std::vector<TieJoin>{{1, 0, 0, 0}, {1, 0, 1, 0}, {1, 1, 0, 0}, {1, 1, 1, 0}}));
  EXPECT_EQ(out.exit_sources[0], source(kContext, 0, 0));
}

TEST(FiniteCompile, FreshEntryReplucksTheFirstStepOfEveryPass) {
  const auto pass = [](std::uint64_t at) {
    PerformanceStep a = silent_step(at, at + 1000);
    sound(a, 0, StringAction::Tie);
    a.strokes = {stroke(a, 0, at, at + 500)};
    return Pass{a};
  };
  PerformanceOptions options;
  // With fresh_entry the tie in a pass's first step acts as a repluck, so each pass gets its own
  // note, ending with its stroke, and no join is recorded.
  options.fresh_entry = true;
  const auto out = compiled({pass(0), pass(1000)}, options);
  ASSERT_EQ(out.notes[0].size(), 2u);
  EXPECT_FALSE(out.notes[0][0].return_pick);
  EXPECT_EQ(out.notes[0][0].end, 500u);
  EXPECT_EQ(out.notes[0][1].id, 2u);
  EXPECT_TRUE(out.tie_joins.empty());
}

TEST(FiniteCompile, ReturnsValidationErrorsUnchanged) {
  std::vector<Pass> passes(17, Pass{});
  auto many = finite::compile(kContext, passes, {});
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error(), StringPerformanceError::of(StringPerformanceErrorKind::SizeBound));

  PerformanceStep a = silent_step(0, 1000);
  PerformanceStep b = silent_step(1000, 2000);
  // String 3 is silent and unstruck in both steps, so the tie at step 1 has no note to hold.
  b.strings[3].action = StringAction::Tie;
  auto tie = finite::compile(kContext, std::vector<Pass>{{a, b}}, {});
  ASSERT_FALSE(tie);
  EXPECT_EQ(display_text(tie.error()), "tie has no matching prior physical attack at pass 0, step 1, string 3");

  PerformanceStep c = silent_step(0, 1000);
  sound(c, 2, StringAction::Repluck);
  c.strokes = {stroke(c, 2, 5, 10), stroke(c, 2, 5, 20)};
  auto duplicate = finite::compile(kContext, std::vector<Pass>{{c}}, {});
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(display_text(duplicate.error()),
            "invalid performance input: duplicate attack frame on one physical string");
}

TEST(FiniteCompile, TimelineWalksTheScheduleAndStops) {
  Pass pass = plain_pass(kContext, 0, 2, 1000);
  PerformanceOptions options;
  // The steps end at 2000; the declared end adds one silent frame, and the timeline takes its
  // duration from that end.
  options.end_frame = 2001;
  const auto out = compiled({pass}, options);
  EXPECT_EQ(out.timeline.duration(), 2001u);
  auto cursor = rhythm::FrameCursor::create(out.timeline, {64, 1500, 1});
  ASSERT_TRUE(cursor);
  std::vector<rhythm::EmittedEvent<StringEventPayload>> buffer(64);
  auto p = cursor->preview(out.timeline, 1500, std::span(buffer));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->event_count, 18u);  // six attacks, six releases and six attacks at 1000
  EXPECT_EQ(buffer[6].payload.kind, K::Release);
  EXPECT_EQ(buffer[6].offset, 1000u);
  ASSERT_TRUE(cursor->commit(out.timeline, *p, 1500, 18));
  // After a stop the next block gives one choke per string at its first frame, instead of the
  // releases due at 2000.
  ASSERT_TRUE(cursor->request_stop());
  p = cursor->preview(out.timeline, 1500, std::span(buffer));
  ASSERT_TRUE(p);
  ASSERT_EQ(p->event_count, 6u);
  for (std::uint8_t s = 0; s < 6; ++s) {
    EXPECT_EQ(buffer[s].payload, (StringEventPayload{K::Choke, 0, 0.0f, 0.0f, s}));
    EXPECT_EQ(buffer[s].offset, 0u);
  }
}

TEST(MidiProjection, RefusesDetunedNotes) {
  std::array<std::vector<PhysicalNote>, 6> notes;
  notes[3].push_back(PhysicalNote{0, 10, 0.0f, 0.5f, 3, 55, {}, 1, false});
  notes[4].push_back(PhysicalNote{0, 10, 0.5f, 0.5f, 4, 59, {}, 2, false});
  auto r = compile::project_midi(notes);
  ASSERT_FALSE(r);
  EXPECT_EQ(display_text(r.error()), "MIDI detune needs an explicit bend-aware projection");
  notes[4][0].detune_cents = NAN;
  EXPECT_FALSE(compile::project_midi(notes));
  // Negative zero equals zero by value and passes, whereas NaN equals nothing and was refused
  // above.
  notes[4][0].detune_cents = -0.0f;
  EXPECT_TRUE(compile::project_midi(notes));
}

TEST(MidiProjection, VelocityIsTheRoundedLevel) {
  // Velocity is level times 127, rounded, then raised to 1 if it would be 0: 0.5 gives 63.5 and so
  // 64, 0.496 gives 62.99 and so 63, and 0.001 gives 0.127 and so 1.
  const std::pair<float, int> cases[] = {{0.001f, 1}, {1.0f, 127}, {0.5f, 64}, {0.496f, 63}};
  for (const auto& [level, velocity] : cases) {
    std::array<std::vector<PhysicalNote>, 6> notes;
    notes[0].push_back(PhysicalNote{5, 10, 0.0f, level, 0, 40, {}, 1, false});
    auto r = compile::project_midi(notes);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)[0][0].velocity, velocity) << level;
  }
}

StringEvent attack(std::uint64_t frame, float level = 0.5f) {
  return StringEvent{K::Attack, 40, 0.0f, level, 0, frame};
}
StringEvent release(std::uint64_t frame, float detune = 0.0f) {
  return StringEvent{K::Release, 40, detune, 0.5f, 0, frame};
}

TEST(LoopStationarity, ComparesTheSecondAndThirdCycle) {
  // With a cycle of 100 the compared windows are [100, 200) and [200, 300). The levels 0.9 at 0
  // and 0.1 at 300 lie outside both and must not matter.
  const std::vector<StringEvent> steady = {attack(0, 0.9f), attack(100), release(150), attack(200),
                                           release(250),     attack(300, 0.1f)};
  EXPECT_TRUE(finite::loop_cycle_is_stationary(steady, 100));

  std::vector<StringEvent> level = steady;
  level[3].level = std::nextafter(0.5f, 1.0f);
  EXPECT_FALSE(finite::loop_cycle_is_stationary(level, 100));

  std::vector<StringEvent> filler = steady;
  // Detune on a release is filler, so 3.0 against 0.0 still counts as the same cycle.
  filler[4] = release(250, 3.0f);
  EXPECT_TRUE(finite::loop_cycle_is_stationary(filler, 100));

  std::vector<StringEvent> moved = steady;
  moved[4].frame = 251;
  EXPECT_FALSE(finite::loop_cycle_is_stationary(moved, 100));

  std::vector<StringEvent> extra = steady;
  // Inserted before the attack at 300 to keep the list sorted by frame; the third window now has
  // one more event than the second.
  extra.insert(extra.begin() + 5, attack(299));
  EXPECT_FALSE(finite::loop_cycle_is_stationary(extra, 100));

  // The position is carried between calls and moves forward: index 0 at frame 0 is skipped, then 1
  // and 2 are returned, and the attack at 200 ends the search because the window excludes its end.
  std::size_t position = 0;
  EXPECT_EQ(finite::next_event_in_window(steady, position, 100, 200), 1u);
  EXPECT_EQ(finite::next_event_in_window(steady, position, 100, 200), 2u);
  EXPECT_EQ(finite::next_event_in_window(steady, position, 100, 200), std::nullopt);
}

} // namespace
