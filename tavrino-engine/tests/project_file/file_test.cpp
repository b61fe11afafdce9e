/*
 * Runs write_atomic and read_project_bytes against real files, folders and symbolic links, each
 * test in its own TempFolder, so that no state passes from one test to the next. A write test
 * prepares the disk, makes the call, then checks the returned result together with what is left on
 * disk, including that no temporary file remains. The read tests check which paths are refused and
 * with what text, and how much is read and allocated.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "../preferences/temp_folder.hpp"
#include "engine/project_file/file.hpp"
#include "test_support/alloc_counter.hpp"

namespace {

namespace pf = engine::project_file;
using engine_test::read_file;
using engine_test::TempFolder;
using engine_test::temporary_files;
using engine_test::write_file;

TEST(ProjectFileLayer, WriteAtomicReplacesARegularFileAndCreatesANewOne) {
  TempFolder dir;
  const auto target = dir / "song.tavrino";
  ASSERT_TRUE(pf::write_atomic(target, "first"));
  EXPECT_EQ(read_file(target), "first");
  ASSERT_TRUE(pf::write_atomic(target, "second, longer"));
  EXPECT_EQ(read_file(target), "second, longer");
  EXPECT_EQ(temporary_files(dir.path()), 0);
}

TEST(ProjectFileLayer, WriteAtomicRefusesDirectoriesAndLinksToThemAndLeavesThemAlone) {
  TempFolder dir;
  const auto folder = dir / "folder";
  std::filesystem::create_directory(folder);
  const auto folder_link = dir / "folder.tavrino";
  std::filesystem::create_symlink(folder, folder_link);

  for (const auto& target : {folder, folder_link}) {
    auto r = pf::write_atomic(target, "new");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "The destination is not a regular file; it was preserved");
  }
  // The is_empty check covers what the count below cannot: temporary_files looks at the top folder
  // without descending, so a leftover written inside the refused folder would show up here.
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  EXPECT_TRUE(std::filesystem::is_empty(folder));
  EXPECT_TRUE(std::filesystem::is_symlink(folder_link));
  EXPECT_EQ(temporary_files(dir.path()), 0);
}

TEST(ProjectFileLayer, WriteAtomicThroughALinkReplacesItsTargetAndKeepsTheLink) {
  TempFolder dir;
  const auto real = dir / "real.tavrino";
  write_file(real, "old");
  const auto link = dir / "link.tavrino";
  std::filesystem::create_symlink(real, link);
  ASSERT_TRUE(pf::write_atomic(link, "new"));
  // Renaming the new file over the link itself would leave a regular file here and the old text in
  // real.tavrino.
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(read_file(real), "new");
  EXPECT_EQ(*pf::read_project_bytes(link), "new");
  EXPECT_EQ(temporary_files(dir.path()), 0);
}

TEST(ProjectFileLayer, WriteAtomicCreatesNoFolders) {
  TempFolder dir;
  const auto plain = dir / "plain";
  write_file(plain, "x");
  // Two ways for the parent to be unusable: it does not exist, or it is a regular file.
  for (const auto& target : {dir / "missing" / "song.tavrino", plain / "song.tavrino"}) {
    auto r = pf::write_atomic(target, "data");
    ASSERT_FALSE(r.has_value()) << target;
    EXPECT_NE(r.error().find("os error"), std::string::npos) << r.error();
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
  EXPECT_EQ(read_file(plain), "x");
  EXPECT_EQ(temporary_files(dir.path()), 0);
}

TEST(ProjectFileLayer, ReadFollowsLinksAndRefusesWhatIsNotARegularFile) {
  TempFolder dir;
  const auto real = dir / "real.tavrino";
  write_file(real, "{}");
  const auto link = dir / "link.tavrino";
  std::filesystem::create_symlink(real, link);
  EXPECT_EQ(pf::read_project_bytes(link), "{}");

  EXPECT_EQ(pf::read_project_bytes(dir.path()).error(), "The project is not a regular file");
  const auto folder_link = dir / "folder-link";
  // This link points back at the folder that holds it. The cleanup still ends, since remove_all
  // deletes a link without following it.
  std::filesystem::create_symlink(dir.path(), folder_link);
  EXPECT_EQ(pf::read_project_bytes(folder_link).error(), "The project is not a regular file");

  auto missing = pf::read_project_bytes(dir / "none.tavrino");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().find("No such file or directory"), std::string::npos) << missing.error();
  // A link that leads nowhere gives the system's text too.
  const auto dangling = dir / "dangling.tavrino";
  std::filesystem::create_symlink(dir / "none.tavrino", dangling);
  // The message names the path that was asked for, the link, and not the missing none.tavrino it
  // leads to.
  EXPECT_EQ(pf::read_project_bytes(dangling).error(),
            "No such file or directory (os error 2) at path \"" + dangling.string() + "\"");
}

// The read buffer follows the file's size, not the 2 MiB limit.
TEST(ProjectFileLayer, ReadingASmallProjectAllocatesLittle) {
  TempFolder dir;
  const auto small = dir / "small.tavrino";
  write_file(small, std::string(1024, ' '));
  const test_support::AllocationCounter counter;
  const auto read = pf::read_project_bytes(small);
  // Taken before the assertions, so that anything they allocate stays out of the figure.
  const auto bytes = counter.bytes();
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->size(), 1024u);
  // 64 KiB leaves ample room above the 1 KiB file yet is 1/32 of the limit, so a buffer of the
  // full 2 MiB fails here.
  EXPECT_LT(bytes, 64u * 1024u);
}

// The limit is inclusive: exactly kProjectLimit bytes are read, one more is an error. The files
// hold nothing but spaces, which is no JSON document, so this layer hands over bytes without
// parsing them.
TEST(ProjectFileLayer, ReadStopsAtTheTwoMebibyteLimit) {
  TempFolder dir;
  const auto exact = dir / "exact.tavrino";
  write_file(exact, std::string(pf::kProjectLimit, ' '));
  auto read = pf::read_project_bytes(exact);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->size(), pf::kProjectLimit);

  const auto over = dir / "over.tavrino";
  write_file(over, std::string(pf::kProjectLimit + 1, ' '));
  EXPECT_EQ(pf::read_project_bytes(over).error(), "Project exceeds the 2 MiB limit");
}

} // namespace
