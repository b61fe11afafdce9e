#include "base/fs.hpp"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "test_support/alloc_counter.hpp"

namespace {

namespace fs = std::filesystem;
using base::fs::ReadFailure;

// A fresh folder per test, removed afterwards; `root` picks the file system.
class Folder {
public:
  explicit Folder(const fs::path& root = fs::temp_directory_path()) {
    std::string pattern = (root / "tavrino-fs-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  fs::path operator/(std::string_view name) const { return path_ / name; }
  const fs::path& path() const { return path_; }

private:
  fs::path path_;
};

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Links as dotfile managers set them up are read through and written through
// (the target replaced, the link kept); links to anything but a regular file
// are refused like before and left alone.
TEST(FileLinks, ReadAndWriteThroughLinksToRegularFilesOnly) {
  enum class Expect { Followed, NotRegular, BrokenLink };
  struct Case {
    const char* name;
    // Builds the fixture in `dir` and gives the path that is read and written.
    fs::path (*make)(const Folder& dir);
    Expect expect;
  };
  const Case cases[] = {
      {"link to a file",
       [](const Folder& d) {
         write_file(d / "real.json", "old");
         fs::create_symlink(d / "real.json", d / "settings.json");
         return d / "settings.json";
       },
       Expect::Followed},
      {"relative link",
       [](const Folder& d) {
         fs::create_directory(d / "dotfiles");
         write_file(d / "dotfiles" / "real.json", "old");
         fs::create_symlink("dotfiles/real.json", d / "settings.json");
         return d / "settings.json";
       },
       Expect::Followed},
      {"chain of two links",
       [](const Folder& d) {
         write_file(d / "real.json", "old");
         fs::create_symlink(d / "real.json", d / "middle.json");
         fs::create_symlink(d / "middle.json", d / "settings.json");
         return d / "settings.json";
       },
       Expect::Followed},
      {"dangling",
       [](const Folder& d) {
         fs::create_symlink(d / "absent.json", d / "settings.json");
         return d / "settings.json";
       },
       Expect::BrokenLink},
      {"loop",
       [](const Folder& d) {
         fs::create_symlink(d / "b.json", d / "a.json");
         fs::create_symlink(d / "a.json", d / "b.json");
         return d / "a.json";
       },
       Expect::BrokenLink},
      {"to a FIFO",
       [](const Folder& d) {
         if (::mkfifo((d / "fifo").c_str(), 0600) != 0) std::abort();
         fs::create_symlink(d / "fifo", d / "settings.json");
         return d / "settings.json";
       },
       Expect::NotRegular},
      {"to /dev/zero",
       [](const Folder& d) {
         fs::create_symlink("/dev/zero", d / "settings.json");
         return d / "settings.json";
       },
       Expect::NotRegular},
      {"to a folder",
       [](const Folder& d) {
         fs::create_directory(d / "folder");
         fs::create_symlink(d / "folder", d / "settings.json");
         return d / "settings.json";
       },
       Expect::NotRegular},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Folder dir;
    const fs::path path = c.make(dir);
    const auto before = names_in(dir.path());
    std::error_code ec;
    const auto target = fs::canonical(path, ec);

    const auto read = base::fs::read_bounded_regular(path, 100);
    const auto written = base::fs::write_atomic(path, "new");
    EXPECT_TRUE(fs::is_symlink(path));
    if (c.expect == Expect::Followed) {
      ASSERT_TRUE(read) << read.error().text;
      EXPECT_EQ(*read, "old");
      ASSERT_TRUE(written) << written.error();
      EXPECT_EQ(read_file(target), "new");
      EXPECT_EQ(*base::fs::read_bounded_regular(path, 100), "new");
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().failure, c.expect == Expect::BrokenLink ? ReadFailure::BrokenLink : ReadFailure::NotRegular);
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error(), base::fs::kDestinationNotRegular);
    }
    // Nothing was added or taken away: no temporary file is left and no
    // link was replaced by a plain file.
    EXPECT_EQ(names_in(dir.path()), before);
  }
  EXPECT_TRUE(fs::is_character_file("/dev/zero"));
}

// The temporary lies beside the resolved target: a link on another file
// system than its target is still replaced by a rename.
TEST(FileLinks, TheTemporaryLiesBesideTheResolvedTarget) {
  struct stat shm {}, tmp {};
  if (::stat("/dev/shm", &shm) != 0 || ::stat(fs::temp_directory_path().c_str(), &tmp) != 0 || shm.st_dev == tmp.st_dev) {
    GTEST_SKIP() << "needs /dev/shm on a file system of its own";
  }
  const Folder links;
  const Folder targets("/dev/shm");
  write_file(targets / "real.json", "old");
  fs::create_symlink(targets / "real.json", links / "settings.json");
  const auto written = base::fs::write_atomic(links / "settings.json", "new");
  ASSERT_TRUE(written) << written.error();
  EXPECT_TRUE(fs::is_symlink(links / "settings.json"));
  EXPECT_EQ(read_file(targets / "real.json"), "new");
  EXPECT_EQ(names_in(links.path()), std::vector<std::string>{"settings.json"});
  EXPECT_EQ(names_in(targets.path()), std::vector<std::string>{"real.json"});
}

// A child process that makes the temporary of `target` the way a save does,
// reports its name through a pipe and then waits for the parent to close
// the other pipe, so that the parent can kill it or let it end.
struct Writer {
  pid_t pid = -1;
  int release = -1; // closing it lets the child end
  std::string temporary;
};

Writer start_writer(const fs::path& target, const base::fs::TemporaryLedger* ledger = nullptr) {
  int report[2], hold[2];
  if (::pipe(report) != 0 || ::pipe(hold) != 0) std::abort();
  const pid_t pid = ::fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    ::close(report[0]);
    ::close(hold[1]);
    auto file = base::fs::TempFile::create_beside(target, target, ledger);
    if (!file) ::_exit(1);
    const std::string half(4096, 'x');
    if (!file->write(half)) ::_exit(2);
    const std::string name = file->path().filename().string();
    if (::write(report[1], name.data(), name.size()) != static_cast<ssize_t>(name.size())) ::_exit(3);
    ::close(report[1]);
    char byte;
    while (::read(hold[0], &byte, 1) > 0) {
    }
    ::_exit(0); // the temporary stays: a writer that never finished
  }
  ::close(report[1]);
  ::close(hold[0]);
  Writer w{pid, hold[1], {}};
  char buf[256];
  ssize_t n;
  while ((n = ::read(report[0], buf, sizeof buf)) > 0) w.temporary.append(buf, static_cast<std::size_t>(n));
  ::close(report[0]);
  return w;
}

int finish(Writer& w, bool kill) {
  if (kill) ::kill(w.pid, SIGKILL);
  ::close(w.release);
  int status = 0;
  ::waitpid(w.pid, &status, 0);
  return status;
}

TEST(OrphanedTemporaries, AKilledWritersTemporaryGoesWithTheNextSave) {
  const Folder dir;
  const auto target = dir / "song.tavrino";
  write_file(target, "old");
  Writer killed = start_writer(target);
  ASSERT_EQ(killed.temporary.size(), std::string(".song.tavrino.tmp").size() + 6) << killed.temporary;
  EXPECT_TRUE(WIFSIGNALED(finish(killed, true)));
  ASSERT_TRUE(fs::exists(dir / killed.temporary));

  ASSERT_TRUE(base::fs::write_atomic(target, "new"));
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"song.tavrino"});
}

TEST(OrphanedTemporaries, ALiveWritersTemporaryIsKept) {
  const Folder dir;
  const auto target = dir / "song.tavrino";
  Writer live = start_writer(target);
  ASSERT_FALSE(live.temporary.empty());
  ASSERT_TRUE(base::fs::write_atomic(target, "new"));
  EXPECT_TRUE(fs::exists(dir / live.temporary));
  EXPECT_EQ(read_file(dir / live.temporary), std::string(4096, 'x'));
  EXPECT_EQ(finish(live, false), 0);
  EXPECT_EQ(read_file(target), "new");
}

TEST(OrphanedTemporaries, OnlyUnheldSiblingsOfTheSavedFilesOwnPatternGo) {
  const Folder dir;
  const auto target = dir / "song.tavrino";
  write_file(target, "old");
  const std::vector<std::string> kept_files = {
      ".song.tavrino.tmpABCDE",   ".song.tavrino.tmpABCDEFG", ".song.tavrino.tmpAB-DEF", ".song.tavrino.tmp.ABCDE",
      ".other.tavrino.tmpABCDEF", ".tmpABCDEF",               "song.tavrino.tmpABCDEF",  ".song.tavrinoXtmpABCDEF",
      "notes.txt",
  };
  for (const auto& name : kept_files) write_file(dir / name, "theirs");
  fs::create_directory(dir / ".song.tavrino.tmpFOLDER");
  fs::create_symlink(dir / "notes.txt", dir / ".song.tavrino.tmpLINKED");
  ASSERT_EQ(::mkfifo((dir / ".song.tavrino.tmpFIFOFI").c_str(), 0600), 0);
  write_file(dir / ".song.tavrino.tmpAbC123", "orphan");
  write_file(dir / ".song.tavrino.tmpzzzzzz", "orphan");
  bool foreign = false;
  if (::geteuid() == 0) {
    write_file(dir / ".song.tavrino.tmpNOBODY", "someone else's");
    foreign = ::chown((dir / ".song.tavrino.tmpNOBODY").c_str(), 65534, 65534) == 0;
  }

  ASSERT_TRUE(base::fs::write_atomic(target, "new"));
  for (const auto& name : kept_files) EXPECT_EQ(read_file(dir / name), "theirs") << name;
  EXPECT_TRUE(fs::is_directory(dir / ".song.tavrino.tmpFOLDER"));
  EXPECT_TRUE(fs::is_symlink(dir / ".song.tavrino.tmpLINKED"));
  EXPECT_TRUE(fs::is_fifo(dir / ".song.tavrino.tmpFIFOFI"));
  EXPECT_FALSE(fs::exists(dir / ".song.tavrino.tmpAbC123"));
  EXPECT_FALSE(fs::exists(dir / ".song.tavrino.tmpzzzzzz"));
  if (foreign) {
    EXPECT_TRUE(fs::exists(dir / ".song.tavrino.tmpNOBODY"));
  }
  EXPECT_EQ(read_file(dir / "notes.txt"), "theirs");
}

// A name too long for the ".tmp" sibling is cut, and the cut name is still
// recognised as this file's own.
TEST(OrphanedTemporaries, LongNamesAreCutToFit) {
  const Folder dir;
  const std::string long_name = std::string(250, 'n');
  const auto target = dir / long_name;
  Writer killed = start_writer(target);
  ASSERT_FALSE(killed.temporary.empty());
  EXPECT_LE(killed.temporary.size(), 255u);
  finish(killed, true);
  ASSERT_TRUE(base::fs::write_atomic(target, "new"));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{long_name});
}

TEST(BoundedRead, TheBufferFollowsTheFileSizeNotTheLimit) {
  const Folder dir;
  write_file(dir / "small", std::string(1000, 'a'));
  const test_support::AllocationCounter counter;
  const auto read = base::fs::read_bounded_regular(dir / "small", 2 * 1024 * 1024);
  const auto bytes = counter.bytes();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->size(), 1000u);
  EXPECT_LT(bytes, 64u * 1024u);
}

// Files in /proc report a size of 0 and still have content: the read goes
// past the reported size, as it must for a file that grows while it is read,
// and stops one byte past the limit.
TEST(BoundedRead, AFileLongerThanItsReportedSizeIsReadToTheLimitPlusOne) {
  const auto whole = base::fs::read_bounded_regular("/proc/self/status", 1 << 20);
  ASSERT_TRUE(whole) << whole.error().text;
  EXPECT_GT(whole->size(), 100u);
  EXPECT_TRUE(whole->starts_with("Name:"));
  const auto capped = base::fs::read_bounded_regular("/proc/self/status", 10);
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->size(), 11u);
  EXPECT_EQ(*capped, whole->substr(0, 11));
}

TEST(BoundedRead, LimitAndMissingFiles) {
  const Folder dir;
  write_file(dir / "exact", std::string(10, 'x'));
  write_file(dir / "over", std::string(11, 'x'));
  write_file(dir / "empty", "");
  EXPECT_EQ(base::fs::read_bounded_regular(dir / "exact", 10)->size(), 10u);
  EXPECT_EQ(base::fs::read_bounded_regular(dir / "over", 10).error().failure, ReadFailure::TooLarge);
  EXPECT_EQ(*base::fs::read_bounded_regular(dir / "empty", 10), "");
  EXPECT_EQ(base::fs::read_bounded_regular(dir / "none", 10).error().failure, ReadFailure::Missing);
  EXPECT_EQ(base::fs::read_bounded_regular(dir / "none" / "deeper", 10).error().failure, ReadFailure::Missing);
}

// The opening step alone: the file stays open at its start with the size it
// had; what is not a regular file is refused before anything is opened, so a
// FIFO without a writer cannot block it.
TEST(OpenRegular, GivesTheOpenFileOrRefusesWithoutOpening) {
  const Folder dir;
  write_file(dir / "data", "hello");
  auto opened = base::fs::open_regular(dir / "data");
  ASSERT_TRUE(opened) << opened.error().text;
  EXPECT_EQ(opened->size, 5u);
  char buffer[8] = {};
  EXPECT_EQ(::read(opened->file.get(), buffer, sizeof buffer), 5);
  EXPECT_EQ(std::string_view(buffer, 5), "hello");

  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(base::fs::open_regular(dir / "fifo").error().failure, ReadFailure::NotRegular);
  EXPECT_EQ(base::fs::open_regular("/dev/zero").error().failure, ReadFailure::NotRegular);
  EXPECT_EQ(base::fs::open_regular(dir.path()).error().failure, ReadFailure::NotRegular);
  EXPECT_EQ(base::fs::open_regular(dir / "data", 4).error().failure, ReadFailure::TooLarge);
}

} // namespace

namespace {

// A move that must not replace: an existing name survives byte for byte and
// the temporary goes with its owner; a free name receives the file.
TEST(TempFileNoReplace, MovesOnlyOntoAFreeName) {
  Folder folder;
  write_file(folder / "taken.wav", "old bytes");
  {
    auto file = base::fs::TempFile::create_beside(folder / "taken.wav");
    ASSERT_TRUE(file.has_value()) << file.error();
    EXPECT_EQ(file->path().filename().string().rfind(".taken.wav.tmp", 0), 0u) << file->path();
    ASSERT_TRUE(file->write(std::string_view("new")).has_value());
    ASSERT_TRUE(file->sync().has_value());
    EXPECT_EQ(file->size(), 3u);
    auto moved = file->persist_noreplace(folder / "taken.wav");
    ASSERT_FALSE(moved.has_value());
    EXPECT_EQ(moved.error(), "failed to persist temporary file: File exists (os error 17) at path \"" +
                                 (folder / "taken.wav").string() + "\"");
  }
  EXPECT_EQ(read_file(folder / "taken.wav"), "old bytes");
  EXPECT_EQ(names_in(folder.path()), (std::vector<std::string>{"taken.wav"}));

  {
    auto file = base::fs::TempFile::create_beside(folder / "free.wav");
    ASSERT_TRUE(file.has_value());
    ASSERT_TRUE(file->write(std::string_view("fresh")).has_value());
    ASSERT_TRUE(file->persist_noreplace(folder / "free.wav").has_value());
  }
  EXPECT_EQ(read_file(folder / "free.wav"), "fresh");
  EXPECT_EQ(names_in(folder.path()), (std::vector<std::string>{"free.wav", "taken.wav"}));
}

// Failures of a temporary name the file the user chose, never the hidden one.
TEST(TempFileNoReplace, FailuresNameTheChosenFile) {
  Folder folder;
  write_file(folder / "plain", "a file, not a folder");
  const struct {
    fs::path destination;
    std::string text;
  } cases[] = {
      {folder / "absent" / "song.wav", "No such file or directory (os error 2)"},
      {folder / "plain" / "song.wav", "Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    auto file = base::fs::TempFile::create_beside(c.destination, "/chosen/song.wav");
    ASSERT_FALSE(file) << c.destination;
    EXPECT_EQ(file.error(), c.text + " at path \"/chosen/song.wav\"");
  }
}

// A writer that is killed leaves its temporary; the next temporary made for
// the same destination takes it away, whoever makes it.
TEST(OrphanedTemporaries, TheNextTemporaryOfTheSameDestinationRemovesAKilledOnes) {
  const Folder dir;
  const auto target = dir / "take.wav";
  Writer killed = start_writer(target);
  Writer live = start_writer(target);
  Writer other = start_writer(dir / "other.wav");
  EXPECT_TRUE(WIFSIGNALED(finish(killed, true)));
  EXPECT_TRUE(WIFSIGNALED(finish(other, true)));
  {
    auto next = base::fs::TempFile::create_beside(target);
    ASSERT_TRUE(next) << next.error();
    ASSERT_NE(next->path().filename(), killed.temporary);
    EXPECT_FALSE(fs::exists(dir / killed.temporary));
    EXPECT_TRUE(fs::exists(dir / live.temporary));
    EXPECT_TRUE(fs::exists(dir / other.temporary));
  }
  EXPECT_EQ(finish(live, false), 0);
  std::vector<std::string> left = {live.temporary, other.temporary};
  std::sort(left.begin(), left.end());
  EXPECT_EQ(names_in(dir.path()), left);
}

// In a folder of the program's own (a download cache), the temporaries of
// every destination whose name begins with a prefix go, and nothing else.
TEST(OrphanedTemporaries, AFolderWideCleanUpKeepsToItsPrefix) {
  const Folder dir;
  const std::vector<std::string> kept = {
      ".tmpABCDEF",           ".tavrino.tmpABCDEF",          ".tavrino-1.AppImage.tmpABCDE",
      ".tavrino-1.AppImage.tmpABC-EF", "tavrino-1.AppImage.tmpABCDEF", ".other-1.AppImage.tmpABCDEF",
      ".tavrino-1.AppImageXtmpABCDEF", "tavrino-1.AppImage",      "download.lock",
  };
  for (const auto& name : kept) write_file(dir / name, "kept");
  const std::vector<std::string> orphans = {".tavrino-1.AppImage.tmpABCDEF", ".tavrino-0.9.0-linux-x64.AppImage.tmpzz09ZZ",
                                            ".tavrino-.tmpqwerty"};
  for (const auto& name : orphans) write_file(dir / name, "orphan");
  fs::create_directory(dir / ".tavrino-2.AppImage.tmpFOLDER");
  Writer live = start_writer(dir / "tavrino-3.AppImage");

  base::fs::remove_orphaned_temporaries_in(dir.path(), "tavrino-");
  for (const auto& name : kept) EXPECT_EQ(read_file(dir / name), "kept") << name;
  for (const auto& name : orphans) EXPECT_FALSE(fs::exists(dir / name)) << name;
  EXPECT_TRUE(fs::is_directory(dir / ".tavrino-2.AppImage.tmpFOLDER"));
  EXPECT_TRUE(fs::exists(dir / live.temporary));
  EXPECT_EQ(finish(live, false), 0);
}

} // namespace

namespace {

std::vector<std::string> recorded_names(const base::fs::TemporaryLedger& ledger) {
  std::vector<std::string> names;
  for (const auto& p : ledger.recorded()) names.push_back(p.filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A temporary for one of the user's files is in the record from before it
// exists until it is moved into place or removed, whatever its folder's name.
TEST(TemporaryLedger, ATemporaryIsRecordedWhileItLives) {
  const Folder own;
  const Folder user;
  const base::fs::TemporaryLedger ledger(own / "temporaries.list");
  // A folder name the record has to escape.
  const fs::path odd = user / "take 100%\nfinal";
  fs::create_directory(odd);
  const enum class End { Persist, NoReplace, Dropped } ends[] = {End::Persist, End::NoReplace, End::Dropped};
  for (const End end : ends) {
    const fs::path destination = odd / "song.wav";
    std::error_code ec;
    fs::remove(destination, ec);
    {
      auto file = base::fs::TempFile::create_beside(destination, destination, &ledger);
      ASSERT_TRUE(file) << file.error();
      EXPECT_EQ(ledger.recorded(), std::vector<fs::path>{fs::absolute(file->path())});
      if (end == End::Persist) {
        ASSERT_TRUE(file->persist(destination));
      } else if (end == End::NoReplace) {
        ASSERT_TRUE(file->persist_noreplace(destination));
      }
    }
    EXPECT_TRUE(ledger.recorded().empty());
    EXPECT_EQ(names_in(odd), end == End::Dropped ? std::vector<std::string>{} : std::vector<std::string>{"song.wav"});
  }
  EXPECT_EQ(names_in(own.path()), (std::vector<std::string>{"temporaries.list", "temporaries.list.lock"}));
  // A save through the atomic writer is recorded the same way.
  ASSERT_TRUE(base::fs::write_atomic(odd / "song.tavrino", "{}", &ledger));
  EXPECT_TRUE(ledger.recorded().empty());
  EXPECT_EQ(read_file(odd / "song.tavrino"), "{}");
}

// Writers killed while writing three files of different names leave their
// temporaries; the next temporary made for any file removes them, keeps the
// one a live writer holds, and touches nothing that is not recorded.
TEST(TemporaryLedger, TheNextTemporaryOfAnyNameRemovesWhatKilledWritersLeft) {
  const Folder own;
  const Folder user;
  const Folder other;
  const base::fs::TemporaryLedger ledger(own / "temporaries.list");
  write_file(user / "notes.txt", "theirs");
  write_file(user / ".unrecorded.wav.tmpAbCdEf", "another run's or program's");
  // All at work at once (each new temporary first sweeps the record), then three are killed.
  std::vector<Writer> writers;
  for (const fs::path& target : {user / "one.wav", user / "two.mid", other / "song.tavrino", user / "live.wav"}) {
    writers.push_back(start_writer(target, &ledger));
    ASSERT_FALSE(writers.back().temporary.empty());
  }
  Writer& live = writers.back();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(WIFSIGNALED(finish(writers[i], true)));
  ASSERT_EQ(ledger.recorded().size(), 4u);
  {
    auto next = base::fs::TempFile::create_beside(user / "four.wav", user / "four.wav", &ledger);
    ASSERT_TRUE(next) << next.error();
    std::vector<std::string> expected = {live.temporary, next->path().filename().string()};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(recorded_names(ledger), expected);
    expected.push_back(".unrecorded.wav.tmpAbCdEf");
    expected.push_back("notes.txt");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_in(user.path()), expected);
    EXPECT_TRUE(names_in(other.path()).empty());
  }
  EXPECT_EQ(finish(live, false), 0);
  // The live writer ended without moving its file: the start-up sweep takes it.
  ledger.sweep();
  EXPECT_TRUE(ledger.recorded().empty());
  EXPECT_EQ(names_in(user.path()), (std::vector<std::string>{".unrecorded.wav.tmpAbCdEf", "notes.txt"}));
  EXPECT_EQ(read_file(user / "notes.txt"), "theirs");
}

// A record is only a list of names: a sweep deletes nothing but unheld
// regular files of this user named as temporaries, never follows a link,
// and ignores lines that are not the absolute path of a temporary.
TEST(TemporaryLedger, ASweepTouchesOnlyUnheldTemporariesOfOurs) {
  const Folder own;
  const Folder user;
  const fs::path record = own / "temporaries.list";
  write_file(user / "song.wav", "the user's song");
  write_file(user / ".orphan.wav.tmpAbCdEf", "left by a killed export");
  write_file(user / ".target.wav.tmpTARGET", "a file a link leads to");
  fs::create_symlink(user / ".target.wav.tmpTARGET", user / ".linked.wav.tmpLINKED");
  fs::create_directory(user / ".folder.wav.tmpFOLDER");
  ASSERT_EQ(::mkfifo((user / ".pipe.wav.tmpPIPEPI").c_str(), 0600), 0);
  bool foreign = false;
  if (::geteuid() == 0) {
    write_file(user / ".theirs.wav.tmpNOBODY", "another user's");
    foreign = ::chown((user / ".theirs.wav.tmpNOBODY").c_str(), 65534, 65534) == 0;
  }
  const std::string u = user.path().string();
  write_file(record, "tavrino temporaries 1\n" + u + "/.orphan.wav.tmpAbCdEf\n" + u + "/song.wav\n" + u +
                         "/.linked.wav.tmpLINKED\n" + u + "/.folder.wav.tmpFOLDER\n" + u + "/.pipe.wav.tmpPIPEPI\n" + u +
                         "/.theirs.wav.tmpNOBODY\n" + u + "/.gone.wav.tmpGONEGO\n" + u + "/absent/.x.wav.tmpABSENT\n" +
                         "relative/.rel.wav.tmpABCDEF\n" + u + "/.bad%zz.wav.tmpABCDEF\n" + u +
                         "/.tooshort.wav.tmpABC\n");
  const base::fs::TemporaryLedger ledger(record);
  EXPECT_EQ(ledger.recorded().size(), 7u) << "the lines that are not a temporary's absolute path are ignored";
  ledger.sweep();
  EXPECT_FALSE(fs::exists(user / ".orphan.wav.tmpAbCdEf"));
  EXPECT_EQ(read_file(user / "song.wav"), "the user's song");
  EXPECT_TRUE(fs::is_symlink(user / ".linked.wav.tmpLINKED"));
  EXPECT_EQ(read_file(user / ".target.wav.tmpTARGET"), "a file a link leads to");
  EXPECT_TRUE(fs::is_directory(user / ".folder.wav.tmpFOLDER"));
  EXPECT_TRUE(fs::is_fifo(user / ".pipe.wav.tmpPIPEPI"));
  if (foreign) {
    EXPECT_EQ(read_file(user / ".theirs.wav.tmpNOBODY"), "another user's");
  }
  // What is gone or not ours is dropped from the record.
  EXPECT_TRUE(ledger.recorded().empty());
}

// A damaged record counts as empty and is written anew; one that grew past
// its bound keeps the newest temporaries.
TEST(TemporaryLedger, ADamagedOrFullRecordIsNoObstacle) {
  const Folder own;
  const Folder user;
  const fs::path record = own / "temporaries.list";
  for (const std::string& damaged : {std::string("garbage\n/x/.a.wav.tmpABCDEF\n"), std::string(300 * 1024, 'x')}) {
    write_file(record, damaged);
    const base::fs::TemporaryLedger ledger(record);
    EXPECT_TRUE(ledger.recorded().empty());
    auto file = base::fs::TempFile::create_beside(user / "a.wav", user / "a.wav", &ledger);
    ASSERT_TRUE(file) << file.error();
    EXPECT_EQ(ledger.recorded(), std::vector<fs::path>{file->path()});
  }
  // 300 temporaries held by live writers (here: locks of this process).
  std::string text = "tavrino temporaries 1\n";
  std::vector<base::fs::UniqueFd> held;
  for (int i = 0; i < 300; ++i) {
    const fs::path path = user / (".held" + std::to_string(i) + ".wav.tmpHELDxx");
    write_file(path, "");
    held.emplace_back(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(held.back().get(), LOCK_EX | LOCK_NB), 0);
    text += path.string() + "\n";
  }
  write_file(record, text);
  const base::fs::TemporaryLedger ledger(record);
  auto file = base::fs::TempFile::create_beside(user / "b.wav", user / "b.wav", &ledger);
  ASSERT_TRUE(file) << file.error();
  const auto kept = ledger.recorded();
  ASSERT_EQ(kept.size(), 256u);
  EXPECT_EQ(kept.front(), user / ".held45.wav.tmpHELDxx");
  EXPECT_EQ(kept.back(), file->path());
}

// Two instances change the record at the same time: under the record's own
// lock no change is lost.
TEST(TemporaryLedger, InstancesSharingTheRecordLoseNoTemporary) {
  const Folder own;
  const Folder user;
  const base::fs::TemporaryLedger ledger(own / "temporaries.list");
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<Writer> writers;
  for (int i = 0; i < 8; ++i) {
    int report[2], hold[2];
    ASSERT_EQ(::pipe(report), 0);
    ASSERT_EQ(::pipe(hold), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(go[1]);
      ::close(report[0]);
      ::close(hold[1]);
      char byte;
      if (::read(go[0], &byte, 1) != 0) ::_exit(4); // all start when the pipe closes
      auto file = base::fs::TempFile::create_beside(user / ("take" + std::to_string(i) + ".wav"),
                                                    user / "take.wav", &ledger);
      if (!file) ::_exit(1);
      const std::string name = file->path().filename().string();
      if (::write(report[1], name.data(), name.size()) != static_cast<ssize_t>(name.size())) ::_exit(3);
      ::close(report[1]);
      while (::read(hold[0], &byte, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(report[1]);
    ::close(hold[0]);
    writers.push_back(Writer{pid, hold[1], std::to_string(report[0])});
  }
  ::close(go[0]);
  ::close(go[1]);
  std::vector<std::string> names;
  for (Writer& w : writers) {
    const int report = std::stoi(w.temporary);
    w.temporary.clear();
    char buf[256];
    ssize_t n;
    while ((n = ::read(report, buf, sizeof buf)) > 0) w.temporary.append(buf, static_cast<std::size_t>(n));
    ::close(report);
    ASSERT_FALSE(w.temporary.empty());
    names.push_back(w.temporary);
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(recorded_names(ledger), names);
  // Each later child holds the release pipes of the earlier ones, so they are ended instead.
  for (Writer& w : writers) EXPECT_TRUE(WIFSIGNALED(finish(w, true)));
}

} // namespace
