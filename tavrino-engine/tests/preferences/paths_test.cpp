/*
 * Checks how the settings file and the recovery folder follow from an XDG directory and a home
 * directory passed in as values, so that no test has to change the environment.
 */
#include "engine/paths.hpp"

#include <gtest/gtest.h>

namespace {

using engine::paths::preferences_file_from;
using engine::paths::recovery_root_from;

TEST(Paths, PreferencesFileFollowsXdg) {
  struct Case { std::optional<std::string_view> xdg, home; const char* path; };
  // An unset, empty or relative XDG value falls back to .config under the home folder, so
  // "relative/cfg" is ignored. An absolute one needs no home at all.
  const Case cases[] = {
      {"/cfg", "/home/u", "/cfg/tavrino/preferences.json"},
      {std::nullopt, "/home/u", "/home/u/.config/tavrino/preferences.json"},
      {"", "/home/u", "/home/u/.config/tavrino/preferences.json"},
      {"relative/cfg", "/home/u", "/home/u/.config/tavrino/preferences.json"},
      {"/cfg", std::nullopt, "/cfg/tavrino/preferences.json"},
  };
  for (const auto& c : cases) {
    const auto p = preferences_file_from(c.xdg, c.home);
    ASSERT_TRUE(p) << c.path;
    EXPECT_EQ(p->string(), c.path);
  }
  // Home must be absolute as well: unset, empty and relative values are all refused, not resolved
  // against the working directory.
  for (const auto& home : {std::optional<std::string_view>{}, std::optional<std::string_view>{""},
                           std::optional<std::string_view>{"home"}}) {
    const auto none = preferences_file_from(std::nullopt, home);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "No settings directory is available");
  }
}

TEST(Paths, RecoveryRootFollowsXdg) {
  EXPECT_EQ(recovery_root_from("/data", "/home/u")->string(), "/data/bravik-software/tavrino/recovery");
  EXPECT_EQ(recovery_root_from(std::nullopt, "/home/u")->string(), "/home/u/.local/share/bravik-software/tavrino/recovery");
  const auto none = recovery_root_from(std::nullopt, std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "A local data directory is unavailable; save your project explicitly");
}

} // namespace
