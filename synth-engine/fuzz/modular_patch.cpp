// Modular patches built from arbitrary bytes (with samples of 1 to 65536
// frames holding huge, tiny and subnormal values) go through the schema
// gates, the patch compiler, the storage recipe and the patch writer, and
// are written as one-track scenes. Nothing crashes; every compiler refusal
// has its text, and the same patch compiles to the same program each time;
// every compiled patch plans, to the same recipe each time, whose total is
// its voice and shared parts and whose grain windows keep to their frame
// budget; every compiled patch that renders block by block builds an
// instrument that plays a note into 64 finite frames; every scene written stays below the buffer ceiling, every scene
// refusal is one of its three texts, and equal inputs give equal bytes.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "synth/modular/compile/compile.hpp"
#include "synth/modular/patch/json.hpp"
#include "synth/modular/patch/patch.hpp"
#include "synth/modular/patch/schema.hpp"
#include "synth/modular/host/instrument.hpp"
#include "synth/modular/provision/recipe.hpp"
#include "synth/scene/encoding.hpp"

namespace {

using namespace synth;

class Bytes {
 public:
  Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const noexcept { return at_ >= size_; }
  std::uint8_t next() noexcept { return at_ < size_ ? data_[at_++] : 0; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

PrecisionLaw law(std::uint8_t flags, int bit) {
  return (flags >> bit & 1) != 0 ? PrecisionLaw::Binary64 : PrecisionLaw::LegacyF32;
}

ModularPatch patch_from(Bytes& in) {
  PatchBuilder builder(in.next() % 50);
  const std::uint8_t flags = in.next();
  builder.precision(law(flags, 0), law(flags, 1), law(flags, 2), law(flags, 3),
                    (flags & 16) != 0 ? ControlPrecision::Precise : ControlPrecision::LegacyF32);
  const std::size_t nodes = in.next() % 12;
  for (std::size_t i = 0; i < nodes && !in.empty(); ++i) {
    NodeKind kind;
    kind.type = static_cast<NodeType>(in.next() % kNodeTypeCount);
    kind.waveform = in.next() % 5;
    kind.mode = in.next() % 8;
    kind.count = in.next();
    kind.minimum_frequency_hz = in.next();
    kind.asset = in.next() % 3;
    builder.node(static_cast<NodeId>(i + 1), kind);
    PatchNode& node = builder.last_node();
    const std::uint8_t laws = in.next();
    node.phase_source_law = static_cast<PhaseSourceLaw>(laws % 3);
    node.filter_numerics = (laws & 4) != 0 ? NumericsMode::Binary64 : NumericsMode::Original;
    if ((laws & 8) != 0) node.stochastic_identity = laws;
    if ((laws & 16) != 0) node.sync_filter = SyncFilter::Cubic;
    const std::size_t parameters = in.next() % 4;
    for (std::size_t p = 0; p < parameters; ++p) {
      builder.parameter(ParameterId{in.next(), in.next()}, static_cast<double>(static_cast<std::int8_t>(in.next())));
    }
  }
  const std::size_t cables = in.next() % 4;
  for (std::size_t i = 0; i < cables; ++i) {
    builder.cable(NodePort{in.next() % 13u, in.next()}, NodePort{in.next() % 13u, in.next()}, in.next() / 16.0);
  }
  if ((in.next() & 1) != 0) {
    builder.modulation(NodePort{1, 0}, ParameterKey{in.next() % 13u, ParameterId{in.next(), in.next()}});
  }
  if ((in.next() & 1) != 0) {
    builder.macro(in.next() % 10, in.next() / 255.0).route(ParameterKey{1, ParameterId{in.next(), in.next()}}, 0.5);
  }
  builder.output(in.next() % 13);
  ModularPatch patch = builder.build();
  patch.name = std::string(1, static_cast<char>(in.next()));
  if ((in.next() & 1) != 0) patch.wavetables.push_back(PatchWavetable{WavetableId{1}, {std::vector<float>(8, 0.5f)}});
  if ((in.next() & 1) != 0) patch.play_mode = PlayMode::mono(kFallbackMonoConfig);
  const std::uint8_t assets = in.next();
  if ((assets & 1) != 0) {
    std::vector<SpectrumPartial> frame(in.next() % 6, SpectrumPartial{1.0f, 0.5f, in.next() / 64.0f});
    patch.spectra.push_back(PatchSpectrum{SpectrumId{in.next() % 3u}, {frame}});
  }
  if ((assets & 2) != 0) {
    PatchTuning::Scale scale;
    const std::size_t steps = in.next() % 4;
    for (std::size_t i = 0; i < steps; ++i) scale.scale.intervals.push_back({ScaleInterval::Cents{in.next() * 10.0}});
    scale.mapping.reference_key = in.next() & 127;
    for (std::size_t i = 0, n = in.next() % 4; i < n; ++i) {
      const std::uint8_t d = in.next();
      scale.mapping.degrees.push_back(d == 255 ? std::nullopt : std::optional<std::int32_t>(d % 8));
    }
    patch.tuning.value = std::move(scale);
  }
  if ((assets & 4) != 0) patch.tuning_controls.transpose_semitones = static_cast<std::int8_t>(in.next());
  if ((assets & 8) != 0) {
    PatchWavetable table{WavetableId{in.next() % 3u}, {}};
    for (std::size_t i = 0, n = in.next() % 3; i < n; ++i) table.frames.push_back(std::vector<float>(in.next() % 9, 0.25f));
    patch.wavetables.push_back(std::move(table));
  }
  if ((assets & 16) != 0) {
    PatchSample sample;
    sample.id = SampleId{in.next() % 3u};
    sample.sample_rate = 8000u + 1000u * in.next();
    sample.channels = 1 + in.next() % 2;
    sample.edge = (in.next() & 1) != 0 ? SampleEdge::Periodic : SampleEdge::Clamp;
    const std::size_t frames = 1 + (std::size_t{in.next()} | std::size_t{in.next()} << 8);
    const float values[] = {0.0f, 1e30f, -1e30f, std::numeric_limits<float>::denorm_min(), -1e-40f, 0.5f, -1.0f};
    const std::uint8_t pattern = in.next();
    sample.pcm.resize(frames * sample.channels);
    for (std::size_t i = 0; i < sample.pcm.size(); ++i) sample.pcm[i] = values[(i * (pattern | 1) + pattern) % 7];
    patch.samples.push_back(std::move(sample));
  }
  return patch;
}

bool known_refusal(const std::string& text) {
  return text == "scene exceeds its bounded document/assets/notes limit" ||
         text == "unsupported scene schema or engine/work-model contract" ||
         std::string_view(text).starts_with("invalid scene description: ");
}

}  // namespace

// The storage recipe of a compiled patch, twice.
void plan_patch(const std::shared_ptr<const CompiledPatch>& program, Bytes& in) {
  const float rates[] = {48000.0f, 44100.0f, 8000.0f, 384000.0f, 1e9f, std::numeric_limits<float>::quiet_NaN()};
  const float rate = rates[in.next() % 6];
  const std::uint64_t voices = in.next() % 70;
  const bool checkpoint = (in.next() & 1) != 0;
  const auto first = StorageRecipe::plan(program, rate, voices, checkpoint);
  const auto second = StorageRecipe::plan(program, rate, voices, checkpoint);
  // The compiler refuses every graph the planner could not lay out.
  if (!first || !second) std::abort();
  const StorageRecipe& r = *first;
  if (!(r.total == second->total) || !(r.shared_size == second->shared_size)) std::abort();
  const auto sum = r.voice_size.checked_add(r.shared_size);
  if (!sum || !(*sum == r.total)) std::abort();
  if (r.grain_windows.slots.size() != program->nodes.size()) std::abort();
  if (r.grain_windows.value_bytes > GrainWindowPlan::kFrameBudget * 8) std::abort();
  ModularInstrument instrument = ModularInstrument::build(program, rate, 1 + voices % 4);
  // Patches that read a phase through the moment law render frame by frame
  // through the staged storage they are built with.
  if (r.voices.moment20 && instrument.staged_block_render() == nullptr) std::abort();
  const std::uint8_t key = in.next();
  instrument.note_on(key, static_cast<float>(static_cast<std::int8_t>(in.next())), 0.8f);
  float left[64] = {};
  float right[64] = {};
  instrument.render(left, right);
  for (std::size_t i = 0; i < 64; ++i) {
    if (!std::isfinite(left[i]) || !std::isfinite(right[i])) std::abort();
  }
  // Only a frame-by-frame render can stop, and then with a typed cause.
  const RenderReport& report = instrument.last_render_report();
  if (report.complete() ? report.frames != 64 : !r.voices.moment20 || report.frames >= 64) std::abort();
  if (!report.complete() && display_text(*report.failure).empty()) std::abort();
}

// The gates, the compiler and the writer over one patch.
void compile_patch(const ModularPatch& patch, Bytes& in) {
  (void)validate_patch_feature_gates(patch);
  const auto first = CompiledPatch::compile(patch);
  const auto second = CompiledPatch::compile(patch);
  if (first.has_value() != second.has_value()) std::abort();
  if (first) {
    const CompiledPatch& a = **first;
    const CompiledPatch& b = **second;
    if (a.evaluation_order != b.evaluation_order || a.signal_count != b.signal_count ||
        a.node_count() != b.node_count() || a.key_frequencies != b.key_frequencies || !(a.work_model == b.work_model)) {
      std::abort();
    }
    if (a.node_count() > 128 || a.wavetables.size() > kMaximumWavetableEntries) std::abort();
    plan_patch(*first, in);
  } else if (display_text(first.error()).empty() || display_text(first.error()) != display_text(second.error())) {
    std::abort();
  }
  std::string text;
  (void)write_modular_patch(patch, text);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes in(data, size);
  const std::uint8_t version_byte = in.next();
  EngineSettings config;
  TrackSettings track;
  const auto patch = std::make_shared<const ModularPatch>(patch_from(in));
  compile_patch(*patch, in);
  track.instrument.settings = ModularBuild{patch};
  config.tracks.push_back(std::move(track));
  const EngineBudgetSettings settings;
  // Mostly the version preparation would choose; sometimes any version.
  const std::uint32_t version =
      (version_byte & 1) != 0 ? version_byte / 4 : scene_codec::choose_version(config, settings);

  const auto first = scene_codec::encode_scene(48000, config, settings, version);
  const auto second = scene_codec::encode_scene(48000, config, settings, version);
  if (first.has_value() != second.has_value()) std::abort();
  if (first) {
    if (first->size() >= SCENE_BUFFER_LIMIT || *first != *second) std::abort();
  } else if (!known_refusal(display_text(first.error())) || display_text(first.error()) != display_text(second.error())) {
    std::abort();
  }
  return 0;
}
