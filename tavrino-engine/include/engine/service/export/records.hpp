#pragma once
// The records of one practice export: its settings and its report.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/infra/audio/play_style.hpp"
#include "engine/settings/settings.hpp"

namespace engine::exports {

enum class ExportFormat : std::uint8_t { Midi = 0, Wav = 1, SvgDiagrams = 2, PracticeSheet = 3 };
// "mid", "wav", "svg", "html".
std::string_view extension(ExportFormat format);

enum class ExportScope : std::uint8_t { Current = 0, Progression = 1 };

struct ExportOptions {
  std::string title;
  engine::SoundSettings sound;
  std::uint32_t sample_rate = 48000;
  std::uint16_t tail_ms = 0;
  ExportScope scope = ExportScope::Progression;
  audio::PlayStyle style = audio::PlayStyle::Strum;
  ExportFormat format = ExportFormat::Midi;
  std::uint8_t repeats = 1;
  std::uint8_t beats = 4;

  friend bool operator==(const ExportOptions&, const ExportOptions&) = default;
};

// The options every export starts from unless told otherwise: titled
// "Tavrino practice", the default sound at 48 kHz with a 1 s tail, the whole
// progression strummed once as WAV, 4 beats for the current shape.
ExportOptions default_options();

struct ExportReport {
  std::filesystem::path path;
  ExportFormat format = ExportFormat::Midi;
  std::uint64_t bytes = 0;
  std::uint64_t note_count = 0;
  std::uint64_t beats = 0;  // of every step and repeat; can exceed 255
  std::uint8_t repeats = 0;
  double musical_duration_seconds = 0.0;
  double duration_seconds = 0.0;
  std::optional<std::uint32_t> sample_rate;
  std::optional<std::uint64_t> rendered_frames;
  std::optional<float> peak;
  bool all_rest = false;
  std::vector<std::string> warnings;

  friend bool operator==(const ExportReport&, const ExportReport&) = default;
};

}  // namespace engine::exports
