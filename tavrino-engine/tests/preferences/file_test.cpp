#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "engine/infra/fs.hpp"
#include "engine/service/preferences/service.hpp"
#include "temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
using engine::AppPreferences;
using engine_test::read_file;
using engine_test::TempFolder;
using engine_test::temporary_files;
using engine_test::write_file;

std::string valid_text(const AppPreferences& p = {}) { return *engine::preferences::encode(p); }

TEST(AtomicWrite, CreatesAndReplacesRegularFilesOnly) {
  TempFolder dir;
  const auto target = dir / "file.json";
  ASSERT_TRUE(engine::fs::write_atomic(target, "one"));
  EXPECT_EQ(read_file(target), "one");
  ASSERT_TRUE(engine::fs::write_atomic(target, "two, longer"));
  EXPECT_EQ(read_file(target), "two, longer");
  EXPECT_EQ(temporary_files(dir.path()), 0);

  fs::create_directory(dir / "folder");
  write_file(dir / "real", "kept");
  fs::create_symlink(dir / "real", dir / "link");
  fs::create_symlink(dir / "missing", dir / "dangling");
  for (const char* name : {"folder", "link", "dangling"}) {
    const auto r = engine::fs::write_atomic(dir / name, "new");
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), "The destination is not a regular file; it was preserved");
  }
  EXPECT_TRUE(fs::is_directory(dir / "folder"));
  EXPECT_TRUE(fs::is_symlink(dir / "link"));
  EXPECT_EQ(read_file(dir / "real"), "kept");
  EXPECT_FALSE(fs::exists(dir / "missing"));
  EXPECT_EQ(temporary_files(dir.path()), 0);
}

TEST(AtomicWrite, KeepsPermissionBitsAndCreatesNewFilesWithTheUmask) {
  TempFolder dir;
  const auto existing = dir / "existing";
  write_file(existing, "old");
  ::chmod(existing.c_str(), 0640);
  ASSERT_TRUE(engine::fs::write_atomic(existing, "new"));
  struct stat st {};
  ASSERT_EQ(::stat(existing.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  const mode_t mask = ::umask(022);
  ASSERT_TRUE(engine::fs::write_atomic(dir / "fresh", "x"));
  ::umask(mask);
  ASSERT_EQ(::stat((dir / "fresh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST(AtomicWrite, FailuresLeaveNoTemporaryFile) {
  TempFolder dir;
  const auto missing_folder = engine::fs::write_atomic(dir / "absent" / "file", "x");
  ASSERT_FALSE(missing_folder);
  EXPECT_NE(missing_folder.error().find("No such file or directory (os error 2)"), std::string::npos);
  EXPECT_NE(missing_folder.error().find("/absent/.tmp"), std::string::npos) << missing_folder.error();

  write_file(dir / "plain", "I am a file");
  const auto file_as_folder = engine::fs::write_atomic(dir / "plain" / "file", "x");
  ASSERT_FALSE(file_as_folder);
  EXPECT_NE(file_as_folder.error().find("Not a directory"), std::string::npos) << file_as_folder.error();
  EXPECT_EQ(read_file(dir / "plain"), "I am a file");
  EXPECT_EQ(temporary_files(dir.path()), 0);
}

TEST(BoundedRead, OnlyRegularFilesWithinTheLimit) {
  TempFolder dir;
  write_file(dir / "small", "abc");
  write_file(dir / "big", std::string(11, 'x'));
  fs::create_directory(dir / "folder");
  fs::create_symlink(dir / "small", dir / "link");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

  EXPECT_EQ(*engine::fs::read_bounded_regular(dir / "small", 10), "abc");
  EXPECT_EQ(engine::fs::read_bounded_regular(dir / "big", 10).error().failure, engine::fs::ReadFailure::TooLarge);
  EXPECT_EQ(engine::fs::read_bounded_regular(dir / "folder", 10).error().failure, engine::fs::ReadFailure::NotRegular);
  EXPECT_EQ(engine::fs::read_bounded_regular(dir / "link", 10).error().failure, engine::fs::ReadFailure::NotRegular);
  EXPECT_EQ(engine::fs::read_bounded_regular(dir / "fifo", 10).error().failure, engine::fs::ReadFailure::NotRegular);
  EXPECT_EQ(engine::fs::read_bounded_regular(dir / "none", 10).error().failure, engine::fs::ReadFailure::Missing);
  EXPECT_EQ(*engine::fs::read_bounded_regular(dir / "link", 10, engine::fs::Links::Follow), "abc");
}

TEST(PreferencesLoad, MissingFileGivesDefaultsAndCreatesNothing) {
  TempFolder dir;
  const auto path = dir / "tavrino" / "preferences.json";
  const auto r = engine::preferences::load(path);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, AppPreferences{});
  EXPECT_FALSE(fs::exists(dir / "tavrino"));
}

TEST(PreferencesLoad, RefusedFiles) {
  TempFolder dir;
  const std::string bounded = "Settings are not a bounded regular file";
  fs::create_directory(dir / "folder");
  write_file(dir / "real.json", valid_text());
  fs::create_symlink(dir / "real.json", dir / "link.json");
  write_file(dir / "huge.json", valid_text() + std::string(65537 - valid_text().size(), ' '));
  AppPreferences schema2;
  schema2.schema = 2;
  write_file(dir / "schema2.json", valid_text(schema2));
  write_file(dir / "garbage.json", "not json");
  write_file(dir / "plain", "x");

  struct Case { fs::path path; std::string error; };
  const Case cases[] = {
      {dir / "folder", bounded},
      {dir / "link.json", bounded},
      {dir / "huge.json", bounded},
      {dir / "schema2.json", "Unsupported settings version or search range"},
      {dir / "garbage.json", "expected ident at line 1 column 2"},
      {dir / "plain" / "preferences.json", "Not a directory (os error 20) at path \"" + (dir / "plain" / "preferences.json").string() + "\""},
  };
  for (const auto& c : cases) {
    const auto r = engine::preferences::load(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error(), c.error) << c.path;
  }
  // The limit itself is accepted (white space after the value is allowed).
  write_file(dir / "limit.json", valid_text() + std::string(65536 - valid_text().size(), '\n'));
  EXPECT_TRUE(engine::preferences::load(dir / "limit.json"));
}

TEST(PreferencesSave, CreatesFoldersAndWritesTheEncodedText) {
  TempFolder dir;
  const auto path = dir / "a" / "b" / "preferences.json";
  AppPreferences p;
  p.looping = true;
  ASSERT_TRUE(engine::preferences::save(path, p, false));
  EXPECT_EQ(read_file(path), valid_text(p));
  EXPECT_EQ(*engine::preferences::load(path), p);
}

TEST(PreferencesSave, UnverifiableFileIsPreservedUnlessReset) {
  TempFolder dir;
  const auto path = dir / "preferences.json";
  write_file(path, "{ garbage");
  const auto refused = engine::preferences::save(path, AppPreferences{}, false);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().preserved);
  EXPECT_EQ(refused.error().message,
            "Existing settings changed or could not be verified; they were preserved until an explicit reset: "
            "key must be a string at line 1 column 3");
  EXPECT_EQ(read_file(path), "{ garbage");

  ASSERT_TRUE(engine::preferences::save(path, AppPreferences{}, true));
  EXPECT_EQ(read_file(path), valid_text());
}

TEST(PreferencesSave, OtherFailuresAreNotPreserved) {
  TempFolder dir;
  AppPreferences bad;
  bad.audition.output.buffer_frames = 500;
  const auto invalid = engine::preferences::save(dir / "p.json", bad, false);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message, "Audio output preferences exceed their supported bounds");
  EXPECT_FALSE(invalid.error().preserved);
  EXPECT_FALSE(fs::exists(dir / "p.json"));

  const auto no_parent = engine::preferences::save("preferences.json", AppPreferences{}, true);
  ASSERT_FALSE(no_parent);
  EXPECT_EQ(no_parent.error().message, "Settings need a parent directory");

  write_file(dir / "plain", "x");
  const auto blocked = engine::preferences::save(dir / "plain" / "sub" / "p.json", AppPreferences{}, true);
  ASSERT_FALSE(blocked);
  EXPECT_FALSE(blocked.error().preserved);
  EXPECT_NE(blocked.error().message.find("(os error"), std::string::npos) << blocked.error().message;
  EXPECT_EQ(read_file(dir / "plain"), "x");
}

} // namespace
