// The desktop's file dialogs through GTK 3's native file chooser, which uses
// the desktop portal where one runs. GTK is used from the file worker thread
// only; `dismiss` reaches it through the main context it iterates.
#include <gtk/gtk.h>

#include <atomic>
#include <mutex>
#include <string>

#include "app/state/file_worker.hpp"

namespace app {
namespace {

// Both public operations funnel into run(), which blocks its thread until the user answers. An
// empty optional means no file was chosen, while an error means no dialog could be shown.
class GtkDialogs final : public FileDialogs {
public:
  ~GtkDialogs() override = default;

  std::expected<std::optional<std::filesystem::path>, std::string>
  save(std::string_view filter_name, std::string_view extension, std::string_view proposed_name,
       const std::filesystem::path& folder) override {
    return run(GTK_FILE_CHOOSER_ACTION_SAVE, filter_name, extension, proposed_name, folder);
  }

  std::expected<std::optional<std::filesystem::path>, std::string>
  open(std::string_view filter_name, std::string_view extension, const std::filesystem::path& folder) override {
    return run(GTK_FILE_CHOOSER_ACTION_OPEN, filter_name, extension, {}, folder);
  }

  void dismiss() override {
    // The flag is never cleared: a dismissal that arrives before a dialog opens still counts, and
    // every later run() returns no choice.
    std::lock_guard lock(mutex_);
    dismissed_ = true;
    if (dialog_ != nullptr) {
      // This extra reference keeps the dialog alive until the queued hide has run, even if run()
      // drops its own first; g_object_unref releases it afterwards.
      g_object_ref(dialog_);
      g_main_context_invoke_full(
          nullptr, G_PRIORITY_HIGH,
          [](gpointer data) -> gboolean {
            gtk_native_dialog_hide(GTK_NATIVE_DIALOG(data));
            return G_SOURCE_REMOVE;
          },
          dialog_, g_object_unref);
    }
  }

private:
  std::expected<std::optional<std::filesystem::path>, std::string>
  run(GtkFileChooserAction action, std::string_view filter_name, std::string_view extension,
      std::string_view proposed_name, const std::filesystem::path& folder) {
    // GTK is initialised on the first request, hence on the thread that runs the dialogs, and the
    // outcome is remembered, so a failure is not retried.
    if (!initialised_) {
      initialised_ = true;
      available_ = gtk_init_check(nullptr, nullptr) != FALSE;
    }
    if (!available_) return std::unexpected(std::string("The file dialog could not be shown: no desktop display"));

    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(nullptr, nullptr, action, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    GtkFileFilter* filter = gtk_file_filter_new();
    const std::string name(filter_name);
    // The extension comes without its dot: "wav" gives "*.wav".
    const std::string pattern = "*." + std::string(extension);
    gtk_file_filter_set_name(filter, name.c_str());
    gtk_file_filter_add_pattern(filter, pattern.c_str());
    gtk_file_chooser_add_filter(chooser, filter);
    gtk_file_chooser_set_select_multiple(chooser, FALSE);
    if (!folder.empty()) gtk_file_chooser_set_current_folder(chooser, folder.c_str());
    if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
      const std::string proposed(proposed_name);
      gtk_file_chooser_set_current_name(chooser, proposed.c_str());
      gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    }
    {
      std::lock_guard lock(mutex_);
      // Checking the flag and publishing dialog_ under one lock leaves no gap: dismiss() either is
      // noticed here or finds the pointer.
      if (dismissed_) {
        g_object_unref(dialog);
        return std::optional<std::filesystem::path>();
      }
      dialog_ = dialog;
    }
    // The mutex is not held while the dialog runs, or dismiss() would block until the user
    // answered. Hiding the dialog ends this call.
    const gint response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog));
    std::optional<std::filesystem::path> chosen;
    if (response == GTK_RESPONSE_ACCEPT) {
      if (gchar* file = gtk_file_chooser_get_filename(chooser)) {
        chosen = std::filesystem::path(file);
        g_free(file);
      }
    }
    {
      std::lock_guard lock(mutex_);
      dialog_ = nullptr;
      // A dismissal wins over a file accepted at the same moment.
      if (dismissed_) chosen.reset();
    }
    gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(dialog));
    g_object_unref(dialog);
    // Handles whatever is still pending without waiting, since no main loop runs on this thread
    // between dialogs.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    return chosen;
  }

  // Guards dialog_ and dismissed_, which two threads share; the two initialisation flags are
  // touched by run() alone.
  std::mutex mutex_;
  GtkFileChooserNative* dialog_ = nullptr;
  bool dismissed_ = false;
  bool initialised_ = false;
  bool available_ = false;
};

} // namespace

std::unique_ptr<FileDialogs> desktop_file_dialogs() { return std::make_unique<GtkDialogs>(); }

} // namespace app
