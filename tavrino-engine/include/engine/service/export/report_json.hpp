#pragma once
// The JSON forms of the export records, written beside the project file's
// own `serialize_value` overloads.
#include "engine/service/export/records.hpp"
#include "json/value.hpp"

namespace engine::exports {

// "Current" or "Progression".
json::Value serialize_value(ExportScope scope);
// The report's fields under their own names; absent optional fields and
// non-finite numbers are null.
json::Value serialize_value(const ExportReport& report);

}  // namespace engine::exports
