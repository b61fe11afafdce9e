// Actions held back while there are unsaved changes, and closing the window
// once every worker has finished.
#include "app/frame_loop/app.hpp"
#include "kit/layer.hpp"
#include "update/ui/dialog.hpp"

namespace app {

void App::resolve_pending_decision() {
  PendingDecision taken = std::exchange(pending_decision, decision::None{});
  if (std::holds_alternative<decision::NewDocument>(taken)) {
    audio->stop_playback();
    model = engine::domain::Model();
    document_token = std::make_shared<const DocumentToken>();
    hand_notice.reset();
    project_path.reset();
    request_search();
  } else if (std::holds_alternative<decision::Close>(taken)) {
    close_now();
  } else if (auto* opened = std::get_if<decision::AdoptOpened>(&taken)) {
    adopt_opened_document(opened->path, std::move(opened->document));
  } else if (auto* restore = std::get_if<decision::RestoreRecovered>(&taken)) {
    audio->stop_playback();
    if (auto done = model.restore_document(std::move(restore->document)); done) {
      document_token = std::make_shared<const DocumentToken>();
      hand_notice.reset();
      // The snapshot's source path is not trusted as a save target: the
      // restored work is untitled until the user saves it somewhere.
      project_path.reset();
      if (recovery) recovery->begin_adoption(std::move(restore->session));
      request_search();
      note_recovery();
    } else {
      if (recovery) {
        recovery->decline(std::move(restore->session));
        recovery->poll();
      }
      notice = display_text(done.error());
    }
  }
}

void App::adopt_opened_document(const std::filesystem::path& path, engine::domain::Document document) {
  audio->stop_playback();
  if (auto done = model.open_document(std::move(document)); !done) {
    notice = display_text(done.error());
    return;
  }
  document_token = std::make_shared<const DocumentToken>();
  hand_notice.reset();
  project_path = path;
  request_search();
}

void App::decline_recovery_offer() {
  if (!recovery) return;
  auto* restore = std::get_if<decision::RestoreRecovered>(&pending_decision);
  if (restore == nullptr) return;
  recovery->decline(restore->session);
  recovery->poll();
}

bool App::begin_close() {
  hand_notice.reset();
  persist_preferences();
  if (pending_file_request) {
    // A running export is stopped; a save or an open is waited for, and a
    // dialog that is up is dismissed when nobody may answer it.
    if (file_worker) {
      if (view.export_dialog.job_running) file_worker->cancel_active();
      if (ending_unattended) file_worker->dismiss_dialogs();
    }
    close_waiting_for_file = true;
    return false;
  }
  decline_recovery_offer();
  pending_decision = decision::None{};
  return true;
}

void App::request_close() {
  if (!begin_close()) return;
  if (!model.is_dirty()) close_now();
  else pending_decision = decision::Close{};
}

void App::end_unattended() {
  if (closing) return;
  const bool kept = recovery && recovery->service() != nullptr && !recovery->service()->status().stopped;
  if (model.is_dirty() && !kept) {
    request_close();
    return;
  }
  ending_unattended = true;
  // No Saved or Discarded marker: the session keeps the latest revision as
  // unsaved, and close_now hands the current document over before the
  // close sequence asks the writer to stop, which writes what it holds first.
  if (begin_close()) close_now();
}

bool App::run_close_sequence(Host& host) {
  // Not every worker wakes the window when it ends, so a waiting close looks
  // again shortly.
  auto wait = [&] {
    host.cancel_close();
    if (ImGuiContext* ctx = host.context()) kit::request_repaint_after(0.05, ctx);
    return false;
  };
  if (pending_file_request) return wait();
  if (recovery && recovery->service() != nullptr) {
    if (!recovery->stop_requested()) {
      bool finished = recovery->service()->status().stopped;
      if (!finished) {
        recovery->refresh_adoption();
        finished = recovery->settled();
      }
      if (!finished) return wait();
      recovery->request_stop();
    }
    if (!recovery->service()->status().stopped) return wait();
    recovery->finish_shutdown();
    if (recovery->shutdown_outcome().kind == engine::recovery::ShutdownOutcome::Kind::Error) {
      host.cancel_close();
      return false;
    }
  }
  bool done = true;
  done &= preferences.service ? preferences.service->finish() : true;
  done &= audio ? audio->reap_worker() : true;
  if (search) search->shutdown();
  if (recommendations.service) recommendations.service->shutdown();
  done &= search ? search->close() : true;
  done &= recommendations.service ? recommendations.service->close() : true;
  if (file_worker) {
    file_worker->request_shutdown();
    done &= file_worker->try_finish();
  }
  if (!done) return wait();
  // Update jobs are never waited for: their transfers stop and their results are dropped.
  update::update_dialog::close(host.context());
  host.close();
  return true;
}

} // namespace app
