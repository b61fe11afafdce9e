/*
 * Runs the installer download against a local test server and checks what ends up in the cache
 * folder. The fixture's server asks `answer` for each response, so a test sets `answer` and
 * `record` first, then fetches, then looks at the result, the files and the request count. Success
 * needs a body that matches the record's size and digest; a failure has to leave neither an
 * installer nor a temporary. Some tests fork a second process that holds a lock or dies halfway,
 * and the last one measures memory over a large body.
 */
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <sys/file.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "support/files.hpp"
#include "support/fixture.hpp"
#include "support/installer.hpp"
#include "support/test_server.hpp"
#include "update/installer/download.hpp"

namespace {

namespace fs = std::filesystem;
using update_test::read_file;
using update_test::read_until_closed;
using update_test::write_file;
using testing::HasSubstr;
using testing::StartsWith;
using update::download::fetch_installer;
using update_test::TestServer;

// Each call moves the time on by a fixed step.
class SteppingClock final : public base::Clock {
public:
  explicit SteppingClock(std::chrono::milliseconds step) : step_(step) {}
  // Reading the clock is what moves it, so the number of readings decides the time, not the speed
  // of the machine. A reading made by a test counts as well. The method is const, which is why the
  // time is mutable.
  TimePoint now() const override { return now_ += step_; }

private:
  std::chrono::milliseconds step_;
  mutable TimePoint now_{};
};



class DownloadTest : public update_test::UpdaterTest {
protected:
  // How the server answers; the default sends the installer with its length.
  std::function<void(httplib::Response&)> answer;

  void SetUp() override {
    UpdaterTest::SetUp();
    // The route below looks `answer` up at each request, so a test can replace it while the server
    // is running, as long as no request is under way.
    answer = [this](httplib::Response& res) { res.set_content(bytes, "application/octet-stream"); };
    server.get("/downloads/tavrino/.*", [this](const httplib::Request&, httplib::Response& res) { answer(res); });
    server.start();
    record = update_test::record_for(bytes, server.base());
  }

  // Each call starts a new Progress at the clock's present time, but `shared` and `repaints` carry
  // over from one call to the next within a test.
  std::expected<fs::path, std::string> fetch() {
    update::download::Progress progress{shared, [this] { ++repaints; }, clock, clock.now()};
    return fetch_installer(server.settings(), record, "tavrino", progress);
  }

  fs::path final_path() const { return cache() / record.file_name; }

  // The hidden temporaries in the cache: "." and a name, ".tmp" and six characters.
  std::vector<std::string> temporaries() const {
    std::vector<std::string> names;
    // Iterating over a missing folder would throw, and some downloads fail before there is one.
    if (!fs::exists(cache())) return names;
    for (const auto& e : fs::directory_iterator(cache())) {
      const std::string name = e.path().filename().string();
      // The last 10 characters are ".tmp" and six more. A name made of just those, such as
      // ".tmpyp0zwB", counts too, with the compare starting at 0.
      if (name.size() >= 10 && name.front() == '.' && name.compare(name.size() - 10, 4, ".tmp") == 0) names.push_back(name);
    }
    // Directory order is unspecified, so the names are sorted to let tests compare whole lists.
    std::sort(names.begin(), names.end());
    return names;
  }
  bool leftover_temporary() const { return !temporaries().empty(); }

  // A chunked body of `bytes` cut to `length`, sent in chunks.
  void chunked(std::size_t length) {
    // `length` is captured by value because the server calls this after chunked() has returned.
    answer = [this, length](httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream", [this, length](std::size_t offset, httplib::DataSink& sink) {
        // The five spare bytes let `length` go past the real size, which the oversized case needs.
        std::string all = bytes + "extra";
        if (offset >= length) {
          sink.done();
          return true;
        }
        // A body of 100000 bytes goes out as 24 chunks of 4096 and a last one of 1696. The next
        // call finds the offset at `length` and ends the body.
        const std::size_t n = std::min<std::size_t>(4096, length - offset);
        sink.write(all.data() + offset, n);
        return true;
      });
    };
  }

  // Members are destroyed in reverse order, so `answer` and `bytes` outlive the server whose
  // handlers read them.
  std::string bytes = update_test::installer_bytes(100000);
  TestServer server;
  update::Download record;
  update::SharedUpdateState shared;
  SteppingClock clock{std::chrono::milliseconds{50}};
  int repaints = 0;
};

TEST_F(DownloadTest, StreamsVerifiesAndPersists) {
  const auto path = fetch();
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, final_path());
  EXPECT_EQ(read_file(*path), bytes);
  // The lock file stays after a finished download; its presence alone does not mean that the lock
  // is held.
  EXPECT_TRUE(fs::exists(cache() / "download.lock"));
  EXPECT_FALSE(leftover_temporary());
  // The fetch leaves the shared state at Downloading with the full count, even when it has
  // succeeded.
  const auto* last = std::get_if<kit::update::state::Downloading>(&shared.state);
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->downloaded, bytes.size());
  EXPECT_EQ(last->total, bytes.size());
  EXPECT_GE(repaints, 1);
}

TEST_F(DownloadTest, BodyWithoutDeclaredLengthSucceeds) {
  // Without a Content-Length, only the record can tell how long the body should be.
  chunked(bytes.size());
  const auto path = fetch();
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(read_file(*path), bytes);
}

TEST_F(DownloadTest, ProgressReportsAreSpacedAndEndAtTheTotal) {
  chunked(bytes.size());
  std::vector<std::uint64_t> reported;
  std::vector<base::Clock::TimePoint> moments;
  update::download::Progress progress{shared, [&] {
                                        // The callback takes the state's mutex itself, so the
                                        // download has to call it with that mutex released.
                                        std::lock_guard lock(shared.mutex);
                                        reported.push_back(std::get<kit::update::state::Downloading>(shared.state).downloaded);
                                        moments.push_back(clock.now());
                                      },
                                      clock, clock.now()};
  ASSERT_TRUE(fetch_installer(server.settings(), record, "tavrino", progress));
  ASSERT_GE(reported.size(), 2u);
  EXPECT_EQ(reported.back(), bytes.size());
  // Strictly rising counts also mean that the closing report does not repeat the one before it.
  for (std::size_t i = 1; i < reported.size(); ++i) EXPECT_GT(reported[i], reported[i - 1]);
  // The clock steps 50 ms per reading: a report is never due sooner than 120 ms after the last.
  for (std::size_t i = 1; i + 1 < moments.size(); ++i) EXPECT_GE(moments[i] - moments[i - 1], std::chrono::milliseconds{120});
}

TEST_F(DownloadTest, VerifiedCachedFileIsReusedWithoutARequest) {
  fs::create_directories(cache());
  write_file(final_path(), bytes);
  const auto path = fetch();
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(server.requests(), 0);
}

TEST_F(DownloadTest, UnverifiedFileAtTheFinalPathIsReplaced) {
  const std::string altered = [&] {
    std::string s = bytes;
    // Flipping one bit keeps the length, so only the digest can tell this copy from the real one.
    s[500] ^= 1;
    return s;
  }();
  const std::pair<const char*, std::function<void(const fs::path&)>> cases[] = {
      {"short", [&](const fs::path& p) { write_file(p, bytes.substr(1)); }},
      {"altered", [&](const fs::path& p) { write_file(p, altered); }},
      {"link to a valid copy", [&](const fs::path& p) {
         // The content behind the link is right, so it has to be refused for being a link.
         write_file(home() / "valid", bytes);
         fs::create_symlink(home() / "valid", p);
       }},
  };
  for (const auto& [name, prepare] : cases) {
    fs::remove_all(cache());
    fs::create_directories(cache());
    prepare(final_path());
    // The server counts across all cases, so each one compares with the count just before it.
    const int before = server.requests();
    const auto path = fetch();
    ASSERT_TRUE(path) << name << ": " << path.error();
    EXPECT_EQ(server.requests(), before + 1) << name;
    // symlink_status does not follow links, so a link left in place would fail here.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(*path))) << name;
    EXPECT_EQ(read_file(*path), bytes) << name;
  }
  // The link itself was replaced; writing through it would have touched this file.
  EXPECT_EQ(read_file(home() / "valid"), bytes);
}

TEST_F(DownloadTest, FolderAtTheFinalPathFailsAtTheMove) {
  // A file cannot be renamed onto a directory, so the failure comes at the very last step, with
  // the body already downloaded.
  fs::create_directories(final_path());
  const auto path = fetch();
  ASSERT_FALSE(path);
  EXPECT_THAT(path.error(), StartsWith("failed to persist temporary file: "));
  EXPECT_TRUE(fs::is_directory(final_path()));
  EXPECT_FALSE(leftover_temporary());
}

TEST_F(DownloadTest, BadResponsesFailAndLeaveNothing) {
  using Answer = std::function<void(httplib::Response&)>;
  // The target of the redirect case. Its request count has to stay 0, which shows that the
  // redirect was not followed.
  TestServer elsewhere(TestServer::Scheme::Http);
  elsewhere.get("/.*", [](const httplib::Request&, httplib::Response& res) { res.set_content("x", "text/plain"); });
  elsewhere.start();
  const std::string altered = [&] {
    std::string s = bytes;
    // The change is in the last byte, so it is found only if the digest covers the whole body.
    s.back() ^= 1;
    return s;
  }();
  struct Case {
    const char* name;
    Answer answer; // empty: chunked, cut to `length`
    std::size_t length;
    std::string_view expected;
  };
  const Case cases[] = {
      {"206", [&](httplib::Response& res) { res.status = 206; res.set_content(bytes, "application/octet-stream"); }, 0, update::download::kUnexpectedResponse},
      {"302 to http", [&](httplib::Response& res) { res.status = 302; res.set_header("Location", elsewhere.base() + "/x"); res.set_content(bytes, "application/octet-stream"); }, 0, update::download::kUnexpectedResponse},
      {"404", [&](httplib::Response& res) { res.status = 404; res.set_content("no", "text/plain"); }, 0, update::download::kUnexpectedResponse},
      {"length + 1", [&](httplib::Response& res) { res.set_content(bytes + "x", "application/octet-stream"); }, 0, update::download::kUnexpectedResponse},
      {"length - 1", [&](httplib::Response& res) { res.set_content(bytes.substr(1), "application/octet-stream"); }, 0, update::download::kUnexpectedResponse},
      {"declared length, body cut short", [&](httplib::Response& res) {
         // The header promises 100000 bytes. The first call sends 99999, and the next, at offset
         // 99999, returns false, which makes the server break off the connection.
         res.set_content_provider(bytes.size(), "application/octet-stream", [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
           if (offset + 1 >= bytes.size()) return false;
           sink.write(bytes.data() + offset, bytes.size() - 1 - offset);
           return true;
         });
       }, 0, update::download::kMismatch},
      {"one byte altered", [&](httplib::Response& res) { res.set_content(altered, "application/octet-stream"); }, 0, update::download::kMismatch},
      {"chunked size + 1", {}, bytes.size() + 1, update::download::kTooLarge},
      {"chunked one short", {}, bytes.size() - 1, update::download::kMismatch},
  };
  for (const auto& c : cases) {
    if (c.answer) {
      answer = c.answer;
    } else {
      chunked(c.length);
    }
    const auto path = fetch();
    ASSERT_FALSE(path) << c.name;
    EXPECT_EQ(path.error(), c.expected) << c.name;
    // Asking for the link status makes a dangling link count as something left behind.
    EXPECT_FALSE(fs::exists(fs::symlink_status(final_path()))) << c.name;
    EXPECT_FALSE(leftover_temporary()) << c.name;
  }
  EXPECT_EQ(elsewhere.requests(), 0);
  // The lock went with every failed job.
  answer = [this](httplib::Response& res) { res.set_content(bytes, "application/octet-stream"); };
  EXPECT_TRUE(fetch());
}

// A download killed halfway leaves its temporary, named after the installer;
// the next download into the cache removes it and those of earlier releases,
// but not a temporary that a live writer holds, nor anything of another name.
TEST_F(DownloadTest, TheNextDownloadRemovesWhatAKilledOneLeft) {
  const std::size_t half = bytes.size() / 2;
  answer = [this, half](httplib::Response& res) {
    // The first half goes out at once; the second call then blocks until the test releases the
    // server.
    res.set_chunked_content_provider("application/octet-stream", [this, half](std::size_t offset, httplib::DataSink& sink) {
      if (offset == 0) {
        sink.write(bytes.data(), half);
        return true;
      }
      server.release_wait();
      sink.write(bytes.data() + offset, bytes.size() - offset);
      sink.done();
      return true;
    });
  };
  fs::create_directories(cache());
  // The first has no installer name in front of ".tmp", the second has the right shape but another
  // name, and the third does not look like a temporary at all.
  const std::vector<std::string> foreign = {".tmpyp0zwB", ".notes.tmpAbC123", "notes.txt"};
  for (const auto& name : foreign) write_file(cache() / name, "not a download's");

  // Only the calling thread survives a fork, so the child is a client alone and the parent's
  // server answers it. It leaves by _exit, which skips the test teardown and destructors that
  // belong to the parent.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    (void)fetch();
    ::_exit(0);
  }
  const std::string prefix = "." + record.file_name + ".tmp";
  auto killed_size = [&]() -> std::uintmax_t {
    for (const auto& name : temporaries()) {
      std::error_code ec;
      if (name.starts_with(prefix)) return fs::file_size(cache() / name, ec);
    }
    return 0;
  };
  // The server holds the second half until it is released, and the client's
  // limits are the hang limit, so the download waits there until it is killed.
  const auto deadline = std::chrono::steady_clock::now() + update_test::kHangLimit;
  while (killed_size() < half && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // The child has been killed and reaped by now, so the second half can no longer reach its file.
  server.release();
  ASSERT_EQ(killed_size(), half);
  // What a download of an earlier release left when it was killed.
  write_file(cache() / ".tavrino-0.2.0-linux-x64.AppImage.tmpAbC123", "half of an earlier release");
  // Four are the two foreign names of that shape, the killed download's file and the one of the
  // earlier release.
  ASSERT_EQ(temporaries().size(), 4u);

  // A live writer of the same installer, as a second program would hold it.
  int report[2];
  // The child sends the name of its temporary through this pipe. The parent closes its own write
  // end before reading, or the read would never see the end.
  ASSERT_EQ(::pipe(report), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    // The file object stays alive through the pause below, so its temporary is held until the
    // parent kills this process. If it cannot be made, the pipe closes empty and the prefix check
    // in the parent fails.
    auto file = update::download::temp_file(final_path());
    if (!file) ::_exit(1);
    const std::string name = file->path().filename().string();
    if (::write(report[1], name.data(), name.size()) != static_cast<ssize_t>(name.size())) ::_exit(2);
    ::close(report[1]);
    ::pause();
    ::_exit(0);
  }
  ::close(report[1]);
  const std::string live = read_until_closed(report[0]);
  ::close(report[0]);
  ASSERT_TRUE(live.starts_with(prefix)) << live;

  answer = [this](httplib::Response& res) { res.set_content(bytes, "application/octet-stream"); };
  // The holder is killed only after this returns, so it is alive during the whole cleanup.
  const auto path = fetch();
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(read_file(*path), bytes);
  std::vector<std::string> expected = foreign;
  // temporaries() does not list "notes.txt", so it leaves the expected list; its content is
  // checked below with the others.
  expected.erase(std::remove(expected.begin(), expected.end(), "notes.txt"), expected.end());
  expected.push_back(live);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(temporaries(), expected);
  for (const auto& name : foreign) EXPECT_EQ(read_file(cache() / name), "not a download's") << name;
}

TEST_F(DownloadTest, SecondDownloadMeanwhileIsRefused) {
  answer = [this](httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [this](std::size_t offset, httplib::DataSink& sink) {
      if (offset == 0) {
        // Ten bytes are enough to start a progress report, and then the first download stays in
        // the middle of its body with the lock held.
        sink.write(bytes.data(), 10);
        server.release_wait();
        return true;
      }
      sink.write(bytes.data() + offset, bytes.size() - offset);
      sink.done();
      return true;
    });
  };
  std::expected<fs::path, std::string> first = std::unexpected(std::string("not run"));
  std::atomic<bool> streaming{false};
  // The first download runs on another thread, so it gets its own state and clock; the fixture's
  // are used by the second one at the same time.
  update::SharedUpdateState first_state;
  // With 200 ms a reading, the first piece is already past the 120 ms spacing and is reported. At
  // 50 ms it would not be, and no further piece comes until the release.
  SteppingClock first_clock{std::chrono::milliseconds{200}};
  std::thread job([&] {
    update::download::Progress progress{first_state, [&] { streaming = true; }, first_clock, first_clock.now()};
    first = fetch_installer(server.settings(), record, "tavrino", progress);
  });
  const auto deadline = std::chrono::steady_clock::now() + update_test::kHangLimit;
  while (!streaming && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_TRUE(streaming);
  const auto second = fetch();
  // The job waits for the server, so the release has to come before the join.
  server.release();
  job.join();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), update::download::kLockHeld);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(read_file(*first), bytes);
}

TEST_F(DownloadTest, LockOfAKilledProcessIsFreed) {
  fs::create_directories(cache());
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child takes the download's lock file directly with flock. The kernel drops such a lock
    // when the last descriptor for it closes, which a kill brings about.
    const int fd = ::open((cache() / "download.lock").c_str(), O_RDWR | O_CREAT, 0666);
    const char ok = (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) ? '1' : '0';
    (void)!::write(ready[1], &ok, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char ok = 0;
  // Waiting for this byte makes sure the lock is taken before the fetch. With the parent's write
  // end closed, a child that died early gives 0 here instead of a hang.
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(ok, '1');
  const auto refused = fetch();
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), update::download::kLockHeld);
  // The lock is tried before the server is asked for anything.
  EXPECT_EQ(server.requests(), 0);
  const auto path = fetch();
  EXPECT_TRUE(path) << path.error();
}

TEST_F(DownloadTest, InstallerNameStaysInsideTheCache) {
  // Names with a separator could lead out of the cache, and "..", "." and the empty name point to
  // folders. All are refused before a request is made.
  for (const char* name : {"../tavrino-0.3.0-linux-x64.AppImage", "..", ".", "", "a/b"}) {
    record.file_name = name;
    const auto path = fetch();
    ASSERT_FALSE(path) << name;
    EXPECT_EQ(path.error(), update::download::kBadFileName) << name;
  }
  EXPECT_EQ(server.requests(), 0);
  EXPECT_FALSE(fs::exists(home() / "cache" / "bravik-software" / "tavrino" / "tavrino-0.3.0-linux-x64.AppImage"));
}

TEST_F(DownloadTest, VerifyInstallerChecksKindLengthAndDigest) {
  fs::create_directories(cache());
  write_file(final_path(), bytes);
  EXPECT_TRUE(update::download::verify_installer(final_path(), record));
  fs::create_symlink(final_path(), home() / "link");
  EXPECT_FALSE(update::download::verify_installer(home() / "link", record));
  EXPECT_FALSE(update::download::verify_installer(cache(), record));
  EXPECT_FALSE(update::download::verify_installer(home() / "missing", record));
  auto upper = record;
  // The digest is compared as lower-case text, so the same value in capitals does not match.
  for (char& c : upper.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(update::download::verify_installer(final_path(), upper));
  // Opening a FIFO for reading blocks until a writer comes, so the kind of file has to be settled
  // without such an open.
  ASSERT_EQ(::mkfifo((home() / "fifo").c_str(), 0600), 0);
  EXPECT_FALSE(update::download::verify_installer(home() / "fifo", record));
}

TEST_F(DownloadTest, RemoveInstallerNamesOnlyPlainVersions) {
  // This folder makes the version "../x" dangerous: joined into a name it gives
  // "tavrino-../x-linux-x64.AppImage", which would reach the file written below.
  fs::create_directories(cache() / "tavrino-..");
  write_file(final_path(), bytes);
  const fs::path outside = cache() / "tavrino-.." / "x-linux-x64.AppImage";
  write_file(outside, "keep");
  update::download::remove_installer("tavrino", "../x", update::ReleasePlatform::Linux);
  // The platform is part of the file name, so asking for the Windows installer leaves the Linux
  // one alone.
  update::download::remove_installer("tavrino", "0.3.0", update::ReleasePlatform::Windows);
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(fs::exists(final_path()));
  update::download::remove_installer("tavrino", "0.3.0", update::ReleasePlatform::Linux);
  EXPECT_FALSE(fs::exists(final_path()));
  update::download::remove_installer("tavrino", "0.3.0", update::ReleasePlatform::Linux); // already gone: ignored
}

TEST_F(DownloadTest, NoCacheFolderWithoutXdgOrHome) {
  ::unsetenv("XDG_CACHE_HOME");
  const char* home = std::getenv("HOME");
  // The value is copied because setenv may invalidate the pointer from getenv. HOME is put back
  // before the assertions, which can leave the test early.
  const std::string saved = home ? home : "";
  ::setenv("HOME", "relative", 1);
  const auto dir = update::download::cache_dir("tavrino");
  ::setenv("HOME", saved.c_str(), 1);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error(), update::download::kNoCacheDirectory);
}

} // namespace

namespace {

// For a line such as "VmRSS:   1234 kB" the key is cut off, and stoul skips the blanks and stops
// after the digits, giving 1234. A key that is not found gives 0.
std::size_t status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return std::stoul(line.substr(std::strlen(key)));
  }
  return 0;
}

TEST_F(DownloadTest, LargeDownloadIsNeverHeldInMemory) {
  // 256 MiB is 4096 pieces of 64 KiB. It has to stay a multiple of the piece, since the digest
  // loop adds whole pieces only.
  constexpr std::size_t kSize = std::size_t{256} << 20;
  constexpr std::size_t kPiece = 1 << 16;
  // The body is one 64 KiB block repeated, made on the fly on both sides.
  const std::string block = update_test::installer_bytes(kPiece, 7);
  {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    for (std::size_t done = 0; done < kSize; done += kPiece) EVP_DigestUpdate(ctx, block.data(), kPiece);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx, digest, &length);
    EVP_MD_CTX_free(ctx);
    static constexpr char kHex[] = "0123456789abcdef";
    record.sha256.clear();
    // Each byte becomes two lower-case digits, high half first: 0xAF gives "af". The 32 bytes of
    // SHA-256 make 64 characters.
    for (unsigned int i = 0; i < length; ++i) {
      record.sha256 += kHex[digest[i] >> 4];
      record.sha256 += kHex[digest[i] & 15];
    }
  }
  record.size = kSize;
  answer = [&](httplib::Response& res) {
    res.set_content_provider(kSize, "application/octet-stream", [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
      // Sends the rest of the block that the offset falls in. At offset 70000 that is 4464 bytes
      // into the block, leaving 61072 to send.
      sink.write(block.data() + offset % kPiece, kPiece - offset % kPiece);
      return true;
    });
  };
  const std::size_t before = status_kib("VmRSS:");
  std::ofstream("/proc/self/clear_refs") << "5"; // restarts the peak at the present size
  const auto path = fetch();
  // The peak is that of the whole process, with the server in it, so neither side may gather the
  // body.
  const std::size_t peak = status_kib("VmHWM:");
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(fs::file_size(*path), kSize);
  // Both figures are in KiB, so the limit is 8 MiB of growth for a body of 256. The min keeps the
  // unsigned difference at 0 when the peak is below the earlier size.
  EXPECT_LT(peak - std::min(peak, before), std::size_t{8} << 10) << "KiB before " << before << ", peak " << peak;
  fs::remove(*path);
}

} // namespace
