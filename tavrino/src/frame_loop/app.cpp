/*
 * Builds the application object, tears it down and sends its file requests. `create` installs the
 * fonts, starts the services, passes them the repaint hook, then adds recovery, language and
 * preferences, and lastly opens a project given at the start. A failed file worker, recovery or
 * preferences service leaves a message and the start goes on. Saving and opening both end in
 * `send_file_request`, which admits one request at a time by testing `pending_file_request`.
 */
#include "app/frame_loop/app.hpp"

#include <vector>

#include "app/i18n/tr.hpp"
#include "app/platform/adapter.hpp"
#include "kit/catalog.hpp"
#include "update/ui/dialog.hpp"
#include "update/ui/texts.hpp"

namespace app {
namespace {

constexpr std::string_view kFileServiceUnavailable = "The file service is unavailable";

// The Chinese texts of the application catalogue and of the updater, whose
// glyphs the CJK font must carry.
std::vector<std::string_view> catalogue_texts() {
  std::vector<std::string_view> texts;
  const kit::Catalog& catalog = i18n::app_catalog(Language::SimplifiedChinese);
  for (const kit::CatalogOverlay& overlay : catalog.overlays)
    for (const kit::CatalogEntry& entry : overlay.table) texts.push_back(entry.text);
  const kit::update::UpdateTexts& updater = update::update_dialog::texts_for(kit::KitLanguage::ZhCn);
  texts.insert(texts.end(), {updater.title, updater.automatic, updater.check, updater.checking, updater.up_to_date,
                             updater.new_version, updater.download, updater.downloading, updater.reveal,
                             updater.install, updater.preparing, updater.ready, updater.failed});
  return texts;
}

} // namespace

// A file worker that cannot start leaves its error in `notice` and no worker, which
// `send_file_request` tests for before each request.
std::unique_ptr<App> App::start_services(ServiceFactory& services) {
  auto app = std::make_unique<App>();
  app->search = services.start_search();
  app->audio = services.start_audio();
  app->recommendations.service = services.start_recommendations();
  if (auto worker = services.spawn_file_worker()) app->file_worker = std::move(*worker);
  else app->notice = std::move(worker.error());
  app->request_search();
  return app;
}

std::unique_ptr<App> App::create(Host& host, ServiceFactory& services, std::optional<std::filesystem::path> project) {
  const std::vector<std::string_view> texts = catalogue_texts();
  host.install_fonts(texts);

  std::unique_ptr<App> app = start_services(services);
  app->ui_context = host.context();

  {
    const adapter::Icon& icon = adapter::product_icon();
    app->icon_texture.emplace(&host, host.create_texture("product-icon", icon));
  }

  std::function<void()> repaint = host.repaint_hook();
  {
    // The updater runs on the build's hosts and the wall clock; its jobs wake the window.
    update::update_dialog::Environment updater;
    updater.repaint = repaint;
    update::update_dialog::configure(host.context(), std::move(updater));
  }
  app->search->set_repaint(repaint);
  app->audio->set_waker(repaint);
  app->recommendations.service->set_repaint(repaint);
  if (app->file_worker) app->file_worker->set_repaint(repaint);

  const auto recovery_root = services.recovery_folder();
  if (recovery_root) {
    app->recovery.emplace();
    app->recovery->start_with(*recovery_root, services.start_recovery(*recovery_root, repaint), repaint);
    // A start message means recovery is given up: its text is copied into `notice` before the
    // reset destroys the object it may refer to.
    if (const auto& message = app->recovery->start_message()) {
      app->notice = *message;
      app->recovery.reset();
    }
  } else {
    app->notice = recovery_root.error();
  }

  app->system_language = services.system_language();

  if (const auto path = services.preferences_path()) {
    if (auto service = services.start_preferences(*path, repaint)) {
      app->preferences.service = std::move(*service);
      // Keeps the gate in `dispatch` shut, so ordinary edits are ignored until the flag is set
      // again.
      app->preferences.loaded = false;
    } else {
      app->preferences.message = std::move(service.error());
    }
  } else {
    app->preferences.message = path.error();
  }

  if (project) {
    app->open_project_path(*project);
    // Remembers which request came from the command line; empty when the open request could not be
    // sent.
    app->command_line_open = app->pending_file_request;
    app->command_line_project = *project;
  }
  return app;
}

// Releases the parts in a written-out order instead of leaving it to member order. The file worker
// is shut down before its object is destroyed.
App::~App() {
  frame.reset();
  search.reset();
  shape_candidates.clear();
  search_message.reset();
  audio.reset();
  notice.reset();
  if (file_worker) file_worker->shutdown();
  file_worker.reset();
  project_path.reset();
  icon_texture.reset();
  about_mark.reset();
  arrangement.reset();
  recovery.reset();
  recommendations.service.reset();
  preferences.service.reset();
}


// Starts a shape search for the current document and drops what earlier searches, arrangements and
// recommendations left, since those results describe another state. `searched_draft` records the
// draft and intent this search was made for.
void App::request_search() {
  cancel_recommendations();
  const engine::domain::Document& document = model.document();
  if (search) search->submit(document, view.search_options, engine::search::SearchJob::ShapeSearch);
  searched_draft = SearchDraft{document.draft, document.draft_intent};
  search_running = true;
  arrangement_running = false;
  arrangement.reset();
  search_stats.reset();
  search_message.reset();
  shape_candidates.clear();
}

void App::cancel_recommendations() {
  view.harmony_selection_changed = false;
  if (recommendations.service) recommendations.service->cancel();
  recommendations.last_request.reset();
  recommendations.page.reset();
  recommendations.message.reset();
  recommendations.pending = false;
}

std::string App::translate(std::string_view text) const {
  return std::string(i18n::tr(i18n::effective_language(view.language, system_language), text));
}

// Returns true only when the worker took the request. A request already pending is refused without
// a notice; an absent worker or a refused submit sets one. Success stores the id and clears old
// notices, so callers must not rely on `notice` afterwards.
bool App::send_file_request(FileRequest request) {
  if (pending_file_request) return false;
  if (!file_worker) {
    notice = std::string(kFileServiceUnavailable);
    return false;
  }
  auto id = file_worker->submit(std::move(request));
  if (!id) {
    notice = std::move(id.error());
    return false;
  }
  pending_file_request = *id;
  hand_notice.reset();
  ++file_request_count;
  notice.reset();
  return true;
}

std::uint64_t App::recovery_revision() const { return recovery ? recovery->revision() : 0; }

void App::note_recovery() {
  if (!recovery) return;
  (void)recovery->note_document(model, project_path);
}

// With `save` false this opens a project and `save_as` has no effect. The document is noted with
// recovery first, so the revision sent along is read after that note.
void App::start_save(bool save, bool save_as) {
  if (pending_file_request) return;
  note_recovery();
  std::string label = translate("Tavrino project");
  if (save) {
    // Without a known project path, a plain save sends an empty path, just as Save As does.
    std::optional<std::filesystem::path> path = save_as ? std::nullopt : project_path;
    auto session = recovery ? recovery->session_folder() : std::nullopt;
    send_file_request(
        FileRequest{FileRequest::Save{model.document(), std::move(label), std::move(path), std::move(session)},
                    recovery_revision(), project_path});
  } else {
    send_file_request(FileRequest{FileRequest::Open{std::move(label), std::nullopt}, recovery_revision(), project_path});
  }
}

void App::open_project_path(const std::filesystem::path& path) {
  if (pending_file_request) return;
  note_recovery();
  send_file_request(FileRequest{FileRequest::Open{translate("Tavrino project"), path}, recovery_revision(), project_path});
}

} // namespace app
