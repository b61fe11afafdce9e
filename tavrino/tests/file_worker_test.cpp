/*
 * Runs the real worker thread against scripted dialogs and checks that an accepted request ends in
 * one reply carrying its id and revision, whether it succeeds, fails, is cancelled or the thread
 * goes away. Each test spawns a worker, submits, and collects the reply by polling, which also
 * frees the worker for the next request. Where the outcome depends on timing, gates and worker
 * hooks fix the order of the two threads, so no test relies on sleeping long enough. A script is
 * reached through a reference after its ownership has moved to the worker, so it is used only
 * while that worker lives.
 */
#include "app/state/file_worker.hpp"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "file_fakes.hpp"

namespace {

using app::FileReply;
using app::FileRequest;
using app::test::Gate;
using app::test::ScriptedDialogs;
using app::test::TempDir;
using app::test::wait_reply;

// Without a path the worker has to ask through the dialog; with one it writes straight there.
FileRequest save_request(std::optional<std::filesystem::path> path, std::uint64_t revision = 0) {
  return FileRequest{FileRequest::Save{engine::domain::Document{}, "Tavrino project", std::move(path)}, revision};
}

TEST(FileWorker, IdsCountAcceptedRequestsOnly) {
  TempDir dir;
  auto worker = app::FileWorker::spawn(std::make_unique<ScriptedDialogs>());
  ASSERT_TRUE(worker);
  auto& w = **worker;
  EXPECT_EQ(w.submit(save_request(dir.path / "a.tavrino")), 1u);
  // Nothing has polled for the first reply yet, so that request still counts as active even if its
  // file is already written. The refusal therefore does not depend on how fast the worker is.
  const auto refused = w.submit(save_request(dir.path / "b.tavrino"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "A file operation is already active");
  // The refused request used up no id: 1 was accepted, so the next is 2.
  EXPECT_EQ(w.next_id(), 2u);
  const FileReply first = wait_reply(w);
  EXPECT_EQ(first.id, 1u);
  ASSERT_TRUE(std::holds_alternative<FileReply::Saved>(first.kind));
  EXPECT_TRUE(std::filesystem::exists(dir.path / "a.tavrino"));

  EXPECT_EQ(w.submit(FileRequest{FileRequest::Open{"Tavrino project", dir.path / "a.tavrino"}, 9}), 2u);
  const FileReply second = wait_reply(w);
  EXPECT_EQ(second.id, 2u);
  EXPECT_EQ(second.revision, 9u);
  EXPECT_TRUE(std::holds_alternative<FileReply::Opened>(second.kind));

  // At the largest value there is no following id, so the request is refused rather than letting
  // the counter wrap round to 0.
  w.set_next_id_for_testing(UINT64_MAX);
  EXPECT_EQ(w.submit(save_request(dir.path / "c.tavrino")).error(), "File request identifiers are exhausted");
}

TEST(FileWorker, CancelDuringTheDialogWritesNothing) {
  TempDir dir;
  auto dialogs = std::make_unique<ScriptedDialogs>();
  ScriptedDialogs& script = *dialogs;
  // Declared before the worker so that they outlive it, as the dialog hook running on its thread
  // refers to both.
  Gate shown, answer;
  script.on_dialog = [&] {
    shown.open();
    answer.wait();
  };
  script.answer = dir.path / "chosen.tavrino";
  auto worker = app::FileWorker::spawn(std::move(dialogs));
  ASSERT_TRUE(worker);
  ASSERT_TRUE((*worker)->submit(save_request(std::nullopt)));
  // The cancel must come while the dialog is up. The hook then holds the dialog until the cancel
  // is made, so the worker receives a chosen path for a request that is already cancelled and must
  // not write it.
  shown.wait();
  (*worker)->cancel_active();
  answer.open();
  const FileReply reply = wait_reply(**worker);
  EXPECT_TRUE(std::holds_alternative<FileReply::Cancelled>(reply.kind));
  EXPECT_FALSE(std::filesystem::exists(dir.path / "chosen.tavrino"));
  EXPECT_EQ(script.proposed, "Untitled.tavrino");
}

TEST(FileWorker, FailuresAreReplies) {
  TempDir dir;
  auto dialogs = std::make_unique<ScriptedDialogs>();
  ScriptedDialogs& script = *dialogs;
  auto worker = app::FileWorker::spawn(std::move(dialogs));
  ASSERT_TRUE(worker);
  auto& w = **worker;

  // The exception leaves the dialog call on the worker's thread. The reply carries a fixed text
  // instead of the exception's own.
  script.on_dialog = [] { throw std::runtime_error("boom"); };
  ASSERT_TRUE(w.submit(save_request(std::nullopt)));
  FileReply reply = wait_reply(w);
  ASSERT_TRUE(std::holds_alternative<FileReply::Failed>(reply.kind));
  EXPECT_EQ(std::get<FileReply::Failed>(reply.kind).message, "The file operation failed unexpectedly");

  // The worker still serves; a dialog that cannot be shown fails with its reason, clamped.
  script.on_dialog = nullptr;
  // Changing the script here is free of races: the previous reply has arrived and the next request
  // is not yet submitted.
  script.failure = std::string(5000, 'x');
  ASSERT_TRUE(w.submit(FileRequest{FileRequest::Open{"Tavrino project", std::nullopt}, 0}));
  reply = wait_reply(w);
  ASSERT_TRUE(std::holds_alternative<FileReply::Failed>(reply.kind));
  const std::string& message = std::get<FileReply::Failed>(reply.kind).message;
  // The limit counts bytes and includes the ellipsis, which takes three in UTF-8: 4093 bytes of
  // the reason plus 3 make 4096.
  EXPECT_EQ(message.size(), 4096u);
  EXPECT_EQ(message.substr(message.size() - 3), "…");

  script.failure.reset();
  script.answer.reset(); // dismissed
  ASSERT_TRUE(w.submit(FileRequest{FileRequest::Open{"Tavrino project", std::nullopt}, 0}));
  EXPECT_TRUE(std::holds_alternative<FileReply::Cancelled>(wait_reply(w).kind));

  // A default document has no progression steps, so the export is refused before anything is
  // written; the last check of the test confirms that x.mid does not exist.
  ASSERT_TRUE(w.submit(FileRequest{FileRequest::Export{engine::domain::Document{}, app::ExportOptions{}, "Practice export",
                                                       dir.path / "x.mid"},
                                   0}));
  reply = wait_reply(w);
  ASSERT_TRUE(std::holds_alternative<FileReply::Failed>(reply.kind));
  EXPECT_EQ(std::get<FileReply::Failed>(reply.kind).message,
            "Add progression steps or choose Current shape export scope");

  ASSERT_TRUE(w.submit(FileRequest{FileRequest::Open{"Tavrino project", dir.path / "missing.tavrino"}, 0}));
  EXPECT_TRUE(std::holds_alternative<FileReply::Failed>(wait_reply(w).kind));
  EXPECT_FALSE(std::filesystem::exists(dir.path / "x.mid"));
}

TEST(FileWorker, AVanishedWorkerIsReportedWithTheRequest) {
  TempDir dir;
  app::FileWorkerHooks hooks;
  // The thread ends without sending its reply, so what arrives has to be put together from the
  // request's remembered id and revision, here 1 and 41.
  hooks.vanish_before_reply = [](std::uint64_t) { return true; };
  auto worker = app::FileWorker::spawn(std::make_unique<ScriptedDialogs>(), hooks);
  ASSERT_TRUE(worker);
  ASSERT_TRUE((*worker)->submit(save_request(dir.path / "a.tavrino", 41)));
  const FileReply reply = wait_reply(**worker);
  ASSERT_TRUE(std::holds_alternative<FileReply::Failed>(reply.kind));
  EXPECT_EQ(std::get<FileReply::Failed>(reply.kind).message, "The file operation stopped before returning a result");
  EXPECT_EQ(reply.id, 1u);
  EXPECT_EQ(reply.revision, 41u);
  // The failure also clears the active request. The next submit is therefore refused because the
  // thread is gone, not because an operation is still running.
  EXPECT_FALSE((*worker)->active());
  EXPECT_EQ((*worker)->submit(save_request(dir.path / "b.tavrino")).error(),
            "The file worker stopped before accepting the request");
}

TEST(FileWorker, ShutdownAnswersAQueuedJobWithoutADialog) {
  auto dialogs = std::make_unique<ScriptedDialogs>();
  ScriptedDialogs& script = *dialogs;
  Gate release;
  app::FileWorkerHooks hooks;
  bool first = true;
  // Holds the worker before its first wait for work, so the request is still queued when shutdown
  // is asked for. Later waits pass straight through, and only the hook touches first.
  hooks.before_wait = [&] {
    if (first) release.wait();
    first = false;
  };
  auto worker = app::FileWorker::spawn(std::move(dialogs), hooks);
  ASSERT_TRUE(worker);
  auto& w = **worker;
  ASSERT_TRUE(w.submit(save_request(std::nullopt)));
  w.request_shutdown();
  EXPECT_EQ(w.submit(save_request(std::nullopt)).error(), "The file worker is shutting down");
  release.open();
  const FileReply reply = wait_reply(w);
  EXPECT_TRUE(std::holds_alternative<FileReply::Cancelled>(reply.kind));
  // The request had no path and would normally have asked, so a count of zero shows that the
  // shutdown was seen before the dialog step.
  EXPECT_EQ(script.dialogs_shown.load(), 0);
  // Its thread ends once the cancelled request is answered; a minute is a
  // bound for a hang.
  const auto end = test_support::wait_end(std::chrono::minutes(1));
  // try_finish reports whether the thread has ended instead of waiting for it, hence the loop.
  bool finished = w.try_finish();
  while (!finished && std::chrono::steady_clock::now() < end) {
    std::this_thread::yield();
    finished = w.try_finish();
  }
  EXPECT_TRUE(finished) << "the file worker's thread did not end";
}

TEST(FileWorker, ShutdownDismissesAnOpenDialog) {
  auto dialogs = std::make_unique<ScriptedDialogs>();
  ScriptedDialogs& script = *dialogs;
  Gate shown;
  script.block_until_dismissed = true;
  // The hook runs before the dialog blocks, so the shutdown may arrive just ahead of that wait.
  // The dismissed flag stays set, and the dialog then returns at once.
  script.on_dialog = [&] { shown.open(); };
  auto worker = app::FileWorker::spawn(std::move(dialogs));
  ASSERT_TRUE(worker);
  ASSERT_TRUE((*worker)->submit(save_request(std::nullopt)));
  shown.wait();
  (*worker)->shutdown(); // returns: the dialog was dismissed, the thread joined
  EXPECT_TRUE(script.dismissed.load());
}

TEST(FileWorker, RepaintsAfterEachReply) {
  TempDir dir;
  auto worker = app::FileWorker::spawn(std::make_unique<ScriptedDialogs>());
  ASSERT_TRUE(worker);
  // The reply can be collected before the worker's thread gets to the repaint, so the test waits
  // on a gate rather than checking a flag straight after the reply.
  Gate repainted;
  (*worker)->set_repaint([&] { repainted.open(); });
  ASSERT_TRUE((*worker)->submit(save_request(dir.path / "a.tavrino")));
  (void)wait_reply(**worker);
  repainted.wait(); // the repaint follows the reply's send
}

} // namespace
