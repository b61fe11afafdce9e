#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "../preferences/temp_folder.hpp"
#include "engine/project_file/file.hpp"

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

TEST(ProjectFileLayer, WriteAtomicRefusesDirectoriesAndLinksAndLeavesThemAlone) {
  TempFolder dir;
  const auto folder = dir / "folder";
  std::filesystem::create_directory(folder);
  const auto real = dir / "real.tavrino";
  write_file(real, "kept");
  const auto link = dir / "link.tavrino";
  std::filesystem::create_symlink(real, link);

  for (const auto& target : {folder, link}) {
    auto r = pf::write_atomic(target, "new");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "The destination is not a regular file; it was preserved");
  }
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(read_file(real), "kept");
  EXPECT_EQ(temporary_files(dir.path()), 0);
}

TEST(ProjectFileLayer, WriteAtomicCreatesNoFolders) {
  TempFolder dir;
  const auto plain = dir / "plain";
  write_file(plain, "x");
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
  std::filesystem::create_symlink(dir.path(), folder_link);
  EXPECT_EQ(pf::read_project_bytes(folder_link).error(), "The project is not a regular file");

  auto missing = pf::read_project_bytes(dir / "none.tavrino");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().find("No such file or directory"), std::string::npos) << missing.error();
}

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
