/*
 * Runs five evidence groups one after another in a newly created performance folder and gathers
 * their JSON results into a single receipt. The groups arrive as function pointers in a Groups
 * value, so a caller can pass its own set, while the one-argument overload uses the real suite.
 * The first group to fail ends the run: its error goes back to the caller and no receipt is
 * written. A receipt on disk therefore means that all five groups returned a result.
 */
#include "engine/service/acceptance/string_performance.hpp"

#include "engine/service/acceptance/artifacts.hpp"
#include "engine/service/acceptance/delivery.hpp"
#include "engine/service/acceptance/loop_cases.hpp"
#include "engine/service/acceptance/string_cases.hpp"

namespace engine::acceptance::plan {

namespace {

constexpr const char* kScope =
    "Bounded offline guitar-string PCM rendered by the real engine, applied-command traces compared with their "
    "independent expectations, schema-3 project save-and-reload, and the shared WAV and SMF delivery; it covers no "
    "audio device, live stream or listening acceptance.";
constexpr const char* kWavFormatChange =
    "Legacy root preview evidence used PCM16 with silence trimming. Root previews now use stereo float32 and complete "
    "prepared duration plus explicit release window; historical WAV hashes are not reused.";

// Turns a null pointer into an ordinary error, so an unset group fails the run instead of crashing
// it. Both failure paths put the prefix in front of the text, which shows the caller which group
// stopped.
std::expected<json::Value, std::string> run_group(Group group, const std::filesystem::path& folder,
                                                  const char* prefix) {
  if (group == nullptr) return std::unexpected(std::string(prefix) + "String-performance group is not available yet");
  auto result = group(folder);
  if (!result) return std::unexpected(std::string(prefix) + result.error());
  return result;
}

std::expected<json::Value, std::string> matrix_group(const std::filesystem::path& folder) {
  return cases::sample_rate_matrix(folder);
}

} // namespace

// Initialisation is by position and the entries are all pointers used in the same way, so a
// changed field order in Groups must be matched here.
Groups suite_groups() {
  return Groups{&matrix_group, &cases::tie_repluck_choke, &cases::wrapped_loop, &cases::current_and_unison,
                &delivery::midi_controller_order};
}

std::expected<json::Value, std::string> run_string_performance_evidence(const std::filesystem::path& output,
                                                                        const Groups& groups) {
  const std::filesystem::path folder = output / kPerformanceFolder;
  // Must come before the first group, because each group is handed this folder for its files.
  if (auto created = artifacts::create_new_folder(folder); !created) return std::unexpected(std::move(created.error()));

  auto matrix = run_group(groups.sample_rate_matrix, folder, kMatrixPrefix);
  if (!matrix) return matrix;
  auto finite = run_group(groups.tie_repluck_choke, folder, kFinitePrefix);
  if (!finite) return finite;
  auto loops = run_group(groups.wrapped_loop, folder, kLoopsPrefix);
  if (!loops) return loops;
  auto unison = run_group(groups.current_and_unison, folder, kUnisonPrefix);
  if (!unison) return unison;
  auto order = run_group(groups.midi_controller_order, folder, "");
  if (!order) return order;

  // Results are moved in only now, after the last early return, so the receipt is never built from
  // a partial run.
  json::Value receipt = json::Value::object();
  receipt["currentAndUnison"] = std::move(*unison);
  receipt["deviceOpened"] = false;
  receipt["filesRoot"] = "performance/";
  receipt["finiteDeliveries"] = std::move(*finite);
  receipt["liveStream"] = false;
  receipt["loopProbes"] = std::move(*loops);
  receipt["matrix"] = std::move(*matrix);
  receipt["midiControlOrder"] = std::move(*order);
  receipt["nativeUi"] = false;
  receipt["schema"] = kStringPerformanceSchema;
  receipt["scope"] = kScope;
  receipt["subjectiveListening"] = false;
  receipt["wavFormatChange"] = kWavFormatChange;
  // A failed write fails the whole run, even though the groups themselves passed.
  if (auto written = artifacts::write_json_artifact(folder / kReceiptFile, receipt); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return receipt;
}

std::expected<json::Value, std::string> run_string_performance_evidence(const std::filesystem::path& output) {
  return run_string_performance_evidence(output, suite_groups());
}

} // namespace engine::acceptance::plan
