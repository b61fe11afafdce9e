/*
 * Checks the file, byte and depth bounds on an artifact folder, the room held back for a final
 * report, and the exact text of JSON receipts. The folder tests build their trees in a TempFolder,
 * with fill and sparse_file giving precise lengths at no disk cost, and then compare the tally or
 * the error text. The local scan turns the out-parameter of ArtifactBudget::scan into a return
 * value for them. The receipt tests write through write_json_artifact and compare the bytes on
 * disk or the system error.
 */
#include "engine/service/acceptance/artifacts.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fcntl.h>
#include <limits>
#include <unistd.h>

#include "../preferences/temp_folder.hpp"

namespace engine::acceptance {
namespace {

using engine_test::read_file;
using engine_test::TempFolder;

// A sparse file of `size` bytes: its length counts, no blocks are written.
void sparse_file(const std::filesystem::path& path, std::uint64_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // A fatal assertion leaves only this helper, so after a failed open or truncate the calling test
  // still runs on, already marked as failed.
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
}

// `count` files whose sizes add up to `total`.
void fill(const std::filesystem::path& folder, std::uint64_t count, std::uint64_t total) {
  for (std::uint64_t i = 0; i < count; ++i) {
    // The remainder goes one byte each to the first files, so the sizes add up exactly: 268435457
    // bytes over 256 files give f0 1048577 bytes and the others 1048576.
    const std::uint64_t size = total / count + (i < total % count ? 1 : 0);
    sparse_file(folder / ("f" + std::to_string(i)), size);
  }
}

std::expected<ArtifactTally, std::string> scan(const std::filesystem::path& folder) {
  // Counting starts from a zero tally at depth 0; on an error the partly filled tally is dropped
  // and just the text is returned.
  ArtifactTally tally;
  if (auto walked = ArtifactBudget::scan(folder, 0, tally); !walked) return std::unexpected(walked.error());
  return tally;
}

TEST(ArtifactBudget, FullFolderPassesAndOneMoreFileOrByteFails) {
  {
    TempFolder folder;
    fill(folder.path(), 256, kMaxArtifactBytes);
    auto tally = scan(folder.path());
    ASSERT_TRUE(tally) << tally.error();
    EXPECT_EQ(tally->files, 256u);
    EXPECT_EQ(tally->bytes, kMaxArtifactBytes);
    // Reserving nothing still fits a folder that sits exactly on both bounds.
    EXPECT_TRUE(ArtifactBudget::reserve_final_report(folder.path(), 0, 0));
    EXPECT_EQ(ArtifactBudget::reserve_final_report(folder.path(), 1, 1048576).error(), kNoRoomForReportText);
    // An empty file leaves the byte total alone, so the 257th file by itself breaks the bound.
    sparse_file(folder / "extra", 0);
    EXPECT_EQ(scan(folder.path()).error(), kBudgetExceededText);
  }
  {
    TempFolder folder;
    fill(folder.path(), 256, kMaxArtifactBytes + 1);
    EXPECT_EQ(scan(folder.path()).error(), kBudgetExceededText);
  }
}

TEST(ArtifactBudget, ReservationNeedsRoomForTheReport) {
  TempFolder folder;
  fill(folder.path(), 3, 267386880);
  // The reservation fits to the byte: 267386880 + 1048576 = 268435456, which is maxBytes.
  auto record = ArtifactBudget::reserve_final_report(folder.path(), 1, 1048576);
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ(json::to_compact(*record),
            "{\"bytesBeforeFinalReport\":267386880,\"filesBeforeFinalReport\":3,\"maxBytes\":268435456,"
            "\"maxFiles\":256,\"reservedBytes\":1048576,\"reservedFiles\":1}");
  // One more byte makes the sum 268435457, so the same reservation is now refused although the
  // file count still has room.
  sparse_file(folder / "one", 1);
  EXPECT_EQ(ArtifactBudget::reserve_final_report(folder.path(), 1, 1048576).error(), kNoRoomForReportText);
  // A reservation that would overflow the counters never fits.
  EXPECT_EQ(ArtifactBudget::reserve_final_report(folder.path(), 0, std::numeric_limits<std::uint64_t>::max()).error(),
            kNoRoomForReportText);
}

TEST(ArtifactBudget, DepthLimitCountsLevelEightAndRefusesLevelNine) {
  TempFolder folder;
  std::filesystem::path deep = folder.path();
  for (int level = 1; level <= 8; ++level) deep /= "d" + std::to_string(level);
  std::filesystem::create_directories(deep);
  sparse_file(deep / "file", 7);
  auto tally = scan(folder.path());
  ASSERT_TRUE(tally) << tally.error();
  EXPECT_EQ(tally->files, 1u);
  EXPECT_EQ(tally->bytes, 7u);
  // The new folder is empty, so the refusal comes from the level itself and not from a file in it.
  std::filesystem::create_directory(deep / "d9");
  EXPECT_EQ(scan(folder.path()).error(), kDepthExceededText);
}

TEST(ArtifactBudget, LinksAreRefusedWithoutReadingTheirTargets) {
  TempFolder outside;
  fill(outside.path(), 300, 0); // counted, it would exceed the file bound
  for (const bool to_folder : {false, true}) {
    TempFolder folder;
    sparse_file(folder / "real", 1);
    // A link to a plain file and a link to a folder must give the same refusal.
    const auto target = to_folder ? outside.path() : outside / "f0";
    std::filesystem::create_symlink(target, folder / "link");
    EXPECT_EQ(scan(folder.path()).error(), kSymlinkRefusedText);
  }
  TempFolder dangling;
  // A link whose target does not exist gets the link text too, not an error about a missing file.
  std::filesystem::create_symlink(dangling / "missing", dangling / "link");
  EXPECT_EQ(scan(dangling.path()).error(), kSymlinkRefusedText);
}

TEST(ArtifactBudget, EmptyFilesCountAndEmptyFoldersDoNot) {
  TempFolder folder;
  std::filesystem::create_directories(folder / "a" / "b");
  sparse_file(folder / "a" / "empty", 0);
  auto tally = scan(folder.path());
  ASSERT_TRUE(tally);
  EXPECT_EQ(tally->files, 1u);
  EXPECT_EQ(tally->bytes, 0u);
  EXPECT_FALSE(scan(folder / "missing"));
}

TEST(Receipts, WrittenInKeyOrderWidenedAndWithoutFinalNewline) {
  TempFolder folder;
  json::Value receipt = json::Value::object();
  receipt["version"] = json::Value("0.2.2");
  receipt["schema"] = json::Value("tavrino.x.v1");
  receipt["healthy"] = json::Value(true);
  // The float is widened to double before printing, hence 4.199999809265137 and not 4.2 in the
  // expected text.
  receipt["level"] = json::Value(4.2f);
  receipt["empty"] = json::Value::array();
  receipt["nan"] = receipt_number(std::nan(""));
  receipt["Upper"] = json::Value(std::uint64_t{1});
  const auto path = folder / "r.json";
  ASSERT_TRUE(artifacts::write_json_artifact(path, json::Value("first")));
  // The second write replaces the first file completely.
  ASSERT_TRUE(artifacts::write_json_artifact(path, receipt));
  EXPECT_EQ(read_file(path),
            "{\n  \"Upper\": 1,\n  \"empty\": [],\n  \"healthy\": true,\n  \"level\": 4.199999809265137,\n"
            "  \"nan\": null,\n  \"schema\": \"tavrino.x.v1\",\n  \"version\": \"0.2.2\"\n}");
  EXPECT_TRUE(receipt_number(INFINITY).is_null());
  EXPECT_EQ(receipt_number(-0.5).as_double(), -0.5);
}

TEST(Receipts, WriteFailuresGiveTheSystemText) {
  TempFolder folder;
  // The parent folder is absent and is not created by the write, so opening the file fails with
  // ENOENT, number 2.
  auto failed = artifacts::write_json_artifact(folder / "missing" / "r.json", json::Value(true));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "No such file or directory (os error 2)");
}

} // namespace
} // namespace engine::acceptance
