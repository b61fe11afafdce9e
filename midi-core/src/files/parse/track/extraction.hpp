#pragma once
// Notes of one file track, paired with their offs, grouped by channel.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "smf/reader.hpp"

namespace midi::files {

struct TickNote {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint8_t key = 0;
  std::uint8_t velocity = 0;
};

struct ChannelNotes {
  std::uint8_t channel = 0;
  std::optional<std::uint8_t> program;
  std::vector<TickNote> notes; // by start tick, then key
};

struct ExtractedTrack {
  std::optional<std::string> name;
  std::vector<ChannelNotes> channels; // in the order of each channel's first Note On
};

// The track's data must have been read through once without a fault.
ExtractedTrack extract_notes(std::span<const std::uint8_t> track);

// UTF-8 with every maximal invalid subsequence replaced by U+FFFD.
std::string decode_utf8_lossy(std::span<const std::uint8_t> bytes);

} // namespace midi::files
