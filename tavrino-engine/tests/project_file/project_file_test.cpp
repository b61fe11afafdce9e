/*
 * Runs whole projects through save, load, encode and decode, with real files in temporary folders.
 * A save has to be all or nothing: after a refusal the tests look for the old contents and for
 * leftover temporary files beside the project. Reading goes in stages, and the errors show which
 * one refused: file type and size first, then the schema number, then the fields of that layout,
 * then validation. Many messages are compared word for word, so a changed wording fails here.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "../preferences/other_user.hpp"
#include "../preferences/temp_folder.hpp"
#include "engine/project_file/format.hpp"
#include "engine/project_file/project_file.hpp"
#include "fixtures.hpp"

namespace {

namespace pf = engine::project_file;
using engine_test::read_file;
using engine_test::TempFolder;
using engine_test::temporary_files;
using engine_test::write_file;
using project_file_test::Document;
using project_file_test::rich_document;

// Reports a failure with ADD_FAILURE because the fatal ASSERT macros cannot be used in a function
// that returns a value. After a failure the caller gets an empty string and the test goes on.
std::string encoded(const Document& doc) {
  auto text = pf::encode(doc);
  if (!text) ADD_FAILURE() << text.error();
  return text.value_or("");
}

TEST(ProjectSaveLoad, SavedProjectLoadsEqualAndSavesAgainIdentically) {
  TempFolder dir;
  const auto path = dir / "song.tavrino";
  write_file(path, "old contents");
  const Document doc = rich_document();
  ASSERT_TRUE(pf::save(path, doc));
  const std::string first = read_file(path);
  EXPECT_EQ(first, encoded(doc));
  EXPECT_NE(first.back(), '\n');

  auto loaded = pf::load(path);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(*loaded, doc);
  ASSERT_TRUE(pf::save(path, *loaded));
  EXPECT_EQ(read_file(path), first);
  EXPECT_EQ(temporary_files(dir.path()), 0);

  // load follows a link to a regular file; save, in the next test, refuses links to a folder or to
  // nothing.
  const auto link = dir / "link.tavrino";
  std::filesystem::create_symlink(path, link);
  auto through_link = pf::load(link);
  ASSERT_TRUE(through_link.has_value()) << through_link.error();
  EXPECT_EQ(*through_link, doc);
}

TEST(ProjectSaveLoad, RefusedSavesLeaveEverythingAsItWas) {
  TempFolder dir;
  const auto path = dir / "song.tavrino";
  write_file(path, "precious");
  Document invalid;
  // Tempo 250 fails validation, which has to come before the destination is touched: song.tavrino
  // keeps its text and new.tavrino is not created.
  invalid.bpm = 250;
  EXPECT_EQ(pf::save(path, invalid).error(), "Invalid capo or tempo");
  EXPECT_EQ(pf::save(dir / "new.tavrino", invalid).error(), "Invalid capo or tempo");
  EXPECT_FALSE(std::filesystem::exists(dir / "new.tavrino"));

  const auto folder = dir / "folder.tavrino";
  std::filesystem::create_directory(folder);
  const auto link = dir / "link.tavrino";
  std::filesystem::create_symlink(folder, link);
  const auto dangling = dir / "dangling.tavrino";
  // Opening a dangling link for writing could create absent.tavrino behind it, so its absence is
  // checked below.
  std::filesystem::create_symlink(dir / "absent.tavrino", dangling);
  for (const auto& target : {folder, link, dangling}) {
    EXPECT_EQ(pf::save(target, Document{}).error(), "The destination is not a regular file; it was preserved");
  }
  EXPECT_TRUE(std::filesystem::is_empty(folder));
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_TRUE(std::filesystem::is_symlink(dangling));
  EXPECT_FALSE(std::filesystem::exists(dir / "absent.tavrino"));

  auto missing = pf::save(dir / "none" / "song.tavrino", Document{});
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().find("No such file or directory"), std::string::npos) << missing.error();

  EXPECT_EQ(read_file(path), "precious");
  EXPECT_EQ(temporary_files(dir.path()), 0);
}

TEST(ProjectSaveLoad, ReadOnlyProjectIsPreservedAndModesAreKept) {
  struct Case { mode_t mode; bool saved; };
  // Replacing a file by rename asks for write permission on its folder, not on the file, so a 0444
  // project would be overwritten unless save looks at the file's own permissions. The 0644 case
  // also checks that the new contents keep the old mode instead of taking that of a temporary
  // file.
  for (const auto& c : {Case{0444, false}, Case{0644, true}}) {
    TempFolder dir;
    const auto path = dir / "song.tavrino";
    write_file(path, "precious");
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    const auto r = pf::save(path, rich_document());
    EXPECT_EQ(r.has_value(), c.saved) << std::oct << c.mode;
    if (!r) {
      EXPECT_EQ(r.error(),
                "failed to persist temporary file: Permission denied (os error 13) at path \"" + path.string() + "\"");
    }
    EXPECT_EQ(read_file(path), c.saved ? encoded(rich_document()) : "precious");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    EXPECT_EQ(temporary_files(dir.path()), 0);
  }
}

// The temporary sibling is hidden; a failure names the file the user chose.
TEST(ProjectSaveLoad, SaveIntoAFolderWithoutWritePermissionNamesTheProject) {
  TempFolder dir;
  // The ordinary user has to pass through the temporary folder to reach the locked one; otherwise
  // the error would come from the wrong place.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const auto locked = dir / "locked";
  std::filesystem::create_directory(locked);
  ASSERT_EQ(::chmod(locked.c_str(), 0555), 0);
  const auto path = locked / "song.tavrino";
  // Permission bits do not hold back a superuser, so the save runs as an ordinary user. Mode 0555
  // lets that user enter the folder but not create the temporary file in it.
  const std::string error = engine_test::as_ordinary_user([&] {
    const auto r = pf::save(path, rich_document());
    return r ? std::string("saved") : r.error();
  });
  EXPECT_EQ(error, "Permission denied (os error 13) at path \"" + path.string() + "\"");
  EXPECT_TRUE(std::filesystem::is_empty(locked));
}

// Validation counts characters and does not look for malformed UTF-8; the
// writer refuses it, so no file is written that could not be opened again.
TEST(ProjectSaveLoad, TextThatIsNotUtf8IsNeverWritten) {
  TempFolder dir;
  const auto path = dir / "song.tavrino";
  write_file(path, "precious");
  Document doc = rich_document();
  // The byte E9 opens a three-byte UTF-8 sequence and nothing follows it, so the name is
  // malformed.
  doc.library[0].name = "Caf\xE9";
  EXPECT_EQ(pf::save(path, doc).error(), "invalid UTF-8 in a JSON string");
  EXPECT_EQ(read_file(path), "precious");
  EXPECT_EQ(temporary_files(dir.path()), 0);
}

TEST(ProjectSaveLoad, LoadRefusesWhatIsNotARegularProjectFile) {
  TempFolder dir;
  EXPECT_EQ(pf::load(dir.path()).error(), "The project is not a regular file");
  auto missing = pf::load(dir / "none.tavrino");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().find("No such file or directory"), std::string::npos);

  // Too long is refused before any reading of JSON, whatever the content.
  const auto big = dir / "big.tavrino";
  write_file(big, std::string(pf::kProjectLimit + 1, '{'));
  EXPECT_EQ(pf::load(big).error(), "Project exceeds the 2 MiB limit");
  EXPECT_EQ(pf::decode(std::string(pf::kProjectLimit + 1, '{')).error(), "Project exceeds the 2 MiB limit");

  // Exactly the limit is read and decoded.
  std::string text = encoded(Document{});
  // JSON allows whitespace after the document, so spaces can fill the text up to the limit exactly
  // without changing its meaning.
  text.append(pf::kProjectLimit - text.size(), ' ');
  const auto exact = dir / "exact.tavrino";
  write_file(exact, text);
  auto loaded = pf::load(exact);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(*loaded, Document{});
}

TEST(ProjectSaveLoad, DecodeDispatchesOnTheSchemaAndValidates) {
  const std::string valid = encoded(Document{});
  auto with_schema = [&](std::string_view schema) {
    std::string text = valid;
    text.replace(text.find("\"schema\": 3"), 11, "\"schema\": " + std::string(schema));
    return text;
  };
  struct Case {
    std::string text;
    std::string_view error;
  };
  Document long_piece;
  long_piece.draft.frets = project_file_test::c_major();
  // The limit is 64. Each step gets a shape with frets, so the count is what validation refuses,
  // and serialize writes the document out directly to let decode meet it.
  long_piece.steps.resize(65);
  for (auto& step : long_piece.steps) step.shape = long_piece.draft;
  // 4294967295 is the largest u32, so it still reads as a schema number and is refused as
  // unsupported rather than as an invalid value.
  const Case cases[] = {
      {with_schema("4"), "Unsupported project schema 4"},
      {with_schema("0"), "Unsupported project schema 0"},
      {with_schema("4294967295"), "Unsupported project schema 4294967295"},
      {"<not json>", "expected value at line 1 column 1"},
      {R"({"key": {"tonic": "C", "mode": "Major"}})", "missing field `schema` at line 1 column 40"},
      {[&] {
         std::string t = valid;
         t.replace(t.find("\"bpm\": 96"), 9, "\"bpm\": 250");
         return t;
       }(),
       "Invalid capo or tempo"},
  };
  for (const auto& c : cases) {
    auto doc = pf::decode(c.text);
    ASSERT_FALSE(doc.has_value()) << c.text;
    EXPECT_EQ(doc.error(), c.error) << c.text.substr(0, 200);
  }

  // A document that only the validator refuses.
  std::string steps_text;
  {
    std::string out;
    json::Writer w(out);
    engine::project_file::serialize(w, long_piece);
    steps_text = out;
  }
  EXPECT_EQ(pf::decode(steps_text).error(), "A project supports at most 64 steps");
}

TEST(ProjectSaveLoad, LongReaderErrorsAreClampedByDecodeOnly) {
  std::string text = encoded(Document{});
  // The error quotes the key, which makes it longer than 5000 bytes. decode_document returns it
  // whole; decode cuts it to 4096 bytes, the three bytes of the ellipsis included.
  const std::string key(5000, 'k');
  text.replace(text.find("\"schema\": 3,"), 12, "\"schema\": 3, \"" + key + "\": 1,");
  auto full = pf::decode_document(text);
  ASSERT_FALSE(full.has_value());
  EXPECT_GT(full.error().size(), 5000u);
  auto clamped = pf::decode(text);
  ASSERT_FALSE(clamped.has_value());
  EXPECT_EQ(clamped.error().size(), 4096u);
  EXPECT_TRUE(clamped.error().starts_with("unknown field `kkk"));
  EXPECT_TRUE(clamped.error().ends_with("\xE2\x80\xA6"));
}

} // namespace
