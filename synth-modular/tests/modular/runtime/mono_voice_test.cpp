/*
 * Drives a monophonic voice through note events and checks which held note sounds, and with what
 * pitch, envelope stage, velocity and expression. A press or release changes the table of held
 * notes, the priority rule picks the current note from it, and the wrapped ModularVoice is
 * restarted, glided or released to match. Gate, velocity and the table can be read straight after
 * an event, while pitch is read after at least one rendered frame. The tests share one constant
 * rig but create their own voices, so no note state passes between them. Later cases cover clock
 * conversion, control writes to a pool of voices, and the absence of heap allocation.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "synth/modular/program/builder.hpp"
#include "synth/modular/program/parameter_catalog.hpp"
#include "synth/modular/runtime/mono_voice.hpp"
#include "synth/instruments/voice/adsr.hpp"
#include "test_support/alloc_counter.hpp"

namespace synth {
namespace {

using Stage = AdsrEnvelope::Stage;

// performance (1) -> output (2): signal 0 of node 0 is the voice's pitch
// frequency. A monophonic program with a short envelope.
struct MonoRig {
  // The voices made from a rig share this one immutable program, while the plan and resources hold
  // what was worked out for the rig's quality. The three belong together: a plan built for another
  // patch or internal rate would not match the program.
  std::shared_ptr<const CompiledPatch> program;
  VoiceStoragePlan plan;
  PreparedResources resources;

  // The index and count place the voice in a pool. The defaults describe a pool of one, which is
  // what a mono voice wraps; the clock test asks for voices 0 and 1 of 2.
  ModularVoice voice(std::uint64_t index = 0, std::uint64_t count = 1) const {
    return ModularVoice::create(program, 48000.0f, index, count, resources, plan);
  }
};

// Builds the patch, then the storage plan, then the shared program. Quality sets the oversampling
// factor: 0 gives 1, 1 gives 2, and 2 or more gives 4, so mono_rig(2) runs internally at 192000
// Hz.
MonoRig mono_rig(std::uint8_t quality = 0) {
  ProgramBuilder b;
  b.node(1, NodeKind{NodeType::Performance}).node(2, NodeKind{NodeType::Output}).output(2).quality(quality);
  b.cable({1, 0}, {2, 0});
  CompiledPatch p = b.build();
  // The builder's result is completed by hand here, before planning, so that the plan is made from
  // the same patch that the voices will run.
  p.monophonic = MonophonicConfig{GlideLaw{}};
  // The times are short so that a few hundred frames are enough to reach Sustain: the tests render
  // 400 frames, about 8.3 ms at 48 kHz, before they expect that stage.
  p.voice_envelope = AdsrSettings{1.0f, 1.0f, 0.8f, 2.0f};
  MonoRig r;
  r.resources.internal_rate = 48000.0f * static_cast<float>(quality >= 2 ? 4 : quality == 1 ? 2 : 1);
  // The plan has to be built while p is still intact, because p is moved into the shared program
  // below.
  auto plan = VoiceStoragePlan::build(p, r.resources.internal_rate);
  EXPECT_TRUE(plan);
  r.plan = std::move(*plan);
  r.program = std::make_shared<const CompiledPatch>(std::move(p));
  return r;
}

// The quality 0 rig is built on first use and kept for the whole run. It is constant, so tests can
// share it in any order; a test that needs another quality builds its own rig.
const MonoRig& shared_rig() {
  static const MonoRig r = mono_rig();
  return r;
}

// Fixes the glide application to Always, so tests that compare it with OverlapOnly have to spell
// out a full MonoConfig instead.
MonoConfig config(GlideLaw glide, bool legato, NotePriority priority = NotePriority::Last,
                  VelocityMode velocity = VelocityMode::KeepInitial) {
  return MonoConfig{glide, legato, velocity, GlideApplication::Always, priority};
}

// With this default law the new pitch is already there in the first rendered frame.
const GlideLaw kOff{};
// An octave in 10 ms.
const GlideLaw kFast{GlideKind::Linear, 1200.0f, 1200.0f};

MonoModularVoice mono(const MonoConfig& c) { return MonoModularVoice::create(shared_rig().voice(), c); }

// Advances the voice by a number of frames and drops the audio. The tests judge the voice by its
// state, so rendering serves here to let time pass for glides and envelopes.
void render(MonoModularVoice& v, std::size_t frames) {
  std::vector<float> left(frames);
  std::vector<float> right(frames);
  v.render(left, right);
}

// Reads the pitch signal as the rendered graph left it, so a test renders at least one frame after
// a note change before calling this.
double frequency(const MonoModularVoice& v) { return v.voice().probe_signal(0, 0).value; }

// Equal temperament with key 69 at 440 Hz. Key 60 is nine semitones lower: 440 * 2^(-9/12), about
// 261.63 Hz.
double key_hz(int key) { return 440.0 * std::exp2((key - 69) / 12.0); }

// The tolerance is relative, so it is equally strict across the keyboard. At key 60 it is about
// 0.0026 Hz, far less than a semitone, so a glide that is still clearly under way fails the check.
void expect_at_key(const MonoModularVoice& v, int key) {
  EXPECT_NEAR(frequency(v), key_hz(key), key_hz(key) * 1e-5) << "key " << key;
}

Stage stage(const MonoModularVoice& v) { return v.voice().envelope().legacy()->stage(); }

// The aggregate takes the expression first and the key last, unlike the parameters here, so the
// order in the braces matters.
IdentifiedNoteOn identified(std::uint64_t id, std::uint8_t key, float velocity = 0.8f, NoteExpression e = {}) {
  return IdentifiedNoteOn{e, id, 0.0f, velocity, key};
}

TEST(MonoModularVoice, ALegatoChangeKeepsTheEnvelopeGlidesAndReturnsToTheHeldNote) {
  MonoModularVoice v = mono(config(kFast, true));
  ASSERT_TRUE(v.note_on(60, 0.0f, 0.9f));
  render(v, 400);
  ASSERT_EQ(stage(v), Stage::Sustain);
  expect_at_key(v, 60);

  ASSERT_TRUE(v.note_on(64, 0.0f, 0.3f));
  EXPECT_EQ(stage(v), Stage::Sustain);
  EXPECT_EQ(v.current_key(), 64);
  // Keep-initial velocity: the legato note keeps the first note's velocity.
  EXPECT_EQ(v.voice().velocity(), 0.9f);
  render(v, 48);
  // 1 ms at 1200 semitones per second: 1.2 of the 4 semitones.
  EXPECT_GT(frequency(v), key_hz(61));
  EXPECT_LT(frequency(v), key_hz(62));
  // The 2.8 semitones still to go need about 2.3 ms, and 400 frames last about 8.3 ms, so the
  // glide has ended.
  render(v, 400);
  expect_at_key(v, 64);

  // Releasing E4 returns to the held C4, again legato and gliding.
  ASSERT_TRUE(v.note_off(64));
  EXPECT_EQ(v.current_key(), 60);
  EXPECT_EQ(stage(v), Stage::Sustain);
  // One millisecond downwards covers 1.2 semitones again, from key 64 to about 62.8, which is
  // still above key 62.
  render(v, 48);
  EXPECT_GT(frequency(v), key_hz(62));
  render(v, 400);
  expect_at_key(v, 60);
}

// Each row plays key 60 at velocity 0.9 until it sustains, then key 72 at 0.3 while 60 is still
// held. KeepInitial holds on to 0.9 only across a legato change: without legato the second note is
// a new start and brings its own 0.3.
TEST(MonoModularVoice, NoteChangesFollowLegatoVelocityAndTheGlideLaw) {
  struct Case {
    bool legato;
    VelocityMode velocity;
    GlideLaw glide;
    Stage after;
    float velocity_after;
    bool glides;
  };
  const Case cases[] = {
      {true, VelocityMode::KeepInitial, kOff, Stage::Sustain, 0.9f, false},
      {true, VelocityMode::FollowNote, kFast, Stage::Sustain, 0.3f, true},
      // Without legato a change is a new attack, yet it still glides from
      // the pitch that was sounding.
      {false, VelocityMode::KeepInitial, kFast, Stage::Attack, 0.3f, true},
      {false, VelocityMode::KeepInitial, kOff, Stage::Attack, 0.3f, false},
  };
  for (const Case& c : cases) {
    MonoModularVoice v = mono(MonoConfig{c.glide, c.legato, c.velocity, GlideApplication::Always, NotePriority::Last});
    ASSERT_TRUE(v.note_on(60, 0.0f, 0.9f));
    render(v, 400);
    ASSERT_TRUE(v.note_on(72, 0.0f, 0.3f));
    EXPECT_EQ(stage(v), c.after) << c.legato;
    EXPECT_EQ(v.voice().velocity(), c.velocity_after) << c.legato;
    // One frame of kFast moves 1200 / 48000 = 0.025 semitones, so a gliding voice is still close
    // to key 60, while a voice without glide is already at key 72.
    render(v, 1);
    if (c.glides) {
      EXPECT_LT(frequency(v), key_hz(61)) << c.legato;
    } else {
      expect_at_key(v, 72);
    }
  }
}

TEST(MonoModularVoice, ADetachedNoteGlidesOnlyWhenTheGlideAppliesToEveryNote) {
  for (const GlideApplication application : {GlideApplication::Always, GlideApplication::OverlapOnly}) {
    MonoModularVoice v = mono(MonoConfig{kFast, true, VelocityMode::KeepInitial, application, NotePriority::Last});
    ASSERT_TRUE(v.note_on(60, 0.0f, 0.9f));
    render(v, 400);
    ASSERT_TRUE(v.note_off(60));
    // The gate is closed and 2000 frames, about 42 ms, let the release run out. The next note
    // therefore overlaps nothing, which is the case where the two glide applications differ.
    render(v, 2000);
    ASSERT_FALSE(v.is_sounding());
    // Not sounding: a full start.
    ASSERT_TRUE(v.note_on(72, 0.0f, 0.9f));
    EXPECT_EQ(stage(v), Stage::Attack);
    render(v, 1);
    if (application == GlideApplication::Always) {
      EXPECT_LT(frequency(v), key_hz(61));
    } else {
      expect_at_key(v, 72);
    }
    // The octave takes 10 ms and 1000 frames last about 21 ms, so both variants stand at key 72
    // before the overlapping note is tried.
    render(v, 1000);
    expect_at_key(v, 72);
    // An overlapping note glides either way.
    ASSERT_TRUE(v.note_on(60, 0.0f, 0.9f));
    render(v, 1);
    // After one frame down from key 72 the pitch is near 71.975. A voice that had jumped would
    // already be at key 60.
    EXPECT_GT(frequency(v), key_hz(71)) << int(application);
  }
}

TEST(MonoModularVoice, NotePriorityChoosesTheSoundingNote) {
  struct Case {
    NotePriority priority;
    int sounding;
  };
  for (const Case c : {Case{NotePriority::Last, 64}, Case{NotePriority::HighestKey, 64},
                       Case{NotePriority::LowestKey, 60}}) {
    MonoModularVoice v = mono(config(kOff, true, c.priority));
    ASSERT_TRUE(v.note_on(60, 0.0f, 0.9f));
    ASSERT_TRUE(v.note_on(64, 0.0f, 0.9f));
    // Key 62 is pressed last but lies between the other two, so the three priorities give three
    // different answers: 62 for Last, 64 for HighestKey and 60 for LowestKey.
    ASSERT_TRUE(v.note_on(62, 0.0f, 0.9f));
    render(v, 10);
    const int expected = c.priority == NotePriority::Last ? 62 : c.sounding;
    EXPECT_EQ(v.current_key(), expected) << int(c.priority);
    expect_at_key(v, expected);
  }
  // "Lowest key": E4 after C4 leaves C4 sounding without a restart.
  MonoModularVoice v = mono(config(kOff, false, NotePriority::LowestKey));
  ASSERT_TRUE(v.note_on(60, 0.0f, 0.9f));
  render(v, 400);
  // The start count shows a restart even where the stage would not. With legato off, a restart
  // here would also put the envelope back into Attack.
  const std::uint64_t starts = v.voice().start_count();
  ASSERT_TRUE(v.note_on(64, 0.0f, 0.9f));
  EXPECT_EQ(v.current_key(), 60);
  EXPECT_EQ(v.voice().start_count(), starts);
  EXPECT_EQ(stage(v), Stage::Sustain);
}

TEST(MonoModularVoice, PressingTheSoundingKeyAgainRestartsIt) {
  for (const bool legato : {true, false}) {
    MonoModularVoice v = mono(config(kOff, legato));
    ASSERT_TRUE(v.note_on(60, 0.0f, 0.9f));
    render(v, 400);
    const std::uint64_t starts = v.voice().start_count();
    ASSERT_TRUE(v.note_on(60, 0.0f, 0.5f));
    // A repeated press counts as a start in both modes. Legato decides only whether the envelope
    // goes back to Attack, and the press replaces the key's entry in the table instead of adding a
    // second one.
    EXPECT_EQ(v.voice().start_count(), starts + 1) << legato;
    EXPECT_EQ(stage(v), legato ? Stage::Sustain : Stage::Attack);
    EXPECT_EQ(v.held().size(), 1u);
  }
}

TEST(MonoModularVoice, ReleasingTheOnlyNoteClosesTheGateUnlessHoldKeepsIt) {
  MonoModularVoice v = mono(config(kOff, true));
  ASSERT_TRUE(v.note_on(60, 0.0f, 0.9f));
  ASSERT_TRUE(v.note_off(60));
  EXPECT_FALSE(v.voice().gate());
  EXPECT_TRUE(v.held().empty());
  // Released and still ringing: a second release reports the sounding note.
  EXPECT_TRUE(v.note_off(60));
  // Key 61 is neither held nor sounding, so there is nothing to release and the call reports
  // false.
  EXPECT_FALSE(v.note_off(61));

  MonoModularVoice h = mono(config(kOff, true));
  h.set_hold(true);
  ASSERT_TRUE(h.note_on(60, 0.0f, 0.9f));
  ASSERT_TRUE(h.note_off(60));
  // This is far longer than the release that ends the sound below, so a voice that still sounds
  // here is being kept by hold and not by a release tail.
  render(h, 2000);
  EXPECT_TRUE(h.voice().gate());
  EXPECT_TRUE(h.is_sounding());
  EXPECT_EQ(h.held().size(), 1u);
  // Hold going off drops the notes it was keeping. The table becomes empty, so the gate closes at
  // once and the release begins.
  h.set_hold(false);
  EXPECT_FALSE(h.voice().gate());
  EXPECT_TRUE(h.held().empty());
  render(h, 2000);
  EXPECT_FALSE(h.is_sounding());
}

TEST(MonoModularVoice, HoldOffReturnsToAStillPressedNote) {
  MonoModularVoice v = mono(config(kOff, true));
  ASSERT_TRUE(v.note_on(60, 0.0f, 0.9f));
  v.set_hold(true);
  ASSERT_TRUE(v.note_on(64, 0.0f, 0.9f));
  ASSERT_TRUE(v.note_off(64));
  // The pressed C4 outranks the released E4 kept by hold.
  EXPECT_EQ(v.current_key(), 60);
  ASSERT_TRUE(v.note_on(67, 0.0f, 0.9f));
  ASSERT_TRUE(v.note_off(67));
  // Keys 64 and 67 were already released and stayed only through hold, so both leave together. Key
  // 60 is still pressed, which keeps the gate open.
  v.set_hold(false);
  EXPECT_EQ(v.held().size(), 1u);
  EXPECT_EQ(v.current_key(), 60);
  EXPECT_TRUE(v.voice().gate());
}

TEST(MonoModularVoice, AVelocityThatRoundsToZeroReleasesTheKey) {
  MonoModularVoice v = mono(config(kOff, true));
  ASSERT_TRUE(v.note_on(60, 0.0f, 0.9f));
  // The velocity is above zero but small enough to count as a release, so this note_on acts like
  // note_off(60). It returns true because key 60 was held.
  EXPECT_TRUE(v.note_on(60, 0.0f, 0.003f));
  EXPECT_FALSE(v.voice().gate());
  EXPECT_TRUE(v.held().empty());
  // A non-finite velocity counts as 0: a release of a key nobody holds.
  EXPECT_FALSE(v.note_on(61, 0.0f, std::numeric_limits<float>::quiet_NaN()));
  EXPECT_TRUE(v.held().empty());
  // Identified notes too.
  ASSERT_TRUE(v.identified_note_on(identified(5, 62)));
  // The release is matched by the identity 5 that was pressed before, and it closes the gate just
  // as it does for a plain key.
  EXPECT_TRUE(v.identified_note_on(identified(5, 62, 0.0f)));
  EXPECT_FALSE(v.voice().gate());
}

TEST(MonoModularVoice, KeysAboveTheRangeAreKey127) {
  MonoModularVoice v = mono(config(kOff, true));
  ASSERT_TRUE(v.note_on(200, 0.0f, 0.9f));
  EXPECT_EQ(v.current_key(), 127);
  EXPECT_TRUE(v.voice().gate());
  // Keys 200 and 250 both become 127, so the release finds the note although the two raw numbers
  // differ.
  ASSERT_TRUE(v.note_off(250));
  EXPECT_FALSE(v.voice().gate());
}

TEST(MonoModularVoice, AFullTableRefusesTheNoteAndTheSoundingNoteStays) {
  MonoModularVoice v = mono(config(kOff, true));
  // Fills the table to its limit: one entry for each of the 128 plain keys, then 64 identified
  // notes, 192 in all. The identified notes share key 50 and still take separate entries, since
  // the identity and not the key tells them apart.
  for (int k = 0; k < 128; ++k) ASSERT_TRUE(v.note_on(static_cast<std::uint8_t>(k), 0.0f, 0.9f));
  for (std::uint64_t id = 0; id < 64; ++id) ASSERT_TRUE(v.identified_note_on(identified(100 + id, 50)));
  ASSERT_EQ(v.held().size(), 192u);
  const std::optional<MonoCurrentNote> before = v.current();
  EXPECT_FALSE(v.identified_note_on(identified(999, 70)));
  EXPECT_EQ(v.held().size(), 192u);
  ASSERT_TRUE(v.current());
  EXPECT_TRUE(v.current()->note.same_note(before->note));
  EXPECT_FALSE(v.is_identified_note_active(999));

  // The 65th identified note is refused with few notes held.
  MonoModularVoice w = mono(config(kOff, true));
  for (std::uint64_t id = 0; id < 64; ++id) ASSERT_TRUE(w.identified_note_on(identified(id, 50)));
  EXPECT_FALSE(w.identified_note_on(identified(64, 50)));
  // The limit of 64 applies to identified notes alone, so a plain key still finds room.
  EXPECT_TRUE(w.note_on(60, 0.0f, 0.9f));
}

TEST(MonoModularVoice, IdentifiedNotesAreRefusedWhileTheirIdentityIsInUse) {
  MonoModularVoice v = mono(config(kOff, true));
  ASSERT_TRUE(v.identified_note_on(identified(7, 60)));
  EXPECT_FALSE(v.identified_note_on(identified(7, 62)));
  EXPECT_TRUE(v.is_identified_note_active(7));
  // Released and still ringing: the identity is still in use.
  ASSERT_TRUE(v.release(NoteRef::identified(7), 0.0f, std::nullopt));
  EXPECT_FALSE(v.voice().gate());
  EXPECT_TRUE(v.is_identified_note_active(7));
  EXPECT_FALSE(v.identified_note_on(identified(7, 62)));
  // Letting the release run out frees the identity, so the same number can be used again for key
  // 62.
  render(v, 2000);
  ASSERT_FALSE(v.is_sounding());
  EXPECT_FALSE(v.is_identified_note_active(7));
  EXPECT_TRUE(v.identified_note_on(identified(7, 62)));
  // A plain key with the identity's number is another note.
  EXPECT_TRUE(v.note_on(7, 0.0f, 0.9f));
  EXPECT_EQ(v.held().size(), 2u);
}

TEST(MonoModularVoice, ExpressionIsSanitisedAndFollowsTheHeldNotes) {
  MonoModularVoice v = mono(config(kOff, true));
  // One bad value of each sort: 500 is limited to 120, NaN becomes 0 and 2 is limited to 1, while
  // 0.25 is in range and passes unchanged.
  const NoteExpression wild{500.0f, std::numeric_limits<float>::quiet_NaN(), 2.0f, 0.25f};
  ASSERT_TRUE(v.identified_note_on(identified(1, 60, 0.8f, wild)));
  const std::optional<HeldNote> held = mono_held::find(v.held(), NoteRef::identified(1));
  ASSERT_TRUE(held && held->press.settings);
  EXPECT_EQ(*held->press.settings, (HeldNoteBlock{120.0f, 0.0f, 1.0f, 0.25f}));
  // Per-note layer values reach the voice: signal 3 sounds 0.25 at once.
  EXPECT_FLOAT_EQ(v.voice().performance().layer(1, 3).current, 0.25f);

  const NoteExpression next{1.0f, 0.5f, 0.5f, 0.5f};
  EXPECT_TRUE(v.update_identified_expression(1, next));
  // An update to the sounding note sets the layer's target, whereas the start of a note above set
  // the current value directly.
  EXPECT_FLOAT_EQ(v.voice().performance().layer(1, 1).target, 0.5f);
  EXPECT_TRUE(v.update_identified_note(1, next));
  EXPECT_TRUE(v.voice().performance().layer2_active());
  EXPECT_FALSE(v.update_identified_expression(2, next));
  EXPECT_FALSE(v.update_identified_note(2, next));

  // A second note sounds; the first keeps its updated expression and takes
  // it back when it sounds again.
  ASSERT_TRUE(v.identified_note_on(identified(2, 64)));
  // Note 1 is held but note 2 sounds, so the update is stored with note 1 and reported as true,
  // while the voice's target stays at note 2's 0.
  EXPECT_TRUE(v.update_identified_expression(1, NoteExpression{0.0f, 0.75f, 0.0f, 0.0f}));
  EXPECT_FLOAT_EQ(v.voice().performance().layer(1, 1).target, 0.0f);
  ASSERT_TRUE(v.release(NoteRef::identified(2), 0.0f, std::nullopt));
  EXPECT_EQ(v.current_key(), 60);
  // Going back to note 1 applies its stored 0.75 as the current value at once, not as a target to
  // move towards.
  EXPECT_FLOAT_EQ(v.voice().performance().layer(1, 1).current, 0.75f);
  EXPECT_TRUE(v.voice().performance().layer2_active());
}

TEST(MonoModularVoice, LatchedNotesWaitForTheirLatchKey) {
  MonoModularVoice v = mono(config(kOff, true));
  ASSERT_TRUE(v.identified_note_on(identified(1, 60)));
  // Releasing with a latch key leaves the note in the table, tied to key 3. The gate stays open
  // until that very key is released, so releasing latch key 4 changes nothing.
  ASSERT_TRUE(v.release(NoteRef::identified(1), 0.0f, std::uint8_t{3}));
  EXPECT_TRUE(v.voice().gate());
  v.release_latch_key(4);
  EXPECT_TRUE(v.voice().gate());
  v.release_latch_key(3);
  EXPECT_FALSE(v.voice().gate());
  EXPECT_TRUE(v.held().empty());

  // With hold on at the latch key's release the note waits for hold.
  MonoModularVoice h = mono(config(kOff, true));
  ASSERT_TRUE(h.note_on(60, 0.0f, 0.9f));
  ASSERT_TRUE(h.release(NoteRef::midi(60), 0.0f, std::uint8_t{3}));
  // Hold is switched on after the note was latched, so the note passes from one reason to stay to
  // the other: the latch ends first, then hold.
  h.set_hold(true);
  h.release_latch_key(3);
  EXPECT_TRUE(h.voice().gate());
  h.set_hold(false);
  EXPECT_FALSE(h.voice().gate());
}

TEST(MonoModularVoice, AnInvalidGlideFallsBackToTheWholeDefault) {
  // Only the glide is invalid here. The other fields are valid choices, which lets the test show
  // that they are dropped together with the glide and not kept.
  const MonoConfig bad{glide_law::linear({-1.0f, 10.0f}), false, VelocityMode::FollowNote, GlideApplication::Always,
                       NotePriority::HighestKey};
  MonoModularVoice v = mono(bad);
  EXPECT_EQ(v.config(), kFallbackMonoConfig);

  // set_config refuses an invalid law and changes nothing.
  EXPECT_FALSE(v.set_config(bad));
  EXPECT_EQ(v.config(), kFallbackMonoConfig);
  // A valid one applies at once: the new priority picks among held notes.
  ASSERT_TRUE(v.note_on(60, 0.0f, 0.9f));
  ASSERT_TRUE(v.note_on(64, 0.0f, 0.9f));
  EXPECT_EQ(v.current_key(), 64);
  // No note event follows. The change of priority alone makes the voice choose again among keys 60
  // and 64, and LowestKey moves it from 64 to 60.
  EXPECT_TRUE(v.set_config(config(kOff, true, NotePriority::LowestKey)));
  EXPECT_EQ(v.current_key(), 60);
  EXPECT_EQ(v.config().priority, NotePriority::LowestKey);
}

TEST(MonoModularVoice, ProbesAnswerForTheSoundingCurrentNote) {
  MonoModularVoice v = mono(config(kOff, true));
  // Before the first note there is no current note to report, so even the newest query comes back
  // empty.
  EXPECT_FALSE(v.probe(VoiceQuery::newest()));
  ASSERT_TRUE(v.identified_note_on(identified(9, 65)));
  const std::optional<VoiceProbe> p = v.probe(VoiceQuery::newest());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->note_id, std::optional<std::uint64_t>(9));
  EXPECT_FALSE(p->releasing);
  EXPECT_EQ(p->key, 65);
  EXPECT_TRUE(v.probe(VoiceQuery::identity(9)));
  // A mono voice answers as a bank of one, so position 0 is valid and position 1 is not.
  EXPECT_TRUE(v.probe(VoiceQuery::at(0)));
  EXPECT_FALSE(v.probe(VoiceQuery::identity(8)));
  EXPECT_FALSE(v.probe(VoiceQuery::at(1)));
  // Nothing is rendered after the release, so the note is still ringing and its probe answers, now
  // marked as releasing.
  ASSERT_TRUE(v.release(NoteRef::identified(9), 0.0f, std::nullopt));
  const std::optional<VoiceProbe> r = v.probe(VoiceQuery::identity(9));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->releasing);
  // A plain key answers without an identity.
  ASSERT_TRUE(v.note_on(50, 0.0f, 0.9f));
  const std::optional<VoiceProbe> k = v.probe(VoiceQuery::newest());
  ASSERT_TRUE(k);
  EXPECT_FALSE(k->note_id);
  // Key 50 has taken over the voice, so the released identity 9 can no longer be found although no
  // release tail was rendered to its end.
  EXPECT_FALSE(v.probe(VoiceQuery::identity(9)));
}

TEST(MonoModularVoice, BankResetsEmptyTheTable) {
  MonoModularVoice v = mono(config(kOff, true));
  ASSERT_TRUE(v.note_on(60, 0.0f, 0.9f));
  ASSERT_TRUE(v.identified_note_on(identified(1, 62)));
  v.release_all();
  EXPECT_TRUE(v.held().empty());
  EXPECT_FALSE(v.voice().gate());
  // This separates the two ways to stop: release_all closes the gate and lets the envelope
  // release, while choke_all below puts the voice into a fade. Both empty the table.
  EXPECT_FALSE(v.voice().fading());
  ASSERT_TRUE(v.note_on(60, 0.0f, 0.9f));
  v.choke_all();
  EXPECT_TRUE(v.held().empty());
  EXPECT_TRUE(v.voice().fading());
  v.reset();
  EXPECT_FALSE(v.current());
  // The 64 identities are free again.
  for (std::uint64_t id = 0; id < 64; ++id) ASSERT_TRUE(v.identified_note_on(identified(100 + id, 50)));
}

TEST(ModularVoiceClock, TheClockRunsAtTheInternalRate) {
  struct Case {
    std::uint8_t quality;
    unsigned __int128 frames;
    unsigned __int128 want_frames;
    double want_rate;
  };
  // 2^126 is chosen for the edge of 128 bits: doubled it is 2^127 and still fits, but four times
  // it is 2^128, one more than the largest value plus nothing to spare.
  const unsigned __int128 big = static_cast<unsigned __int128>(1) << 126;
  const Case cases[] = {
      {0, 1000, 1000, 48000.0},
      {1, 1000, 2000, 96000.0},
      {2, 1000, 4000, 192000.0},
      {1, big, big * 2, 96000.0},
      // 2^126 x 4 overflows: the frames become beats and the count restarts.
      {2, big, 0, 192000.0},
  };
  for (const Case& c : cases) {
    const VoiceTransport clock{c.frames, 3.0, 90.0, 48000.0, 0};
    const VoiceTransport out = modular_voices::clock_at_internal_rate(clock, c.quality);
    EXPECT_TRUE(out.frames == c.want_frames) << int(c.quality);
    EXPECT_EQ(out.rate, c.want_rate);
    EXPECT_EQ(out.tempo, 90.0);
    EXPECT_EQ(out.running, 0);
    // The anchor normally passes through as 3.0. When the frame count restarts at 0, the anchor
    // takes over the clock's whole position, so the beat does not jump.
    EXPECT_EQ(out.anchor, c.want_frames == 0 ? clock.position() : 3.0);
  }

  // At quality x4 the mono voice's clock of 1000 frames is 4000 frames at
  // four times the rate; every voice of a pool takes it the same way.
  const MonoRig r = mono_rig(2);
  MonoModularVoice v = MonoModularVoice::create(r.voice(), config(kOff, true));
  const VoiceTransport clock{1000, 0.0, 120.0, 48000.0, 1};
  v.set_clock(clock);
  EXPECT_TRUE(v.voice().transport().frames == 4000);
  EXPECT_EQ(v.voice().transport().rate, 192000.0);
  std::vector<ModularVoice> pool;
  pool.push_back(r.voice(0, 2));
  pool.push_back(r.voice(1, 2));
  modular_voices::set_clock(pool, clock);
  for (const ModularVoice& p : pool) {
    EXPECT_TRUE(p.transport().frames == 4000);
    EXPECT_EQ(p.transport().rate, 192000.0);
  }
}

TEST(ModularVoiceSweep, AControlWriteReachesEveryVoice) {
  ProgramBuilder b;
  b.node(1, NodeKind{NodeType::Constant}).node(2, NodeKind{NodeType::Output}).output(2);
  b.parameter({1, parameter_id(ParameterCode::Value)}, 0.5);
  b.cable({1, 0}, {2, 0});
  CompiledPatch p = b.build();
  PreparedResources resources;
  // As in mono_rig, the plan is built before p is moved into the shared program.
  auto plan = VoiceStoragePlan::build(p, resources.internal_rate);
  ASSERT_TRUE(plan);
  const auto program = std::make_shared<const CompiledPatch>(std::move(p));
  std::vector<ModularVoice> pool;
  for (std::uint64_t i = 0; i < 3; ++i) pool.push_back(ModularVoice::create(program, 48000.0f, i, 3, resources, *plan));
  // The patch starts at 0.5, so reading 0.25 proves that the write arrived. The value is exact in
  // binary32, which allows the exact comparison with a double.
  modular_voices::write_control(pool, 0, 0, ParameterValue::binary32(0.25f));
  for (const ModularVoice& v : pool) EXPECT_EQ(v.nodes()[0].wide_target(0), 0.25);
}

TEST(MonoModularVoice, NoteOperationsAndRendersAllocateNothing) {
  MonoModularVoice v = mono(config(kFast, true));
  std::vector<float> left(64);
  std::vector<float> right(64);
  // Counting starts after the voice and the buffers exist, so their own allocations are left out
  // and the loop must add none.
  test_support::AllocationCounter counter;
  for (int round = 0; round < 400; ++round) {
    const auto key = static_cast<std::uint8_t>(40 + round % 40);
    v.note_on(key, 5.0f, 0.7f);
    // Each round offers a new identity, and only those of every fifth round are released. Of the
    // 96 offered between the release_all calls at rounds 0 and 97, 77 are not released singly,
    // which is more than the 64 places, so refused notes are covered as well and the results are
    // not checked.
    v.identified_note_on(identified(static_cast<std::uint64_t>(round), key, 0.5f, {1.0f, 0.5f, 0.5f, 0.5f}));
    v.update_identified_expression(static_cast<std::uint64_t>(round), {0.0f, 0.2f, 0.2f, 0.2f});
    v.update_identified_note(static_cast<std::uint64_t>(round), {0.0f, 0.2f, 0.2f, 0.2f});
    (void)v.probe(VoiceQuery::newest());
    if (round % 3 == 0) v.note_off(static_cast<std::uint8_t>(40 + (round * 7) % 40));
    if (round % 5 == 0) v.release(NoteRef::identified(static_cast<std::uint64_t>(round)), 0.0f, std::uint8_t{1});
    if (round % 11 == 0) v.release_latch_key(1);
    if (round % 13 == 0) v.set_hold(round % 2 == 0);
    if (round % 29 == 0) v.set_config(config(round % 2 ? kOff : kFast, round % 3 == 0, NotePriority::LowestKey));
    if (round % 97 == 0) v.release_all();
    v.set_clock(VoiceTransport{static_cast<unsigned __int128>(round), 0.0, 120.0, 48000.0, 1});
    v.render(left, right);
  }
  EXPECT_EQ(counter.count(), 0u);
}

}  // namespace
}  // namespace synth
