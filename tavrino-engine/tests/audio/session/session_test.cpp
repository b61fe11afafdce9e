/*
 * Checks the audio session from its smallest part outward: the status model, device discovery,
 * program publication against a deadline, then whole sessions over scripted outputs, and last the
 * system's backend over a PulseAudio null sink. In the fixture tests a request goes to the worker
 * thread, which opens an output and publishes a program, and the test follows the result through
 * the status and its wakes. Scripted playback moves only when the test changes the controller's
 * state, and time only when it advances the clock. A test therefore acts, waits for a status
 * showing that the worker has noticed, and then asserts.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <latch>
#include <limits>
#include <thread>

#include "../audio_fixture.hpp"
#include "base/invariant.hpp"
#include "engine/infra/audio/session/engine.hpp"
#include "engine/infra/audio/session/engine_stage.hpp"
#include "engine/service/export/preview.hpp"
#include "session_fakes.hpp"

namespace engine::audio {
namespace {

using testing::FakeController;
using testing::FakeOpener;
using testing::FakeOutput;
using testing::ManualClock;
using testing::Waiter;

// ---- model ----

TEST(SessionModel, UnchangedTransitionsDoNotWake) {
  SessionModel model;
  int wakes = 0;
  model.set_waker([&] { ++wakes; });
  EXPECT_TRUE(model.set_progress(true, 2));
  EXPECT_EQ(wakes, 1);
  // Repeating the same progress is no transition, and neither is finishing an opening that never
  // started, so both return false and the count stays at 1.
  EXPECT_FALSE(model.set_progress(true, 2));
  EXPECT_FALSE(model.opening_finished());
  EXPECT_EQ(wakes, 1);
}

TEST(SessionModel, ErrorsAndDevicesFollowTheirTransitions) {
  SessionModel model;
  const std::vector<::audio::device_list::OutputDeviceEntry> list{{"default", true}, {"hw", false}};
  model.devices_discovered(list);
  // A failed discovery keeps the earlier list and only adds its text. The empty list that follows
  // is a success, so it replaces the devices and clears the error.
  model.devices_discovered(std::unexpected(std::string("audio device error: gone")));
  EXPECT_EQ(model.status().devices, list);
  EXPECT_EQ(model.status().discovery_error, "audio device error: gone");
  model.devices_discovered(std::vector<::audio::device_list::OutputDeviceEntry>{});
  EXPECT_TRUE(model.status().devices.empty());
  EXPECT_FALSE(model.status().discovery_error);

  model.report_error("first");
  // Opening an output clears the last error while closing one keeps it, so the reason for a close
  // can still be read afterwards.
  model.output_opened("default", 48000, 512);
  EXPECT_FALSE(model.status().last_error);
  EXPECT_EQ(model.status().output_description, "default \u00B7 48000 Hz \u00B7 512 frames");
  model.report_error("second");
  model.output_closed();
  EXPECT_EQ(model.status().last_error, "second");
  EXPECT_EQ(model.status().output_description, "");
}

TEST(SessionModel, AWakerMayReadTheStatus) {
  SessionModel model;
  std::optional<SessionStatus> read;
  // The waker calls back into the model that is waking it, which works only if the model has let
  // go of its lock by then. Waiter depends on the same thing.
  model.set_waker([&] { read = model.status(); });
  model.opening_started();
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->opening);
}

TEST(SessionModel, AHolderEndingByAnInvariantFailurePoisonsTheStatus) {
  SessionModel model;
  // The callback works on the status in place, so a throw may leave it half changed. From then on
  // both reading and changing the status throw instead of passing it on.
  EXPECT_THROW(model.with_status([](SessionStatus&) { base::invariant_failure("broken"); }), base::InvariantFailure);
  EXPECT_THROW((void)model.status(), base::InvariantFailure);
  EXPECT_THROW(model.opening_started(), base::InvariantFailure);
}

// ---- discovery ----

TEST(DeviceDiscovery, AThreadEndingWithoutAReplyIsReported) {
  auto started = device_discovery::spawn([]() -> DiscoveryReply { base::invariant_failure("lister broke"); });
  ASSERT_TRUE(started);
  // Joining first makes sure that the thread has ended without a reply before collect looks, so
  // the result does not depend on timing.
  started->thread.join();
  auto reply = device_discovery::collect(std::move(*started));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), kDiscoveryStoppedEarly);
}

// ---- publication ----

struct Publishing : ::testing::Test {
  // The output holds the same controller, so a pause callback can script its answers while the
  // publishing call runs on the test's own thread.
  std::shared_ptr<FakeController> controller = std::make_shared<FakeController>();
  FakeOutput output{{"default", 48000, 512, 2}, controller};
  ManualClock clock;
  // Each pause moves the clock by 1 ms instead of sleeping, so an unanswered publication reaches
  // its deadline without real time passing.
  PublicationTiming timing{&clock, [this] { clock.advance(std::chrono::milliseconds(1)); }};
  // The tests publish for request 1; once this holds a higher number, that request is out of date.
  std::atomic<std::uint64_t> latest{1};
  // The last identity given out: starting from 0, the first publication carries 1.
  std::uint64_t counter = 0;
  PreparedPerformance performance = prepared();

  static PreparedPerformance prepared() {
    auto p = performance::prepare_performance(testing::document({testing::step("022100", 1)}, 240), {},
                                              PlayStyle::Strum, 48000, {});
    EXPECT_TRUE(p);
    return std::move(*p);
  }
};

TEST_F(Publishing, WithoutAControllerNothingIsPublished) {
  *output.drop_controller = true;
  auto published = audio_source::publish_programs(output, performance, 1, latest, counter, timing);
  ASSERT_FALSE(published);
  EXPECT_EQ(published.error(), kProgramsUnavailable);
  auto cleared = audio_source::clear_programs(output, counter, timing);
  ASSERT_FALSE(cleared);
  EXPECT_EQ(cleared.error(), kProgramsUnavailable);
}

TEST_F(Publishing, RefusalsHaveTheirTexts) {
  controller->stopped_ = true;
  EXPECT_EQ(audio_source::clear_programs(output, counter, timing).error(), kControllerStopped);
  controller->stopped_ = false;

  // Nothing acknowledges now, so the pauses alone carry the clock to the deadline.
  controller->auto_ack = false;
  auto timed_out = audio_source::publish_programs(output, performance, 1, latest, counter, timing);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error(), kPublicationTimedOut);

  // No identity follows the largest 64-bit value. The call must be refused before it submits
  // anything, which the unchanged number of submissions shows, and not wrap round to an identity
  // used before.
  counter = std::numeric_limits<std::uint64_t>::max();
  const std::size_t before = controller->submissions().size();
  EXPECT_EQ(audio_source::publish_programs(output, performance, 1, latest, counter, timing).error(),
            kPublicationExhausted);
  EXPECT_EQ(controller->submissions().size(), before);
}

TEST_F(Publishing, AcceptedProgramReturnsItsGeneration) {
  auto published = audio_source::publish_programs(output, performance, 1, latest, counter, timing);
  ASSERT_TRUE(published) << published.error();
  // The controller counts generations from 1. The outer result tells success from failure; the
  // inner optional tells a program that was taken from one that a newer request overtook.
  EXPECT_EQ(*published, std::optional<std::uint64_t>{1});
}

TEST_F(Publishing, ANewerRequestClearsTheOutputInstead) {
  controller->auto_ack = false;
  // The publication waits; a newer request arrives during the first pause.
  timing.pause = [this] {
    clock.advance(std::chrono::milliseconds(1));
    // Request 2 overtakes request 1 while its program still waits in the slot. Acknowledging is
    // switched on in the same pause because the clear that follows would otherwise never be
    // answered.
    latest = 2;
    controller->auto_ack = true;
  };
  auto published = audio_source::publish_programs(output, performance, 1, latest, counter, timing);
  ASSERT_TRUE(published) << published.error();
  // Being overtaken is a success without a generation, not an error. The first submission carried
  // the program and the second is the clear.
  EXPECT_FALSE(*published);
  const auto submitted = controller->submissions();
  ASSERT_EQ(submitted.size(), 2u);
  EXPECT_TRUE(submitted[0].has_program);
  EXPECT_FALSE(submitted[1].has_program);
}

TEST_F(Publishing, ReturnedAndMovedGenerationsAreSubmittedAgainUnderOneDeadline) {
  controller->auto_ack = false;
  int pauses = 0;
  // The pauses end at 600, 1200 and 1800 ms. The first hands the publication back untaken, so it
  // is submitted again as identity 1; the second reports another generation, so a new publication
  // with identity 2 follows; the third accepts that one, still in time.
  timing.pause = [&] {
    clock.advance(std::chrono::milliseconds(600));
    ++pauses;
    auto pending = controller->take_pending();
    if (!pending) return;
    if (pauses == 1) {
      pending->status = publication_status::kUntaken; // handed back unused
    } else if (pauses == 2) {
      pending->status = publication_status::kGenerationDiffers;
    } else {
      pending->status = publication_status::kAccepted;
    }
    controller->acknowledge(std::move(pending));
  };
  auto cleared = audio_source::clear_programs(output, counter, timing);
  ASSERT_TRUE(cleared) << cleared.error();
  // 1 submitted, returned and submitted again, then 28: a second identity.
  const auto submitted = controller->submissions();
  ASSERT_EQ(submitted.size(), 3u);
  EXPECT_EQ(submitted[0].identity, 1u);
  EXPECT_EQ(submitted[1].identity, 1u);
  EXPECT_EQ(submitted[2].identity, 2u);

  // The same script, slower: the moved generation does not renew the deadline.
  pauses = 0;
  timing.pause = [&] {
    clock.advance(std::chrono::milliseconds(900));
    ++pauses;
    if (auto pending = controller->take_pending()) {
      // Here the pauses end at 900, 1800 and 2700 ms, and the acceptance at 2700 ms comes too
      // late. If each new submission renewed the deadline, every answer would be only 900 ms old
      // and the call would succeed.
      pending->status = pauses <= 2 ? publication_status::kGenerationDiffers : publication_status::kAccepted;
      controller->acknowledge(std::move(pending));
    }
  };
  EXPECT_EQ(audio_source::clear_programs(output, counter, timing).error(), kPublicationTimedOut);
}

// ---- session with a scripted output ----

domain::Document progression(std::uint16_t bpm = 240) {
  // Four steps of one beat each: 60 / 240 s at 48000 Hz is 12000 frames a step, 48000 in all.
  return testing::document({testing::step("022100", 1), testing::step("x02210", 1), testing::step("320003", 1),
                            testing::step("xx0232", 1)},
                           bpm);
}

// Runs a real session and worker thread on the manual clock, a scripted opener and a lister that
// can be held. The waiter is declared after the session and so would be destroyed before it,
// although the session's waker points into it; the destructor therefore ends the session by hand.
struct Session : ::testing::Test {
  ManualClock clock;
  std::shared_ptr<FakeOpener> opener = std::make_shared<FakeOpener>();
  std::atomic<int> listings{0};
  // Null lets a listing run straight through. Set it before refresh_devices, because the lister
  // reads the pointer without a lock.
  std::shared_ptr<std::latch> listing_gate;
  std::latch listing_started{1};
  std::unique_ptr<AudioSession> session;
  std::optional<Waiter> waiter;

  void SetUp() override { start(); }
  void start() {
    WorkerServices services;
    services.opener = opener;
    services.lister = [this]() -> DiscoveryReply {
      // The latch starts at one and must not be counted below zero, so only the first listing
      // counts it down.
      if (++listings == 1) listing_started.count_down();
      if (listing_gate) listing_gate->wait();
      return std::vector<::audio::device_list::OutputDeviceEntry>{{"default", true}};
    };
    // A change in a fake sends the worker no signal. The short timeout makes it look at the output
    // again soon, even when no command arrives.
    services.receive_timeout = std::chrono::milliseconds(1);
    services.clock = &clock;
    session = AudioSession::start(std::move(services));
    waiter.emplace(*session);
  }
  ~Session() override {
    // A worker held inside open could not finish, so the opener is released before the session is
    // ended.
    opener->release();
    session.reset();
  }
  // Waits for playing before it asks the opener, since each open replaces the controller: asked
  // too early, it could return null or the controller of an earlier output.
  std::shared_ptr<FakeController> playing_controller() {
    EXPECT_TRUE(waiter->until([](const SessionStatus& s) { return s.playing; }));
    return opener->current();
  }
  // Reports far more frames than these progressions have, so a playback that ends by itself is
  // over at the worker's next look.
  void finish(const std::shared_ptr<FakeController>& controller) {
    controller->update([](ProgramState& s) { s.rendered_frames = std::numeric_limits<std::uint32_t>::max(); });
  }
};

TEST_F(Session, FirstAuditionOpensPlaysFollowsStepsAndEnds) {
  ASSERT_TRUE(session->audition(progression(), true, PlayStyle::Strum, 0));
  EXPECT_EQ(session->shared().latest_request.load(), 1u);
  auto controller = playing_controller();
  // At 240 bpm and 48000 Hz one beat is 12000 frames.
  for (std::uint64_t step = 0; step < 4; ++step) {
    // Five frames past the start puts the position inside the step and not on its edge: step 2 is
    // read at 24005.
    controller->update([&](ProgramState& s) { s.position = step * 12000 + 5; });
    ASSERT_TRUE(waiter->until([&](const SessionStatus& s) { return s.playhead_step == step; }));
  }
  finish(controller);
  ASSERT_TRUE(waiter->until([](const SessionStatus& s) { return !s.playing; }));
  const auto seen = waiter->seen();
  // opening, opened, finished opening, playing, steps, then not playing.
  std::vector<std::string> phases;
  // Opening ranks before playing and playing before open, and equal neighbours are joined, so the
  // list shows the order of the phases and not the number of wakes.
  for (const auto& s : seen) {
    std::string phase = s.opening ? "opening" : s.playing ? "playing" : s.output_open ? "open" : "closed";
    if (phases.empty() || phases.back() != phase) phases.push_back(phase);
  }
  EXPECT_EQ(phases, (std::vector<std::string>{"closed", "opening", "open", "playing", "open"}));
  EXPECT_TRUE(session->status().output_open);
  EXPECT_EQ(session->status().output_description, "default \u00B7 48000 Hz \u00B7 512 frames");
  EXPECT_EQ(opener->opens(), 1u);
}

TEST_F(Session, EqualProfilesReuseTheOutputAndAnyDifferenceReopens) {
  ASSERT_TRUE(session->audition(progression(), true, PlayStyle::Strum, 0));
  finish(playing_controller());
  ASSERT_TRUE(waiter->until([](const SessionStatus& s) { return !s.playing; }));
  ASSERT_TRUE(session->audition(progression(), true, PlayStyle::Strum, 0));
  // The same output and controller serve again. Taking the new program sets rendered_frames back
  // to zero; otherwise the huge count left by the first finish would end this playback at once.
  finish(playing_controller());
  ASSERT_TRUE(waiter->until([](const SessionStatus& s) { return !s.playing; }));
  EXPECT_EQ(opener->opens(), 1u);

  struct Case {
    const char* name;
    std::function<void(AuditionSettings&, domain::Document&)> change;
  };
  const std::vector<Case> cases{
      {"level", [](AuditionSettings& a, domain::Document&) { a.sound.level_db = -3.0f; }},
      {"capo", [](AuditionSettings&, domain::Document& d) { d.capo = 2; }},
      {"tuning", [](AuditionSettings&, domain::Document& d) { d.tuning = "Drop D"; }},
      {"device", [](AuditionSettings& a, domain::Document&) { a.output.device = "hw"; }},
      {"rate", [](AuditionSettings& a, domain::Document&) { a.output.sample_rate = 44100; }},
      {"buffer", [](AuditionSettings& a, domain::Document&) { a.output.buffer_frames = 256; }},
  };
  // Each case starts again from the default settings and the plain progression, so its sound or
  // output differs from that of the case before. Each must cost exactly one open: from 1 before
  // the loop to 7 after the sixth case.
  std::size_t opens = opener->opens();
  for (const Case& c : cases) {
    AuditionSettings settings = default_audition_settings();
    domain::Document document = progression();
    c.change(settings, document);
    ASSERT_TRUE(session->apply_settings(settings)) << c.name;
    auto auditioned = session->audition(document, true, PlayStyle::Strum, 0);
    ASSERT_TRUE(auditioned) << c.name << ": " << auditioned.error();
    finish(playing_controller());
    ASSERT_TRUE(waiter->until([](const SessionStatus& s) { return !s.playing; })) << c.name;
    EXPECT_EQ(opener->opens(), ++opens) << c.name;
  }
}

TEST_F(Session, EqualSettingsKeepPlayingAndADifferenceStops) {
  ASSERT_TRUE(session->audition(progression(), true, PlayStyle::Strum, 1));
  playing_controller();
  // An unchanged request number shows that equal settings did not stop or replace the playback.
  const std::uint64_t before = session->shared().latest_request.load();
  ASSERT_TRUE(session->apply_settings(default_audition_settings()));
  EXPECT_EQ(session->shared().latest_request.load(), before);
  EXPECT_TRUE(session->status().playing);
  AuditionSettings changed = default_audition_settings();
  changed.sound.body = 0.5f;
  ASSERT_TRUE(session->apply_settings(changed));
  EXPECT_TRUE(waiter->until([](const SessionStatus& s) { return !s.playing; }));
  // A body of 7.0 is out of range. The refusal must leave the settings applied before it in place,
  // so 0.5 is read back.
  changed.sound.body = 7.0f;
  EXPECT_FALSE(session->apply_settings(changed));
  EXPECT_EQ(session->settings().sound.body, 0.5f);
}

TEST_F(Session, AnOutputThatPlaysNothingForHalfAMinuteClosesAndTheNextAuditionOpensIt) {
  auto counted = [](std::uint64_t n) { return [n](const SessionStatus& s) { return s.dropouts == n; }; };
  ASSERT_TRUE(session->audition(progression(), true, PlayStyle::Strum, 0));
  finish(playing_controller());
  ASSERT_TRUE(waiter->until([](const SessionStatus& s) { return !s.playing; }));
  // A copy, because the next open overwrites `last` and this test still has to read the first
  // output's counters.
  const auto first = opener->last;
  // 29 s later (a counted underrun shows that the worker has looked) it is still open.
  clock.advance(std::chrono::seconds(29));
  first.underruns->store(1);
  ASSERT_TRUE(waiter->until(counted(1)));
  EXPECT_TRUE(session->status().output_open);
  EXPECT_EQ(first.closes->load(), 0);
  // 29 + 2 = 31 s without playback, just past the half minute. This is an ordinary close, so it
  // leaves no error.
  clock.advance(std::chrono::seconds(2));
  ASSERT_TRUE(waiter->until([](const SessionStatus& s) { return !s.output_open; }));
  EXPECT_EQ(first.closes->load(), 1);
  EXPECT_FALSE(session->status().last_error);

  // The next audition opens it again; while it plays it stays open however long.
  ASSERT_TRUE(session->audition(progression(), true, PlayStyle::Strum, 1));
  playing_controller();
  EXPECT_EQ(opener->opens(), 2u);
  clock.advance(std::chrono::seconds(60));
  // The new output counts its own underruns from zero, so 1 is again a change to wait for. It
  // proves that the worker has looked since the clock moved 60 s, twice the idle limit.
  opener->last.underruns->store(1);
  ASSERT_TRUE(waiter->until(counted(1)));
  EXPECT_TRUE(session->status().output_open);
  EXPECT_TRUE(session->status().playing);
}

TEST_F(Session, AStopWithNothingPlayingStillWakes) {
  const std::size_t before = waiter->wakes();
  session->stop_playback();
  EXPECT_TRUE(waiter->woken_after(before));
}

TEST_F(Session, ThirdAuditionWhileTwoWaitIsBusyAndStopsEverything) {
  opener->hold = true;
  ASSERT_TRUE(session->audition(progression(), true, PlayStyle::Strum, 0));
  // The worker must have taken the first request and be held in open before the next two are sent.
  // Otherwise all of them could still be queued, and the third call would find the two places full
  // instead of the fourth.
  ASSERT_TRUE(waiter->until([](const SessionStatus& s) { return s.opening; }));
  ASSERT_TRUE(session->audition(progression(), true, PlayStyle::Strum, 0));
  ASSERT_TRUE(session->audition(progression(), true, PlayStyle::Strum, 0));
  auto busy = session->audition(progression(), true, PlayStyle::Strum, 0);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), kAuditionBusy);
  // The refused request has used up identity 4, and stopping through 4 covers it, the one being
  // opened and the two that wait.
  EXPECT_EQ(session->shared().stop_through.load(), 4u);
  // The worker is still held inside open, so there is nothing to reap yet. After its exit the call
  // succeeds, and succeeds again when repeated.
  EXPECT_FALSE(session->reap_worker());
  opener->release();
  // This flag is not part of the status; the condition is looked at again because the worker wakes
  // the model when it exits.
  EXPECT_TRUE(waiter->until([&](const SessionStatus&) { return session->shared().worker_exited.load(); }));
  EXPECT_TRUE(session->reap_worker());
  EXPECT_TRUE(session->reap_worker());
  session->shutdown();
  // Nothing of the queued requests played.
  for (const auto& s : waiter->seen()) EXPECT_FALSE(s.playing);
}

TEST_F(Session, AWavPreviewAtAnotherRateIsRefusedAndTheOutputStays) {
  // The preview asks for 96000 Hz and the output grants 48000. The difference shows only once the
  // output is open, so the request fails while the output stays open, with nothing playing.
  opener->granted_rate = 48000;
  exports::ExportOptions options;
  options.format = exports::ExportFormat::Wav;
  options.sample_rate = 96000;
  ASSERT_TRUE(preview::start_export_preview(*session, progression(), options));
  ASSERT_TRUE(waiter->until([](const SessionStatus& s) { return s.last_error.has_value(); }));
  EXPECT_EQ(session->status().last_error, kSampleRateMismatch);
  EXPECT_TRUE(session->status().output_open);
  EXPECT_FALSE(session->status().playing);
  EXPECT_EQ(opener->plans.back().sample_rate, std::optional<std::uint32_t>{96000});
}

TEST_F(Session, PreviewRatesAndTone) {
  exports::ExportOptions options;
  options.sample_rate = 22050; // a MIDI export (the default format): the session's own rate plays
  ASSERT_TRUE(preview::start_export_preview(*session, progression(), options));
  finish(playing_controller());
  EXPECT_EQ(opener->plans.back().sample_rate, std::nullopt);
  ASSERT_TRUE(waiter->until([](const SessionStatus& s) { return !s.playing; }));

  options.format = exports::ExportFormat::Wav;
  // The same 22050 Hz now counts, because a WAV preview plays at the export's rate. The refusal
  // comes back from the call itself, before any output is asked for.
  auto refused = preview::start_export_preview(*session, progression(), options);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "WAV preview at 22050 Hz is not supported by native audition; choose 44100, 48000 or 96000 Hz");

  // The export's captured tone, not the audition's, builds the output.
  options.format = exports::ExportFormat::Midi;
  options.sound.brightness = 0.2f;
  // Counted before the preview, so that one more open shows that the changed brightness built a
  // new output.
  const std::size_t opens = opener->opens();
  ASSERT_TRUE(preview::start_export_preview(*session, progression(), options));
  finish(playing_controller());
  EXPECT_EQ(opener->opens(), opens + 1);

  options.repeats = 0;
  EXPECT_EQ(preview::start_export_preview(*session, progression(), options).error(),
            "Export options exceed their supported bounds");
}

TEST_F(Session, OutputFailureClosesAndTheNextAuditionReopens) {
  ASSERT_TRUE(session->audition(progression(), true, PlayStyle::Strum, 1));
  playing_controller();
  // The shared counter is copied because the reopen replaces `last`. A final value of 1 shows that
  // the failed output was closed once and not again.
  const auto first_closes = opener->last.closes;
  opener->fail_output("audio output device is no longer available");
  ASSERT_TRUE(waiter->until([](const SessionStatus& s) { return !s.output_open; }));
  EXPECT_EQ(session->status().last_error, "audio output device is no longer available");
  EXPECT_FALSE(session->status().playing);
  ASSERT_TRUE(session->audition(progression(), true, PlayStyle::Strum, 0));
  playing_controller();
  EXPECT_EQ(opener->opens(), 2u);
  EXPECT_EQ(first_closes->load(), 1);
}

// An output that fails while it plays leaves a notice as well as the status
// line's text, in words when the sound server does not answer; one that
// fails while nothing plays leaves the status line's text only.
TEST_F(Session, AnOutputLostWhilePlayingIsANotice) {
  struct Case {
    bool playing;
    std::optional<std::string> unanswered;
    std::string shown;
  };
  const std::string lost = "audio output device is no longer available";
  const std::vector<Case> cases{
      {true, std::nullopt, lost},
      {true, "Connection refused", std::string(kServerSilent) + " (Connection refused; " + lost + ")"},
      {false, "Connection refused", std::string(kServerSilent) + " (Connection refused; " + lost + ")"},
  };
  // One session runs all the cases, so the count adds up: 1, then 2, and still 2 after the idle
  // case.
  std::uint64_t notices = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown + (c.playing ? " while playing" : " while idle"));
    {
      // The worker reads this field under the same mutex when it asks about the server.
      std::lock_guard lock(opener->mutex);
      opener->unanswered = c.unanswered;
    }
    ASSERT_TRUE(session->audition(progression(), true, PlayStyle::Strum, c.playing ? 1 : 0));
    auto controller = playing_controller();
    if (!c.playing) {
      finish(controller);
      // The playback must have ended with the output still open before the failure is set, or the
      // loss would count as one during playback.
      ASSERT_TRUE(waiter->until([](const SessionStatus& s) { return !s.playing && s.output_open; }));
    }
    opener->fail_output(lost);
    ASSERT_TRUE(waiter->until([](const SessionStatus& s) { return !s.output_open; }));
    const SessionStatus status = session->status();
    EXPECT_EQ(status.last_error, c.shown);
    if (c.playing) ++notices;
    EXPECT_EQ(status.notices, notices);
    if (c.playing) {
      EXPECT_EQ(status.notice, c.shown);
    }
  }
}

// The open output's queue in milliseconds, while it tells.
TEST_F(Session, TheQueuedLatencyFollowsTheOutput) {
  ASSERT_TRUE(session->audition(progression(), true, PlayStyle::Strum, 1));
  playing_controller();
  EXPECT_FALSE(session->status().queued_ms);
  // 1536 frames at 48000 Hz are 32 ms. The 3000 frames further on are 62.5 ms, which is shown
  // rounded up as 63.
  opener->last.queued->store(1536);
  ASSERT_TRUE(waiter->until([](const SessionStatus& s) { return s.queued_ms == 32u; }));
  opener->last.queued->store(3000); // 62.5 ms
  ASSERT_TRUE(waiter->until([](const SessionStatus& s) { return s.queued_ms == 63u; }));
  // Playback is stopped first, so the output fails while idle; the latency must go with the
  // output, not stay at its last value.
  session->stop_playback();
  ASSERT_TRUE(waiter->until([](const SessionStatus& s) { return !s.playing; }));
  opener->fail_output("audio output device is no longer available");
  ASSERT_TRUE(waiter->until([](const SessionStatus& s) { return !s.output_open; }));
  EXPECT_FALSE(session->status().queued_ms);
}

// The count follows the output's underruns; three within ten seconds are a
// burst, shown until ten seconds pass without another; a new output counts
// from zero.
TEST_F(Session, DropoutsAreCountedAndABurstIsShownUntilItHasPassed) {
  using std::chrono::seconds;
  ASSERT_TRUE(session->audition(progression(), true, PlayStyle::Strum, 1));
  playing_controller();
  const auto underruns = opener->last.underruns;
  auto counted = [](std::uint64_t n) { return [n](const SessionStatus& s) { return s.dropouts == n; }; };
  underruns->store(1);
  ASSERT_TRUE(waiter->until(counted(1)));
  EXPECT_FALSE(session->status().dropout_burst);
  clock.advance(seconds(11));
  underruns->store(3); // the first of the three is 11 s old
  ASSERT_TRUE(waiter->until(counted(3)));
  EXPECT_FALSE(session->status().dropout_burst);
  // The second, third and fourth underruns now lie within ten seconds of each other, which makes a
  // burst. The burst shows the output's whole count, 4, and not the three that caused it.
  underruns->store(4);
  ASSERT_TRUE(waiter->until(counted(4)));
  EXPECT_EQ(session->status().dropout_burst, 4u);
  // The fifth comes 6 s after the fourth, so the burst has not passed and its number follows the
  // count to 5.
  clock.advance(seconds(6));
  underruns->store(5);
  ASSERT_TRUE(waiter->until(counted(5)));
  EXPECT_EQ(session->status().dropout_burst, 5u);
  // 11 s without another underrun ends the burst, while the total stays at 5.
  clock.advance(seconds(11));
  ASSERT_TRUE(waiter->until([](const SessionStatus& s) { return !s.dropout_burst; }));
  EXPECT_EQ(session->status().dropouts, 5u);
  EXPECT_EQ(kDropoutBurst, "Audio output could not keep up: {count} dropouts; a larger buffer may help");

  opener->fail_output("audio output device is no longer available");
  ASSERT_TRUE(waiter->until([](const SessionStatus& s) { return !s.output_open; }));
  ASSERT_TRUE(session->audition(progression(), true, PlayStyle::Strum, 1));
  playing_controller();
  EXPECT_EQ(session->status().dropouts, 0u);
}

// A refused device name says what to do and stays as a notice; a silent
// server is said in words (the server asked only then), and so is no device
// with no server expected; any other failure shows as it is. None of them
// plays.
TEST_F(Session, OpenFailuresAreShownInWordsAndNothingPlays) {
  struct Case {
    std::string error;
    std::optional<std::string> unanswered;
    std::string shown;
    bool notice;
  };
  const std::string not_found = "audio device error: output device not found: pulse; available output devices: Null Output";
  const std::string no_default = "audio device error: no default output device available";
  // The text depends on the error first and on the server's answer second. With no default device,
  // a reason from the server gives the silent-server words and no reason gives the no-output
  // words. A device that was not found gets the hint about settings even though a reason is set.
  const std::vector<Case> cases{
      {"device error: the output device could not be opened", std::nullopt,
       "device error: the output device could not be opened", false},
      {no_default, "Connection refused", std::string(kServerSilent) + " (Connection refused; " + no_default + ")", false},
      {no_default, std::nullopt, std::string(kNoSoundOutput) + " (" + no_default + ")", false},
      {not_found, "Connection refused", not_found + "; choose a device in Settings \u2192 Output device", true},
  };
  std::uint64_t notices = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    {
      std::lock_guard lock(opener->mutex);
      opener->failure = c.error;
      opener->unanswered = c.unanswered;
    }
    ASSERT_TRUE(session->audition(progression(), true, PlayStyle::Strum, 0));
    // The expected text differs from case to case, so an error left from the case before cannot
    // satisfy this wait.
    ASSERT_TRUE(waiter->until([&](const SessionStatus& s) { return s.last_error == c.shown && !s.opening; }));
    const SessionStatus status = session->status();
    EXPECT_FALSE(status.output_open);
    EXPECT_FALSE(status.playing);
    if (c.notice) ++notices;
    EXPECT_EQ(status.notices, notices);
    if (c.notice) {
      EXPECT_EQ(status.notice, c.shown);
    }
  }
}

TEST(SessionMessages, AServerReasonTheErrorAlreadyHoldsIsNotSaidTwice) {
  const std::string words(kServerSilent);
  EXPECT_EQ(server_silent_message("Connection refused", "audio output device is no longer available"),
            words + " (Connection refused; audio output device is no longer available)");
  // The reason is put before the error, with a semicolon between them, only when the error does
  // not contain it yet. An empty reason leaves the error alone in the brackets, without a stray
  // separator.
  EXPECT_EQ(server_silent_message("Connection refused", "PulseAudio: Connection refused"),
            words + " (PulseAudio: Connection refused)");
  EXPECT_EQ(server_silent_message("", "audio output device is no longer available"),
            words + " (audio output device is no longer available)");
}

TEST_F(Session, AProgressionWithoutAttacksEndsAtItsFrames) {
  ASSERT_TRUE(session->audition(testing::document({testing::step("xxxxxx", 1)}, 240), true, PlayStyle::Strum, 0));
  auto controller = playing_controller();
  // One beat at 240 bpm and 48000 Hz is 12000 frames, so 11999 is one short and 12000 is the end.
  // With no string sounding, the frame count alone has to end the playback.
  controller->update([](ProgramState& s) { s.rendered_frames = 11999; });
  controller->update([](ProgramState& s) { s.rendered_frames = 12000; });
  EXPECT_TRUE(waiter->until([](const SessionStatus& s) { return !s.playing; }));
}

TEST_F(Session, RefreshWhileDiscoveringStartsNoSecondListing) {
  listing_gate = std::make_shared<std::latch>(1);
  ASSERT_TRUE(session->refresh_devices());
  EXPECT_TRUE(session->status().discovering);
  // Waits until the first listing is running and held at the gate, so the second refresh is sure
  // to meet a discovery in progress.
  listing_started.wait();
  ASSERT_TRUE(session->refresh_devices());
  listing_gate->count_down();
  ASSERT_TRUE(waiter->until([](const SessionStatus& s) { return !s.discovering; }));
  EXPECT_EQ(listings.load(), 1);
  EXPECT_EQ(session->status().devices, (std::vector<::audio::device_list::OutputDeviceEntry>{{"default", true}}));
}

TEST_F(Session, ShutdownWhilePlayingClosesAndJoins) {
  listing_gate = std::make_shared<std::latch>(1);
  ASSERT_TRUE(session->audition(progression(), true, PlayStyle::Strum, 1));
  playing_controller();
  ASSERT_TRUE(session->refresh_devices());
  listing_started.wait();
  // The listing is still held while shutdown runs, so another thread opens the gate; shutdown
  // could otherwise wait for a listing that never ends. The thread has its own pointer to the
  // latch.
  std::thread release([gate = listing_gate] { gate->count_down(); });
  session->shutdown();
  release.join();
  const SessionStatus s = session->status();
  EXPECT_FALSE(s.output_open);
  EXPECT_FALSE(s.playing);
  EXPECT_FALSE(s.discovering);
  EXPECT_TRUE(session->shared().worker_exited.load());
  EXPECT_EQ(opener->last.closes->load(), 1);
  EXPECT_TRUE(session->reap_worker());
}

TEST_F(Session, AnInvariantFailureEndsTheWorkerAndKeepsTheStatus) {
  ASSERT_TRUE(session->audition(progression(), true, PlayStyle::Strum, 1));
  playing_controller();
  *opener->last.drop_controller = true;
  // The worker finds no controller in the middle of a playback and ends. The failure did not
  // happen while the status was being changed, so unlike in the model test above the status can
  // still be read.
  ASSERT_TRUE(waiter->until([&](const SessionStatus&) { return session->shared().worker_exited.load(); }));
  EXPECT_TRUE(session->reap_worker());
  EXPECT_TRUE(session->status().playing); // the last published status
}

TEST(SessionWorker, AStaleQueuedPlayChangesNothing) {
  // Builds the worker's parts by hand, so that the request, its number and the latest number can
  // be set against each other.
  auto [sender, receiver] = base::channel::bounded<SessionCommand>(2);
  auto model = std::make_shared<SessionModel>();
  auto shared = std::make_shared<SessionShared>();
  auto opener = std::make_shared<FakeOpener>();
  std::atomic<int> wakes{0};
  model->set_waker([&] { ++wakes; });
  shared->latest_request = 2;
  WorkerServices services;
  services.opener = opener;
  services.receive_timeout = std::chrono::milliseconds(1);
  PlayRequest request;
  request.document = progression();
  // Older than the latest request, 2, so the worker must drop it before it opens anything.
  request.id = 1;
  // A false result means that the queue took the command.
  ASSERT_FALSE(sender.try_send(PlayCommand{request}));
  sender.close(); // the worker serves what is queued, then leaves
  // Runs on the test's own thread and returns once the closed queue is empty, so the checks below
  // need no waiting.
  session_worker::run(std::move(receiver), services, model, shared);
  EXPECT_EQ(opener->opens(), 0u);
  EXPECT_EQ(wakes.load(), 1); // only the exit's wake
  EXPECT_TRUE(shared->worker_exited.load());
}

TEST(SessionWorker, PlayheadStepMapsRepeatedStartsBack) {
  // Three steps played twice give six starts. The last start at or before the position is found
  // and its index taken modulo 3: 199 lies after start 1, so step 1; 300 is start 3, so step 0;
  // 999 lies past start 5, so step 2.
  const std::vector<std::uint64_t> starts{0, 100, 200, 300, 400, 500};
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> cases{{0, 0}, {99, 0}, {100, 1}, {199, 1},
                                                                   {200, 2}, {300, 0}, {999, 2}};
  for (auto [position, step] : cases) EXPECT_EQ(session_worker::playhead_step(starts, 3, position), step) << position;
  // Without any steps there is nothing to map back to, and the modulus would be zero.
  EXPECT_THROW((void)session_worker::playhead_step(starts, 0, 0), base::InvariantFailure);
}

TEST(AudioSessionStart, FirstIdentityIsOneAndExhaustionRefuses) {
  WorkerServices services;
  services.opener = std::make_shared<FakeOpener>();
  services.receive_timeout = std::chrono::milliseconds(1);
  auto session = AudioSession::start(std::move(services));
  // With the last possible number already given out, the next audition has none to take and must
  // be refused, not wrap round to 0.
  session->shared().latest_request = std::numeric_limits<std::uint64_t>::max();
  auto refused = session->audition(progression(), true, PlayStyle::Strum, 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kRequestExhausted);
  session->stop_playback();
  // Stopping with no number left may either mark nothing or mark everything up to the largest one;
  // both results pass.
  EXPECT_EQ(session->shared().stop_through.load() == 0 ||
                session->shared().stop_through.load() == std::numeric_limits<std::uint64_t>::max(),
            true);
}

} // namespace
} // namespace engine::audio

namespace engine::audio {
namespace {

// A macro and not a function, because GTEST_SKIP returns from the function it stands in and so has
// to be expanded in the test's own body.
#define SKIP_WITHOUT_PULSE() \
  if (std::getenv("PULSE_SERVER") == nullptr) GTEST_SKIP() << "PulseAudio test server not running"

// The system opener over the PulseAudio null sink (scripts/test.sh starts the
// server): the four steps play through the live output in order, the
// playhead following them, and the playback ends by itself.
// The session's own outputs take the budgeted build: live replacement, over
// which its programs are published, with no resolver and no scene.
TEST(SessionWorker, TheSessionsOptionsChooseTheBudgetedBuild) {
  // Only stages the output and asks which engine build that leads to. No device is opened, so this
  // runs without the test server.
  auto instrument = performance::build_string_instrument(testing::four_chords(), std::nullopt, SoundSettings{});
  ASSERT_TRUE(instrument) << instrument.error();
  auto staged = synth::output::source::stage_output(std::move(*instrument), session_output::engine_settings(), 1024,
                                                    std::nullopt, false);
  ASSERT_TRUE(staged) << staged.error();
  EXPECT_EQ(::audio::output::engine_build(*staged), ::audio::EngineBuild::Budgeted);
}

TEST(PulseNullSession, AnAuditionPlaysItsStepsThroughTheDeviceAndEnds) {
  SKIP_WITHOUT_PULSE();
  // The waiter outlives the session, whose worker wakes it up to its end.
  std::optional<Waiter> waiting;
  auto session = AudioSession::start(system_worker_services());
  Waiter& waiter = waiting.emplace(*session);
  ASSERT_TRUE(session->audition(progression(), true, PlayStyle::Strum, 0));
  // Waits for either outcome, so a failed open ends the test at once with its text and not at the
  // hang limit.
  ASSERT_TRUE(waiter.until([](const SessionStatus& s) { return s.playing || s.last_error.has_value(); }));
  ASSERT_FALSE(session->status().last_error) << *session->status().last_error;
  EXPECT_TRUE(session->status().output_open);
  ASSERT_TRUE(waiter.until([](const SessionStatus& s) { return !s.playing; }));
  EXPECT_FALSE(session->status().last_error) << *session->status().last_error;
  // A step is recorded with every wake that happens during it, so repeats are joined and statuses
  // without a step are skipped. What is left is the order in which the steps were shown.
  std::vector<std::uint64_t> steps;
  for (const auto& s : waiter.seen())
    if (s.playing && s.playhead_step && (steps.empty() || steps.back() != *s.playhead_step))
      steps.push_back(*s.playhead_step);
  EXPECT_EQ(steps, (std::vector<std::uint64_t>{0, 1, 2, 3}));
  session.reset();
}

// Returns the shell's result, 0 for success, and drops all output. The arguments go into the
// command line as they stand, so callers pass fixed text.
int pactl(const std::string& args) { return std::system(("pactl " + args + " >/dev/null 2>&1").c_str()); }

// Losing the device while a loop plays ends the playback with the device's
// text; once the sink is back, the next audition opens a new output and plays.
TEST(PulseNullSession, LosingTheDeviceIsShownAndTheNextAuditionPlaysAgain) {
  SKIP_WITHOUT_PULSE();
  // The waiter outlives the session, whose worker wakes it up to its end.
  std::optional<Waiter> waiting;
  auto session = AudioSession::start(system_worker_services());
  Waiter& waiter = waiting.emplace(*session);
  ASSERT_TRUE(session->audition(progression(), true, PlayStyle::Strum, 1));
  ASSERT_TRUE(waiter.until([](const SessionStatus& s) { return s.playing || s.last_error.has_value(); }));
  ASSERT_TRUE(session->status().playing) << session->status().last_error.value_or("");
  ASSERT_EQ(pactl("unload-module module-null-sink"), 0);
  EXPECT_TRUE(waiter.until([](const SessionStatus& s) { return s.last_error.has_value() && !s.playing; }));
  EXPECT_EQ(session->status().last_error, "audio output device is no longer available");
  // The session is not told that the sink is back; it finds out by opening a new output at the
  // next audition.
  ASSERT_EQ(pactl("load-module module-null-sink sink_name=tavrino_null rate=48000 format=float32le norewinds=1"), 0);
  ASSERT_TRUE(session->audition(progression(), true, PlayStyle::Strum, 0));
  // The earlier error stays in the status until an output opens, so waiting for playing without an
  // error shows that the new open has succeeded.
  EXPECT_TRUE(waiter.until([](const SessionStatus& s) { return s.playing && !s.last_error.has_value(); }));
  session->stop_playback();
  EXPECT_TRUE(waiter.until([](const SessionStatus& s) { return !s.playing; }));
  session.reset();
}

// Sets environment variables for a scope and restores them after.
class ScopedEnvironment {
public:
  ScopedEnvironment(std::vector<std::pair<std::string, std::optional<std::string>>> values) {
    for (auto& [name, value] : values) {
      const char* before = std::getenv(name.c_str());
      // Saved before it is changed. An empty optional marks a variable that did not exist, so the
      // destructor removes it and does not leave it set to nothing. The text is copied because
      // setenv may invalidate the pointer from getenv.
      saved_.emplace_back(name, before ? std::optional<std::string>(before) : std::nullopt);
      set(name, value);
    }
  }
  ~ScopedEnvironment() {
    // Restored in the order of saving, so a name may be listed only once: the second entry for a
    // name would hold the first new value, and that value would remain.
    for (const auto& [name, value] : saved_) set(name, value);
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
  // The environment belongs to the whole process, and changing it while another thread reads it is
  // a race, so call this only when no session thread is running.
  static void set(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// What the status line says when no sound server answers an audition,
// through the system's backend (HOME's ALSA default is the pulse plugin, so
// a server is expected): none running, or PULSE_SERVER naming a socket
// nobody serves. (A server killed while a loop plays: PulseNullLiveOutput.)
TEST(PulseNullSession, AServerThatDoesNotAnswerIsSaidInWords) {
  SKIP_WITHOUT_PULSE();
  const std::string words(kServerSilent);
  const std::filesystem::path runtime = std::filesystem::path(::testing::TempDir()) / "tavrino-no-server";
  // The directory exists, but nothing listens in it. The first case leads the default lookup
  // there; the second names a socket in it that is never created. Both must end in the same words.
  std::filesystem::create_directories(runtime);
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::optional<std::string>>> environment;
    std::string shown;
  };
  const std::string refused = words + " (Connection refused; audio device error: no default output device available)";
  const std::vector<Case> cases{
      {"no server", {{"PULSE_SERVER", std::nullopt}, {"XDG_RUNTIME_DIR", runtime.string()}}, refused},
      {"a dead socket", {{"PULSE_SERVER", "unix:" + (runtime / "dead").string()}}, refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before the session starts its threads, and restored at the end of the pass, after the
    // session has been reset.
    ScopedEnvironment environment(c.environment);
    std::optional<Waiter> waiting;
    auto session = AudioSession::start(system_worker_services());
    Waiter& waiter = waiting.emplace(*session);
    ASSERT_TRUE(session->audition(progression(), true, PlayStyle::Strum, 0));
    ASSERT_TRUE(waiter.until([](const SessionStatus& s) { return s.last_error.has_value() && !s.opening; }));
    EXPECT_EQ(session->status().last_error, c.shown);
    // A silent server shows in the status line only; the user has no device name to correct, so no
    // notice is left.
    EXPECT_EQ(session->status().notices, 0u);
    session.reset();
  }
}

} // namespace
} // namespace engine::audio
