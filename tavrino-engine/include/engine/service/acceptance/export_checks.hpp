#pragma once
// The checks the self-test runs on every composition file it exports: the
// MIDI notes compared with the source schedule rebuilt at 384 kHz, a
// structural walk of the SMF bytes, and a RIFF reader for the WAV files.
// The walker and the reader share no code with the writers or the decoder;
// only the note comparison reads the file through the product's decoder.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "engine/domain/model/document.hpp"
#include "engine/service/export/records.hpp"
#include "json/value.hpp"

namespace engine::acceptance::artifacts {

inline constexpr std::uint32_t kScheduleRate = 384000;
inline constexpr std::uint64_t kFramesPerMinute = 23040000;  // one beat at 1 BPM at kScheduleRate
inline constexpr double kTimingTolerance = 0.0001;
inline constexpr std::uint8_t kGuitarProgram = 24;
inline constexpr std::size_t kMidiTracks = 7;

// The MIDI velocity of an attack of `level` (0 to 1): round(level × 127) in
// single precision, halves away from zero, limited to 0..255.
std::uint64_t attack_velocity(float level);

// A variable-length quantity of at most four bytes at `at`, which moves past it.
std::expected<std::uint32_t, std::string> read_smf_quantity(std::span<const std::uint8_t> bytes, std::size_t& at);

// The tick length of every track chunk, in file order, after walking every
// event of the file.
std::expected<std::vector<std::uint64_t>, std::string> check_midi_structure(std::span<const std::uint8_t> bytes);

// Decodes the exported `.mid` file and compares it note by note with the
// schedule of the same document and options; the MIDI verification record.
std::expected<json::Value, std::string> check_midi_exports(const domain::Document& document,
                                                           const exports::ExportOptions& options,
                                                           const std::filesystem::path& midi_file);

// The WAV checks over a file's bytes, and over the file at `wav_file`; the WAV
// verification record.
std::expected<json::Value, std::string> check_wav_bytes(std::span<const std::uint8_t> bytes,
                                                        std::uint64_t expected_frames, std::uint32_t expected_rate,
                                                        bool all_rest);
std::expected<json::Value, std::string> check_wav_export(const std::filesystem::path& wav_file,
                                                         std::uint64_t expected_frames, std::uint32_t expected_rate,
                                                         bool all_rest);

} // namespace engine::acceptance::artifacts
