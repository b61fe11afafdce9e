#pragma once
// The string-performance sub-suite: five groups of offline deliveries and
// probes run in a fixed order inside the `performance` folder, and one
// receipt written only when every group passed.
#include <expected>
#include <filesystem>
#include <string>

#include "json/value.hpp"

namespace engine::acceptance::plan {

inline constexpr const char* kStringPerformanceSchema = "tavrino.string-performance.v1";
inline constexpr const char* kPerformanceFolder = "performance";
inline constexpr const char* kReceiptFile = "receipt.json";

inline constexpr const char* kMatrixPrefix = "Performance matrix: ";
inline constexpr const char* kFinitePrefix = "Performance finite deliveries: ";
inline constexpr const char* kLoopsPrefix = "Performance loops: ";
inline constexpr const char* kUnisonPrefix = "Performance isolated/unison: ";

// One group, given the `performance` folder: its record or its error text.
using Group = std::expected<json::Value, std::string> (*)(const std::filesystem::path& folder);

// The five groups in the order they run.
struct Groups {
  Group sample_rate_matrix = nullptr;
  Group tie_repluck_choke = nullptr;
  Group wrapped_loop = nullptr;
  Group current_and_unison = nullptr;
  Group midi_controller_order = nullptr;
};

// The suite's own groups.
Groups suite_groups();

// Creates `output`/performance (which must not exist yet), runs the groups,
// each only after the ones before it passed, and writes
// performance/receipt.json; gives the receipt or the first failure's text.
std::expected<json::Value, std::string> run_string_performance_evidence(const std::filesystem::path& output,
                                                                        const Groups& groups);
std::expected<json::Value, std::string> run_string_performance_evidence(const std::filesystem::path& output);

} // namespace engine::acceptance::plan
