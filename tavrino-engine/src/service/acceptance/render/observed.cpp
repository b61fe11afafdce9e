/*
 * Renders a prepared performance offline, block by block, into interleaved stereo floats while
 * gathering a trace of the commands that were applied. One stop or finish request can be placed at
 * an exact frame, because the block before it is cut to end there. The result is checked before it
 * is handed back and can then be turned into JSON or written as a WAV file. A separate path plays
 * one held note on a bare engine to give reference samples, and a root mean square comparison
 * measures how far two buffers differ.
 */
#include "engine/service/acceptance/observed.hpp"

#include <cerrno>
#include <cmath>
#include <fcntl.h>

#include "base/fs.hpp"
#include "engine/infra/audio/runtime/renderer.hpp"
#include "engine/service/audio/wav_sink.hpp"
#include "synth/engine/command.hpp"
#include "synth/engine/engine.hpp"
#include "synth/engine/render_loop.hpp"

namespace engine::acceptance {

namespace {

// A float widened to a double and written as every double is (a whole
// number keeps its ".0"); a nonfinite float is null.
json::Value float_json(float value) {
  if (!std::isfinite(value)) return json::Value();
  return json::Value(static_cast<double>(value));
}

}  // namespace

// Members that do not apply to a kind are left out rather than set to null, so a choke is just
// {"kind": "choke"}. A null here means a nonfinite float.
json::Value to_json(const synth::AppliedAction& action) {
  using Kind = synth::AppliedAction::Kind;
  json::Value out = json::Value::object();
  switch (action.kind) {
  case Kind::Attack:
    out["detune_cents"] = float_json(action.detune_cents);
    out["kind"] = "attack";
    // The braces make the widening fail to compile if the key could lose value on the way to 64
    // bits.
    out["pitch"] = std::uint64_t{action.key};
    out["velocity"] = float_json(action.velocity);
    break;
  case Kind::Release:
    out["kind"] = "release";
    out["pitch"] = std::uint64_t{action.key};
    break;
  case Kind::Choke: out["kind"] = "choke"; break;
  case Kind::Unexpected: out["kind"] = "unexpected"; break;
  }
  return out;
}

json::Value to_json(const synth::AppliedCommand& command) {
  json::Value out = json::Value::object();
  out["action"] = to_json(command.action);
  out["frame"] = command.frame;
  out["string"] = std::uint64_t{command.string};
  return out;
}

namespace render {

// Takes the smallest of the wished block, the frames left and the distance to a pending control.
// With 960 of 2000 frames rendered, a block of 512 and a control at 1200, the answer is 240. At
// 1200 the control has been applied and is no longer passed, so the next answer is 512.
std::uint64_t next_block_frames(std::uint64_t rendered, std::uint64_t frames, std::uint64_t block,
                                std::optional<std::uint64_t> pending_control) noexcept {
  // The test comes before the subtraction because an unsigned difference would wrap to a huge
  // count if rendered had passed frames.
  const std::uint64_t left = frames > rendered ? frames - rendered : 0;
  std::uint64_t n = block < left ? block : left;
  // A control at or behind the current frame does not shorten the block. The strict comparison
  // matters: a distance of 0 would give an empty block and the render loop would stop advancing.
  if (pending_control && *pending_control > rendered && *pending_control - rendered < n) {
    n = *pending_control - rendered;
  }
  return n;
}

// Samples are scanned before the trace, so a nonfinite sample decides the error text when both
// faults are present. Empty inputs pass.
std::expected<void, std::string> check_observed(std::span<const float> pcm,
                                                std::span<const synth::AppliedCommand> trace) {
  for (const float sample : pcm) {
    if (!std::isfinite(sample)) return std::unexpected(std::string(kNonfinitePcm));
  }
  for (const synth::AppliedCommand& entry : trace) {
    if (entry.action.kind == synth::AppliedAction::Kind::Unexpected) {
      return std::unexpected(std::string(kUnexpectedCommand));
    }
  }
  return {};
}

// Yields exactly frames stereo frames, or an error with the partial render dropped.
std::expected<ObservedRender, std::string> render_observed_case(const audio::PreparedPerformance& performance,
                                                                std::uint64_t frames, std::uint64_t block_frames,
                                                                std::optional<RenderControl> control) {
  const std::uint64_t max_frames = kMaxSeconds * std::uint64_t{performance.sample_rate};
  // The ceiling on block_frames also keeps every block inside the two scratch buffers below, which
  // hold kMaxBlockFrames samples each. The lower bounds guarantee that each pass of the loop moves
  // forward.
  if (frames < 1 || frames > max_frames || block_frames < 1 || block_frames > kMaxBlockFrames) {
    return std::unexpected(std::string(kRenderOutOfBounds));
  }
  // The loop ends once rendered reaches frames, so a control placed there would not be applied.
  // For 100 frames the last accepted position is 99.
  if (control && control->frame >= frames) return std::unexpected(std::string(kControlOutside));

  auto renderer = audio::PerformanceRenderer::create(performance);
  if (!renderer) return std::unexpected(std::move(renderer.error()));

  ObservedRender out;
  out.pcm.reserve(static_cast<std::size_t>(frames) * 2);
  out.sample_rate = performance.sample_rate;
  synth::AppliedCommandTrace trace;
  std::vector<float> left(kMaxBlockFrames, 0.0f), right(kMaxBlockFrames, 0.0f);
  bool control_applied = false;

  std::uint64_t rendered = 0;
  while (rendered < frames) {
    // Equality is enough because next_block_frames cuts the preceding block to land on this frame.
    // The flag keeps the request from being sent twice.
    if (control && !control_applied && control->frame == rendered) {
      auto requested = control->stop ? renderer->request_stop() : renderer->request_finish();
      if (!requested) return std::unexpected(std::move(requested.error()));
      control_applied = true;
      // A flush calls the renderer with empty spans between the request and the next audio block.
      // It uses the same trace, and neither rendered nor the PCM buffer moves.
      if (control->flush) {
        auto flushed = renderer->render_observed(performance, {}, {}, trace);
        if (!flushed) return std::unexpected(std::move(flushed.error()));
      }
    }
    const std::optional<std::uint64_t> pending =
        control && !control_applied ? std::optional<std::uint64_t>(control->frame) : std::nullopt;
    const std::uint64_t n = next_block_frames(rendered, frames, block_frames, pending);
    const std::span<float> l(left.data(), static_cast<std::size_t>(n));
    const std::span<float> r(right.data(), static_cast<std::size_t>(n));
    auto block = renderer->render_observed(performance, l, r, trace);
    if (!block) return std::unexpected(std::move(block.error()));
    // One trace serves the whole render, so overflow is tested after each audio block, before that
    // block's samples are kept.
    if (trace.overflowed()) return std::unexpected(std::string(kTraceOverflow));
    // Grown block by block inside the reserved storage, so the whole buffer
    // is written once rather than zeroed first.
    out.pcm.resize(out.pcm.size() + 2 * n);
    // Before the resize the buffer held 2 * rendered samples, so this points at the first new one.
    // After 512 frames the next block starts at index 1024.
    float* interleaved = out.pcm.data() + 2 * rendered;
    for (std::size_t i = 0; i < n; ++i) {
      interleaved[2 * i] = l[i];
      interleaved[2 * i + 1] = r[i];
    }
    rendered += n;
  }
  out.trace.assign(trace.entries().begin(), trace.entries().end());
  // The checks run once over the complete result, so a bad sample or an unexpected command is
  // reported after the last block and not at the block where it occurred.
  if (auto checked = check_observed(out.pcm, out.trace); !checked) return std::unexpected(std::move(checked.error()));
  out.silent_at_end = renderer->engine().is_silent();
  return out;
}

// Plays one note from frame 0 and releases it at release_frame, in fixed blocks on an engine built
// straight from the document's instrument. The release may fall on the very end, at frames, but
// not at 0.
std::expected<std::vector<float>, std::string> check_continuous_reference(const domain::Document& document,
                                                                          std::uint32_t sample_rate,
                                                                          std::uint64_t frames,
                                                                          std::uint64_t release_frame,
                                                                          std::uint8_t string, std::uint8_t pitch,
                                                                          float velocity) {
  if (frames < 1 || frames > kMaxSeconds * std::uint64_t{sample_rate} || release_frame < 1 ||
      release_frame > frames) {
    return std::unexpected(std::string(kReferenceOutOfBounds));
  }
  auto instrument = audio::performance::build_string_instrument(document, std::nullopt, SoundSettings{});
  if (!instrument) return std::unexpected(std::move(instrument.error()));
  synth::SynthEngine engine = synth::build::build_engine(static_cast<float>(sample_rate), std::move(*instrument));

  struct Event {
    std::uint64_t frame;
    synth::EngineCommand command;
  };
  // The events must stay sorted by frame, because the loop below hands them out in order and stops
  // at the first one that is not yet due. A release_frame of at least 1 ensures that.
  const Event events[2] = {
      {0, synth::engine_command::track(string, synth::TrackCommand::note_on(pitch, 0.0f, velocity))},
      {release_frame, synth::engine_command::track(string, synth::TrackCommand::note_off(pitch))},
  };
  std::vector<float> pcm;
  pcm.reserve(static_cast<std::size_t>(frames) * 2);
  float left[kReferenceBlockFrames];
  float right[kReferenceBlockFrames];
  synth::TimedEngineCommand due[2];
  std::size_t given = 0;
  for (std::uint64_t t = 0; t < frames;) {
    const std::uint64_t n = frames - t < kReferenceBlockFrames ? frames - t : kReferenceBlockFrames;
    std::size_t count = 0;
    // An event on the closing edge of a block belongs to that block, with an offset equal to n.
    // With 256 frame blocks, for example, a release at 256 goes into the first block at offset
    // 256. A release at the very end needs this, since no later block would carry it.
    while (given < 2 && events[given].frame <= t + n) {
      due[count].body = events[given].command;
      due[count].offset = events[given].frame - t;
      ++count;
      ++given;
    }
    const synth::BlockOutcome outcome =
        synth::render_loop::render_engine_block(engine, std::span<float>(left, n), std::span<float>(right, n),
                                                std::span<const synth::TimedEngineCommand>(due, count));
    if (const auto refused = outcome.offset_error()) return std::unexpected(synth::display_text(*refused));
    // All three conditions are needed: a short block would leave stale samples in the buffers, and
    // an uncommitted command would mean the reference lacks a note start or release.
    if (outcome.status() != synth::BlockOutcome::Status::Completed || outcome.completed_host_frames() != n ||
        outcome.committed() != count) {
      return std::unexpected(std::string(kReferencePrefixes));
    }
    for (std::size_t i = 0; i < n; ++i) {
      pcm.push_back(left[i]);
      pcm.push_back(right[i]);
    }
    t += n;
  }
  return pcm;
}

// Gives the root mean square difference over single samples, not frames. For {0.5, 0} against {0,
// 0} the sum is 0.25, the mean 0.125 and the result about 0.354.
std::expected<double, std::string> compare_pcm(std::span<const float> a, std::span<const float> b) {
  if (a.size() != b.size()) return std::unexpected(std::string(kUnequalDuration));
  double sum = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const float d = a[i] - b[i];
    sum += static_cast<double>(d) * static_cast<double>(d);
  }
  // Two empty buffers have equal size and reach this point; the divisor of 1 makes them compare as
  // 0 instead of dividing zero by zero.
  const double length = a.empty() ? 1.0 : static_cast<double>(a.size());
  return std::sqrt(sum / length);
}

std::expected<void, std::string> write_memory_wav(const std::filesystem::path& path, const ObservedRender& render) {
  // An existing file is emptied at once, so a later failure leaves a partial file behind.
  // O_NOFOLLOW refuses a link as the last path component. The descriptor is declared before the
  // writer and the sink, so it is closed after both are gone.
  base::fs::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (fd.get() < 0) return std::unexpected(base::fs::error_at(errno, path));
  audio::FdByteWriter writer(fd.get(), path);
  auto sink = audio::WavFileSink::create(writer, render.sample_rate);
  if (!sink) return std::unexpected(audio::display_text(sink.error()));
  constexpr std::size_t kChunkFrames = 1024;
  float left[kChunkFrames];
  float right[kChunkFrames];
  const std::size_t total = render.pcm.size() / 2;
  // Splits the interleaved samples back into two channels, a chunk at a time: 2500 frames go out
  // as 1024, 1024 and 452.
  for (std::size_t start = 0; start < total; start += kChunkFrames) {
    const std::size_t n = total - start < kChunkFrames ? total - start : kChunkFrames;
    for (std::size_t i = 0; i < n; ++i) {
      left[i] = render.pcm[2 * (start + i)];
      right[i] = render.pcm[2 * (start + i) + 1];
    }
    auto written = sink->write_block(std::span<const float>(left, n), std::span<const float>(right, n));
    if (!written) return std::unexpected(audio::display_text(written.error()));
  }
  // Finalizing consumes the sink and can fail by itself, so success is reported only after it.
  auto finished = std::move(*sink).finalize();
  if (!finished) return std::unexpected(audio::display_text(finished.error()));
  return {};
}

}  // namespace render
}  // namespace engine::acceptance
