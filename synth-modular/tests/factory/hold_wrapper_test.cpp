/*
 * Checks how the hold wrapper delays note releases while hold is on, both for plain keys and for
 * notes known by an identity. A recording model stands inside the wrapper in most tests, and the
 * exact list of calls that reach it is compared with the expected one, so order and omissions
 * count as much as content. The model can claim its own hold handling, in which case the wrapper
 * must pass releases on at once. The last test repeats that case with a real guitar string. Tests
 * clear the list between steps so that each comparison covers one step.
 */
#include "synth/instruments/hold/wrapper.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "synth/factory/factory.hpp"
#include "synth/instruments/guitar_string/synth.hpp"
#include "test_support/alloc_counter.hpp"

namespace {

using synth::HoldWrapper;
using synth::IdentifiedNoteEvent;

// Records every call that reaches it. With `identified` it tracks identified
// notes: a start makes its identity active, a release ends it.
class Spy final : public synth::InstrumentContract {
 public:
  // The log lives outside the Spy so that tests can read it and also change it: erasing an
  // identity from active makes the note look as if it had ended by itself.
  struct Log {
    std::vector<std::string> calls;
    std::set<std::uint64_t> active;
  };

  // Only a reference to the log is kept, so the log must outlive the Spy.
  Spy(Log& log, bool native_hold, bool identified) : log_(log), native_hold_(native_hold), identified_(identified) {}

  void note_on(std::uint8_t key, float, float velocity) noexcept override {
    // std::to_string prints a float with six decimals, so 0.8f is logged as 0.800000. The middle
    // argument of note_on is not logged.
    log_.calls.push_back("on " + std::to_string(key) + " " + std::to_string(velocity));
  }
  void note_off(std::uint8_t key) noexcept override { log_.calls.push_back("off " + std::to_string(key)); }
  void set_hold(bool on) noexcept override { log_.calls.push_back(on ? "hold on" : "hold off"); }
  bool handles_hold() const noexcept override {
    // Counts the question as well as answering it, which is how a test can tell that the wrapper
    // asks only once.
    ++handles_hold_queries;
    return native_hold_;
  }
  bool supports_identified_notes() const noexcept override { return identified_; }
  bool is_identified_note_active(std::uint64_t id) const noexcept override { return log_.active.count(id) != 0; }
  bool handle_identified_event(const IdentifiedNoteEvent& event) noexcept override {
    if (const auto* start = event.start()) {
      // A start is logged before it is judged, so a refused one still appears in calls although it
      // never enters active.
      log_.calls.push_back("start " + std::to_string(start->note_id));
      if (!identified_ || start->key == 0) return false;  // key 0 stands for a refused start
      log_.active.insert(start->note_id);
      return true;
    }
    if (const auto* release = std::get_if<IdentifiedNoteEvent::Release>(&event.kind)) {
      log_.calls.push_back("release " + std::to_string(release->note_id));
      // Erasing an identity that is not present does nothing, so a release for an unknown note is
      // still logged and answered like any other.
      log_.active.erase(release->note_id);
      return identified_;
    }
    log_.calls.push_back("event " + std::to_string(event.tag()));
    return identified_;
  }
  void all_notes_off() noexcept override { log_.calls.push_back("all notes off"); }
  void all_sound_off() noexcept override { log_.calls.push_back("all sound off"); }
  void apply_control(const synth::InstrumentControl&) noexcept override { log_.calls.push_back("control"); }
  void render(std::span<float>, std::span<float>) noexcept override { log_.calls.push_back("render"); }
  bool is_silent() const noexcept override { return false; }
  // The fixed answers, 3 voices here and key 60 below, let a test recognise that the wrapper
  // passes these questions to the model.
  std::uint64_t active_voice_count() const noexcept override { return 3; }
  bool is_key_sounding(std::uint8_t key) const noexcept override { return key == 60; }
  void reset() noexcept override { log_.calls.push_back("reset"); }

  // Mutable because handles_hold() is const and has to count its calls.
  mutable int handles_hold_queries = 0;

 private:
  Log& log_;
  bool native_hold_;
  bool identified_;
};

// The log is declared before the wrapper and is therefore destroyed after it, which the Spy's
// reference needs. The spy pointer only observes; the wrapper owns the object.
struct Fixture {
  Spy::Log log;
  std::unique_ptr<HoldWrapper> wrapper;
  Spy* spy = nullptr;

  explicit Fixture(bool native_hold = false, bool identified = false) {
    auto inner = std::make_unique<Spy>(log, native_hold, identified);
    // Taken before the move below, which leaves inner null.
    spy = inner.get();
    wrapper = std::make_unique<HoldWrapper>(std::move(inner));
    // Drops whatever was logged during construction. The query counter is left alone, because the
    // question asked there is the one a test wants to count.
    log.calls.clear();
  }
  IdentifiedNoteEvent start(std::uint64_t id, float velocity = 0.8f) const {
    return {IdentifiedNoteEvent::Start{{}, id, 0.0f, velocity, 60}};
  }
  static IdentifiedNoteEvent release(std::uint64_t id) { return {IdentifiedNoteEvent::Release{id}}; }
};

using Calls = std::vector<std::string>;

// The single query happens in the wrapper's constructor, before hold is ever used; later answers
// come from the stored value.
TEST(HoldWrapper, NativeHoldIsReadOnceAndAnswered) {
  for (const bool native : {false, true}) {
    Fixture f(native);
    EXPECT_EQ(f.spy->handles_hold_queries, 1);
    EXPECT_EQ(f.wrapper->handles_hold(), native);
    EXPECT_EQ(f.wrapper->handles_hold(), native);
    EXPECT_EQ(f.spy->handles_hold_queries, 1);
  }
}

// Key 64 goes up first, yet 60 is released first: the order is that of the key numbers and not of
// the events. The releases reach the model before its hold is turned off.
TEST(HoldWrapper, HeldKeysAreReleasedInAscendingOrder) {
  Fixture f;
  f.wrapper->set_hold(true);
  f.wrapper->note_on(64, 0.0f, 0.8f);
  f.wrapper->note_on(60, 0.0f, 0.8f);
  f.wrapper->note_off(64);
  f.wrapper->note_off(60);
  EXPECT_TRUE(f.wrapper->is_key_held(60));
  f.wrapper->set_hold(true);  // no change: nothing sent
  EXPECT_EQ(f.log.calls, (Calls{"hold on", "on 64 0.800000", "on 60 0.800000"}));
  f.log.calls.clear();
  f.wrapper->set_hold(false);
  EXPECT_EQ(f.log.calls, (Calls{"off 60", "off 64", "hold off"}));
  EXPECT_FALSE(f.wrapper->is_key_held(60));
}

// The second press takes over the key, so its earlier release must not be sent later. Otherwise
// turning hold off would end a note whose key is down again.
TEST(HoldWrapper, RepressingAHeldKeyClearsItsFlag) {
  Fixture f;
  f.wrapper->set_hold(true);
  f.wrapper->note_on(60, 0.0f, 0.8f);
  f.wrapper->note_off(60);
  f.wrapper->note_on(60, 0.0f, 0.8f);
  EXPECT_FALSE(f.wrapper->is_key_held(60));
  f.log.calls.clear();
  f.wrapper->set_hold(false);
  EXPECT_EQ(f.log.calls, (Calls{"hold off"}));
}

// A start whose velocity comes to byte 0 is handled as note_off. With hold on it marks the key as
// held, even if the key was never started; with hold off it reaches the model as a release.
TEST(HoldWrapper, AZeroByteStartIsARelease) {
  Fixture f;
  f.wrapper->set_hold(true);
  f.wrapper->note_on(62, 0.0f, 0.001f);  // byte 0
  EXPECT_TRUE(f.wrapper->is_key_held(62));
  // The flag, not the original number, is what the wrapper remembers, so this key is later
  // released as 127 and not as 200.
  f.wrapper->note_on(200, 0.0f, 0.0f);  // keys above 127 share flag 127
  EXPECT_TRUE(f.wrapper->is_key_held(127));
  f.log.calls.clear();
  f.wrapper->set_hold(false);
  EXPECT_EQ(f.log.calls, (Calls{"off 62", "off 127", "hold off"}));
  f.log.calls.clear();
  f.wrapper->note_on(62, 0.0f, 0.001f);
  f.wrapper->note_on(62, 0.0f, 2.0f);  // the velocity reaches the model unchanged
  EXPECT_EQ(f.log.calls, (Calls{"off 62", "on 62 2.000000"}));
}

// Each of the three operations turns hold off and drops both kinds of pending release, the key
// flags and the identities.
TEST(HoldWrapper, ClearingOperationsForgetWithoutSending) {
  const char* names[] = {"all notes off", "all sound off", "reset"};
  for (int op = 0; op < 3; ++op) {
    Fixture f(false, true);
    f.wrapper->set_hold(true);
    f.wrapper->note_off(60);
    ASSERT_TRUE(f.wrapper->handle_identified_event(f.start(9)));
    ASSERT_TRUE(f.wrapper->handle_identified_event(f.release(9)));
    f.log.calls.clear();
    if (op == 0) f.wrapper->all_notes_off();
    if (op == 1) f.wrapper->all_sound_off();
    if (op == 2) f.wrapper->reset();
    EXPECT_FALSE(f.wrapper->hold());
    EXPECT_FALSE(f.wrapper->is_key_held(60));
    EXPECT_EQ(f.wrapper->deferred_releases(), synth::DeferredReleaseTable{});
    // Hold is already off by now, so this must send nothing. A flag that had survived would show
    // up as an extra call after the operation's own.
    f.wrapper->set_hold(false);
    EXPECT_EQ(f.log.calls, (Calls{names[op]})) << names[op];
  }
}

// Five and six are both waiting for hold to end, six because of a zero-byte start. A new accepted
// start for five cancels its pending release, so only six is released at the end.
TEST(HoldWrapper, IdentifiedReleasesWaitForHoldAndStartsDropThem) {
  Fixture f(false, true);
  f.wrapper->set_hold(true);
  ASSERT_TRUE(f.wrapper->handle_identified_event(f.start(5)));
  ASSERT_TRUE(f.wrapper->handle_identified_event(f.start(6)));
  // Accepted means taken over by the wrapper here: the release returns true although the model has
  // not seen it yet.
  EXPECT_TRUE(f.wrapper->handle_identified_event(f.release(5)));
  EXPECT_TRUE(f.wrapper->handle_identified_event(f.start(6, 0.001f)));  // a zero-byte start releases
  EXPECT_FALSE(f.wrapper->handle_identified_event(f.release(77)));     // not active: nothing to hold
  // A refused start keeps the deferral; an accepted one drops it.
  EXPECT_FALSE(f.wrapper->handle_identified_event({IdentifiedNoteEvent::Start{{}, 5, 0.0f, 0.8f, 0}}));
  EXPECT_EQ(f.wrapper->deferred_releases()[0], (synth::DeferredRelease{1, 5}));
  EXPECT_TRUE(f.wrapper->handle_identified_event(f.start(5)));
  EXPECT_EQ(f.wrapper->deferred_releases()[0].occupied, 0u);
  EXPECT_TRUE(f.wrapper->handle_identified_event({IdentifiedNoteEvent::ExpressionUpdate{6, {}}}));
  f.log.calls.clear();
  f.wrapper->set_hold(false);
  EXPECT_EQ(f.log.calls, (Calls{"release 6", "hold off"}));
  // Hold off: releases and zero-byte starts pass straight through.
  f.log.calls.clear();
  // Note 8 was never started, but with hold off the wrapper does not look at that and returns the
  // model's own answer.
  EXPECT_TRUE(f.wrapper->handle_identified_event(f.start(8, 0.0f)));
  EXPECT_EQ(f.log.calls, (Calls{"release 8"}));
}

// The table has 64 places. All 65 notes are active, so the last release finds no place and is
// refused without allocating more room.
TEST(HoldWrapper, ASixtyFifthPendingReleaseIsRefused) {
  Fixture f(false, true);
  f.wrapper->set_hold(true);
  for (std::uint64_t id = 1; id <= 65; ++id) ASSERT_TRUE(f.wrapper->handle_identified_event(f.start(id)));
  for (std::uint64_t id = 1; id <= 64; ++id) ASSERT_TRUE(f.wrapper->handle_identified_event(f.release(id)));
  test_support::AllocationCounter counter;
  EXPECT_FALSE(f.wrapper->handle_identified_event(f.release(65)));
  EXPECT_EQ(counter.count(), 0u);
  // Once a held note has ended, the table has room again.
  f.log.active.erase(30);
  EXPECT_TRUE(f.wrapper->handle_identified_event(f.release(65)));
}

// With a model that handles hold itself, nothing is kept back: releases arrive while hold is on,
// and the repeated hold off is forwarded too, although without native hold a repeated setting is
// dropped. The zero-byte start is still turned into off 61.
TEST(HoldWrapper, NativeHoldPassesEverythingThroughButZeroByteStartsBecomeReleases) {
  Fixture f(true, true);
  f.wrapper->set_hold(true);
  f.wrapper->note_off(60);
  f.wrapper->note_on(61, 0.0f, 0.001f);
  EXPECT_TRUE(f.wrapper->handle_identified_event(f.release(3)));
  f.wrapper->set_hold(false);
  f.wrapper->set_hold(false);
  EXPECT_EQ(f.log.calls, (Calls{"hold on", "off 60", "off 61", "release 3", "hold off", "hold off"}));
  EXPECT_FALSE(f.wrapper->is_key_held(60));
  EXPECT_EQ(f.wrapper->active_voice_count(), 3u);
  EXPECT_TRUE(f.wrapper->is_key_sounding(60));
  EXPECT_FALSE(f.wrapper->is_silent());
}

TEST(HoldWrapper, OverTheGuitarStringReleasesPassUntouched) {
  auto inner = std::make_unique<synth::GuitarStringSynth>(synth::GuitarStringSynth::create(48000.0f, {}));
  // The string is on the heap, so this reference stays valid when the owning pointer moves into
  // the wrapper.
  synth::GuitarStringSynth& string = *inner;
  HoldWrapper wrapper(std::move(inner));
  EXPECT_TRUE(wrapper.handles_hold());
  wrapper.set_hold(true);
  EXPECT_TRUE(string.hold());
  wrapper.note_on(45, 0.0f, 0.8f);
  wrapper.note_off(45);
  // The release has reached the string, which keeps it pending itself. That is why the wrapper's
  // own flag for the key stays clear.
  EXPECT_TRUE(string.release_pending());
  EXPECT_FALSE(string.released());
  EXPECT_FALSE(wrapper.is_key_held(45));
  wrapper.set_hold(false);
  EXPECT_TRUE(string.released());

  wrapper.note_on(47, 0.0f, 0.8f);
  EXPECT_FALSE(string.released());
  wrapper.note_on(47, 0.0f, 0.001f);  // byte 0: reaches the string as note_off
  EXPECT_TRUE(string.released());

  // Called directly, a non-finite velocity is ignored; through the wrapper it
  // is a zero byte, so a release.
  for (const float velocity : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
    // Starts the note afresh for each of the two values, so that the release seen at the end of
    // the round belongs to that value.
    wrapper.note_on(50, 0.0f, 0.8f);
    string.note_on(50, 0.0f, velocity);
    EXPECT_FALSE(string.released());
    wrapper.note_on(50, 0.0f, velocity);
    EXPECT_TRUE(string.released());
  }
}

}  // namespace
