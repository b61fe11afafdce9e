/*
 * Tests the voice bank, which puts one interface over two forms: a pool of polyphonic voices, or a
 * single monophonic voice. Most of the monophonic tests plug in a recording double that wraps a
 * real voice, so they can see which call the bank forwards and with what arguments; later ones use
 * the real monophonic voice. Banks from the shared bank_program carry the same program pointer,
 * which is what lets them match, copy each other's state and take a prepared mapping. Copies,
 * captures and mappings are checked for their result, for what they leave untouched and, in
 * several places, for making no allocation.
 */
#include "synth/modular/host/voice_bank.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "synth/modular/program/builder.hpp"
#include "synth/modular/program/parameter_catalog.hpp"
#include "synth/modular/kinds/parameter_ids.hpp"
#include "test_support/alloc_counter.hpp"
#include "modular/program_helpers.hpp"
#include "modular/runtime/voice_render.hpp"

namespace synth {
namespace {

using C = ParameterCode;

// an oscillator (1) and a constant (2) modulating an envelope's attack
// (3), the oscillator into the output (4).
CompiledPatch bank_modulated(float scale) {
  ProgramBuilder b;
  b.node(1, NodeKind{NodeType::Oscillator}).node(2, NodeKind{NodeType::Constant}).node(3, NodeKind{NodeType::Envelope});
  b.node(4, NodeKind{NodeType::Output}).output(4);
  // The constant is the modulation source, so its value together with scale sets how far the
  // attack is moved.
  b.parameter({2, parameter_id(C::Value)}, 0.5);
  b.cable({1, 0}, {4, 0}).cable({3, 0}, {4, 1});
  // Patches made here differ in scale alone. Two calls with the same scale give equal content but
  // separate programs.
  b.modulation({2, 0}, {3, parameter_id(C::Attack)}, MappingValue::binary32(scale), MappingValue::binary32(0.0f));
  return b.build();
}

// constant (1) into the output (2).
CompiledPatch constant_only() {
  ProgramBuilder b;
  b.node(1, NodeKind{NodeType::Constant}).node(2, NodeKind{NodeType::Output}).output(2);
  b.cable({1, 0}, {2, 0});
  return b.build();
}

using modular_test::index_of;

// Bundles what a voice needs to be created. Voices made from one BankProgram share its patch
// pointer, and a second BankProgram with equal content counts as a different program.
struct BankProgram {
  std::shared_ptr<const CompiledPatch> patch;
  PreparedResources resources;
  VoiceStoragePlan plan;

  explicit BankProgram(CompiledPatch p) : patch(std::make_shared<const CompiledPatch>(std::move(p))) {
    // Planned in the body because it reads both the patch and the internal rate, which are members
    // initialised before it.
    plan = *VoiceStoragePlan::build(*patch, resources.internal_rate);
  }
  ModularVoice voice(std::uint64_t index, std::uint64_t count) const {
    // Each voice is told its own index and the size of the whole pool, so count must be the number
    // of voices that the bank will hold.
    return ModularVoice::create(patch, 48000.0f, index, count, resources, plan);
  }
  std::vector<ModularVoice> voices(std::size_t count) const {
    std::vector<ModularVoice> all;
    for (std::size_t v = 0; v < count; ++v) all.push_back(voice(v, count));
    return all;
  }
};

const BankProgram& bank_program() {
  // A single instance for the whole test program. Building a new one per call would give each bank
  // its own patch pointer, and the matching tests would fail.
  static const BankProgram p(bank_modulated(1.0f));
  return p;
}

// A monophonic form that records what the bank asks of it.
struct RecordingMono {
  // A real voice, so that the bank's questions about sounding and active voices get true answers
  // while the calls around it are recorded.
  ModularVoice inner;
  // Set by hand in a test. Empty stands for a current note that did not come from a plain key.
  std::optional<std::uint8_t> plain_key;
  // Shared by note_on, note_off and release_latch_key, so it shows the key of whichever came last.
  std::uint8_t last_key = 0;
  IdentifiedNoteOn last_start{};
  NoteExpression last_update{};
  int starts = 0;
  int updates = 0;
  int releases_all = 0;
  int chokes_all = 0;
  int resets = 0;
  int copies = 0;
  NoteRef last_release{};
  std::optional<std::uint8_t> last_latch;

  bool note_on(std::uint8_t key, float, float) noexcept {
    last_key = key;
    ++starts;
    return true;
  }
  bool note_off(std::uint8_t key) noexcept {
    last_key = key;
    return true;
  }
  bool identified_note_on(const IdentifiedNoteOn& record) noexcept {
    last_start = record;
    ++starts;
    // Identity 0 is refused, which gives the tests a start that fails. The record is stored and
    // counted even then.
    return record.note_id != 0;
  }
  bool release(const NoteRef& note, float, std::optional<std::uint8_t> latch) noexcept {
    last_release = note;
    last_latch = latch;
    return true;
  }
  void release_latch_key(std::uint8_t key) noexcept { last_key = key; }
  bool update_identified_expression(std::uint64_t, const NoteExpression& e) noexcept {
    last_update = e;
    ++updates;
    return true;
  }
  bool update_identified_note(std::uint64_t, const NoteExpression&) noexcept { return true; }
  bool is_identified_note_active(std::uint64_t) const noexcept { return false; }
  void set_hold(bool) noexcept {}
  void release_all() noexcept { ++releases_all; }
  void choke_all() noexcept { ++chokes_all; }
  void reset() noexcept { ++resets; }
  // Writes straight into the wrapped voice, so a clock sent through the bank can be read back from
  // it.
  void set_clock(const VoiceTransport& clock) noexcept { inner.transport() = clock; }
  void render(std::span<float> left, std::span<float> right) noexcept { inner.render_block(left, right); }
  std::optional<VoiceProbe> probe(const VoiceQuery&) const noexcept { return std::nullopt; }
  std::optional<std::uint8_t> current_plain_key() const noexcept { return plain_key; }
  ModularVoice& voice() noexcept { return inner; }
  const ModularVoice& voice() const noexcept { return inner; }
  // Counts the call and copies nothing. The count rises on the receiving side, which shows the
  // direction of the copy.
  void copy_from_checkpoint(const RecordingMono&) noexcept { ++copies; }
};

using Bank = BasicVoiceBank<RecordingMono>;

// The layout and the vector of voices are both made from count, so they agree on the pool size.
Bank poly_bank(std::size_t count) { return Bank::poly(VoicePoolLayout::of(count), bank_program().voices(count)); }
// The lone voice is created as index 0 of 1, and the bank takes ownership of the double.
Bank mono_bank() { return Bank::mono(std::make_unique<RecordingMono>(RecordingMono{bank_program().voice(0, 1)})); }

IdentifiedNoteOn record(std::uint64_t id, std::uint8_t key, float velocity) {
  IdentifiedNoteOn r;
  r.note_id = id;
  r.key = key;
  r.velocity = velocity;
  return r;
}

// Walks a polyphonic bank through identified and plain notes, latched releases and a choke. The
// voice indices rely on notes taking voices 0, 1 and 2 in order.
TEST(VoiceBank, PolyPlaysIdentifiedNotesOnModularVoices) {
  Bank bank = poly_bank(4);
  ASSERT_TRUE(bank.is_poly());
  // Velocity 0.004 is 0.508 on the 127 scale and rounds to byte 1, so this is a start. The voice
  // keeps the exact 0.004, while key 200 is limited to 127.
  ASSERT_TRUE(bank.identified_retrigger(record(1, 200, 0.004f)));
  EXPECT_EQ(bank.active_voices(), 1u);
  EXPECT_TRUE(bank.voices()[0].held());
  EXPECT_EQ(bank.voices()[0].velocity(), 0.004f);
  EXPECT_EQ(bank.probe_note(VoiceQuery::newest()), (VoiceProbe{1, false, 0, 127}));
  EXPECT_TRUE(bank.is_identified_note_active(1));
  // Velocity 0.003 rounds to byte 0: a release of the identity.
  EXPECT_TRUE(bank.identified_retrigger(record(1, 60, 0.003f)));
  EXPECT_FALSE(bank.voices()[0].held());
  EXPECT_TRUE(bank.probe_note(VoiceQuery::identity(1))->releasing);
  // Once its release has begun, identity 1 cannot be started again, even at full velocity.
  EXPECT_FALSE(bank.identified_retrigger(record(1, 60, 1.0f)));

  bank.note_on(64, 0.0f, 1.0f);
  EXPECT_TRUE(bank.is_key_sounding(64));
  ASSERT_TRUE(bank.identified_note_on(record(2, 65, 1.0f), NoteExpression{}));
  // The release is tied to key 9: the voice stays held until release_key(9) comes. Letting go of
  // 64 in between must reach voice 1 alone.
  ASSERT_TRUE(bank.release_identified_with(2, true, 9));
  bank.note_off(64);
  EXPECT_FALSE(bank.voices()[1].held());
  EXPECT_TRUE(bank.voices()[2].held());
  bank.release_key(9);
  EXPECT_FALSE(bank.voices()[2].held());
  // Nothing has been rendered, so no release has had time to end and the three voices still count
  // as active.
  EXPECT_EQ(bank.active_voices(), 3u);
  bank.choke_all();
  EXPECT_TRUE(bank.probe_note(VoiceQuery::at(1))->releasing);
}

TEST(VoiceBank, PerVoiceSettingsReachEveryVoice) {
  Bank bank = poly_bank(3);
  // Control updates address a node by its row in the compiled patch, not by the id 2 used in the
  // builder.
  const std::size_t constant = index_of(*bank_program().patch, 2);
  bank.apply_control_update(constant, 0, ParameterValue::binary32(0.25f));
  bank.set_tuning_offset(0.5);
  ModularVoiceSettings settings;
  settings.voice_gain = 0.75f;
  bank.update_modular_voices(settings);
  VoiceTransport transport;
  transport.frames = 777;
  bank.sync_transport(transport);
  // Each value set above differs from the others, so a setting that missed a voice or landed in
  // the wrong place shows up here.
  for (const ModularVoice& voice : bank.voices()) {
    EXPECT_EQ(voice.nodes()[constant].target(0), 0.25f);
    EXPECT_EQ(voice.tuning_offset(), 0.5);
    EXPECT_EQ(voice.settings().voice_gain, 0.75f);
    EXPECT_EQ(voice.transport().frames, 777u);
  }
}

TEST(VoiceBank, MonoDispatchAndItsOwnRules) {
  Bank bank = mono_bank();
  // The double belongs to the bank. The reference stays good because the bank is not replaced
  // during the test.
  RecordingMono& mono = *bank.mono_voice();
  ASSERT_FALSE(bank.is_poly());
  EXPECT_EQ(bank.voices().size(), 1u);

  // An identified current note never answers a key test; a plain one does,
  // the key limited to 127, only while the voice sounds.
  mono.inner.note_on(127, 0.0f, 1.0f);
  EXPECT_FALSE(bank.is_key_sounding(127));
  mono.plain_key = 127;
  // 200 is limited to 127 before the comparison and so matches the plain key. 126 is in range and
  // does not.
  EXPECT_TRUE(bank.is_key_sounding(200));
  EXPECT_FALSE(bank.is_key_sounding(126));
  EXPECT_EQ(bank.active_voices(), 1u);
  // The plain key is still 127 after this, so the false answer below comes from the silent voice.
  mono.inner.reset();
  EXPECT_FALSE(bank.is_key_sounding(127));
  EXPECT_EQ(bank.active_voices(), 0u);

  bank.note_off(250);
  // The limit applies before the call is forwarded: the double sees 127, not 250.
  EXPECT_EQ(mono.last_key, 127);
  // A retrigger starts with a zero expression; a note-on with its own
  // expression applies it as an update at once.
  IdentifiedNoteOn start = record(5, 60, 1.0f);
  start.expression = NoteExpression{2.0f, 0.5f, 0.5f, 0.5f};
  EXPECT_TRUE(bank.identified_retrigger(start));
  EXPECT_EQ(mono.last_start.expression, NoteExpression{});
  EXPECT_EQ(mono.last_start.note_id, 5u);
  // The separate expression differs from the one inside the record, so the checks can tell the
  // start from the update that follows it.
  EXPECT_TRUE(bank.identified_note_on(start, NoteExpression{1.0f, 0.0f, 0.0f, 0.0f}));
  EXPECT_EQ(mono.last_start.expression, start.expression);
  EXPECT_EQ(mono.last_update, (NoteExpression{1.0f, 0.0f, 0.0f, 0.0f}));
  // A refused start applies no expression.
  EXPECT_FALSE(bank.identified_note_on(record(0, 60, 1.0f), NoteExpression{}));
  // Still the one update from the successful start above.
  EXPECT_EQ(mono.updates, 1);

  EXPECT_TRUE(bank.release_identified(5));
  EXPECT_EQ(mono.last_release.identity, 5u);
  // A plain release by identity passes no latch key, while the form below passes key 33 through.
  EXPECT_EQ(mono.last_latch, std::nullopt);
  EXPECT_TRUE(bank.release_identified_with(6, true, 33));
  EXPECT_EQ(mono.last_release.identity, 6u);
  EXPECT_EQ(mono.last_latch, std::optional<std::uint8_t>(33));

  bank.release_all();
  bank.choke_all();
  bank.reset();
  EXPECT_EQ(mono.releases_all, 1);
  EXPECT_EQ(mono.chokes_all, 1);
  EXPECT_EQ(mono.resets, 1);
}

// Matching asks for the same form, the same number of voices and the very same program.
TEST(VoiceBank, PairwiseOperationsNeedOneForm) {
  Bank poly = poly_bank(2);
  Bank mono = mono_bank();
  EXPECT_FALSE(poly.checkpoint_matches(mono));
  EXPECT_FALSE(mono.checkpoint_matches(poly));
  EXPECT_TRUE(poly.checkpoint_matches(poly_bank(2)));
  EXPECT_FALSE(poly.checkpoint_matches(poly_bank(3)));
  EXPECT_TRUE(mono.checkpoint_matches(mono_bank()));
  // Another program, even with the same content, does not match.
  const BankProgram other(bank_modulated(1.0f));
  Bank foreign = Bank::mono(std::make_unique<RecordingMono>(RecordingMono{other.voice(0, 1)}));
  EXPECT_FALSE(mono.checkpoint_matches(foreign));
  Bank twin = mono_bank();
  // The receiver takes the state and the argument is the source, so the twin's own counter goes
  // up.
  twin.checkpoint_copy(mono);
  EXPECT_EQ(twin.mono_voice()->copies, 1);
}

TEST(VoiceBankDeathTest, MixedFormsEndTheThread) {
  EXPECT_DEATH(poly_bank(1).checkpoint_copy(mono_bank()), "checkpoint bank modes must match");
  EXPECT_DEATH(mono_bank().checkpoint_copy(poly_bank(1)), "checkpoint bank modes must match");
  // The twin is a named variable because capture writes into it. Restore, further down, reads its
  // twin and accepts a temporary.
  EXPECT_DEATH(
      {
        Bank twin = mono_bank();
        (void)poly_bank(1).capture_cold_twin(twin, true);
      },
      "internal error: entered unreachable code: cold frame twins retain one bank topology");
  EXPECT_DEATH(poly_bank(1).restore_cold_twin(mono_bank(), 0, true),
               "internal error: entered unreachable code: cold frame twins retain one bank topology");
  // Both banks are polyphonic here, so the form check passes and the voice count, 2 against 3, is
  // what stops the capture.
  EXPECT_DEATH(
      {
        Bank twin = poly_bank(3);
        (void)poly_bank(2).capture_cold_twin(twin, true);
      },
      "cold frame voice counts");
}

using modular_test::render;

TEST(VoiceBank, ColdTwinsCaptureSoundingVoicesInFull) {
  Bank owner = poly_bank(4);
  Bank twin = poly_bank(4);
  const std::size_t oscillator = index_of(*bank_program().patch, 1);
  for (int k = 0; k < 3; ++k) owner.note_on(static_cast<std::uint8_t>(60 + k), 0.0f, 1.0f);
  // Voices 0, 1 and 2 took the three notes. After the two resets voice 2 sounds alone, which gives
  // the mask 0b100.
  owner.voices()[0].reset();
  owner.voices()[1].reset();
  ModularVoice& sounding = owner.voices()[2];
  render(sounding, 16);
  // Marks an idle voice, to show whether a capture copies its transport as well.
  owner.voices()[0].transport().frames = 1234;

  // Without the flag the capture takes the sounding voice and leaves idle ones alone, so the
  // twin's voice 0 still reads 0 frames.
  EXPECT_EQ(owner.capture_cold_twin(twin, false), 0b100u);
  EXPECT_EQ(twin.voices()[0].transport().frames, 0u);
  test_support::AllocationCounter allocations;
  // With the flag the idle voices' transports are copied too. The returned mask stays the same
  // because it names the voices captured in full.
  EXPECT_EQ(owner.capture_cold_twin(twin, true), 0b100u);
  EXPECT_EQ(allocations.count(), 0u);
  EXPECT_EQ(twin.voices()[0].transport().frames, 1234u);

  // Eight frames past the capture give the reference value. Another eight move the voice on, then
  // the restore takes it back, and the same eight frames must end on the same value.
  render(sounding, 8);
  const double after = sounding.probe_signal(oscillator, 0).value;
  render(sounding, 8);
  // Proves that the signal moves between renders. If it stood still, the comparison after the
  // restore would pass without a restore.
  ASSERT_NE(sounding.probe_signal(oscillator, 0).value, after);
  owner.voices()[0].transport().frames = 99;
  // The mask from the capture says which voices to bring back. With the flag off, voice 0 keeps
  // the 99 written after the capture.
  owner.restore_cold_twin(twin, 0b100u, false);
  EXPECT_EQ(owner.voices()[0].transport().frames, 99u);
  render(sounding, 8);
  EXPECT_EQ(sounding.probe_signal(oscillator, 0).value, after);
  // With the flag on, the idle voice's transport returns to the captured 1234.
  owner.restore_cold_twin(twin, 0b100u, true);
  EXPECT_EQ(owner.voices()[0].transport().frames, 1234u);
}

// A mapping from the bank's program to `next` for `count` voices per slot.
PreparedMapping prepare(std::shared_ptr<const CompiledPatch> next, std::size_t count) {
  const VoiceStoragePlan plan = *VoiceStoragePlan::build(*next, 48000.0);
  PreparedMapping m;
  // A voice takes the mapping only if it runs this exact program, which is why the tests use banks
  // made from bank_program.
  m.old_program = bank_program().patch;
  m.new_program = next;
  const std::uint32_t envelope = static_cast<std::uint32_t>(index_of(*next, 3));
  // The envelope is the node with modulation, so it alone gets a new overlay. Its row is looked up
  // in the new program.
  m.nodes = {envelope};
  m.voices_per_slot = count;
  // Two slots lead to the same program, so a test can apply one and check that the other was left
  // alone.
  m.slot_programs = {next, next};
  // Records lie slot after slot, with voice v of slot s at s * count + v. For two voices, slot 1
  // owns records 2 and 3.
  for (std::size_t r = 0; r < 2 * count; ++r) {
    MappingInstallRecord rec{next, {}};
    const CompiledNode& row = next->nodes[envelope];
    rec.overlays.push_back(EffectiveOverlay::create(row.modulation, plan.modulation[envelope],
                                                    parameter_descriptors(row.kind), 48000.0, base::CpuFeatures{}));
    // Each voice needs an overlay of its own to install, so every pass creates a fresh one and
    // moves it in.
    m.records.push_back(std::move(rec));
  }
  return m;
}

TEST(VoiceBank, MappingStopsAtTheFirstVoiceThatCannotTakeIt) {
  const auto next = std::make_shared<const CompiledPatch>(bank_modulated(2.0f));
  // Equal in content to the bank's program but a separate object, so a voice made from it cannot
  // take the mapping.
  const BankProgram stranger(bank_modulated(1.0f));
  std::vector<ModularVoice> voices = bank_program().voices(5);
  voices[2] = stranger.voice(2, 5);
  Bank bank = Bank::poly(VoicePoolLayout::of(5), std::move(voices));
  PreparedMapping mapping = prepare(next, 5);
  // Voices are switched in order. 0 and 1 take the new program, 2 refuses, and 3 and 4 are not
  // reached. The two already switched are not rolled back, so a false result can leave a mixed
  // bank.
  EXPECT_FALSE(bank.apply_mapping_voice(mapping, 0, nullptr));
  EXPECT_EQ(bank.voices()[0].shared_program(), next);
  EXPECT_EQ(bank.voices()[1].shared_program(), next);
  EXPECT_EQ(bank.voices()[2].shared_program(), stranger.patch);
  EXPECT_EQ(bank.voices()[3].shared_program(), bank_program().patch);
  EXPECT_EQ(bank.voices()[4].shared_program(), bank_program().patch);
  // The untouched records still hold the new program.
  EXPECT_EQ(mapping.records[3].program, next);

  Bank whole = poly_bank(2);
  PreparedMapping both = prepare(next, 2);
  test_support::AllocationCounter allocations;
  // Applying swaps the programs: the voice gets the new one and its record keeps the old. The old
  // program therefore stays owned by the mapping.
  EXPECT_TRUE(whole.apply_mapping_voice(both, 1, nullptr));
  EXPECT_EQ(allocations.count(), 0u);
  for (const ModularVoice& voice : whole.voices()) EXPECT_EQ(voice.shared_program(), next);
  // Slot 1's records took the old program; slot 0's are untouched.
  EXPECT_EQ(both.records[2].program, bank_program().patch);
  EXPECT_EQ(both.records[0].program, next);
  // A mapping prepared for another voice count is refused before any voice.
  Bank three = poly_bank(3);
  // The mapping has two records per slot and the bank three voices. The count is compared first,
  // so voice 0 keeps its program too.
  EXPECT_FALSE(three.apply_mapping_voice(both, 0, nullptr));
  EXPECT_EQ(three.voices()[0].shared_program(), bank_program().patch);
}

// Uses the production voice in place of the recording double. Banks made here share the program
// and the fallback config, so they match each other.
VoiceBank real_mono() {
  return VoiceBank::mono(
      std::make_unique<MonoModularVoice>(MonoModularVoice::create(bank_program().voice(0, 1), kFallbackMonoConfig)));
}

TEST(VoiceBank, MonoModularVoiceAnswersForItsOneVoice) {
  VoiceBank bank = real_mono();
  IdentifiedNoteOn start = record(9, 60, 1.0f);
  ASSERT_TRUE(bank.identified_retrigger(start));
  EXPECT_EQ(bank.active_voices(), 1u);
  // An identified current note is not a sounding key, even on its key.
  EXPECT_FALSE(bank.is_key_sounding(60));
  EXPECT_TRUE(bank.is_identified_note_active(9));
  // Nine plain notes follow one another without a release, yet the one voice carries them in turn
  // and the active count cannot exceed 1. The last, 69, ends up as the current key.
  for (std::uint8_t key = 61; key < 70; ++key) {
    bank.note_on(key, 0.0f, 1.0f);
    EXPECT_LE(bank.active_voices(), 1u);
  }
  EXPECT_TRUE(bank.is_key_sounding(69));
  EXPECT_FALSE(bank.is_key_sounding(68));
  EXPECT_EQ(bank.probe_note(VoiceQuery::newest())->key, 69);
  bank.choke_all();
  EXPECT_TRUE(bank.probe_note(VoiceQuery::newest())->releasing);
}

// Copies a bank with two held notes and hold switched on into a fresh one, then ends the hold on
// the copy to see that the notes behave as they would in the source.
TEST(VoiceBank, MonoCheckpointKeepsHeldNotesAndHold) {
  VoiceBank live = real_mono();
  VoiceBank checkpoint = real_mono();
  ASSERT_TRUE(live.checkpoint_matches(checkpoint));
  checkpoint.note_on(60, 0.0f, 1.0f);
  checkpoint.note_on(64, 0.0f, 1.0f);
  // Hold comes before the note_off, so key 64 remains in the list although it has been released.
  checkpoint.set_hold(true);
  checkpoint.note_off(64);
  // Both banks and their notes are set up by now, so the count covers the copy alone.
  test_support::AllocationCounter allocations;
  live.checkpoint_copy(checkpoint);
  EXPECT_EQ(allocations.count(), 0u);
  const MonoModularVoice& copied = *live.mono_voice();
  EXPECT_EQ(copied.held().size(), 2u);
  EXPECT_TRUE(copied.hold());
  EXPECT_EQ(copied.current_plain_key(), checkpoint.mono_voice()->current_plain_key());
  EXPECT_EQ(copied.config(), checkpoint.mono_voice()->config());
  // Ending the copied hold drops the released 64 and keeps 60.
  live.set_hold(false);
  EXPECT_EQ(live.mono_voice()->held().size(), 1u);
  EXPECT_EQ(live.mono_voice()->current_plain_key(), std::optional<std::uint8_t>(60));
  // Mixed real forms do not match.
  EXPECT_FALSE(live.checkpoint_matches(VoiceBank::poly(VoicePoolLayout::of(1), bank_program().voices(1))));
}

TEST(VoiceBankDeathTest, RealFormsDoNotMix) {
  EXPECT_DEATH(real_mono().checkpoint_copy(VoiceBank::poly(VoicePoolLayout::of(1), bank_program().voices(1))),
               "checkpoint bank modes must match");
  // A monophonic twin whose voice differs in its nodes cannot take its state.
  const BankProgram other(constant_only());
  VoiceBank twin = VoiceBank::mono(
      std::make_unique<MonoModularVoice>(MonoModularVoice::create(other.voice(0, 1), kFallbackMonoConfig)));
  // The forms agree, so the first check passes. The voices are then compared before any state is
  // copied, and the mismatch ends the thread with the receiver still unchanged.
  EXPECT_DEATH(real_mono().checkpoint_copy(twin), "all voices admitted before copying any state");
}

// Calls the note, query, control and render paths repeatedly with one counter running, since these
// must not allocate once the bank exists.
TEST(VoiceBank, NoteAndQueryDispatchAllocatesNothing) {
  Bank bank = poly_bank(4);
  std::vector<float> l(64, 0.0f), r(64, 0.0f);
  test_support::AllocationCounter allocations;
  // Each pass asks for one plain and one identified note, eighteen in all on four voices, so the
  // bank also has to cope with more requests than voices.
  for (std::uint64_t id = 1; id < 10; ++id) {
    bank.note_on(static_cast<std::uint8_t>(40 + id), 0.0f, 1.0f);
    (void)bank.identified_note_on(record(id, static_cast<std::uint8_t>(50 + id), 1.0f), NoteExpression{1, 1, 1, 1});
    (void)bank.update_identified_expression(id, NoteExpression{});
    (void)bank.update_identified_note(id, NoteExpression{});
    (void)bank.release_identified_with(id, true, 1);
    // Key 1 is the latch given to the release just above, so this lets the identified note go for
    // good.
    bank.release_key(1);
    bank.note_off(static_cast<std::uint8_t>(40 + id));
    (void)bank.probe_note(VoiceQuery::newest());
    bank.render(l, r);
  }
  bank.dispatch_control({0.5f, 0.5f, 0.5f, 0.5f});
  bank.release_all();
  EXPECT_EQ(allocations.count(), 0u);
}

}  // namespace
}  // namespace synth
