/*
 * Exercises the preferences file through the public calls that read it, claim a check, switch
 * automatic checks and track a pending version. Tests put exact text into updates.json and compare
 * both the returned value and what is on disk afterwards, since a change has to reach both. The
 * calls that change something find the file through the environment by product name, whereas
 * read() takes a path; the fixture's config() folder has to be the one they resolve to. Times are
 * passed in as plain seconds, so the daily rule is tested without waiting.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/files.hpp"
#include "support/fixture.hpp"
#include "update/preferences/preferences.hpp"

namespace {

namespace fs = std::filesystem;
using update_test::read_file;
using update_test::read_until_closed;
using update_test::write_file;
namespace prefs = update::update_prefs;
using testing::HasSubstr;


class PrefsTest : public update_test::UpdaterTest {
protected:
  fs::path file() const { return config() / "updates.json"; }
  // Replaces the whole file. The temporary stream is destroyed at the end of the statement, so the
  // text is flushed and closed before the next call reads it.
  void write(const std::string& text) {
    fs::create_directories(config());
    std::ofstream(file(), std::ios::binary) << text;
  }
};

// The present time for most tests, in seconds. It is more than 86400, so a last_check of 0 counts
// as due.
constexpr std::uint64_t kT = 1'000'000;

TEST_F(PrefsTest, FirstClaimCreatesFolderLockAndFile) {
  EXPECT_EQ(prefs::to_json(prefs::Prefs{}), R"({"automatic":true,"last_check":0,"pending":null})");
  // Nothing has been written yet: a missing file reads as the defaults and not as an error.
  const auto read = prefs::read(file());
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, prefs::Prefs{});
  const auto claim = prefs::claim_check("tavrino", true, kT);
  ASSERT_TRUE(claim) << claim.error();
  EXPECT_TRUE(claim->claimed);
  EXPECT_EQ(read_file(file()), R"({"automatic":true,"last_check":1000000,"pending":null})");
  EXPECT_TRUE(fs::is_regular_file(config() / "updates.lock"));
}

TEST_F(PrefsTest, DailyRuleOfTheClaim) {
  struct Case {
    const char* name;
    std::string file;
    // What the caller asks for, a scheduled or a manual check; the user's own setting is inside
    // the file text.
    bool automatic;
    std::uint64_t now;
    bool claimed;
    std::uint64_t last_check_after;
  };
  const std::string stamped = R"({"automatic":true,"last_check":1000000,"pending":null})";
  // A day is 86400 seconds, and the boundary counts as due: 86400 after the stamp claims, 86399
  // does not. A stamp later than the present also counts as due, so a clock set back cannot hold
  // off checks. A manual claim ignores both the interval and the switch.
  const Case cases[] = {
      {"a day later", stamped, true, kT + 86400, true, kT + 86400},
      {"one second short", stamped, true, kT + 86399, false, kT},
      {"clock behind", stamped, true, kT - 1, true, kT - 1},
      {"manual at once", stamped, false, kT + 1, true, kT + 1},
      {"automatic off", R"({"automatic":false,"last_check":0})", true, kT, false, 0},
      {"manual while automatic off", R"({"automatic":false,"last_check":0})", false, kT, true, kT},
  };
  for (const auto& c : cases) {
    write(c.file);
    const auto claim = prefs::claim_check("tavrino", c.automatic, c.now);
    ASSERT_TRUE(claim) << c.name << ": " << claim.error();
    EXPECT_EQ(claim->claimed, c.claimed) << c.name;
    EXPECT_EQ(claim->prefs.last_check, c.last_check_after) << c.name;
    // Reads the file again, because a granted claim must be stored and a refused one must leave
    // the old stamp.
    EXPECT_EQ(prefs::read(file())->last_check, c.last_check_after) << c.name;
  }
  EXPECT_TRUE(prefs::check_due(kT, kT + 86400));
  EXPECT_FALSE(prefs::check_due(kT, kT + 86399));
  // 86400 - 86399 leaves one second; with the clock behind the stamp the wait is 0 instead of a
  // wrapped unsigned number.
  EXPECT_EQ(prefs::seconds_until_due(kT, kT + 86399), 1u);
  EXPECT_EQ(prefs::seconds_until_due(kT, kT - 5), 0u);
}

TEST_F(PrefsTest, TwoProcessesClaimOnce) {
  write(R"({"automatic":true,"last_check":0,"pending":null})");
  // A starting gate: both children block reading it until the parent closes the write end. Each
  // child first closes its inherited write end, which would otherwise hold off end of file.
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  pid_t children[2];
  for (pid_t& child : children) {
    child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(gate[1]);
      char c;
      (void)!::read(gate[0], &c, 1);
      // Both children pass the same time. Whichever comes first stores kT, and the other then
      // finds no time elapsed and is refused. The exit status carries the outcome: 2 for an error,
      // 1 for a claim, 0 for a refusal.
      const auto claim = prefs::claim_check("tavrino", true, kT);
      ::_exit(!claim ? 2 : claim->claimed ? 1 : 0);
    }
  }
  ::close(gate[0]);
  ::close(gate[1]); // both start now
  int claimed = 0;
  for (const pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 2);
    // Adds up the exit codes, so two claims would give 2 and none would give 0.
    claimed += WEXITSTATUS(status);
  }
  EXPECT_EQ(claimed, 1);
}

TEST_F(PrefsTest, ReaderAcceptsAndRefuses) {
  struct Case {
    std::string text;
    // Empty when the text must be refused, in which case error_part has to appear in the message.
    std::optional<prefs::Prefs> expected;
    const char* error_part;
  };
  // Field order is free, unknown fields are ignored and pending may be left out, while last_check
  // is required. The array form takes its values in the order automatic, last_check, pending.
  // Duplicate fields, trailing text and a negative time are refused.
  const Case cases[] = {
      {R"({"automatic":false,"last_check":5})", prefs::Prefs{false, 5, std::nullopt}, ""},
      {R"( {"pending":"0.3.0","last_check":7,"automatic":true,"other":[1]} )", prefs::Prefs{true, 7, "0.3.0"}, ""},
      {R"([false,9,null])", prefs::Prefs{false, 9, std::nullopt}, ""},
      {R"({"automatic":false})", std::nullopt, "`last_check`"},
      {R"({"automatic":false,"last_check":1,"last_check":2})", std::nullopt, "duplicate field `last_check`"},
      {R"({"automatic":false,"last_check":1} x)", std::nullopt, "line 1"},
      {R"({"automatic":false,"last_check":-1})", std::nullopt, "line 1"},
  };
  for (const auto& c : cases) {
    write(c.text);
    const auto read = prefs::read(file());
    if (c.expected) {
      ASSERT_TRUE(read) << c.text << ": " << read.error();
      EXPECT_EQ(*read, *c.expected) << c.text;
    } else {
      ASSERT_FALSE(read) << c.text;
      EXPECT_THAT(read.error(), HasSubstr(c.error_part)) << c.text;
    }
  }
}

TEST_F(PrefsTest, OnlyASmallRegularFileIsRead) {
  fs::create_directories(config());
  // A FIFO would block an ordinary open forever.
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
  // Reaching this comparison at all shows that the read did not block on the FIFO, which has no
  // writer.
  EXPECT_EQ(prefs::read(file()).error(), prefs::kNotRegular);
  EXPECT_EQ(prefs::claim_check("tavrino", false, kT).error(), prefs::kNotRegular);
  fs::remove(file());
  fs::create_directory(file());
  EXPECT_EQ(prefs::read(file()).error(), prefs::kNotRegular);
  fs::remove(file());
  std::string text = R"({"automatic":false,"last_check":5})";
  // Valid JSON padded with spaces to one byte over the limit, so size is the sole reason to refuse
  // it. Removing one space below brings it to exactly kFileLimit, which is accepted.
  text.resize(prefs::kFileLimit + 1, ' ');
  write(text);
  EXPECT_EQ(prefs::read(file()).error(), prefs::kTooLarge);
  text.pop_back();
  write(text);
  EXPECT_TRUE(prefs::read(file()));
}

// An updates.json linked in from elsewhere is read and changed through the
// link, which stays; a link to no regular file is refused and kept.
TEST_F(PrefsTest, ALinkedFileIsReadAndWrittenThrough) {
  fs::create_directories(config());
  // Placed outside the configuration folder, so a change has to follow the link to reach it.
  const fs::path real = config().parent_path() / "updates.real.json";
  std::ofstream(real, std::ios::binary) << R"({"automatic":false,"last_check":5,"pending":null})";
  fs::create_symlink(real, file());
  EXPECT_EQ(*prefs::read(file()), (prefs::Prefs{false, 5, std::nullopt}));
  const auto changed = prefs::set_automatic("tavrino", true);
  ASSERT_TRUE(changed) << changed.error();
  // Renaming a new file over the link's own path would have replaced the link with a regular file.
  EXPECT_TRUE(fs::is_symlink(file()));
  EXPECT_EQ(read_file(real), R"({"automatic":true,"last_check":5,"pending":null})");

  fs::remove(file());
  // A dangling link is not treated as a missing file: reading gives an error instead of defaults,
  // and changing a setting must not create the file it points to.
  fs::create_symlink(config() / "absent.json", file());
  EXPECT_EQ(prefs::read(file()).error(), prefs::kNotRegular);
  EXPECT_EQ(prefs::set_automatic("tavrino", false).error(), prefs::kNotRegular);
  EXPECT_TRUE(fs::is_symlink(file()));
  EXPECT_FALSE(fs::exists(config() / "absent.json"));
}

TEST_F(PrefsTest, StartUpClearsAFinishedInstallation) {
  struct Case {
    std::string pending;
    bool cleared;
  };
  // Compared with the running 0.2.2: an equal or older version is finished, so a pre-release of
  // 0.2.2 and 0.2.1 with build data are cleared. The newer 0.3.0 is kept, and so is v0.2.2, whose
  // leading letter keeps it from being a version.
  const Case cases[] = {{"0.2.2", true}, {"0.3.0", false}, {"0.2.2-beta.1", true}, {"0.2.1+7", true}, {"v0.2.2", false}};
  for (const auto& c : cases) {
    write(R"({"automatic":true,"last_check":3,"pending":")" + c.pending + "\"}");
    const auto loaded = prefs::load("tavrino", "0.2.2");
    ASSERT_TRUE(loaded) << c.pending << ": " << loaded.error();
    EXPECT_EQ(loaded->prefs.pending.has_value(), !c.cleared) << c.pending;
    EXPECT_EQ(prefs::read(file())->pending.has_value(), !c.cleared) << c.pending;
    EXPECT_EQ(loaded->prefs.last_check, 3u) << c.pending;
    if (c.cleared) {
      // The cleared version is handed back to the caller, since the file no longer holds it.
      ASSERT_TRUE(loaded->completed) << c.pending;
      EXPECT_EQ(loaded->completed->text(), c.pending);
    } else {
      EXPECT_FALSE(loaded->completed) << c.pending;
    }
  }
}

TEST_F(PrefsTest, LockedChangesKeepWhatOthersWrote) {
  ASSERT_TRUE(prefs::set_pending("tavrino", "0.3.0"));
  // Changes the file behind the back of the earlier call. The changes below must start from this
  // text, so automatic=false and last_check=42 have to survive them.
  write(R"({"automatic":false,"last_check":42,"pending":"0.3.0"})"); // another instance
  // Names a version other than the pending 0.3.0, so nothing is cleared; this protects a newer
  // installation recorded by another instance.
  auto changed = prefs::clear_pending("tavrino", "0.2.9");
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, (prefs::Prefs{false, 42, "0.3.0"}));
  changed = prefs::clear_pending("tavrino", "0.3.0");
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, (prefs::Prefs{false, 42, std::nullopt}));
  changed = prefs::set_automatic("tavrino", true);
  ASSERT_TRUE(changed);
  EXPECT_EQ(read_file(file()), R"({"automatic":true,"last_check":42,"pending":null})");
  // The quotation marks have to be escaped when written, or the file could not be read back.
  changed = prefs::set_pending("tavrino", "1.0.0-\"q\"");
  ASSERT_TRUE(changed);
  EXPECT_EQ(*prefs::read(file()), (prefs::Prefs{true, 42, "1.0.0-\"q\""}));
  for (const auto& e : fs::directory_iterator(config())) EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos);
}

TEST_F(PrefsTest, NoConfigurationFolder) {
  ::unsetenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  // Copied before HOME is removed, because the pointer from getenv may not stay valid once the
  // environment changes. HOME is put back ahead of the assertions, so a failing one cannot leave
  // later tests without it.
  const std::string saved = home ? home : "";
  ::unsetenv("HOME");
  const auto claim = prefs::claim_check("tavrino", true, kT);
  ::setenv("HOME", saved.c_str(), 1);
  ASSERT_FALSE(claim);
  EXPECT_EQ(claim.error(), prefs::kNoConfigDirectory);
}

} // namespace
