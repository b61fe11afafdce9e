// The modular operations of the voice pool: identified notes, latches,
// per-note expression, probes and checkpoints, over a recording voice kind.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "synth/instruments/voice/pool.hpp"
#include "test_support/alloc_counter.hpp"

namespace {

using synth::IdentifiedNoteOn;
using synth::NoteExpression;
using synth::VoicePoolLayout;
using synth::VoiceProbe;
using synth::VoiceQuery;

// A voice that makes no sound and only records what the pool asks of it. Neither release nor choke
// clears is_sounding, so a released voice stays in its release until a test silences it by hand.
// That lets the tests examine the releasing state for as long as they need.
struct NoteVoice {
  bool is_sounding = false;
  bool gated = false;
  bool choked = false;
  int starts = 0;
  int releases = 0;
  std::uint8_t started_key = 0;
  float started_velocity = 0.0f;
  NoteExpression started_expression{};
  // The last expression of each path, and which path ran last.
  NoteExpression at_once{};
  NoteExpression targets{};
  NoteExpression smoothed{};
  int expression_calls = 0;
  // Checkpoint state: what the voice copies, and what makes it copyable.
  int node_state = 0;
  int shape = 0;
  int build = 0;

  bool sounding() const noexcept { return is_sounding; }
  // A voice that sounds but is not held is releasing; the tests recognise a release by this
  // difference.
  bool held() const noexcept { return is_sounding && gated; }
  void start(std::uint8_t key, float, float velocity) noexcept {
    is_sounding = gated = true;
    choked = false;
    started_key = key;
    started_velocity = velocity;
    ++starts;
  }
  // Goes through start, so starts counts plain and identified notes together. The record's
  // expression gets its own field and does not raise expression_calls, which keeps it apart from
  // the three expression paths below.
  void start_identified(const IdentifiedNoteOn& record) noexcept {
    start(record.key, record.detune_cents, record.velocity);
    started_expression = record.expression;
  }
  void set_expression_at_once(const NoteExpression& e) noexcept {
    at_once = e;
    ++expression_calls;
  }
  void update_expression(const NoteExpression& e) noexcept {
    targets = e;
    ++expression_calls;
  }
  void update_expression_smoothed(const NoteExpression& e) noexcept {
    smoothed = e;
    ++expression_calls;
  }
  void release() noexcept {
    gated = false;
    ++releases;
  }
  void choke() noexcept {
    gated = false;
    choked = true;
  }
  void render(std::span<float>, std::span<float>) noexcept {}
  // The shape is tested before any field is written, so a refused copy leaves the voice as it was.
  // The recording counters, shape and build are not copied.
  bool copy_from_checkpoint(const NoteVoice& twin) noexcept {
    if (twin.shape != shape) return false;
    node_state = twin.node_state;
    is_sounding = twin.is_sounding;
    gated = twin.gated;
    return true;
  }
  // Looks at build alone. A twin can therefore match here and still be refused by
  // copy_from_checkpoint because its shape differs.
  bool matches_checkpoint(const NoteVoice& twin) const noexcept { return twin.build == build; }
};

using Pool = synth::VoicePool<NoteVoice>;

Pool make_pool(std::size_t n) { return Pool::construct_from_layout(VoicePoolLayout::of(n), std::vector<NoteVoice>(n)); }

// Detune and expression keep the record's defaults; a test that needs others sets them on the
// result.
IdentifiedNoteOn note(std::uint64_t id, std::uint8_t key, float velocity = 0.8f) {
  IdentifiedNoteOn record;
  record.note_id = id;
  record.key = key;
  record.velocity = velocity;
  return record;
}

TEST(VoicePoolIdentified, VelocityByteZeroReleasesTheIdentity) {
  struct Case {
    float velocity;
    bool starts;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The velocity counts as a byte from 0 to 127, rounded: 0.003 * 127 is 0.38 and gives 0, while
  // 0.004 * 127 is 0.51 and gives 1. NaN and negative values count as 0 as well.
  const Case cases[] = {{0.0f, false}, {0.003f, false}, {nan, false}, {-1.0f, false}, {0.004f, true}, {1.0f, true}};
  for (const Case& c : cases) {
    // Both ways of starting an identified note must follow the same velocity rule.
    for (const bool with_expression : {false, true}) {
      Pool pool = make_pool(2);
      // Identity 7 takes voice 0, so a start of identity 8 shows on voice 1.
      ASSERT_TRUE(pool.identified_retrigger(note(7, 60)));
      const bool answer = with_expression ? pool.identified_note_on(note(8, 61, c.velocity), NoteExpression{})
                                          : pool.identified_retrigger(note(8, 61, c.velocity));
      // A byte-0 note-on of the unknown identity 8 finds nothing to release and answers false.
      EXPECT_EQ(answer, c.starts) << c.velocity;
      EXPECT_EQ(pool.is_identified_note_active(8).first, c.starts) << c.velocity;
      EXPECT_EQ(pool.voices()[1].starts, c.starts ? 1 : 0) << c.velocity;
      // The voice receives the float itself and not the rounded byte: 0.004 arrives as 0.004.
      if (c.starts) EXPECT_EQ(pool.voices()[1].started_velocity, c.velocity);
      // A byte-0 note-on of the sounding identity releases it.
      EXPECT_EQ(with_expression ? pool.identified_note_on(note(7, 60, c.velocity), NoteExpression{})
                                : pool.identified_retrigger(note(7, 60, c.velocity)),
                !c.starts)
          << c.velocity;
      // With a velocity that starts notes, the second note-on of identity 7 is refused and voice 0
      // keeps its gate; with byte 0 it is released and the gate drops.
      EXPECT_EQ(pool.voices()[0].gated, c.starts) << c.velocity;
    }
  }
}

TEST(VoicePoolIdentified, ASoundingIdentityIsNeverStartedTwice) {
  Pool pool = make_pool(4);
  ASSERT_TRUE(pool.identified_retrigger(note(5, 60)));
  // Another key makes no difference: the identity alone decides the refusal.
  EXPECT_FALSE(pool.identified_retrigger(note(5, 62)));
  // Still refused while releasing.
  ASSERT_TRUE(pool.release_identified(5, false, 0));
  EXPECT_TRUE(pool.voices()[0].sounding());
  EXPECT_FALSE(pool.voices()[0].held());
  EXPECT_FALSE(pool.identified_note_on(note(5, 62), NoteExpression{}));
  // Only the first start advanced the counter; a refused note-on must not use up an age stamp.
  EXPECT_EQ(pool.age_counter(), 1u);
  EXPECT_EQ(pool.voices()[1].starts, 0);
  // Once its voice fell silent the identity may start again.
  pool.voices()[0].is_sounding = false;
  EXPECT_TRUE(pool.identified_retrigger(note(5, 62)));
}

TEST(VoicePoolIdentified, IdentifiedKeysAreLimitedAndNeverMatchPlainKeys) {
  Pool pool = make_pool(3);
  pool.note_on(200, 0.0f, 1.0f);
  EXPECT_EQ(pool.key(0), 200);
  ASSERT_TRUE(pool.identified_retrigger(note(1, 200)));
  // The pool stores an identified key limited to 127, yet the voice itself still starts with 200.
  // A plain note keeps 200 in both.
  EXPECT_EQ(pool.key(1), 127);
  EXPECT_EQ(pool.voices()[1].started_key, 200);
  ASSERT_TRUE(pool.identified_retrigger(note(2, 64)));
  // Identified notes do not count as sounding keys and are not reused or
  // released by plain note commands on their key.
  EXPECT_FALSE(pool.is_key_sounding(64));
  // The third voice was started with key 64, but under an identity, so this note-off must pass it
  // by.
  pool.note_off(64);
  EXPECT_TRUE(pool.voices()[2].held());
  // An identified note-on never reuses a voice for its key; with no voice
  // free or releasing it steals the oldest (voice 0).
  ASSERT_TRUE(pool.identified_retrigger(note(3, 200)));
  EXPECT_EQ(pool.is_identified_note_active(3), (std::pair<bool, std::size_t>{true, 0}));
  // The plain note on key 200 lost its voice to identity 3. The new note also carries 200, but
  // identified notes do not count as sounding keys.
  EXPECT_FALSE(pool.is_key_sounding(200));
}

TEST(VoicePoolIdentified, LatchedReleaseWaitsForItsLatchKeyAndTheHold) {
  Pool pool = make_pool(2);
  ASSERT_TRUE(pool.identified_retrigger(note(9, 60)));
  ASSERT_TRUE(pool.release_identified(9, true, 40));
  EXPECT_TRUE(pool.voices()[0].held());
  // The note's own key is up, and the latch alone now keeps the gate open until key 40 is
  // released.
  EXPECT_TRUE(pool.hold_state(0).latched);
  EXPECT_FALSE(pool.hold_state(0).key_down);
  // A second release of the same note changes nothing.
  EXPECT_TRUE(pool.release_identified(9, false, 0));
  EXPECT_TRUE(pool.voices()[0].held());
  // Key 41 is not the latch key, so nothing may change.
  pool.release_key(41);
  EXPECT_TRUE(pool.voices()[0].held());
  pool.release_key(40);
  EXPECT_FALSE(pool.voices()[0].held());
  EXPECT_FALSE(pool.hold_state(0).latched);

  // With the hold on when the latch key comes, the hold ends the note.
  ASSERT_TRUE(pool.identified_retrigger(note(10, 61)));
  // The index is looked up, so the test does not depend on which voice the pool hands out.
  const std::size_t v = pool.is_identified_note_active(10).second;
  ASSERT_TRUE(pool.release_identified(10, true, 40));
  pool.set_hold(true);
  // This settles the latch, but the hold still keeps the note, so its release is put off until the
  // hold ends.
  pool.release_key(40);
  EXPECT_TRUE(pool.voices()[v].held());
  pool.set_hold(false);
  EXPECT_FALSE(pool.voices()[v].held());

  // A plain identified release under hold sounds until the hold ends.
  ASSERT_TRUE(pool.identified_retrigger(note(11, 62)));
  const std::size_t w = pool.is_identified_note_active(11).second;
  pool.set_hold(true);
  ASSERT_TRUE(pool.release_identified(11, false, 0));
  EXPECT_TRUE(pool.voices()[w].held());
  pool.set_hold(false);
  EXPECT_FALSE(pool.voices()[w].held());
  // An identity that no voice carries answers false.
  EXPECT_FALSE(pool.release_identified(12, false, 0));
}

TEST(VoicePoolIdentified, ReleaseKeyTreatsPlainAndIdentifiedVoicesAlike) {
  Pool pool = make_pool(2);
  pool.note_on(50, 0.0f, 1.0f);
  ASSERT_TRUE(pool.identified_retrigger(note(3, 51)));
  // The latch key is independent of the note's own key: the voice plays 51 and waits for 7.
  ASSERT_TRUE(pool.release_identified(3, true, 7));
  // Only the latched voice goes; the plain voice's key is still down.
  pool.release_key(7);
  EXPECT_TRUE(pool.voices()[0].held());
  EXPECT_FALSE(pool.voices()[1].held());
}

TEST(VoicePoolIdentified, ExpressionsAreSanitisedAndTakeTheirPath) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // One value for each rule: 300 comes down to 120, 2 comes down to 1, NaN becomes 0 and -0.5
  // rises to 0.
  const NoteExpression raw{300.0f, 2.0f, nan, -0.5f};
  const NoteExpression clean{120.0f, 1.0f, 0.0f, 0.0f};
  Pool pool = make_pool(2);
  IdentifiedNoteOn record = note(4, 60);
  record.expression = raw;
  // Two expressions arrive here. The record's goes in with the start and the argument is applied
  // at once afterwards; each is sanitised on its own and neither replaces the other.
  ASSERT_TRUE(pool.identified_note_on(record, NoteExpression{-130.0f, 0.5f, 0.25f, nan}));
  // A reference into the pool, so the checks below see each later update.
  const NoteVoice& voice = pool.voices()[0];
  EXPECT_EQ(voice.started_expression, clean);
  EXPECT_EQ(voice.at_once, (NoteExpression{-120.0f, 0.5f, 0.25f, 0.0f}));
  EXPECT_TRUE(pool.update_identified_expression(4, raw));
  EXPECT_EQ(voice.targets, clean);
  EXPECT_TRUE(pool.update_identified_note(4, NoteExpression{1.0f, 0.5f, 0.5f, 0.5f}));
  EXPECT_EQ(voice.smoothed, (NoteExpression{1.0f, 0.5f, 0.5f, 0.5f}));
  // One call for each path: at once, targets and smoothed. The expression that came with the start
  // is not counted.
  EXPECT_EQ(voice.expression_calls, 3);
  EXPECT_FALSE(pool.update_identified_expression(99, raw));
  EXPECT_FALSE(pool.update_identified_note(99, raw));
  // The updates for identity 99 found no voice, so the count has to stay at 3.
  EXPECT_EQ(voice.expression_calls, 3);
  // A retrigger carries no separate expression.
  ASSERT_TRUE(pool.identified_retrigger(note(5, 61)));
  EXPECT_EQ(pool.voices()[1].expression_calls, 0);
}

TEST(VoicePoolIdentified, TheLowestSoundingVoiceAnswersForAnIdentity) {
  Pool pool = make_pool(3);
  ASSERT_TRUE(pool.identified_retrigger(note(6, 60)));
  // Voice 0 falls silent; the identity then starts on voice 1, and a stale
  // slot on a silent voice is not reported.
  pool.voices()[0].is_sounding = false;
  // Voice 0 still carries identity 6 in its slot, and only its silence keeps it from answering.
  ASSERT_TRUE(pool.identified_retrigger(note(6, 60)));
  EXPECT_EQ(pool.is_identified_note_active(6), (std::pair<bool, std::size_t>{true, 1}));
  // The index is 0 when nothing is found, so it means something only when the first part is true.
  EXPECT_EQ(pool.is_identified_note_active(7), (std::pair<bool, std::size_t>{false, 0}));
}

TEST(VoicePoolIdentified, ProbesSelectNewestIndexOrIdentity) {
  Pool pool = make_pool(4);
  // With no voice sounding, even the newest query has no answer.
  EXPECT_FALSE(pool.probe_note(VoiceQuery::newest()));
  pool.note_on(40, 0.0f, 1.0f);
  ASSERT_TRUE(pool.identified_retrigger(note(77, 41)));
  // Key 42 is started last and then released. It stays the newest because its voice still sounds,
  // and its probe reads as releasing.
  pool.note_on(42, 0.0f, 1.0f);
  pool.note_off(42);
  struct Case {
    VoiceQuery query;
    std::optional<VoiceProbe> probe;
  };
  // A probe holds the identity if there is one, whether the voice is releasing, its index and its
  // key. Voice 3 never started, and 200 lies beyond the four voices; both give an empty answer.
  const Case cases[] = {
      {VoiceQuery::newest(), VoiceProbe{std::nullopt, true, 2, 42}},
      {VoiceQuery::at(1), VoiceProbe{77, false, 1, 41}},
      {VoiceQuery::at(0), VoiceProbe{std::nullopt, false, 0, 40}},
      {VoiceQuery::at(3), std::nullopt},
      {VoiceQuery::at(200), std::nullopt},
      {VoiceQuery::identity(77), VoiceProbe{77, false, 1, 41}},
      {VoiceQuery::identity(78), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pool.probe_note(c.query), c.probe) << static_cast<int>(c.query.kind) << " " << int(c.query.index);
  }
  // A choked voice reads as releasing.
  pool.choke_all();
  EXPECT_TRUE(pool.probe_note(VoiceQuery::at(0))->releasing);
  // After a reset the sounding voices all have stamp 0: the higher index.
  pool.reset();
  // Voices 0 to 2 still sound and tie on their stamps; voice 3 is silent and cannot win despite
  // its higher index.
  EXPECT_EQ(pool.probe_note(VoiceQuery::newest())->index, 2);
}

// Builds three voices in different states: voice 0 plays plain key 30, voice 1 plays identity 12
// latched to key 9, and voice 2 is silent. The hold is on as well, so a copy has both kinds of
// bookkeeping to carry over.
Pool sounding_pool(int build, int shape, int state) {
  Pool pool = make_pool(3);
  for (NoteVoice& v : pool.voices()) {
    v.build = build;
    v.shape = shape;
  }
  pool.note_on(30, 0.0f, 1.0f);
  EXPECT_TRUE(pool.identified_retrigger(note(12, 31)));
  EXPECT_TRUE(pool.release_identified(12, true, 9));
  pool.set_hold(true);
  for (NoteVoice& v : pool.voices()) v.node_state = state;
  return pool;
}

TEST(VoicePoolCheckpoint, CopyTakesVoicesAndBookkeeping) {
  const Pool checkpoint = sounding_pool(1, 1, 42);
  Pool live = make_pool(3);
  // Build has to agree for the match and shape for the copy, so both are set before either is
  // tried.
  for (NoteVoice& v : live.voices()) v.build = v.shape = 1;
  ASSERT_TRUE(live.checkpoint_matches(checkpoint));
  // Counting starts once both pools exist, so only the copy itself is measured.
  test_support::AllocationCounter allocations;
  live.copy_from_checkpoint(checkpoint);
  EXPECT_EQ(allocations.count(), 0u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(live.voices()[i].node_state, 42);
    EXPECT_EQ(live.key(i), checkpoint.key(i));
    EXPECT_EQ(live.age(i), checkpoint.age(i));
    EXPECT_EQ(live.hold_state(i).latched, checkpoint.hold_state(i).latched);
    EXPECT_EQ(live.hold_state(i).latch_key, checkpoint.hold_state(i).latch_key);
  }
  // The checkpoint had two starts, and the counter must come along so that later notes get newer
  // stamps than the copied ones.
  EXPECT_EQ(live.age_counter(), 2u);
  EXPECT_TRUE(live.hold());
  EXPECT_EQ(live.is_identified_note_active(12), (std::pair<bool, std::size_t>{true, 1}));
  // The copied latch still works.
  live.set_hold(false);
  live.release_key(9);
  // Both conditions must be cleared: after the hold ended, the latch still kept the voice until
  // key 9 was released.
  EXPECT_FALSE(live.voices()[1].held());
}

TEST(VoicePoolCheckpoint, MatchingNeedsShapeAndBuild) {
  const Pool base = sounding_pool(1, 1, 0);
  // Voice shapes 1 and 2 still match, because the voices compare only their build here; shape
  // matters at the copy.
  EXPECT_TRUE(base.checkpoint_matches(sounding_pool(1, 2, 5)));
  EXPECT_FALSE(base.checkpoint_matches(sounding_pool(2, 1, 0)));
  EXPECT_FALSE(base.checkpoint_matches(make_pool(2)));
  EXPECT_FALSE(base.checkpoint_matches(Pool::construct_from_layout({3, 3, 2, 3, 3}, std::vector<NoteVoice>(3))));
  // Two empty pools have nothing that differs, so they match.
  EXPECT_TRUE(make_pool(0).checkpoint_matches(make_pool(0)));
}

// Each statement runs in a child process and must end it with the given message. The messages tell
// the checks apart: first the voice count, then the bookkeeping lengths, then whether each voice
// accepts its twin. To reach a later check, a case has to satisfy the earlier ones.
TEST(VoicePoolCheckpointDeathTest, ShapeMismatchesEndTheThread) {
  EXPECT_DEATH(make_pool(3).copy_from_checkpoint(make_pool(2)), "checkpoint voice counts must match");
  // Three voices on both sides pass the count check; the single length of 4 in the layout is what
  // fails.
  EXPECT_DEATH(make_pool(3).copy_from_checkpoint(
                   Pool::construct_from_layout({3, 3, 3, 4, 3}, std::vector<NoteVoice>(3))),
               "checkpoint bookkeeping must match the voice count");
  // Voice 1 cannot take its twin: nothing is copied past the check.
  EXPECT_DEATH(
      {
        Pool live = make_pool(3);
        Pool twin = make_pool(3);
        twin.voices()[1].shape = 5;
        live.copy_from_checkpoint(twin);
      },
      "all voices admitted before copying any state");
  // Four voices in the layout but three supplied must already stop at construction.
  EXPECT_DEATH((void)Pool::construct_from_layout(VoicePoolLayout::of(4), std::vector<NoteVoice>(3)), "");
}

TEST(VoicePoolIdentified, OperationsAllocateNothing) {
  Pool pool = make_pool(4);
  Pool twin = make_pool(4);
  test_support::AllocationCounter allocations;
  // 19 identities pass through four voices, so starts that take over a releasing voice are
  // measured too. In the first round id - 1 is 0, which was never started, so the failed lookups
  // are covered as well.
  for (std::uint64_t id = 1; id < 20; ++id) {
    (void)pool.identified_note_on(note(id, static_cast<std::uint8_t>(40 + id)), NoteExpression{1.0f, 0.5f, 0.5f, 0.5f});
    (void)pool.update_identified_expression(id, NoteExpression{});
    (void)pool.update_identified_note(id - 1, NoteExpression{});
    (void)pool.release_identified(id - 1, id % 2 == 0, 3);
    // For an even id the previous note was just latched to key 3 and ends here; for an odd id it
    // was already released directly.
    pool.release_key(3);
    (void)pool.probe_note(VoiceQuery::identity(id));
    (void)pool.is_identified_note_active(id);
  }
  (void)pool.checkpoint_matches(twin);
  // Both pools were made with the same layout and voice shapes, so the copy is accepted and its
  // cost falls within the count.
  twin.copy_from_checkpoint(pool);
  EXPECT_EQ(allocations.count(), 0u);
}

}  // namespace
