#pragma once
// The physical string context check: four one-chord projects that sound
// through different tunings, capos and fretted or open strings, published
// through the ordinary export path and read back, with the two helpers every
// self-test check uses.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/domain/model/history.hpp"
#include "engine/infra/audio/runtime/performance.hpp"
#include "engine/service/export/records.hpp"
#include "json/value.hpp"

namespace engine::acceptance::string_context {

// Nothing when `condition` holds, else `message` as the error text.
std::expected<void, std::string> ensure(bool condition, std::string_view message);

// A model whose current document and baseline are copies of `document`, with
// both stacks empty; the opening's validation text when it is refused.
std::expected<domain::Model, std::string> model_for_document(const domain::Document& document);

inline constexpr const char* kSchema = "tavrino.physical-string-context.v1";
inline constexpr const char* kFolder = "string-context";
inline constexpr std::uint32_t kSampleRate = 48000;
inline constexpr std::uint64_t kMusicalFrames = 12000;
inline constexpr std::uint64_t kDeliveryFrames = 60000;
inline constexpr std::size_t kDeliverySamples = 120000;
// The last 100 ms of a delivery hold only silence.
inline constexpr std::size_t kSilentTailSamples = 9600;
inline constexpr double kMinSegmentDifference = 0.0000001;

inline constexpr const char* kLegacyInstrument = "Physical product instrument was replaced by a legacy instrument";
inline constexpr const char* kNotRiffWave = "Physical-string delivery is not a complete RIFF/WAVE file";
inline constexpr const char* kTruncatedChunk = "Truncated physical-string WAV chunk";
inline constexpr const char* kIncompleteFrame = "Physical-string WAV ends in an incomplete stereo frame";
inline constexpr const char* kWrongFormat = "Physical-string WAV must deliver 48-kHz stereo float32 PCM";
inline constexpr const char* kNoData = "Physical-string WAV lacks PCM data";
inline constexpr const char* kMidiChanged = "Same-pitch physical-context fixtures changed musical MIDI";

// One compared stretch of interleaved samples, start included, end excluded.
struct Segment {
  const char* name;
  std::size_t begin;
  std::size_t end;
};
inline constexpr std::array<Segment, 3> kSegments{
    {{"attack", 0, 960}, {"ring", 4800, 14400}, {"release", 24000, 33600}}};

enum class StringState : std::uint8_t { Open, Fret2 };

// The default document at 240 BPM with the tuning and capo, one step of one
// beat holding the six equal strings, validated.
std::expected<domain::Model, std::string> build_fixture(const std::optional<fret::OpenPitches>& custom_tuning,
                                                        std::uint8_t capo, StringState strings);

// Each string's capo pitch, plus the draft's fret where it is fretted.
std::array<std::uint8_t, 6> expected_sounding_pitches(const domain::Document& document);

// The physical string configuration of one prepared string instrument.
struct StringIdentity {
  std::uint8_t base_open_midi = 0;
  std::uint8_t capo = 0;
  std::uint8_t string_index = 0;
};
// The identity of every string instrument, in order; `kLegacyInstrument`
// when one is not the physical guitar string.
std::expected<std::vector<StringIdentity>, std::string> string_identity(
    const audio::PreparedPerformance& performance);

// Little-endian 32-bit floats; the bytes must be whole samples.
std::vector<float> decode_float_samples(std::span<const std::uint8_t> bytes);

// A strict reader, written apart from the WAV writer: the samples of a
// complete RIFF/WAVE file of 48 kHz stereo float32 PCM.
std::expected<std::vector<float>, std::string> read_delivery_wav(std::span<const std::uint8_t> bytes);

// What the PCM checks of a delivery ask: whole length, finite, audible and
// unclipped; `name`'s "physical PCM is silent…" text otherwise.
std::expected<double, std::string> check_delivery_pcm(std::string_view name, std::span<const float> samples);
// The audition equals the delivery sample for sample, and the delivery's last
// 100 ms are exactly zero; `name`'s "WAV differs…" text otherwise.
std::expected<void, std::string> check_matches_audition(std::string_view name, std::span<const float> delivered,
                                                        std::span<const float> audition);

// The options of every delivery: the export defaults played Together (WAV,
// then the same options as MIDI).
exports::ExportOptions delivery_options();

// Writes the folder "string-context" in `output` with each fixture's project,
// WAV and MIDI file and "receipt.json", and returns the receipt.
std::expected<json::Value, std::string> run_physical_string_context(const std::filesystem::path& output);

} // namespace engine::acceptance::string_context
