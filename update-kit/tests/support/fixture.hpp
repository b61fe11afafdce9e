#pragma once
// Per-test folders for the updater's cache and settings, and no proxy, so
// every request goes straight to the local test server.
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/temp_dir.hpp"

namespace update_test {

class UpdaterTest : public ::testing::Test {
protected:
  void SetUp() override {
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "APPIMAGE"}) {
      ::unsetenv(name);
    }
    ::setenv("XDG_CACHE_HOME", (home_.path() / "cache").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home_.path() / "config").c_str(), 1);
  }
  std::filesystem::path cache() const { return home_.path() / "cache" / "bravik-software" / "tavrino" / "updates"; }
  std::filesystem::path config() const { return home_.path() / "config" / "bravik-software" / "tavrino"; }
  const std::filesystem::path& home() const { return home_.path(); }

private:
  TempDir home_;
};

} // namespace update_test
