#pragma once
// Phrase evidence: a voice-leading proposal for the whole progression from
// the real search worker, with one step locked, applied as one undoable edit
// and checked against its own objective, a stale document, a detached draft
// edit, the personal library and a project file.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "base/clock.hpp"
#include "engine/domain/model/document.hpp"
#include "engine/service/latest_worker.hpp"
#include "json/value.hpp"

namespace engine::acceptance::phrase {

inline constexpr const char* kDeadlineExceeded = "Offline phrase proposal exceeded its 20-second deadline";
inline constexpr std::chrono::seconds kDeadline{20};

// How the sub-suite waits between polls and reads the time, and the hooks of
// its search worker; tests replace all three.
struct PhraseTiming {
  const base::Clock* clock = nullptr;       // the steady clock when null
  std::function<void()> pause;              // 5 ms when empty
  LatestWorkerHooks hooks;
};

std::expected<json::Value, std::string> run_phrase_evidence(const std::filesystem::path& output,
                                                            const domain::Document& document,
                                                            PhraseTiming timing = {});

}  // namespace engine::acceptance::phrase
