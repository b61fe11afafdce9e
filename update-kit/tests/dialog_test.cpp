// The update dialog in the headless harness: the daily schedule, the jobs'
// results, the start-up states, the buttons and notices by status, the menu
// row, the language switch, and one whole update against the local server.
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <future>
#include <thread>
#include <unistd.h>

#include "base/invariant.hpp"
#include "base/sha256.hpp"
#include "kit/catalog.hpp"
#include "support/dialog_fixture.hpp"
#include "support/installer.hpp"
#include "support/replies.hpp"
#include "support/test_server.hpp"
#include "update/installer/install.hpp"
#include "update/ui/jobs.hpp"

namespace {

namespace fs = std::filesystem;
namespace st = kit::update::state;
using kit::update::UpdateState;
using update::update_prefs::Prefs;
using update_test::DialogTest;
using update_test::kHangLimit;

// In seconds, and more than eleven days' worth, so the cases can put the last check a day back
// without going below zero.
constexpr std::uint64_t kNow = 1'000'000;

// --- The daily schedule ---------------------------------------------------

struct ScheduleCase {
  // In seconds. A negative age means the last check lies in the future, as after the clock was set
  // back.
  std::int64_t age; // now - last_check
  bool starts;
  // Seconds until the next check is due, which the frame asks to be woken for; nullopt where a
  // check starts at once.
  std::optional<double> repaint_after;
};

// gtest finds this by argument lookup and uses it to print the parameter in failure messages.
void PrintTo(const ScheduleCase& c, std::ostream* os) { *os << "age " << c.age; }

class UpdateSchedule : public DialogTest, public testing::WithParamInterface<ScheduleCase> {};

TEST_P(UpdateSchedule, StartsTheCheckOnceADayHasPassed) {
  const ScheduleCase c = GetParam();
  // Computed as signed so that a negative age works: -5 gives a last check at 1,000,005, which is
  // 5 seconds ahead of the clock.
  const std::uint64_t last = static_cast<std::uint64_t>(static_cast<std::int64_t>(kNow) - c.age);
  write_prefs(Prefs{true, last, std::nullopt});
  // With no hosts the check fails by itself, which proves that it started without a server being
  // needed.
  configure(); // the build's settings: no hosts
  frame();
  // The wait is what is left of 86400 seconds: an age of 86399 leaves 1.0, and an age of 0 leaves
  // the full day.
  EXPECT_EQ(kit::repaint_request(ctx()).after, c.repaint_after);
  if (!c.starts) {
    EXPECT_TRUE(std::holds_alternative<st::Idle>(status()));
    EXPECT_EQ(file_prefs().last_check, last);
    return;
  }
  // The check started (stamped in memory) and failed before contacting
  // anything or claiming the day's check in the file.
  ASSERT_TRUE(wait_for<st::Failed>());
  EXPECT_EQ(std::get<st::Failed>(status()).error, update::kServiceBaseUnset);
  // The two copies differ on purpose: the one in memory carries the new time, so the next frame
  // does not start another check, while the file still has the old one.
  EXPECT_EQ(state()->prefs.last_check, kNow);
  EXPECT_EQ(file_prefs().last_check, last);
}

// Exactly one day starts a check and one second less does not. A time in the future starts one
// too, so a clock set back cannot put off checks until it catches up. In the last case the stored
// time is 0.
INSTANTIATE_TEST_SUITE_P(Ages, UpdateSchedule,
                         testing::Values(ScheduleCase{86400, true, std::nullopt}, ScheduleCase{86399, false, 1.0},
                                         ScheduleCase{1, false, 86399.0}, ScheduleCase{0, false, 86400.0},
                                         ScheduleCase{-5, true, std::nullopt},
                                         ScheduleCase{static_cast<std::int64_t>(kNow), true, std::nullopt}));

// A status to put in place and whether a check that is due may start from it.
struct HoldCase {
  const char* name;
  UpdateState status;
  bool starts;
};

void PrintTo(const HoldCase& c, std::ostream* os) { *os << c.name; }

class UpdateScheduleHold : public DialogTest, public testing::WithParamInterface<HoldCase> {};

TEST_P(UpdateScheduleHold, OnlyIdleUpToDateAndFailedLetTheCheckStart) {
  const HoldCase& c = GetParam();
  // Ten seconds ago, so the first frame sets the updater up but leaves it idle; the check becomes
  // due only when the test changes the time below.
  write_prefs(Prefs{true, kNow - 10, std::nullopt});
  configure();
  frame();
  ASSERT_TRUE(std::holds_alternative<st::Idle>(status()));
  set_status(c.status, false);
  {
    // The shared pointer is held in a local so that the state outlives the lock on its mutex.
    auto s = state();
    std::lock_guard lock(s->mutex);
    s->prefs.last_check = 0; // a day and more ago
  }
  frame();
  if (c.starts) {
    // Compares the error text too: the "Failed" case begins in that status with "earlier", so the
    // status alone would be satisfied before the check had run.
    ASSERT_TRUE(repaints.until([&] {
      const auto now_status = status();
      return std::holds_alternative<st::Failed>(now_status) &&
             std::get<st::Failed>(now_status).error == update::kServiceBaseUnset;
    }));
    EXPECT_EQ(state()->prefs.last_check, kNow);
  } else {
    // Compares the alternative only, not its contents. The unchanged time in the next line shows
    // that no check was stamped.
    EXPECT_EQ(status().index(), c.status.index());
    EXPECT_EQ(state()->prefs.last_check, 0u);
    EXPECT_EQ(kit::repaint_request(ctx()).after, std::nullopt);
    set_status(st::Idle{}, false); // no job runs behind the statuses set here
  }
}

// A release to show in the dialog. It has neither URL nor digest, so a test that really transfers
// something has to add them.
update::Download offered() {
  update::Download d;
  d.version = "0.3.0";
  d.file_name = "tavrino-0.3.0-linux-x64.AppImage";
  d.size = 12'345'678;
  return d;
}

// The cases cover ten statuses, and a check may start from three of them. The last argument turns
// the name into part of the test's name, so names must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Statuses, UpdateScheduleHold,
    testing::Values(HoldCase{"Idle", st::Idle{}, true}, HoldCase{"UpToDate", st::UpToDate{}, true},
                    HoldCase{"Failed", st::Failed{"earlier"}, true}, HoldCase{"Available", st::Available{offered()}, false},
                    HoldCase{"Downloaded", st::Downloaded{offered(), "/x", std::nullopt}, false},
                    HoldCase{"HandedOff", st::HandedOff{}, false}, HoldCase{"Incomplete", st::Incomplete{}, false},
                    HoldCase{"Checking", st::Checking{}, false}, HoldCase{"Downloading", st::Downloading{1, 2}, false},
                    HoldCase{"Installing", st::Installing{}, false}),
    [](const testing::TestParamInfo<HoldCase>& info) { return std::string(info.param.name); });

// --- Job results ------------------------------------------------------------

class UpdateJobs : public DialogTest {
protected:
  // The reply is built when a request arrives, so a test can still change the fields after the
  // server has started, provided it does so before the check.
  void SetUp() override {
    DialogTest::SetUp();
    server.get("/api/products/tavrino/updates/latest", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(update_test::reply_json(fields, server.base()), "application/json");
    });
    server.start();
  }
  // Declared ahead of the server and so destroyed after it, because the handler reads it through
  // this.
  update_test::ReplyFields fields;
  update_test::TestServer server;
};

// Calls the job directly with a state and services of its own, so no frame or dialog takes part;
// the open flag is the only sign of what the dialog would do.
TEST_F(UpdateJobs, AnAutomaticCheckThatFindsAnUpdateOpensTheDialogAManualOneDoesNot) {
  for (const bool automatic : {true, false}) {
    auto state = std::make_shared<update::SharedUpdateState>();
    state->product = "tavrino";
    state->version = "0.2.2";
    auto services = update::update_jobs::make_services(server.settings(), [this] { return now.load(); });
    services->repaint.set([this] { repaints(); });
    // Written again in each round, because the first round's check leaves its own time in the file
    // and the second must start from 0 as well.
    write_prefs(Prefs{true, 0, std::nullopt});
    update::update_jobs::start_check(state, services, automatic);
    // The job changes the state from another thread, so the condition takes the lock each time it
    // is tested.
    ASSERT_TRUE(repaints.until([&] {
      std::lock_guard lock(state->mutex);
      return std::holds_alternative<st::Available>(state->state);
    }));
    std::lock_guard lock(state->mutex);
    // Both rounds find the same update; they differ only in whether the dialog is asked to open.
    EXPECT_EQ(state->open, automatic);
    EXPECT_EQ(std::get<st::Available>(state->state).release.version, "0.3.0");
    EXPECT_EQ(state->prefs.last_check, kNow);
    EXPECT_EQ(file_prefs().last_check, kNow); // claimed under the file lock
  }
}

// The same result reached through the updater's own first frame, with a last check of 0, in place
// of a direct call.
TEST_F(UpdateJobs, TheFirstFramesCheckOpensTheDialogWithTheUpdate) {
  write_prefs(Prefs{true, 0, std::nullopt});
  configure(server.settings());
  frame();
  ASSERT_TRUE(wait_for<st::Available>());
  EXPECT_TRUE(open());
  // The dialog was opened between frames, so it has to be drawn before its buttons can be found.
  frames(2);
  EXPECT_THAT(buttons(), testing::Contains("Download update"));
}

TEST_F(UpdateJobs, UpToDateClearsThePendingVersion) {
  // These three changes belong together. A reply with latest equal to current but with the flag or
  // the download left in would be inconsistent and end in Failed.
  fields.latest = "0.2.2";
  fields.update_available = "false";
  fields.with_download = false;
  // Recorded by an install whose hand-off did not lead to the new version.
  write_prefs(Prefs{true, kNow, "0.2.1"});
  auto state = std::make_shared<update::SharedUpdateState>();
  state->product = "tavrino";
  state->version = "0.2.2";
  // Set here by hand because the state is built without the start-up step. The file holds the same
  // value, and the test expects both copies to be cleared.
  state->prefs.pending = "0.2.1";
  auto services = update::update_jobs::make_services(server.settings(), [this] { return now.load(); });
  services->repaint.set([this] { repaints(); });
  // A manual check, so it goes ahead although the stored last check is the current time.
  update::update_jobs::start_check(state, services, false);
  ASSERT_TRUE(repaints.until([&] {
    std::lock_guard lock(state->mutex);
    return std::holds_alternative<st::UpToDate>(state->state);
  }));
  EXPECT_EQ(file_prefs().pending, std::nullopt);
  std::lock_guard lock(state->mutex);
  EXPECT_EQ(state->prefs.pending, std::nullopt);
}

// --- Start-up and closing ---------------------------------------------------

TEST_F(DialogTest, APendingVersionAtStartShowsIncompleteAndClosingClearsIt) {
  // The pending version is newer than the running one, which is read as an install that did not
  // take effect. The check of ten seconds ago keeps the daily check from starting and replacing
  // the status.
  write_prefs(Prefs{true, kNow - 10, "0.3.0"});
  configure();
  frame();
  ASSERT_TRUE(std::holds_alternative<st::Incomplete>(status()));
  EXPECT_TRUE(open());
  click("Close");
  EXPECT_FALSE(open());
  EXPECT_TRUE(std::holds_alternative<st::Idle>(status()));
  EXPECT_EQ(state()->prefs.pending, std::nullopt);
  EXPECT_EQ(file_prefs().pending, std::nullopt);

  // Closing in any other status keeps it.
  set_status(st::Available{offered()}, true);
  click("Close");
  EXPECT_FALSE(open());
  EXPECT_TRUE(std::holds_alternative<st::Available>(status()));
}

TEST_F(DialogTest, TheRunningVersionReachingThePendingOneRemovesItsInstaller) {
  fs::create_directories(cache());
  // Carries the pending version in its name, in the form the release files use. The file must be
  // gone after the first frame while the dialog stays closed.
  const fs::path installer = cache() / "tavrino-0.2.2-linux-x64.AppImage";
  std::ofstream(installer) << "installed";
  write_prefs(Prefs{true, kNow - 10, "0.2.2"});
  configure();
  frame();
  EXPECT_TRUE(std::holds_alternative<st::Idle>(status()));
  EXPECT_FALSE(open());
  EXPECT_FALSE(fs::exists(installer));
  EXPECT_EQ(file_prefs().pending, std::nullopt);
}

TEST_F(DialogTest, UnreadablePreferencesShowFailedWithAutomaticChecksOff) {
  fs::create_directories(config());
  // Cut off after the first brace, so it cannot be parsed.
  std::ofstream(config() / "updates.json") << "{";
  configure();
  frame();
  ASSERT_TRUE(std::holds_alternative<st::Failed>(status()));
  EXPECT_FALSE(state()->prefs.automatic);
  // With automatic checks off there is no next check to wake up for.
  EXPECT_EQ(kit::repaint_request(ctx()).after, std::nullopt);
}

TEST_F(DialogTest, TheToggleWritesThePreferenceAndAFailedWriteShowsFailed) {
  write_prefs(Prefs{false, kNow, std::nullopt});
  configure();
  frame();
  set_status(st::Idle{}, true);
  // The box is found by its role, since no label is given.
  click("", {}, kit::Role::Checkbox);
  EXPECT_TRUE(file_prefs().automatic);
  EXPECT_TRUE(state()->prefs.automatic);
  EXPECT_TRUE(std::holds_alternative<st::Idle>(status()));

  // The file cannot be replaced: the copy keeps the old value.
  fs::remove(config() / "updates.json");
  // A directory in the place of the file makes the write fail without depending on permissions,
  // which would not stop a test run as root.
  fs::create_directories(config() / "updates.json");
  click("", {}, kit::Role::Checkbox);
  ASSERT_TRUE(std::holds_alternative<st::Failed>(status()));
  EXPECT_EQ(std::get<st::Failed>(status()).error, update::update_prefs::kNotRegular);
  // The second click asked for false. As the write failed, the value in memory stays at what was
  // last stored.
  EXPECT_TRUE(state()->prefs.automatic);
  set_status(st::Idle{}, false);
}

// --- The ready notice and the install button --------------------------------

TEST_F(DialogTest, RevealFailuresStayInTheReadyNoticeWithTheInstallButton) {
  const fs::path file = home() / "tavrino-0.3.0-linux-x64.AppImage";
  std::ofstream(file) << "x";
  fs::create_directories(home() / "folder");
  // The hook calls through this variable, so a row can change the outcome after the dialog has
  // been configured.
  std::function<std::expected<update::desktop::Launched, std::string>()> how;
  env.reveal = [&](const update::desktop::OpenRequest&) { return how(); };
  write_prefs(Prefs{false, kNow, std::nullopt});
  configure();
  frame();
  struct Case {
    fs::path path;
    std::function<std::expected<update::desktop::Launched, std::string>()> how;
    std::string text;
  };
  // Reports an ordinary error from the launcher; the next one breaks off without giving a result.
  const auto fails = [] { return std::expected<update::desktop::Launched, std::string>(std::unexpected("Permission denied")); };
  const auto silent = []() -> std::expected<update::desktop::Launched, std::string> {
    base::invariant_failure("the opener broke");
  };
  // In the first two rows the path is at fault and the launcher's "Permission denied" must not
  // show; in the last two the file is there and the launcher's outcome decides the text.
  const Case cases[] = {
      {home() / "deleted.AppImage", fails, "desktop delivery path does not exist: " + (home() / "deleted.AppImage").string()},
      {home() / "folder", fails, "desktop delivery path is not a file: " + (home() / "folder").string()},
      {file, fails, "could not reveal desktop delivery " + file.string() + ": Permission denied"},
      {file, silent, "could not reveal desktop delivery " + file.string() + ": path opener worker exited"},
  };
  for (const Case& c : cases) {
    how = c.how;
    // Starts without an error, so a text seen afterwards comes from this row's click and not from
    // the row before.
    set_status(st::Downloaded{offered(), c.path.string(), std::nullopt}, true);
    click("Show downloaded installer");
    // Read straight after the click with no waiting, so the test expects the reveal to have
    // finished within the click's frames.
    const auto now_status = status();
    ASSERT_TRUE(std::holds_alternative<st::Downloaded>(now_status)) << c.text;
    EXPECT_EQ(std::get<st::Downloaded>(now_status).error, c.text);
    EXPECT_EQ(std::get<st::Downloaded>(now_status).installer_path, c.path.string());
    frame();
    EXPECT_THAT(buttons(), testing::Contains("Install update"));
  }
}

TEST_F(DialogTest, AFailedHandOffKeepsTheDownloadForAnotherTry) {
  const fs::path file = home() / "tavrino-0.3.0-linux-x64.AppImage";
  std::ofstream(file) << "x";
  // Fails the way the real hand-off does when verification fails, with no installer started.
  env.hand_off = [](const fs::path&, const update::Download&) {
    return std::expected<update::install::Started, std::string>(std::unexpected(std::string(update::install::kVerificationFailed)));
  };
  write_prefs(Prefs{false, kNow, std::nullopt});
  configure();
  frame();
  set_status(st::Downloaded{offered(), file.string(), std::nullopt}, true);
  click("Install update");
  // The hand-off does not end with the click, so the test waits until the error appears beside the
  // download.
  ASSERT_TRUE(repaints.until([&] {
    // Copied into a local so that the pointer from get_if has something that outlives it.
    const UpdateState now_status = status();
    const auto* d = std::get_if<st::Downloaded>(&now_status);
    return d != nullptr && d->error.has_value();
  }));
  EXPECT_EQ(std::get<st::Downloaded>(status()).error, update::install::kVerificationFailed);
  // A pending version would bring up the Incomplete notice at the next start, so a hand-off that
  // failed must not leave one.
  EXPECT_EQ(file_prefs().pending, std::nullopt);
  frame();
  EXPECT_THAT(buttons(), testing::Contains("Install update"));
}

// --- Layout by status ---------------------------------------------------------

TEST(UpdateDialogLayout, HeaderBadgeByStatus) {
  struct Case {
    UpdateState status;
    int icon, tone;
  };
  const Case cases[] = {
      {st::Idle{}, 209, 1},        {st::Checking{}, 209, 1},
      {st::UpToDate{}, 139, 2},    {st::Available{}, 61, 1},
      {st::Downloading{}, 61, 1},  {st::Downloaded{}, 61, 1},
      {st::Installing{}, 61, 1},   {st::HandedOff{}, 139, 2},
      {st::Failed{"x"}, 134, 4},   {st::Incomplete{}, 134, 3},
  };
  // Compared as plain numbers, so renumbering the icons or tones breaks this test even if the
  // names stay.
  for (const Case& c : cases) {
    const auto badge = update::update_dialog::header_badge(c.status);
    EXPECT_EQ(static_cast<int>(badge.icon), c.icon) << c.status.index();
    EXPECT_EQ(static_cast<int>(badge.tone), c.tone) << c.status.index();
  }
}

TEST(UpdateDialogLayout, DownloadCaptionAndFill) {
  // One MB is 1,000,000 bytes here, shown with one decimal: 12,345,678 becomes 12.3.
  EXPECT_EQ(update::update_dialog::download_caption(4'200'000, 12'345'678), "4.2 / 12.3 MB");
  EXPECT_EQ(update::update_dialog::download_caption(0, 0), "0.0 / 0.0 MB");
  // A total of 0 gives an empty bar instead of a division by zero, and 11 of 10 is held at 1.0 so
  // the bar cannot run past its end.
  EXPECT_EQ(update::update_dialog::download_fraction(0, 0), 0.0f);
  EXPECT_EQ(update::update_dialog::download_fraction(5, 10), 0.5f);
  EXPECT_EQ(update::update_dialog::download_fraction(11, 10), 1.0f);
}

TEST_F(DialogTest, FooterActionByStatus) {
  write_prefs(Prefs{false, kNow, std::nullopt});
  configure();
  frame();
  struct Case {
    UpdateState status;
    std::optional<std::string> action;
  };
  const Case cases[] = {
      {st::Idle{}, "Check for updates"},       {st::UpToDate{}, "Check for updates"},
      {st::Failed{"x"}, "Check for updates"},  {st::Incomplete{}, "Check for updates"},
      {st::Available{offered()}, "Download update"},
      {st::Downloaded{offered(), "/x", std::nullopt}, "Install update"},
      {st::Checking{}, std::nullopt},          {st::Downloading{1, 2}, std::nullopt},
      {st::Installing{}, std::nullopt},        {st::HandedOff{}, std::nullopt},
  };
  // Filters the labels seen, so that other buttons such as Close do not disturb the comparison.
  // Comparing sets also catches a second action shown beside the right one.
  const std::set<std::string> actions = {"Check for updates", "Download update", "Install update"};
  for (const Case& c : cases) {
    set_status(c.status, true);
    frames(2);
    std::set<std::string> shown;
    for (const std::string& label : buttons())
      if (actions.contains(label)) shown.insert(label);
    // Statuses with work under way or already handed off expect the empty set.
    EXPECT_EQ(shown, c.action ? std::set<std::string>{*c.action} : std::set<std::string>{}) << c.status.index();
    EXPECT_THAT(buttons(), testing::Contains("Close"));
  }
}

// --- The menu row -------------------------------------------------------------

TEST_F(DialogTest, TheMenuRowAppearsWithTheFirstFrameAndOpensTheDialog) {
  write_prefs(Prefs{false, kNow, std::nullopt});
  configure();
  bool chosen = false;
  // The call stands on the left of || so that the row is drawn in each frame. The other way round,
  // a click already noted would skip the call and the row would vanish.
  const auto row = [&] { chosen = update::UpdatePlugin::menu_item(ctx()) || chosen; };
  // Draws the row alone, without the updater's frame, so the updater has not yet announced itself.
  harness.frame(row);
  EXPECT_FALSE(update::UpdatePlugin::has_row(ctx()));
  EXPECT_FALSE(find("Software Update"));
  frame(row); // the updater's first frame comes after the application's
  // In the frame before, the row's turn came ahead of the updater's; this is the first frame in
  // which it can appear.
  frame(row);
  ASSERT_TRUE(find("Software Update"));

  // Chosen while the dialog is closed it opens; chosen while open it stays
  // open (the dialog is not drawn in these frames, so nothing covers the row).
  for (const bool was_open : {false, true}) {
    set_status(st::Idle{}, was_open);
    chosen = false;
    // Looked up again in each round, and checked before use, since the position is needed for the
    // mouse.
    const auto at = find("Software Update");
    ASSERT_TRUE(at);
    harness.mouse_move(*at);
    harness.frame(row);
    // Press and release fall in separate frames, as a click needs to be seen first down and then
    // up. The row may report the choice in either frame, and chosen keeps it.
    harness.mouse_button(0, true);
    harness.frame(row);
    harness.mouse_button(0, false);
    harness.frame(row);
    EXPECT_TRUE(chosen);
    EXPECT_TRUE(open());
  }
}

TEST(UpdateMenuRow, IconShowsAWaitingUpdate) {
  // The two statuses that wait for the user, an offered and a downloaded update, share one icon;
  // the other eight share another.
  const std::pair<UpdateState, int> cases[] = {
      {st::Idle{}, 93},      {st::Checking{}, 93},   {st::UpToDate{}, 93},    {st::Available{}, 61},
      {st::Downloading{}, 93}, {st::Downloaded{}, 61}, {st::Installing{}, 93},  {st::HandedOff{}, 93},
      {st::Failed{}, 93},    {st::Incomplete{}, 93},
  };
  for (const auto& [status, icon] : cases)
    EXPECT_EQ(static_cast<int>(update::UpdatePlugin::row_icon(status)), icon) << status.index();
}

TEST_F(DialogTest, ALanguageSwitchChangesTheDialogAndTheRowAtTheNextFrame) {
  write_prefs(Prefs{false, kNow, std::nullopt});
  configure();
  const auto row = [&] { (void)update::UpdatePlugin::menu_item(ctx()); };
  frame(row);
  set_status(st::Idle{}, true);
  frames(2);
  // The helper that advances two frames does not draw the row, so one more frame with it is needed
  // before looking for its label.
  frame(row);
  EXPECT_THAT(buttons(), testing::IsSupersetOf({"Check for updates", "Close", "Software Update"}));
  kit::i18n::select_kit_language(ctx(), kit::KitLanguage::De);
  // A single frame, so a label kept from the old language would be caught here.
  frame(row);
  EXPECT_THAT(buttons(), testing::IsSupersetOf({"Nach Updates suchen", "Schlie\u00dfen", "Softwareupdate"}));
  EXPECT_THAT(buttons(), testing::Not(testing::Contains("Check for updates")));
}

// --- One whole update -------------------------------------------------------

TEST_F(UpdateJobs, CheckDownloadAndHandOffAgainstTheLocalServer) {
  const std::string bytes = update_test::installer_bytes(600'000);
  // Digest and size come from the bytes that will be served, so the offered record matches the
  // download. They have to be set before the first frame starts the check.
  fields.sha256 = base::sha256_hex(bytes);
  fields.size = std::to_string(bytes.size());
  server.get("/downloads/tavrino/.*", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(bytes, "application/octet-stream");
  });
  const fs::path target = home() / "app" / "tavrino.AppImage";
  fs::create_directories(target.parent_path());
  std::ofstream(target) << "old program";
  pid_t script = 0;
  // Uses the real hand-off but with a target inside the test's home, and keeps the pid of the
  // script it starts so the test can end it.
  env.hand_off = [&](const fs::path& installer, const update::Download& record) {
    auto started = update::install::hand_off(installer, record, ::getpid(), target);
    if (started) script = started->script;
    return started;
  };
  std::vector<std::uint64_t> progress;
  std::mutex progress_mutex;
  // Collects the byte counts seen while downloading. It takes the state's lock and then that of
  // the list; the test thread reads the list under the second lock alone. It is set before the
  // first frame, at which point there may be no state yet.
  repaints.on_repaint = [&] {
    auto s = state();
    if (!s) return;
    std::lock_guard lock(s->mutex);
    if (const auto* d = std::get_if<st::Downloading>(&s->state)) {
      std::lock_guard p(progress_mutex);
      progress.push_back(d->downloaded);
    }
  };
  write_prefs(Prefs{true, 0, std::nullopt});
  configure(server.settings());
  frame();
  ASSERT_TRUE(wait_for<st::Available>());
  EXPECT_TRUE(open());

  click("Download update");
  ASSERT_TRUE(wait_for<st::Downloaded>());
  {
    std::lock_guard p(progress_mutex);
    ASSERT_FALSE(progress.empty());
    // The last count reported has to be the full size, so the bar is seen to reach its end.
    EXPECT_EQ(progress.back(), bytes.size());
  }
  const auto downloaded = std::get<st::Downloaded>(status());
  EXPECT_EQ(downloaded.installer_path, (cache() / "tavrino-0.3.0-linux-x64.AppImage").string());
  EXPECT_EQ(downloaded.error, std::nullopt);

  click("Install update");
  ASSERT_TRUE(wait_for<st::HandedOff>());
  ASSERT_GT(script, 0);
  ::kill(script, SIGKILL); // it would wait for this test program to exit
  // Recorded in the file because the next start of the program has to know which version it was
  // meant to become.
  EXPECT_EQ(file_prefs().pending, "0.3.0");
  frames(2);
  EXPECT_THAT(buttons(), testing::Not(testing::Contains("Install update")));
}

// --- Closing ------------------------------------------------------------------

// The server holds the request until the test lets it go, and the transfer's
// own wait for data is longer than the test's hang bound: only the close can
// end the transfer while the request is held.
TEST_F(UpdateJobs, ClosingStopsARunningTransferAndDropsItsResult) {
  // Fulfilled by the handler. A second set_value would throw, so the test counts on a single
  // request.
  std::promise<void> requested;
  // Set by the server's thread once it is let go; it tells a transfer ended by the close from one
  // ended by the answer.
  std::atomic<bool> answered{false};
  server.get("/downloads/tavrino/.*", [&](const httplib::Request&, httplib::Response& res) {
    requested.set_value();
    server.release_wait(); // the server stalls
    answered.store(true);
    res.set_content("late", "application/octet-stream");
  });
  auto state = std::make_shared<update::SharedUpdateState>();
  state->product = "tavrino";
  state->version = "0.2.2";
  update::UpdateSettings settings = server.settings();
  settings.read_timeout = 2 * kHangLimit;
  auto services = update::update_jobs::make_services(settings, [this] { return now.load(); });
  services->repaint.set([this] { repaints(); });
  update::Download record = offered();
  record.url = server.base() + "/downloads/tavrino/" + record.file_name;
  // Has the length of a digest but matches nothing; the transfer is stopped before it could be
  // compared.
  record.sha256 = std::string(64, 'a');
  update::update_jobs::start_download(state, services, record);
  // Makes sure the transfer is really under way; closing earlier could stop it before it reached
  // the server.
  ASSERT_EQ(requested.get_future().wait_for(kHangLimit), std::future_status::ready);
  const int repaints_before = repaints.count();
  services->close();
  // The transfer notices at its next progress callback.
  const auto give_up = std::chrono::steady_clock::now() + kHangLimit;
  // running counts the jobs still at work. The loop is bounded, so a transfer that does not stop
  // makes the test fail instead of hang.
  while (services->running.load() != 0 && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds{5});
  EXPECT_EQ(services->running.load(), 0) << "the transfer went on after the close";
  // Has to be checked before the release below, after which the handler sets the flag itself.
  EXPECT_FALSE(answered.load()) << "the transfer ended only once the server answered";
  server.release();
  std::lock_guard lock(state->mutex);
  // The status stays as it was when the close came: neither a result nor an error is written, and
  // the unchanged repaint count shows that no frame was asked for either.
  EXPECT_TRUE(std::holds_alternative<st::Downloading>(state->state));
  EXPECT_EQ(repaints.count(), repaints_before);
}

} // namespace
