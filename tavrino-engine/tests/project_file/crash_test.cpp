#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>
#include <sys/wait.h>
#include <unistd.h>

#include "../preferences/temp_folder.hpp"
#include "engine/project_file/project_file.hpp"
#include "fixtures.hpp"

namespace {

namespace pf = engine::project_file;
using project_file_test::Document;

// A child process saves two documents in turn and is killed at some point in
// the middle; the project on disk is always one of the two complete texts,
// and whatever the kill leaves behind is the project's hidden temporary file,
// which the next save removes.
TEST(ProjectCrashSafety, AKilledSaverLeavesTheOldOrTheNewDocument) {
  engine_test::TempFolder dir;
  const auto path = dir / "song.tavrino";
  const Document small = project_file_test::rich_document();
  Document large = small;
  large.bpm = 60;
  for (std::uint64_t id = 2; large.library.size() < 200; ++id) {
    auto entry = large.library.front();
    entry.id = id;
    large.library.push_back(entry);
  }
  const auto small_text = pf::encode(small);
  const auto large_text = pf::encode(large);
  ASSERT_TRUE(small_text && large_text);
  ASSERT_TRUE(pf::save(path, small));

  for (int round = 0; round < 6; ++round) {
    int progress[2];
    ASSERT_EQ(::pipe(progress), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(progress[0]);
      for (unsigned i = 0;; ++i) {
        if (!pf::save(path, i % 2 == 0 ? large : small)) ::_exit(1);
        const char tick = 1;
        if (::write(progress[1], &tick, 1) != 1) ::_exit(2);
      }
    }
    ::close(progress[1]);
    // Let a few saves complete, then kill the child at a varying point of the next.
    for (int done = 0; done < 2 + round;) {
      char tick = 0;
      ASSERT_EQ(::read(progress[0], &tick, 1), 1) << "the saving child stopped";
      ++done;
    }
    ::usleep(static_cast<useconds_t>(150 * round));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status));
    ::close(progress[0]);

    const std::string on_disk = engine_test::read_file(path);
    EXPECT_TRUE(on_disk == *small_text || on_disk == *large_text) << "round " << round << ": " << on_disk.size();
    auto loaded = pf::load(path);
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    EXPECT_TRUE(*loaded == small || *loaded == large);
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      const std::string name = entry.path().filename().string();
      if (name == "song.tavrino") continue;
      EXPECT_TRUE(name.starts_with(".song.tavrino.tmp") && name.size() == 23) << name;
    }
  }
  // The killed saves' leftovers go with the next save.
  ASSERT_TRUE(pf::save(path, small));
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"song.tavrino"});
}

} // namespace
