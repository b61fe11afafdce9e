#pragma once
// What the views read of one frame: the copies the frame loop makes of the
// application state once per frame.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <imgui.h>

#include "app/i18n/language.hpp"
#include "app/state/audio.hpp"
#include "app/state/authoring.hpp"
#include "engine/domain/model/document.hpp"
#include "engine/infra/recovery/service.hpp"
#include "engine/service/recommendations/records.hpp"
#include "engine/service/search/arrangement.hpp"
#include "engine/service/search/candidate.hpp"

namespace app {

struct SearchStats {
  std::uint64_t examined = 0;
  std::uint64_t nodes = 0;
  bool limited = false;
};

// What the recovery dialog reads of recovery.
struct RecoveryBlock {
  engine::recovery::RecoveryStatus status;
  std::optional<std::uint64_t> now_ms;
  std::optional<std::string> last_error;
  std::optional<std::string> shutdown_error;
};

// Copies, made once per frame, of everything the views read.
struct ViewModel {
  engine::domain::Document document;
  TokenRef token;
  bool dirty = false;
  bool can_undo = false;
  bool can_redo = false;
  AudioStatus audio;
  AudioDeviceState audio_devices;
  std::vector<engine::search::Candidate> shape_candidates;
  std::optional<SearchStats> search_stats;
  bool search_running = false;
  bool arrangement_running = false;
  std::optional<std::string> search_message;
  std::optional<engine::search::PhraseArrangement> arrangement;
  std::optional<engine::RecommendationPage> recommendation_page;
  std::optional<std::string> recommendation_message;
  bool recommendation_pending = false;
  std::optional<ImTextureID> icon;
  std::string status;
  std::optional<std::string> hand_notice;
  std::optional<RecoveryBlock> recovery;
  bool decision_pending = false;
  bool file_in_flight = false;
  bool closing = false;
  bool preferences_loaded = false;
  bool opening_start_project = false; // the project named at start is still being read
  std::optional<std::string> preferences_message;
  bool writes_held = false;
  Language system_language = Language::English;
};

} // namespace app
