#pragma once
// The file worker's export: the engine's export to a destination with the
// request's cancel flag and the worker's shutdown flag checked between its
// steps and before every WAV block.
#include <atomic>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "app/state/export.hpp"
#include "base/fs.hpp"
#include "engine/domain/model/document.hpp"
#include "engine/service/export/cancel.hpp"

namespace app::export_run {

// "Export cancelled" when either flag is set.
std::optional<std::string> cancellation_text(const std::atomic<bool>& cancel, const std::atomic<bool>& shutdown);

// A destination chosen in the save dialog may be replaced; a typed one must
// be new. The temporary is recorded in `temporaries` when given.
std::expected<ExportReport, std::string> run_export(const engine::domain::Document& document,
                                                    const ExportOptions& options,
                                                    const std::filesystem::path& destination, bool chosen_in_dialog,
                                                    const std::atomic<bool>& cancel,
                                                    const std::atomic<bool>& shutdown,
                                                    const base::fs::TemporaryLedger* temporaries = nullptr);

} // namespace app::export_run
