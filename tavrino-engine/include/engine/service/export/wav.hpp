#pragma once
// A prepared export rendered offline and written as a stereo 32-bit float
// WAV: the whole music and a tail window, refused before publishing when it
// would not fit the RIFF size fields, holds a non-finite sample or ends while
// something still sounds. It writes into an open file and never creates,
// moves or deletes one.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "engine/service/audio/wav_sink.hpp"
#include "engine/service/export/cancel.hpp"
#include "engine/service/export/prepare.hpp"

namespace base::fs {
class TempFile;
}

namespace engine::exports::wav {

inline constexpr std::string_view kDurationOverflow = "WAV duration overflow";
inline constexpr std::string_view kRiffLimit =
    "This WAV exceeds the classic RIFF 4-GiB limit; choose fewer repeats or a lower sample rate";
inline constexpr std::string_view kNonfinite = "Nonfinite PCM refused before publishing the WAV";
inline constexpr std::string_view kTailTooShort =
    "The selected WAV tail window ends before release is silent; increase tail milliseconds";
inline constexpr std::uint32_t kBlockFrames = 1024;

struct WavResult {
  std::uint64_t frames = 0;
  float peak = 0.0f;
};

struct WavRun {
  // Checked before every block; a raised flag ends the export with "Export cancelled".
  CancelFlags cancel{};
  // Test seam: sees every rendered block before it is scanned.
  void (*inspect)(std::span<float> left, std::span<float> right, void* context) = nullptr;
  void* context = nullptr;
};

// floor(rate x tail_ms / 1000), 0 for an all-rest export.
std::uint64_t tail_frames(const PreparedExport& prepared, const ExportOptions& options) noexcept;

// Renders into `writer` (a file sink's destination); `writer` is flushed at the end.
std::expected<WavResult, std::string> export_wav_to(const PreparedExport& prepared, const ExportOptions& options,
                                                    audio::ByteWriter& writer, const WavRun& run = {});

// The same through an 8,192-byte buffer over the open temporary file.
std::expected<WavResult, std::string> export_wav(const PreparedExport& prepared, const ExportOptions& options,
                                                 base::fs::TempFile& file, const WavRun& run = {});

}  // namespace engine::exports::wav
