/*
 * Runs saves, opens and exports one at a time on a thread of their own. A submitted job goes down
 * one channel, is handled on the worker, and its reply comes back through a second channel to be
 * polled, with a repaint call to tell the UI. Cancel and shutdown are atomic flags that the worker
 * looks at between steps. The active job is recorded only on the submitting side, from submit
 * until its reply is polled, so a second job is refused until then.
 */
#include "app/state/file_worker.hpp"

#include <exception>
#include <system_error>

#include "app/state/dialog_start.hpp"
#include "app/state/export_run.hpp"
#include "app/state/project_open.hpp"
#include "engine/project_file/errors.hpp"
#include "engine/infra/recovery/store.hpp"
#include "engine/project_file/project_file.hpp"

namespace app {
namespace {

constexpr std::string_view kShuttingDown = "The file worker is shutting down";
constexpr std::string_view kAlreadyActive = "A file operation is already active";
constexpr std::string_view kIdsExhausted = "File request identifiers are exhausted";
constexpr std::string_view kStoppedBeforeAccepting = "The file worker stopped before accepting the request";
constexpr std::string_view kStoppedBeforeResult = "The file operation stopped before returning a result";
constexpr std::string_view kFailedUnexpectedly = "The file operation failed unexpectedly";
constexpr std::string_view kProjectExtension = "tavrino";

// The zero id and revision are filled in by run before the reply is sent.
FileReply reply_of(decltype(FileReply::kind) kind) { return FileReply{std::move(kind), 0, 0}; }
FileReply failed(std::string message) {
  return reply_of(FileReply::Failed{engine::errors::truncate_message(std::move(message))});
}
FileReply cancelled() { return reply_of(FileReply::Cancelled{}); }

// The callback is copied under the lock but called outside it, so it may itself call set_repaint
// without a deadlock, and a slow callback does not hold up other users of the lock.
void call_repaint(FileWorker::Shared& shared) {
  std::function<void()> repaint;
  {
    std::lock_guard lock(shared.repaint_mutex);
    repaint = shared.repaint;
  }
  if (repaint) repaint();
}

// The loop ends when no message is left, when a hook makes the worker vanish, or when the reply
// cannot be sent.
void run(base::channel::Receiver<FileWorker::Message>& requests, base::channel::Sender<FileReply>& replies,
         FileWorker::Shared& shared, FileDialogs& dialogs, const FileWorkerHooks& hooks,
         const base::fs::TemporaryLedger* temporaries) {
  while (true) {
    if (hooks.before_wait) hooks.before_wait();
    std::optional<FileWorker::Message> message;
    // After a shutdown request the worker must not block in recv. It empties the queue and then
    // stops; a job still waiting there is answered as cancelled, because handle tests the shutdown
    // flag first.
    if (shared.shutdown_requested.load()) message = requests.try_recv().value;
    else message = requests.recv();
    if (!message) break;
    auto* job = std::get_if<FileWorker::Job>(&*message);
    // A Wake carries no work. It gets the thread out of recv so that the next round reads the
    // shutdown flag.
    if (job == nullptr) continue; // Wake
    if (hooks.on_job) hooks.on_job(job->request);
    FileReply reply;
    // An exception that left the thread function would end the process. Caught here, it becomes a
    // failed reply and the worker goes on to the next job.
    try {
      reply = file_worker::handle(job->request, *job->cancel, shared.shutdown_requested, dialogs, hooks, temporaries);
    } catch (...) {
      reply = failed(std::string(kFailedUnexpectedly));
    }
    if (hooks.vanish_before_reply && hooks.vanish_before_reply(job->id)) break;
    // Stamped after the try block, so that failed replies carry the job's id and revision too.
    reply.id = job->id;
    reply.revision = job->request.revision;
    if (!replies.send(std::move(reply))) break;
    call_repaint(shared);
  }
}

} // namespace

namespace file_worker {

// Parts of the request, such as a saved document, are moved into the reply, so the caller must not
// use them afterwards. The revision stays intact, and run reads it after this returns.
FileReply handle(FileRequest& request, const std::atomic<bool>& cancel, const std::atomic<bool>& shutdown,
                 FileDialogs& dialogs, const FileWorkerHooks& hooks, const base::fs::TemporaryLedger* temporaries) {
  const auto stop = [&] { return cancel.load() || shutdown.load(); };
  if (stop()) return cancelled();

  if (auto* save = std::get_if<FileRequest::Save>(&request.kind)) {
    std::optional<std::filesystem::path> path = save->path;
    if (!path) {
      auto chosen = dialogs.save(save->label, kProjectExtension, dialog_start::proposed_name(request.project),
                                 dialog_start::folder(request.project));
      // The dialog has three results: an error fails the request, an empty path means that nothing
      // was chosen and ends as cancelled below, and a path goes on.
      if (!chosen) return failed(std::move(chosen.error()));
      path = std::move(*chosen);
    }
    if (stop() || !path) return cancelled();
    // This is past the last look at the stop flags in a save. A cancel that comes later does not
    // interrupt it, and the reply tells whether the file was written.
    auto bytes = engine::project_file::encode(save->document);
    if (!bytes) return failed(std::move(bytes.error()));
    // Before the file is replaced, the session learns what it will hold: a
    // run that ends between the two is then not offered again work that is
    // in the file. Best effort: a save never fails for want of the record.
    if (save->session) {
      (void)engine::recovery::recovery_store::write_save_record(*save->session, request.revision, *path, *bytes);
    }
    if (hooks.before_replace) hooks.before_replace(*path);
    if (auto saved = engine::project_file::write_atomic(*path, *bytes, temporaries); !saved) {
      return failed(std::move(saved.error()));
    }
    return reply_of(FileReply::Saved{std::move(save->document), std::move(*path)});
  }

  if (auto* open = std::get_if<FileRequest::Open>(&request.kind)) {
    std::optional<std::filesystem::path> path = open->path;
    if (!path) {
      auto chosen = dialogs.open(open->label, kProjectExtension, dialog_start::folder(request.project));
      if (!chosen) return failed(std::move(chosen.error()));
      path = std::move(*chosen);
    }
    if (stop() || !path) return cancelled();
    auto document = project_open::load(*path);
    if (!document) return failed(std::move(document.error()));
    // Asked again because a cancel may have come during loading; the loaded document is then
    // dropped.
    if (stop()) return cancelled();
    return reply_of(FileReply::Opened{std::move(*document), std::move(*path)});
  }

  // Anything that is neither a save nor an open has to be an export. Otherwise std::get throws,
  // and run answers with a failure.
  auto& job = std::get<FileRequest::Export>(request.kind);
  std::optional<std::filesystem::path> path = job.destination;
  // Noted before the dialog fills in path, since afterwards a chosen path looks the same as a
  // given one.
  const bool chosen_in_dialog = !path;
  if (!path) {
    const std::string_view ext = extension(job.options.format);
    auto chosen = dialogs.save(job.label, ext, "practice." + std::string(ext), dialog_start::folder(request.project));
    if (!chosen) return failed(std::move(chosen.error()));
    path = std::move(*chosen);
  }
  if (stop() || !path) return cancelled();
  auto report =
      export_run::run_export(job.document, job.options, *path, chosen_in_dialog, cancel, shutdown, temporaries);
  if (!report) {
    // The engine reports a cancelled export as an error with this text, so the comparison is what
    // separates a cancel from a real failure.
    if (report.error() == engine::exports::kExportCancelled) return cancelled();
    return failed(std::move(report.error()));
  }
  return reply_of(FileReply::Exported{std::move(*report)});
}

} // namespace file_worker

std::expected<std::unique_ptr<FileWorker>, std::string>
FileWorker::spawn(std::unique_ptr<FileDialogs> dialogs, FileWorkerHooks hooks,
                  std::optional<std::filesystem::path> temporaries) {
  std::unique_ptr<FileWorker> worker(new FileWorker());
  // Room for one message each way is enough, since only one job is active at a time. A Wake that
  // finds the slot taken is not needed.
  auto [request_tx, request_rx] = base::channel::bounded<Message>(1);
  auto [reply_tx, reply_rx] = base::channel::bounded<FileReply>(1);
  worker->shared_ = std::make_shared<Shared>();
  worker->dialogs_ = std::move(dialogs);
  try {
    // The thread owns its ends of both channels. Shared state and dialogs are held by shared
    // pointers on both sides, so they last until the later one lets go.
    worker->thread_ = base::NamedThread(
        std::string(kFileWorkerThread),
        [rx = std::make_shared<base::channel::Receiver<Message>>(std::move(request_rx)),
         tx = std::make_shared<base::channel::Sender<FileReply>>(std::move(reply_tx)), shared = worker->shared_,
         dialogs = worker->dialogs_, hooks = std::move(hooks), temporaries = std::move(temporaries)](std::stop_token) {
          std::optional<base::fs::TemporaryLedger> ledger;
          if (temporaries) {
            ledger.emplace(*temporaries);
            // Swept before the first job is taken, and so before any job of this worker makes
            // temporary files.
            ledger->sweep();
          }
          run(*rx, *tx, *shared, *dialogs, hooks, ledger ? &*ledger : nullptr);
          // Both ends go before `stopped`, so the UI side sees a gone worker.
          rx->close();
          tx->close();
          // The repaint after this store gives the UI a reason to look again, so that a waiting
          // try_finish can succeed.
          shared->stopped.store(true);
          call_repaint(*shared);
        });
  } catch (const std::system_error& e) {
    return std::unexpected(engine::errors::truncate_message(e.what()));
  }
  worker->requests_ = std::move(request_tx);
  worker->replies_ = std::move(reply_rx);
  return worker;
}

FileWorker::~FileWorker() { shutdown(); }

void FileWorker::set_repaint(std::function<void()> repaint) {
  std::lock_guard lock(shared_->repaint_mutex);
  shared_->repaint = std::move(repaint);
}

std::expected<std::uint64_t, std::string> FileWorker::submit(FileRequest request) {
  if (shared_->shutdown_requested.load()) return std::unexpected(std::string(kShuttingDown));
  if (active_) return std::unexpected(std::string(kAlreadyActive));
  // Refusing the top value keeps id + 1 from wrapping round to 0 and giving out old ids again.
  if (next_id_ == UINT64_MAX) return std::unexpected(std::string(kIdsExhausted));
  // One flag shared by the job and the active record, so a cancel reaches a job that the worker
  // has already taken.
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  const std::uint64_t id = next_id_;
  const std::uint64_t revision = request.revision;
  // try_send does not block the UI. The active record and the next id are set only after it
  // succeeds, so a refused request uses up no id and leaves the worker free for another.
  if (auto refused = requests_.try_send(Job{std::move(request), cancel, id})) {
    return std::unexpected(std::string(refused->first == base::channel::SendError::Full ? kAlreadyActive
                                                                                         : kStoppedBeforeAccepting));
  }
  active_ = Active{std::move(cancel), id, revision};
  next_id_ = id + 1;
  return id;
}

// Returns at once, with or without a reply. Taking a reply is what allows the next submit.
std::optional<FileReply> FileWorker::poll() {
  auto received = replies_.try_recv();
  if (received.value) {
    active_.reset();
    return std::move(received.value);
  }
  // The worker has gone without answering. A failure is made up with the active job's id and
  // revision, so the caller is not left waiting; clearing the record means it is reported once.
  if (received.error == base::channel::RecvError::Disconnected && active_) {
    FileReply reply{FileReply::Failed{std::string(kStoppedBeforeResult)}, active_->id, active_->revision};
    active_.reset();
    return reply;
  }
  return std::nullopt;
}

// Only asks: the job stays active until its reply is polled, and that reply may still be a
// success.
void FileWorker::cancel_active() {
  if (active_) active_->cancel->store(true);
}

void FileWorker::dismiss_dialogs() {
  if (dialogs_) dialogs_->dismiss();
}

void FileWorker::request_shutdown() {
  if (!shared_) return;
  // The flag must be set before the Wake is sent. The other way round, the worker could take the
  // Wake, read the flag as unset and block in recv again. If the queue is full, the message in it
  // wakes the worker just as well.
  shared_->shutdown_requested.store(true);
  cancel_active();
  (void)requests_.try_send(Wake{});
}

// Meant to be called repeatedly while replies are still being polled: it stays false until the
// last reply has been taken and the worker has stopped. The join then waits at most for the final
// repaint call, so that callback must not wait for this thread.
bool FileWorker::try_finish() {
  request_shutdown();
  if (active_ || !shared_->stopped.load()) return false;
  thread_.join();
  return true;
}

// The blocking way out. Dismissing the dialogs and closing the reply channel must come before the
// join, because the worker may be waiting in either and the join would then not return.
void FileWorker::shutdown() {
  if (!shared_) return;
  request_shutdown();
  if (dialogs_) dialogs_->dismiss();
  // A reply the UI will never take must not hold the worker in its send.
  replies_.close();
  thread_.join();
}

} // namespace app
