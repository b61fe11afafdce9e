#pragma once
// The records of one practice export. They belong to the engine, which
// prepares and writes exports; the app uses them under its own names.
#include "engine/service/export/records.hpp"

namespace app {

using PlayStyle = engine::audio::PlayStyle;
using ExportFormat = engine::exports::ExportFormat;
using ExportScope = engine::exports::ExportScope;
using ExportOptions = engine::exports::ExportOptions;
using ExportReport = engine::exports::ExportReport;
using engine::exports::extension;

} // namespace app
