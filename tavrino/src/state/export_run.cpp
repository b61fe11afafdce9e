/*
 * Hands exports to the engine together with two stop flags, one for the job and one for shutdown.
 */
#include "app/state/export_run.hpp"

#include "engine/service/export/destination.hpp"

namespace app::export_run {

std::optional<std::string> cancellation_text(const std::atomic<bool>& cancel, const std::atomic<bool>& shutdown) {
  return engine::exports::cancellation_text({&cancel, &shutdown});
}

std::expected<ExportReport, std::string> run_export(const engine::domain::Document& document,
                                                    const ExportOptions& options,
                                                    const std::filesystem::path& destination, bool chosen_in_dialog,
                                                    const std::atomic<bool>& cancel,
                                                    const std::atomic<bool>& shutdown,
                                                    const base::fs::TemporaryLedger* temporaries) {
  engine::exports::DestinationRun run;
  // The run gets the flags' addresses, not their values, so a flag set by another thread during
  // the export can still be seen. Both flags must outlive the call.
  run.cancel = {&cancel, &shutdown};
  run.temporaries = temporaries;
  return engine::exports::export_to_destination(document, options, destination, chosen_in_dialog, run);
}

} // namespace app::export_run
