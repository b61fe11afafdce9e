#pragma once
// The first step of every export: the options checked, a copy of the
// document fitted to the chosen scope, and the performance the WAV and MIDI
// exporters render, compiled at the export's rate.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "engine/domain/model/document.hpp"
#include "engine/infra/audio/runtime/performance.hpp"
#include "engine/service/export/records.hpp"

namespace engine::exports {

inline constexpr std::string_view kOptionsOutOfBounds = "Export options exceed their supported bounds";
inline constexpr std::string_view kNoProgressionSteps = "Add progression steps or choose Current shape export scope";
inline constexpr std::string_view kTenHourLimit = "Export duration exceeds the explicit ten-hour limit";
// The rate every export but WAV is prepared at.
inline constexpr std::uint32_t kExactRate = 384000;
inline constexpr std::size_t kTitleLimit = 160;

struct PreparedExport {
  domain::Document document;            // the exported copy
  audio::PreparedPerformance performance;
  std::uint64_t total_frames = 0;       // the music at `sample_rate`, every repeat included
  std::uint64_t note_count = 0;         // scheduled attacks over the six strings
  std::uint64_t beats = 0;
  std::uint32_t sample_rate = kExactRate;
  bool all_rest = false;
};

// The sound settings' own check, then the bounds of every other field.
std::expected<void, std::string> validate_export_options(const ExportOptions& options);

std::expected<PreparedExport, std::string> prepare_export(const domain::Document& document,
                                                          const ExportOptions& options);

}  // namespace engine::exports
