#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include "engine/infra/recovery/service.hpp"
#include "recovery/fixture.hpp"
#include "recovery/signal.hpp"

namespace {

using namespace engine::recovery;
using namespace recovery_test;
using namespace std::chrono_literals;

engine::domain::Document big_document(std::uint64_t revision) { return document(revision, 200); }

// Publishes revision after revision without pausing and reports through the
// pipe every revision that the worker confirmed written; never returns.
[[noreturn]] void writer_child(const std::filesystem::path& root, int report) {
  auto service = start_writer(root, RecoveryTiming{0ns, 1ms}, {});
  if (!service) ::_exit(3);
  std::uint64_t reported = 0;
  for (std::uint64_t r = 1;; ++r) {
    if (!service->publish_revision(r, big_document(r), std::filesystem::path("/songs/crash.tavrino"))) ::_exit(4);
    const auto written = service->status().written_through;
    if (written && *written != reported) {
      reported = *written;
      if (::write(report, &reported, sizeof reported) != sizeof reported) ::_exit(5);
    }
  }
}

TEST(RecoveryCrash, KilledWriterLeavesItsLatestWrittenRevision) {
  TempFolder tmp;
  const auto root = tmp / "recovery";
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    writer_child(root, fds[1]);
  }
  ::close(fds[1]);
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  };
  std::uint64_t last = 0;
  {
    Reaper reaper{child};
    while (last < 5) {
      std::uint64_t r = 0;
      ASSERT_EQ(::read(fds[0], &r, sizeof r), static_cast<ssize_t>(sizeof r)) << "the writer ended early";
      last = r;
    }
  }
  // Reports that were sent before the kill landed.
  for (std::uint64_t r = 0; ::read(fds[0], &r, sizeof r) == static_cast<ssize_t>(sizeof r);) last = r;
  ::close(fds[0]);

  auto signal = std::make_shared<Signal>();
  auto service = start_writer(root, {}, [signal] { signal->notify(); });
  ASSERT_TRUE(service.has_value());
  ASSERT_TRUE(signal->wait_for([&] { return !service->status().scanning; }));
  const auto status = service->status();
  ASSERT_EQ(status.candidates.size(), 1u);
  const RecoveryCandidate candidate = status.candidates[0];
  EXPECT_GE(candidate.revision, last);
  EXPECT_EQ(candidate.source, std::filesystem::path("/songs/crash.tavrino"));

  ASSERT_TRUE(service->send_review_request(candidate.session_id));
  std::optional<RecoveredSnapshot> loaded;
  ASSERT_TRUE(signal->wait_for([&] { return (loaded = service->take_outcome()).has_value(); }));
  EXPECT_EQ(loaded->candidate.revision, candidate.revision);
  EXPECT_EQ(loaded->document, big_document(candidate.revision));
  EXPECT_TRUE(service->shutdown().has_value());
}

} // namespace
