/*
 * Checks on real files, in temporary folders, what the atomic write, the bounded read and the
 * preferences load and save accept, refuse and leave behind. A write goes through a temporary file
 * that replaces the destination, so the tests look at the old contents and count leftover
 * temporary files after success and refusal alike. The last argument of save is the explicit
 * reset: false makes save verify the existing file first, true skips that check but not the rules
 * on file kind and write permission. Many error texts are compared whole, so changing a word or a
 * path in a message fails here.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "engine/fs.hpp"
#include "engine/service/preferences/service.hpp"
#include "other_user.hpp"
#include "temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
using engine::AppPreferences;
using engine_test::read_file;
using engine_test::TempFolder;
using engine_test::temporary_files;
using engine_test::write_file;

// Encoding does not validate: a record with schema 2 still gives text, which the refusal tests
// rely on. The result is dereferenced unchecked, so pass only values that can be encoded; a NaN or
// infinite float cannot.
std::string valid_text(const AppPreferences& p = {}) { return *engine::preferences::encode(p); }

// The second text is longer than the first and the destination already exists by then, so one test
// covers both creating and replacing.
TEST(AtomicWrite, CreatesAndReplacesRegularFilesOnly) {
  TempFolder dir;
  const auto target = dir / "file.json";
  ASSERT_TRUE(engine::fs::write_atomic(target, "one"));
  EXPECT_EQ(read_file(target), "one");
  ASSERT_TRUE(engine::fs::write_atomic(target, "two, longer"));
  EXPECT_EQ(read_file(target), "two, longer");
  EXPECT_EQ(temporary_files(dir.path()), 0);

  fs::create_directory(dir / "folder");
  fs::create_symlink(dir / "folder", dir / "folder-link");
  fs::create_symlink(dir / "missing", dir / "dangling");
  // Three ways for a name to exist without leading to a regular file. The dangling link matters
  // most: a check that follows links sees nothing there and could take the name for a free one.
  for (const char* name : {"folder", "folder-link", "dangling"}) {
    const auto r = engine::fs::write_atomic(dir / name, "new");
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), "The destination is not a regular file; it was preserved");
  }
  EXPECT_TRUE(fs::is_directory(dir / "folder"));
  EXPECT_TRUE(fs::is_empty(dir / "folder"));
  // A write that went through the dangling link would have created this file.
  EXPECT_FALSE(fs::exists(dir / "missing"));

  // A link to a regular file has its target replaced and stays a link.
  write_file(dir / "real", "old");
  fs::create_symlink(dir / "real", dir / "link");
  ASSERT_TRUE(engine::fs::write_atomic(dir / "link", "new"));
  // Renaming over the link itself would leave a regular file here and the old text in the real
  // one, so both the link and its target are checked.
  EXPECT_TRUE(fs::is_symlink(dir / "link"));
  EXPECT_EQ(read_file(dir / "real"), "new");
  EXPECT_EQ(temporary_files(dir.path()), 0);
}

// Replacing by rename puts a new file in place of the old one, so the old mode survives only if
// the write copies it over; 0640 differs from what the usual umask gives and shows that it does.
TEST(AtomicWrite, KeepsPermissionBitsAndCreatesNewFilesWithTheUmask) {
  TempFolder dir;
  const auto existing = dir / "existing";
  write_file(existing, "old");
  ::chmod(existing.c_str(), 0640);
  ASSERT_TRUE(engine::fs::write_atomic(existing, "new"));
  struct stat st {};
  ASSERT_EQ(::stat(existing.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // The umask belongs to the whole process, so it is set to a known value for this one write and
  // then put back. A new file gets 0666 without the bits of 022, which is 0644.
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
  // The message names the destination the caller asked for, not the missing folder or the
  // temporary file that could not be made there.
  EXPECT_EQ(missing_folder.error(),
            "No such file or directory (os error 2) at path \"" + (dir / "absent" / "file").string() + "\"");

  write_file(dir / "plain", "I am a file");
  // Here a component of the path exists but is a regular file, so the system reports a different
  // error than for a missing folder, and that file must keep its contents.
  const auto file_as_folder = engine::fs::write_atomic(dir / "plain" / "file", "x");
  ASSERT_FALSE(file_as_folder);
  EXPECT_NE(file_as_folder.error().find("Not a directory"), std::string::npos) << file_as_folder.error();
  EXPECT_EQ(read_file(dir / "plain"), "I am a file");
  EXPECT_EQ(temporary_files(dir.path()), 0);
}

// The refusal text for a destination without write permission. Direct writes and preferences saves
// are both compared with it, as save passes the message on unchanged.
std::string read_only_text(const fs::path& path) {
  return "failed to persist temporary file: Permission denied (os error 13) at path \"" + path.string() + "\"";
}

// Returns only the permission bits, following links. A failed stat also gives 0, which looks the
// same as a file of mode 0000.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A file without write permission is never replaced, though renaming over it
// would be allowed; root, who may write anything, keeps files without any
// write bit.
TEST(AtomicWrite, ReadOnlyDestinationsArePreserved) {
  struct Case { mode_t mode; bool replaced; };
  // The cases hold for root and for the owner alike, because in each one either the owner may
  // write or nobody may. Mode 0200 is replaced though it cannot be read: only write permission
  // counts. Mode 0555 shows that execute bits do not help.
  const Case cases[] = {{0444, false}, {0555, false}, {0400, false}, {0000, false},
                        {0644, true},  {0600, true},  {0200, true}};
  for (const auto& c : cases) {
    TempFolder dir;
    const auto target = dir / "song.tavrino";
    write_file(target, "old");
    ASSERT_EQ(::chmod(target.c_str(), c.mode), 0);
    const auto r = engine::fs::write_atomic(target, "new");
    EXPECT_EQ(r.has_value(), c.replaced) << std::oct << c.mode;
    if (!r) {
      EXPECT_EQ(r.error(), read_only_text(target));
    }
    EXPECT_EQ(read_file(target), c.replaced ? "new" : "old") << std::oct << c.mode;
    // A replaced file must come out with the mode it had, even an unusual one such as 0200, and a
    // refused one must not have been made writable along the way.
    EXPECT_EQ(mode_of(target), c.mode);
    EXPECT_EQ(temporary_files(dir.path()), 0);
  }
}

// An ordinary user may rename over a file of someone else's in a folder open
// to all; a file that user may not write is still refused.
TEST(AtomicWrite, OrdinaryUserCannotReplaceAFileItMayNotWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs a file owned by another user";
  TempFolder dir;
  // The folder is open to all, so the other user can create and rename files in it. Otherwise both
  // writes would fail because of the folder, and the test would say nothing about the file's own
  // mode.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  const auto theirs = dir / "theirs.json";
  const auto shared = dir / "shared.json";
  write_file(theirs, "old");
  write_file(shared, "old");
  // The files belong to root, so the ordinary user gets the last digit of the mode: 4 allows
  // reading only, 6 allows writing too.
  ASSERT_EQ(::chmod(theirs.c_str(), 0644), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 0666), 0);
  // The write runs in a forked child, where a failed expectation would not reach this process. The
  // outcome therefore travels back as text, and all checks are made here by the parent.
  const std::string refused = engine_test::as_ordinary_user([&] {
    const auto r = engine::fs::write_atomic(theirs, "new");
    return r ? std::string("replaced") : r.error();
  });
  EXPECT_EQ(refused, read_only_text(theirs));
  EXPECT_EQ(read_file(theirs), "old");
  const std::string allowed = engine_test::as_ordinary_user([&] {
    const auto r = engine::fs::write_atomic(shared, "new");
    return r ? std::string("replaced") : r.error();
  });
  EXPECT_EQ(allowed, "replaced");
  EXPECT_EQ(read_file(shared), "new");
  EXPECT_EQ(temporary_files(dir.path()), 0);
}

// The limit is 10 bytes and the big file has 11, one past it. The fifo has no writer, so a plain
// blocking open for reading would hang the test instead of failing it; the link shows that links
// are followed.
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
  EXPECT_EQ(engine::fs::read_bounded_regular(dir / "fifo", 10).error().failure, engine::fs::ReadFailure::NotRegular);
  EXPECT_EQ(engine::fs::read_bounded_regular(dir / "none", 10).error().failure, engine::fs::ReadFailure::Missing);
  EXPECT_EQ(*engine::fs::read_bounded_regular(dir / "link", 10), "abc");
}

// A missing file is a success with default values, not an error. Loading must not create the
// folder either, since merely starting the program should leave no trace.
TEST(PreferencesLoad, MissingFileGivesDefaultsAndCreatesNothing) {
  TempFolder dir;
  const auto path = dir / "tavrino" / "preferences.json";
  const auto r = engine::preferences::load(path);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, AppPreferences{});
  EXPECT_FALSE(fs::exists(dir / "tavrino"));
}

// Every message names the file, and one too large says so.
TEST(PreferencesLoad, RefusedFiles) {
  TempFolder dir;
  // Builds the expected text with the path quoted as given, so a link is reported under its own
  // name and not under that of its target.
  auto about = [](const fs::path& path, std::string_view what) {
    return "Settings file \"" + path.string() + "\"" + std::string(what);
  };
  fs::create_directory(dir / "folder");
  fs::create_symlink(dir / "folder", dir / "folder-link.json");
  fs::create_symlink(dir / "absent.json", dir / "dangling.json");
  ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
  // One byte over 64 KiB: 64 * 1024 is 65536. The padding is spaces, which JSON allows after the
  // value, so size is the only reason to refuse this file.
  write_file(dir / "huge.json", valid_text() + std::string(65537 - valid_text().size(), ' '));
  // 100 MB without writing them.
  write_file(dir / "100mb.json", "");
  fs::resize_file(dir / "100mb.json", 100'000'000);
  AppPreferences schema2;
  // Well-formed text that fails validation, so the reason comes from the settings rules and not
  // from the JSON reader.
  schema2.schema = 2;
  write_file(dir / "schema2.json", valid_text(schema2));
  // The first letter makes the reader expect null; the second is o and not u, hence an error at
  // column 2.
  write_file(dir / "garbage.json", "not json");
  write_file(dir / "plain", "x");

  struct Case { fs::path path; std::string error; };
  // The dangling link counts as not regular, unlike a plain missing path, so it does not quietly
  // give defaults. The last case fails in the system call, and its message has the system's form
  // without the settings prefix.
  const Case cases[] = {
      {dir / "folder", about(dir / "folder", " is not a regular file")},
      {dir / "folder-link.json", about(dir / "folder-link.json", " is not a regular file")},
      {dir / "dangling.json", about(dir / "dangling.json", " is not a regular file")},
      {dir / "fifo.json", about(dir / "fifo.json", " is not a regular file")},
      {dir / "huge.json", about(dir / "huge.json", " is larger than 64 KiB")},
      {dir / "100mb.json", about(dir / "100mb.json", " is larger than 64 KiB")},
      {dir / "schema2.json", about(dir / "schema2.json", " is not valid: Unsupported settings version or search range")},
      {dir / "garbage.json", about(dir / "garbage.json", " is not valid: expected ident at line 1 column 2")},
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

// Settings kept elsewhere and linked in (as dotfile managers do) are read and
// saved through the link, which stays a link; a link that leads to no
// regular file is preserved like any other file that is not one.
TEST(PreferencesSave, LinkedSettingsAreReadAndWrittenThrough) {
  TempFolder dir;
  fs::create_directory(dir / "dotfiles");
  fs::create_directory(dir / "tavrino");
  const auto real = dir / "dotfiles" / "preferences.json";
  const auto path = dir / "tavrino" / "preferences.json";
  AppPreferences dark_off;
  dark_off.dark = false;
  write_file(real, valid_text(dark_off));
  fs::create_symlink(real, path);
  EXPECT_EQ(*engine::preferences::load(path), dark_off);

  AppPreferences p = dark_off;
  p.looping = true;
  // Without a reset the save first has to load the existing file, so this covers verifying and
  // replacing through the link in one call.
  const auto saved = engine::preferences::save(path, p, false);
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_TRUE(fs::is_symlink(path));
  EXPECT_EQ(read_file(real), valid_text(p));
  // Both folders are checked, as the temporary file could have been made beside the link or beside
  // the real file.
  EXPECT_EQ(temporary_files(dir / "dotfiles"), 0);
  EXPECT_EQ(temporary_files(dir / "tavrino"), 0);

  fs::create_symlink(dir / "absent.json", dir / "dangling.json");
  // With verification the refusal counts as preserved. With a reset it still fails: a reset gives
  // up contents that cannot be verified, but does not permit replacing something that is not a
  // regular file.
  const auto verified = engine::preferences::save(dir / "dangling.json", p, false);
  ASSERT_FALSE(verified);
  EXPECT_TRUE(verified.error().preserved);
  const auto reset = engine::preferences::save(dir / "dangling.json", p, true);
  ASSERT_FALSE(reset);
  EXPECT_EQ(reset.error().message,
            "Settings file \"" + (dir / "dangling.json").string() + "\" is not a regular file; it was preserved");
  EXPECT_TRUE(fs::is_symlink(dir / "dangling.json"));
  EXPECT_FALSE(fs::exists(dir / "absent.json"));
}

// Neither of the two folder levels exists beforehand, and verification is on: a missing settings
// file has nothing to protect and passes.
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
  // The load's own message is appended to the refusal. Column 3 is the letter after the brace and
  // the space, where a quoted key had to begin.
  EXPECT_EQ(refused.error().message,
            "Existing settings changed or could not be verified; they were preserved until an explicit reset: "
            "Settings file \"" + path.string() + "\" is not valid: key must be a string at line 1 column 3");
  EXPECT_EQ(read_file(path), "{ garbage");

  ASSERT_TRUE(engine::preferences::save(path, AppPreferences{}, true));
  EXPECT_EQ(read_file(path), valid_text());
}

TEST(PreferencesSave, ReadOnlyFileIsNotReplaced) {
  TempFolder dir;
  const auto path = dir / "preferences.json";
  const std::string before = valid_text();
  write_file(path, before);
  ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
  AppPreferences p;
  p.looping = true;
  // The reset is asked for, so verification cannot be what stops this save; the missing write
  // permission does, and the plain write error comes through without a settings prefix.
  const auto r = engine::preferences::save(path, p, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, read_only_text(path));
  EXPECT_EQ(read_file(path), before);
  EXPECT_EQ(mode_of(path), 0444u);
}

TEST(PreferencesSave, OtherFailuresAreNotPreserved) {
  TempFolder dir;
  AppPreferences bad;
  // 500 is not an accepted buffer size. The values are checked before the file is touched, so no
  // file appears and there is nothing to call preserved.
  bad.audition.output.buffer_frames = 500;
  const auto invalid = engine::preferences::save(dir / "p.json", bad, false);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message, "Audio output preferences exceed their supported bounds");
  EXPECT_FALSE(invalid.error().preserved);
  EXPECT_FALSE(fs::exists(dir / "p.json"));

  // A bare file name has no parent folder to create or to write in, so it is refused instead of
  // being resolved against the working directory.
  const auto no_parent = engine::preferences::save("preferences.json", AppPreferences{}, true);
  ASSERT_FALSE(no_parent);
  EXPECT_EQ(no_parent.error().message, "Settings file \"preferences.json\" needs a parent directory");

  write_file(dir / "plain", "x");
  // Creating the folder fails because its parent is a regular file. The message ends with the
  // folder that could not be made, not with the settings file, and the system's error text is left
  // open.
  const auto blocked = engine::preferences::save(dir / "plain" / "sub" / "p.json", AppPreferences{}, true);
  ASSERT_FALSE(blocked);
  EXPECT_FALSE(blocked.error().preserved);
  EXPECT_NE(blocked.error().message.find("(os error"), std::string::npos) << blocked.error().message;
  EXPECT_TRUE(blocked.error().message.ends_with(" at path \"" + (dir / "plain" / "sub").string() + "\""))
      << blocked.error().message;
  EXPECT_EQ(read_file(dir / "plain"), "x");
}

} // namespace
