#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <sys/wait.h>
#include <unistd.h>

#include "engine/infra/recovery/service.hpp"
#include "engine/project_file/project_file.hpp"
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
  // Whatever temporary the kill left in the session goes with the next marker
  // written there: here the dismissal.
  const auto folder = root / candidate.session_id;
  ASSERT_TRUE(service->send(DismissRequest{candidate.session_id}));
  ASSERT_TRUE(signal->wait_for([&] { return std::filesystem::exists(folder / kDismissedFile); }));
  EXPECT_EQ(engine_test::temporary_files(folder), 0);
  EXPECT_TRUE(service->shutdown().has_value());
}

// Publishes `doc` as revision 1 of a new session for `project`, waits until
// the snapshot is written, saves the project when asked to, and is killed
// before anything tells recovery about the save.
[[noreturn]] void snapshot_then_die(const std::filesystem::path& root, const std::filesystem::path& project,
                                    const engine::domain::Document& doc, bool save) {
  auto signal = std::make_shared<Signal>();
  auto service = start_writer(root, RecoveryTiming{0ns, 1ms}, [signal] { signal->notify(); });
  if (!service) ::_exit(3);
  if (!service->publish_revision(1, doc, project)) ::_exit(4);
  if (!signal->wait_for([&] {
        const auto written = service->status().written_through;
        return written && *written >= 1;
      })) {
    ::_exit(5);
  }
  if (save && !engine::project_file::save(project, doc)) ::_exit(6);
  ::raise(SIGKILL);
  ::_exit(7);
}

void run_killed(const std::function<void()>& body) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) body();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended with " << WEXITSTATUS(status);
}

std::vector<RecoveryCandidate> offered_at_start(const std::filesystem::path& root) {
  auto signal = std::make_shared<Signal>();
  auto service = start_writer(root, {}, [signal] { signal->notify(); });
  EXPECT_TRUE(service.has_value());
  if (!service) return {};
  EXPECT_TRUE(signal->wait_for([&] { return !service->status().scanning; }));
  auto candidates = service->status().candidates;
  EXPECT_TRUE(service->shutdown().has_value());
  return candidates;
}

// A program killed after a save replaced the project file and before the
// marker said so: its work is in the file, so the next start does not offer
// it again. Work that was never saved still is offered.
TEST(RecoveryCrash, ASaveKilledBeforeItsMarkerIsNotOfferedAgain) {
  TempFolder tmp;
  const auto root = tmp / "recovery";
  const auto saved = tmp / "saved.tavrino";
  const auto edited = tmp / "edited.tavrino";
  ASSERT_TRUE(engine::project_file::save(saved, document(1)));
  ASSERT_TRUE(engine::project_file::save(edited, document(1)));
  run_killed([&] { snapshot_then_die(root, saved, document(2), true); });
  run_killed([&] { snapshot_then_die(root, edited, document(3), false); });

  for (int start = 0; start < 2; ++start) {
    const auto candidates = offered_at_start(root);
    ASSERT_EQ(candidates.size(), 1u) << "start " << start;
    EXPECT_EQ(candidates[0].source, edited);
  }
  EXPECT_EQ(engine_test::read_file(saved), *engine::project_file::encode(document(2)));
}

} // namespace
