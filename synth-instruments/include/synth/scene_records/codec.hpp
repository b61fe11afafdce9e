#pragma once
// The byte appenders of the binary scene encoding. Every appender keeps the
// buffer at or below SCENE_BUFFER_LIMIT bytes; a single append that does not
// fit, or whose memory cannot be reserved, fails and writes nothing. A
// composite append stops at its first failing part and keeps the parts
// before it (the encoder then abandons the buffer). Integers are written
// little-endian; a binary32 as its bit pattern through put_u32.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace synth {

struct TransportUpdate;

inline constexpr std::size_t SCENE_BUFFER_LIMIT = std::size_t{1} << 28;

enum class SceneAppendError : std::uint8_t {
  // The buffer would pass SCENE_BUFFER_LIMIT or cannot grow.
  LimitReached,
};

std::string_view display_text(SceneAppendError error) noexcept;

using SceneBuffer = std::vector<std::uint8_t>;
using SceneAppend = std::expected<void, SceneAppendError>;

// The settings record of eleven 32-bit words and three trailing bytes.
struct SceneSettingsRecord {
  std::array<std::uint32_t, 11> words{};
  std::array<std::uint8_t, 3> trailing{};
};

namespace scene_codec {

SceneAppend put_u8(std::uint8_t value, SceneBuffer& buffer) noexcept;
SceneAppend put_u32(std::uint32_t value, SceneBuffer& buffer) noexcept;
SceneAppend put_u64(std::uint64_t value, SceneBuffer& buffer) noexcept;
// A run of bytes as given; an empty run always succeeds.
SceneAppend put_bytes(std::span<const std::uint8_t> bytes, SceneBuffer& buffer) noexcept;
// put_u32 of the binary32 bit pattern.
SceneAppend put_f32(float value, SceneBuffer& buffer) noexcept;
SceneAppend put_u32x4(const std::array<std::uint32_t, 4>& words, SceneBuffer& buffer) noexcept;
SceneAppend put_u32x11(const std::array<std::uint32_t, 11>& words, SceneBuffer& buffer) noexcept;
// The eleven words, then the three trailing bytes.
SceneAppend put_settings_record(const SceneSettingsRecord& record, SceneBuffer& buffer) noexcept;
// A presence byte (0 or 1), then the value when present.
SceneAppend put_optional_u64(std::optional<std::uint64_t> value, SceneBuffer& buffer) noexcept;
// The position and the tempo each as an optional binary64 bit pattern, then
// the running byte: 3 to 19 bytes.
SceneAppend put_transport_update(const TransportUpdate& update, SceneBuffer& buffer) noexcept;

}  // namespace scene_codec

}  // namespace synth
