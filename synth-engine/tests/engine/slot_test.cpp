/*
 * Tests the slot that stands between the engine and an instrument and decides which notes get
 * through. A note that needs a new voice is checked against a voice limit and a work budget;
 * releases and notes that reuse a sounding voice pass. Plain and identified notes share the
 * refusal counters, and the fake instrument counts what was forwarded. The slot holds no voices
 * itself but asks the instrument for its state.
 */
#include "synth/engine/slot.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "fake_instrument.hpp"
#include "synth/trigger_delay/clock/transport.hpp"
#include "test_support/alloc_counter.hpp"

namespace synth {
namespace {

using test::FakeInstrument;

IdentifiedNoteEvent identified_start(std::uint64_t id, float velocity) {
  return IdentifiedNoteEvent{IdentifiedNoteEvent::Start{.expression = {}, .note_id = id, .velocity = velocity, .key = 60}};
}

// The slot is built with 8 and 8, which leaves no room for another voice. A full-velocity note is
// then refused unless it takes over a voice: on a sounding key this needs same_key_reuse, and a
// sounding monophonic instrument passes it too. Byte 0, which includes NaN, starts nothing and is
// forwarded.
TEST(EngineInstrumentSlot, VoiceLimitDropsOnlyNotesThatTakeANewVoice) {
  constexpr float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    float velocity;
    bool monophonic_sounding, key_sounding, same_key_reuse;
    bool forwarded;
  };
  const Case cases[] = {
      {"full velocity", 1.0f, false, false, true, false},
      {"byte 0", 0.001f, false, false, true, true},
      {"NaN is byte 0", nan, false, false, true, true},
      {"sounding key reused", 1.0f, false, true, true, true},
      {"sounding key, no reuse", 1.0f, false, true, false, false},
      {"sounding monophonic", 1.0f, true, false, true, true},
  };
  for (const Case& c : cases) {
    FakeInstrument instrument;
    instrument.monophonic_sounding = c.monophonic_sounding;
    instrument.same_key_reuse = c.same_key_reuse;
    instrument.sounding[64] = c.key_sounding;
    EngineInstrumentSlot slot(VoiceWorkAdmission{}, instrument, 8, 8);
    slot.note_on(64, 0.0f, c.velocity);
    EXPECT_EQ(instrument.note_ons, c.forwarded ? 1 : 0) << c.name;
    EXPECT_EQ(slot.refused_notes(), c.forwarded ? 0u : 1u) << c.name;
    // Refusals by the voice limit do not count as budget refusals.
    EXPECT_EQ(slot.refused_by_budget(), 0u) << c.name;
  }
}

// The work tested is that of the others plus the per-voice work times the sounding voices with the
// new one added. A sum equal to the limit still fits.
TEST(EngineInstrumentSlot, BudgetRefusalCountsInBothCounters) {
  FakeInstrument instrument;
  instrument.voices = 1;
  VoiceWorkAdmission admission;
  admission.budget = GraphWorkBudget{};
  admission.budget->limits[4] = 10;
  admission.others.counts[4] = 4;
  admission.per_voice.counts[4] = 3;
  EngineInstrumentSlot slot(admission, instrument, 0, 128);
  slot.note_on(60, 0.0f, 1.0f);  // 4 + 3 × 2 = 10 fits
  EXPECT_EQ(instrument.note_ons, 1);
  // The slot already exists when the count changes, so it must read the instrument's voices at
  // each note and not keep the number from construction.
  instrument.voices = 2;
  slot.note_on(61, 0.0f, 1.0f);  // 4 + 3 × 3 = 13 does not
  EXPECT_EQ(instrument.note_ons, 1);
  EXPECT_EQ(slot.refused_notes(), 1u);
  EXPECT_EQ(slot.refused_by_budget(), 1u);
  // Asking for admission directly is refused on the same sum and raises the budget counter, though
  // no note is involved.
  EXPECT_FALSE(slot.admit_voice_work());
  EXPECT_EQ(slot.refused_by_budget(), 2u);
}

TEST(EngineInstrumentSlot, IdentifiedNoteOnsAreTestedOnce) {
  FakeInstrument instrument;
  instrument.active_note = 7;
  instrument.sounding[60] = true;  // never exempts an identified note
  {
    EngineInstrumentSlot slot(VoiceWorkAdmission{}, instrument, 0, 128);
    // Note 7 is already active, so its second start is neither forwarded nor counted as a refusal.
    // False alone does not tell a caller that the limit was hit.
    EXPECT_FALSE(slot.handle_identified_event(identified_start(7, 1.0f)));
    EXPECT_EQ(slot.refused_notes(), 0u);
    EXPECT_EQ(instrument.identified_events, 0);
    EXPECT_TRUE(slot.handle_identified_event(identified_start(8, 1.0f)));
    EXPECT_EQ(instrument.identified_events, 1);
  }
  {
    EngineInstrumentSlot full(VoiceWorkAdmission{}, instrument, 8, 8);
    EXPECT_FALSE(full.handle_identified_event(identified_start(9, 1.0f)));
    EXPECT_EQ(full.refused_notes(), 1u);
    // Byte 0 is a release and a release is never refused.
    EXPECT_TRUE(full.handle_identified_event(identified_start(7, 0.0f)));
    EXPECT_TRUE(full.handle_identified_event(IdentifiedNoteEvent{IdentifiedNoteEvent::Release{7}}));
    // One start was forwarded by the first slot and two releases by this one; the refused start of
    // note 9 never reached the instrument.
    EXPECT_EQ(instrument.identified_events, 3);
  }
  // An instrument that does not take identified notes also gives false, again without a refusal
  // being counted.
  instrument.identified = false;
  EngineInstrumentSlot slot(VoiceWorkAdmission{}, instrument, 0, 128);
  EXPECT_FALSE(slot.handle_identified_event(identified_start(10, 1.0f)));
  EXPECT_EQ(slot.refused_notes(), 0u);
}

TEST(EngineInstrumentSlot, TransportStopsAtTheSlotAndTheLoopWrapViewNeverRefuses) {
  FakeInstrument instrument;
  // A count this high would fail an ordinary voice limit, yet adding one voice still does not wrap
  // to zero. The view has to let the note through regardless.
  instrument.voices = std::numeric_limits<std::uint64_t>::max() - 1;
  auto view = EngineInstrumentSlot::loop_wrap_view(instrument);
  view.set_transport(VoiceTransport{});
  EXPECT_EQ(instrument.transports, 0);
  view.note_off(60);
  view.note_on(61, 0.0f, 1.0f);
  EXPECT_EQ(instrument.note_offs, 1);
  EXPECT_EQ(instrument.note_ons, 1);
  EXPECT_EQ(view.refused_notes(), 0u);
}

// The work for a fourth voice is 4 against a limit of 1, so both starts are refused and the
// refusal path is measured too. The releases cost no budget, which leaves the count at 2.
TEST(EngineInstrumentSlot, CallsAllocateNothing) {
  FakeInstrument instrument;
  instrument.voices = 3;
  VoiceWorkAdmission admission;
  admission.budget = GraphWorkBudget{};
  admission.budget->limits[0] = 1;
  admission.per_voice.counts[0] = 1;
  // Created after the setup, so that only the slot's construction and calls are measured.
  test_support::AllocationCounter counter;
  EngineInstrumentSlot slot(admission, instrument, 0, 128);
  slot.note_on(60, 0.0f, 1.0f);
  slot.handle_identified_event(identified_start(3, 1.0f));
  slot.note_off(60);
  slot.all_sound_off();
  EXPECT_EQ(counter.count(), 0u);
  EXPECT_EQ(slot.refused_by_budget(), 2u);
}

}  // namespace
}  // namespace synth
