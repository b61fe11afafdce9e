/*
 * Holds the export dialog's state around a job. Opening picks options that suit the document,
 * reset marks a job as running and clears the last results, and apply_result ends it with a
 * report, an error or a cancelled status. The preview's state is kept apart from the job's.
 */
#include "app/state/export_dialog.hpp"

#include "base/overloaded.hpp"

namespace app {

ExportOptions ExportDialog::default_options() {
  ExportOptions o = engine::exports::default_options();
  o.style = PlayStyle::Together;
  return o;
}

void ExportDialog::open_for(const engine::domain::Document& document) {
  open = true;
  // Opening the dialog during a job leaves the options alone.
  if (job_running) return;
  options.scope = document.steps.empty() ? ExportScope::Current : ExportScope::Progression;
  options.beats = 4;
  // Four beats stand unless the cursor names an existing step.
  if (document.cursor && *document.cursor < document.steps.size()) options.beats = document.steps[*document.cursor].beats;
}

void ExportDialog::reset() {
  job_running = true;
  report.reset();
  error.reset();
  status.reset();
}

void ExportDialog::apply_result(const ExportOutcome& outcome) {
  job_running = false;
  std::visit(base::Overloaded{
                 [&](const ExportCancelledOutcome&) { status = kExportCancelled; },
                 [&](const ExportFailedOutcome& failed) { error = failed.message; },
                 [&](const ExportReport& written) {
                   report = written;
                   error.reset();
                 },
             },
             outcome);
}

void ExportDialog::set_preview_outcome(const ExportOptions& requested, const std::optional<std::string>& refusal) {
  if (!refusal) {
    preview_state = {ExportPreviewState::Requested, requested.format, requested.sample_rate};
    preview_message.reset();
    return;
  }
  // Only the state is cleared; format and sample rate keep the values of the last accepted
  // preview.
  preview_state.state = ExportPreviewState::None;
  preview_message = *refusal;
}

} // namespace app
