/*
 * Prepares patch samples for playback and adapts a sample player and a granular cloud to the node
 * interface. Interleaved PCM is first split into channels and prepared once, then both node types
 * are created from that result and its root frequency. On each process call a node maps controls
 * and inputs to settings, derives a playback rate from the tuned frequency, renders one frame and
 * scales it by level. The tuning cache is part of the node state, so checkpoint copies carry it
 * along with the engine.
 */
#include "synth/modular/nodes/adapters/sample.hpp"

#include <cmath>
#include <utility>

#include "base/invariant.hpp"
#include "base/num.hpp"
#include "synth/modular/nodes/controls/values/physical.hpp"
#include "synth/modular/patch/patch.hpp"
#include "synth/sample/prepared/levels.hpp"

namespace synth {

namespace {

using physical::control_byte;

// The playback rate: the signed speed (summed and held to +-4 in binary32)
// times the tuned frequency over the root frequency (binary64).
double playback_rate(float speed, float speed_offset, float frequency, double root_frequency) noexcept {
  const float signed_speed = base::fclamp(speed + speed_offset, -4.0f, 4.0f);
  // The limit applies to speed before the pitch ratio, so the result can exceed 4: speed 1 with
  // offset 0.5 at 440 over a root of 220 gives 3, while speed 4 gives 8.
  return static_cast<double>(signed_speed) * (static_cast<double>(frequency) / root_frequency);
}

bool high(float x) noexcept { return x >= 0.5f; }

float input(std::span<const float> inputs, std::size_t k) noexcept { return k < inputs.size() ? inputs[k] : 0.0f; }

}  // namespace

std::expected<PreparedPatchSample, Invalid> prepare_patch_sample(const PatchSample& source,
                                                                 const dsp::sample_sinc::SincReader& reader) {
  const std::size_t channels = source.channels;
  // The channel test comes first because the count is a divisor below. The second test demands at
  // least one whole frame.
  if (channels == 0 || source.pcm.size() < channels) return std::unexpected(Invalid{"prepared sample has frames"});
  // Integer division drops an incomplete last frame: 7 values in 2 channels make 3 frames.
  const std::size_t frames = source.pcm.size() / channels;
  auto asset = std::make_shared<sample::SampleAsset>();
  asset->sample_rate = source.sample_rate;
  asset->left.resize(frames);
  // Mono leaves the right channel empty instead of duplicating the left; channels past the second
  // are not copied.
  if (channels > 1) asset->right.resize(frames);
  for (std::size_t f = 0; f < frames; ++f) {
    asset->left[f] = source.pcm[f * channels];
    if (channels > 1) asset->right[f] = source.pcm[f * channels + 1];
  }
  auto prepared = sample::sample_preparation::prepare(asset, source.edge, reader);
  if (!prepared) return std::unexpected(prepared.error());
  PreparedPatchSample out;
  out.sample = std::move(prepared->sample);
  out.root_frequency = static_cast<double>(source.root_frequency);
  out.storage = prepared->storage;
  return out;
}

std::expected<PreparedPatchSample, Invalid> prepare_patch_sample(const PatchSample& source) {
  // The reader is built on the first call and shared by later ones; C++ makes this initialisation
  // thread-safe.
  static const dsp::sample_sinc::SincReader reader = dsp::sample_sinc::make_sinc_reader();
  return prepare_patch_sample(source, reader);
}

// ---- sample player ----

sample::SamplePlayerSettings sample_player_node::settings(std::span<const float> c, std::span<const float> in) noexcept {
  sample::SamplePlayerSettings s;
  s.sample_start = c[5];
  s.sample_end = c[6];
  s.sample_offset = c[7];
  s.crossfade = c[9] + in[7];
  s.crossfade_curve = c[10];
  const std::uint8_t mode = control_byte(c[8]);
  // Modes above 2 fall back to 2, so a control byte of 7 selects loop mode 2.
  s.loop_mode = mode > 2 ? 2 : mode;
  s.retrigger = high(c[11]) ? 1 : 0;
  // Either the control or the input can freeze playback; both must be low to let it run.
  s.freeze = high(c[12]) || high(in[9]) ? 1 : 0;
  return s;
}

SamplePlayerNode sample_player_node::create(const PreparedPatchSample& sample, double voice_rate) noexcept {
  SamplePlayerNode node{sample.root_frequency, TuningCache{}, sample::SamplePlayer::create(sample.sample, voice_rate)};
  node.player.reset();
  return node;
}

void sample_player_node::process(SamplePlayerNode& node, std::span<const float> in, std::span<const float> c,
                                 std::span<float> out) noexcept {
  if (c.size() < kControls || in.size() < kInputs || out.size() < kOutputs) {
    base::invariant_failure_abort("sample player node reads 15 controls and 10 inputs and writes 4 outputs");
  }
  const sample::SamplePlayerSettings s = settings(c, in);
  const float frequency = tuning_law::frequency_input(node.tuning, in, c);
  const double rate = playback_rate(c[4], in[3], frequency, node.root_frequency);
  // Input 4 is scaled by its depth control and added to a fixed displacement: input 0.5, depth 0.2
  // and base 0.1 give 0.2.
  const float displacement = in[4] * c[14] + c[13];
  const sample::SamplePlayerFrame frame = node.player.render(s, rate, displacement, high(in[5]), high(in[6]));
  // A zero on input 8 silences both audio outputs, but the player has already advanced and the
  // position and finished outputs still update.
  const float level = c[3] * in[8];
  out[0] = frame.left * level;
  out[1] = frame.right * level;
  const std::uint64_t frames = node.player.sample().asset()->frame_count();
  // Dividing by the last frame index makes the position reach 1 on the final frame: playhead 50 of
  // 101 frames gives 0.5. A single frame uses 1.0 to avoid dividing by zero.
  const double last = frames > 1 ? static_cast<double>(frames - 1) : 1.0;
  out[2] = static_cast<float>(base::fclamp(frame.playhead / last, 0.0, 1.0));
  out[3] = frame.finished ? 1.0f : 0.0f;
}

void sample_player_node::note_start(SamplePlayerNode& node, bool gate_cabled) noexcept {
  // With a gate cabled, the note itself does not start the player.
  if (!gate_cabled) node.player.start_note();
}

void sample_player_node::reset(SamplePlayerNode& node) noexcept { node.player.reset(); }

void sample_player_node::copy_from_checkpoint(SamplePlayerNode& live, const SamplePlayerNode& twin) noexcept {
  live.root_frequency = twin.root_frequency;
  live.tuning = twin.tuning;
  live.player.copy_from(twin.player);
}

// ---- granular ----

sample::GranularSettings granular_node::settings(std::span<const float> c, std::span<const float> in) noexcept {
  sample::GranularSettings s;
  s.region_start = c[6];
  s.region_end = c[7];
  // The input moves the scan position by its depth control: base 0.25, input 0.5 and depth 0.2
  // give 0.35.
  s.scan_position = c[5] + input(in, 4) * c[26];
  s.scan_rate = c[21];
  s.density = c[8] + input(in, 5);
  s.interval_spread = c[16];
  s.duration = c[9] + input(in, 6);
  s.duration_spread = c[15];
  s.position_spread = c[10];
  s.pitch_spread = c[11];
  s.reverse_probability = c[17];
  s.pan = c[12] + input(in, 9);
  s.pan_spread = c[13];
  s.gain_spread = c[14];
  s.window_width = c[19];
  s.window_peak = c[20];
  s.seed = base::saturating_cast<std::uint32_t>(c[25]);
  const std::uint8_t shape = control_byte(c[18]);
  // Limiting the byte to 3 before the cast keeps the enum value within 0 to 3.
  s.window_shape = static_cast<sample::GrainWindowShape>(shape > 3 ? 3 : shape);
  const std::uint8_t boundary = control_byte(c[24]);
  s.boundary = boundary > 2 ? 2 : boundary;
  s.restart_on_note = high(c[22]) ? 1 : 0;
  s.freeze = high(c[23]) || high(input(in, 10)) ? 1 : 0;
  return s;
}

// Works from the controls alone, as no input values exist at planning time. The settings are
// sanitized first so that the comparisons and the division below use the limited values.
std::optional<sample::GrainWindow> GranularNode::plan_birth_window(double rate, std::uint32_t capacity,
                                                                   std::span<const float> controls) noexcept {
  if (controls.size() < granular_node::kControls) {
    base::invariant_failure_abort("granular node plans from 27 controls");
  }
  const sample::GranularSettings s = granular_node::settings(controls, {}).sanitized();
  const double r = sample::engine_rate(rate);
  // With no spread, births are evenly spaced and the time spanned by a full set of grains can be
  // computed directly. The density test also guards the division.
  if (s.interval_spread == 0.0f && s.duration_spread == 0.0f && s.density > 0.0f) {
    const auto layout = sample::GrainStorageLayout::for_grains(capacity);
    if (!layout) base::invariant_failure_abort("compiled grain capacity is valid");
    const double masked = static_cast<double>(layout->mask + 1);
    // Births lie r / density samples apart, so capacity births span r * capacity / density. At r
    // 48000, capacity 64 and density 100 that is 30720 samples; a masked range of 32768 covers it
    // and no window is returned.
    if (masked >= r * static_cast<double>(capacity) / static_cast<double>(s.density)) return std::nullopt;
  }
  return sample::fixed_birth_window(s, r);
}

// Adds up the bytes and allocations for one node of this capacity, starting with the node object
// itself as one allocation.
dsp::StorageSize granular_node::state_storage(std::uint32_t capacity) noexcept {
  const auto layout = sample::GrainStorageLayout::for_grains(capacity);
  if (!layout) base::invariant_failure_abort("compiled grain capacity is valid");
  dsp::StorageSize size{sizeof(GranularNode), 1};
  const auto add = [&size](std::uint64_t count, std::uint64_t bytes) {
    // An empty array adds neither bytes nor an allocation.
    if (count == 0) return;
    size.bytes += count * bytes;
    size.allocations += 1;
  };
  add(layout->grains, sizeof(sample::GrainVoice));
  add(layout->descriptor_slots, sizeof(sample::GrainWindowCache::Descriptor));
  add(layout->value_entries, sizeof(sample::GrainWindowCache::Entry));
  return size;
}

// The bound table is moved into the storage and the storage into the cloud, so the finished node
// owns both. The capacity must already be valid, since a failed layout aborts.
GranularNode granular_node::create(const PreparedPatchSample& sample, double voice_rate, std::uint32_t capacity,
                                   std::uint32_t salt, std::optional<sample::BirthBoundTable> table) {
  const auto layout = sample::GrainStorageLayout::for_grains(capacity);
  if (!layout) base::invariant_failure_abort("compiled grain capacity is valid");
  sample::GrainCloudStorage storage = sample::GrainCloudStorage::allocate(*layout, std::move(table));
  return GranularNode{sample::GrainCloud::create(sample.sample, voice_rate, *layout, salt, std::move(storage)),
                      sample.root_frequency, TuningCache{}};
}

void granular_node::process(GranularNode& node, std::span<const float> in, std::span<const float> c,
                            std::span<float> out) noexcept {
  if (c.size() < kControls || in.size() < kInputs || out.size() < kOutputs) {
    base::invariant_failure_abort("granular node reads 27 controls and 12 inputs and writes 5 outputs");
  }
  const sample::GranularSettings s = settings(c, in);
  const float frequency = tuning_law::frequency_input(node.tuning, in, c);
  const double rate = playback_rate(c[4], in[3], frequency, node.root_frequency);
  const sample::GrainCloudFrame frame = node.cloud.render(s, rate, high(in[7]), high(in[8]));
  // As in the sample player, level scales just the audio; the grain count, launch flag and scan
  // position are unaffected.
  const float level = c[3] * in[11];
  out[0] = frame.left * level;
  out[1] = frame.right * level;
  out[2] = static_cast<float>(frame.active);
  out[3] = frame.launched ? 1.0f : 0.0f;
  out[4] = static_cast<float>(frame.scan_position);
}

void granular_node::note_start(GranularNode& node, bool gate_cabled) noexcept {
  // A cabled gate takes precedence over the note here too.
  if (!gate_cabled) node.cloud.start_note();
}

void granular_node::reset(GranularNode& node) noexcept { node.cloud.reset(); }

void granular_node::copy_from_checkpoint(GranularNode& live, const GranularNode& twin) noexcept {
  live.cloud.copy_from(twin.cloud);
  live.root_frequency = twin.root_frequency;
  live.tuning = twin.tuning;
}

}  // namespace synth
