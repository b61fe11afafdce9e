/*
 * Renders a prepared performance block by block into a two-channel WAV and returns its frame count
 * and peak. Length limits are checked before the renderer and sink are created, and each block is
 * tested for finite samples before it reaches the peak or the sink. After the last block the
 * renderer must have fallen silent, otherwise the export fails even though all frames were
 * written.
 */
#include "engine/service/export/wav.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>

#include "base/fs.hpp"
#include "base/num.hpp"
#include "engine/infra/audio/runtime/renderer.hpp"
#include "service/audio/finite_four.hpp"

namespace engine::exports::wav {

namespace {

// The largest magnitude of `peak` and a finite block. Magnitudes are never
// NaN nor -0, so the greatest is the same whichever order they are compared
// in: four running maxima, then the greatest of them.
float wav_block_peak(std::span<const float> samples, float peak) noexcept {
  const float* p = samples.data();
  const std::size_t n = samples.size();
  // Adding the scalar to a zero vector copies the running peak into all four lanes, so earlier
  // blocks keep counting.
  audio::four::Floats most = audio::four::Floats{} + peak;
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const audio::four::Floats magnitude = audio::four::magnitude(p + i);
    most = most < magnitude ? magnitude : most;
  }
  // Handles the up to three samples left over: of 10 samples, 8 go through the vector loop and 2
  // through this one.
  for (; i < n; ++i) peak = base::fmax(peak, std::fabs(p[i]));
  for (int w = 0; w < 4; ++w) peak = base::fmax(peak, most[w]);
  return peak;
}

}  // namespace

std::uint64_t tail_frames(const PreparedExport& prepared, const ExportOptions& options) noexcept {
  if (prepared.all_rest) return 0;
  // The division drops any fraction of a frame: 44100 Hz with 250 ms gives 11025 frames, and with
  // 1 ms gives 44.
  return std::uint64_t{prepared.sample_rate} * options.tail_ms / 1000;
}

std::expected<WavResult, std::string> export_wav_to(const PreparedExport& prepared, const ExportOptions& options,
                                                    audio::ByteWriter& writer, const WavRun& run) {
  const std::uint64_t tail = tail_frames(prepared, options);
  std::uint64_t total = 0;
  if (__builtin_add_overflow(prepared.total_frames, tail, &total)) return std::unexpected(std::string(kDurationOverflow));
  // The length is refused here, before the reserve below asks for eight bytes per frame.
  if (total > audio::wav::kMaxFrames) return std::unexpected(std::string(kRiffLimit));

  auto renderer = audio::PerformanceRenderer::create(prepared.performance);
  if (!renderer) return std::unexpected(std::move(renderer.error()));
  // The file's size is known: a memory writer takes it in one allocation.
  if (auto room = writer.reserve(audio::wav::kHeaderBytes + total * 8); !room) {
    return std::unexpected(std::move(room.error()));
  }
  auto sink = audio::WavFileSink::create(writer, prepared.sample_rate);
  if (!sink) return std::unexpected(display_text(sink.error()));

  std::array<float, kBlockFrames> left{};
  std::array<float, kBlockFrames> right{};
  // Without notes and chokes the renderer is never run, and the zero-initialised buffers are
  // written as silence.
  const bool skip_render = prepared.all_rest && prepared.performance.compiled.chokes.empty();
  float peak = 0.0f;
  for (std::uint64_t written = 0; written < total;) {
    // Tested once per block, so a cancelled export stops within one block's work.
    if (run.cancel.raised()) return std::unexpected(std::string(kExportCancelled));
    // The comparison is done in 64 bits before narrowing, and the last block shrinks to the frames
    // that remain.
    const std::size_t n = static_cast<std::size_t>(total - written < kBlockFrames ? total - written : kBlockFrames);
    const std::span<float> l(left.data(), n), r(right.data(), n);
    if (!skip_render) {
      if (auto rendered = renderer->render(prepared.performance, l, r); !rendered)
        return std::unexpected(std::move(rendered.error()));
    }
    if (run.inspect) run.inspect(l, r, run.context);
    // The check follows the inspect hook, so it sees the samples as the hook leaves them. It must
    // come before wav_block_peak, which relies on finite input.
    if (!audio::four::all_finite(l) || !audio::four::all_finite(r)) return std::unexpected(std::string(kNonfinite));
    peak = wav_block_peak(r, wav_block_peak(l, peak));
    if (auto block = sink->write_block(l, r); !block) return std::unexpected(display_text(block.error()));
    written += n;
  }
  // A renderer that is still sounding means the tail would cut the sound off.
  if (!renderer->engine().is_silent()) return std::unexpected(std::string(kTailTooShort));
  if (auto finished = std::move(*sink).finalize(); !finished) return std::unexpected(display_text(finished.error()));
  // Flushing comes after finalize so that whatever finalize wrote is flushed too.
  if (auto flushed = writer.flush(); !flushed) return std::unexpected(std::move(flushed.error()));
  return WavResult{total, peak};
}

std::expected<WavResult, std::string> export_wav(const PreparedExport& prepared, const ExportOptions& options,
                                                 base::fs::TempFile& file, const WavRun& run) {
  audio::FdByteWriter writer(file.fd(), file.reported_path());
  return export_wav_to(prepared, options, writer, run);
}

}  // namespace engine::exports::wav
