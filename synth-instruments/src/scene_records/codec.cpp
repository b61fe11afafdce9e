/*
 * Appends scene data to a byte buffer of bounded size, with integers in little-endian order and
 * floats stored by their bits. Each write goes through reserve, which makes room beforehand and
 * lets the size limit and a failed allocation end in the same error. Larger records are chains of
 * small appends that stop at the first failure, so a failed record can leave its earlier fields in
 * the buffer.
 */
#include "synth/scene_records/codec.hpp"

#include <bit>
#include <new>
#include <stdexcept>

#include "synth/trigger_delay/clock/transport.hpp"

namespace synth {

std::string_view display_text(SceneAppendError error) noexcept {
  switch (error) {
    case SceneAppendError::LimitReached:
      return "scene exceeds its bounded document/assets/notes limit";
  }
  return "scene exceeds its bounded document/assets/notes limit";
}

namespace scene_codec {

namespace {

constexpr SceneAppend kFull = std::unexpected(SceneAppendError::LimitReached);

// Makes room for n more bytes within the limit. Capacity grows
// geometrically (never past the limit), so appending byte by byte stays
// linear; when the larger reservation is refused the exact one is tried.
bool reserve(SceneBuffer& buffer, std::size_t n) noexcept {
  const std::size_t size = buffer.size();
  // The size is tested first so that the subtraction cannot wrap, and comparing n with the
  // remaining room avoids an overflow in size + n.
  if (size > SCENE_BUFFER_LIMIT || n > SCENE_BUFFER_LIMIT - size) return false;
  const std::size_t needed = size + n;
  if (needed <= buffer.capacity()) return true;
  std::size_t grown = buffer.capacity() * 2;
  if (grown < 64) grown = 64;
  if (grown > SCENE_BUFFER_LIMIT) grown = SCENE_BUFFER_LIMIT;
  // A large append can need more than doubling gives: 1000 bytes into a buffer without capacity
  // ask for 1000, not 64.
  if (grown < needed) grown = needed;
  try {
    buffer.reserve(grown);
    return true;
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  // A failed reserve leaves the vector unchanged, so a second attempt with the smaller size can
  // follow.
  try {
    buffer.reserve(needed);
    return true;
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return false;
}

template <class T>
SceneAppend put_le(T value, SceneBuffer& buffer) noexcept {
  if (!reserve(buffer, sizeof(T))) return kFull;
  // The room is already there, so push_back does not allocate and nothing is thrown out of this
  // noexcept function. The 32-bit value 0x01020304 is written as 04 03 02 01.
  for (std::size_t i = 0; i < sizeof(T); ++i) buffer.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  return {};
}

// Room is made word by word, so a failure partway keeps the words already appended.
template <std::size_t N>
SceneAppend put_words(const std::array<std::uint32_t, N>& words, SceneBuffer& buffer) noexcept {
  for (const std::uint32_t word : words) {
    if (auto appended = put_u32(word, buffer); !appended) return appended;
  }
  return {};
}

}  // namespace

SceneAppend put_u8(std::uint8_t value, SceneBuffer& buffer) noexcept { return put_le(value, buffer); }

SceneAppend put_u32(std::uint32_t value, SceneBuffer& buffer) noexcept { return put_le(value, buffer); }

SceneAppend put_u64(std::uint64_t value, SceneBuffer& buffer) noexcept { return put_le(value, buffer); }

SceneAppend put_bytes(std::span<const std::uint8_t> bytes, SceneBuffer& buffer) noexcept {
  if (bytes.empty()) return {};
  if (!reserve(buffer, bytes.size())) return kFull;
  buffer.insert(buffer.end(), bytes.begin(), bytes.end());
  return {};
}

SceneAppend put_f32(float value, SceneBuffer& buffer) noexcept {
  return put_u32(std::bit_cast<std::uint32_t>(value), buffer);
}

SceneAppend put_u32x4(const std::array<std::uint32_t, 4>& words, SceneBuffer& buffer) noexcept {
  return put_words(words, buffer);
}

SceneAppend put_u32x11(const std::array<std::uint32_t, 11>& words, SceneBuffer& buffer) noexcept {
  return put_words(words, buffer);
}

// The eleven words take 44 bytes, and the trailing bytes follow without padding.
SceneAppend put_settings_record(const SceneSettingsRecord& record, SceneBuffer& buffer) noexcept {
  if (auto words = put_u32x11(record.words, buffer); !words) return words;
  for (const std::uint8_t byte : record.trailing) {
    if (auto appended = put_u8(byte, buffer); !appended) return appended;
  }
  return {};
}

SceneAppend put_optional_u64(std::optional<std::uint64_t> value, SceneBuffer& buffer) noexcept {
  // An absent value is a single 0 byte, and a present one is a 1 followed by eight bytes. This
  // return serves both a failed write and an absent value, for which `presence` holds success.
  if (auto presence = put_u8(value ? 1 : 0, buffer); !presence || !value) return presence;
  return put_u64(*value, buffer);
}

// Takes 3 bytes when position and tempo are both absent and 9 + 9 + 1 = 19 when both are present.
SceneAppend put_transport_update(const TransportUpdate& update, SceneBuffer& buffer) noexcept {
  const auto bits = [](std::optional<double> value) -> std::optional<std::uint64_t> {
    if (!value) return std::nullopt;
    return std::bit_cast<std::uint64_t>(*value);
  };
  if (auto position = put_optional_u64(bits(update.position), buffer); !position) return position;
  if (auto tempo = put_optional_u64(bits(update.tempo), buffer); !tempo) return tempo;
  return put_u8(update.running, buffer);
}

}  // namespace scene_codec

}  // namespace synth
