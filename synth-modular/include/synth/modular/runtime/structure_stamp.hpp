#pragma once
// A number naming one structure of a voice's node records (their kinds and
// laws, array lengths, overlays and voice-level shapes). No two structures
// are given the same number: a voice takes a new one when it is built,
// moved (both ends) or given a mapping, the only events that change its
// records' structure. Two stamps that still read as they did when a
// checkpoint copy checked the pair therefore name structures that still
// match.
#include <cstdint>

namespace synth {

class StructureStamp {
 public:
  StructureStamp() noexcept : value_(next()) {}
  StructureStamp(StructureStamp&& other) noexcept : value_(next()) { other.renew(); }
  StructureStamp& operator=(StructureStamp&& other) noexcept {
    renew();
    other.renew();
    return *this;
  }
  StructureStamp(const StructureStamp&) = delete;
  StructureStamp& operator=(const StructureStamp&) = delete;

  void renew() noexcept { value_ = next(); }
  // Never 0.
  std::uint64_t value() const noexcept { return value_; }

 private:
  // Lock-free; a mapping install takes one on the audio thread.
  static std::uint64_t next() noexcept;

  std::uint64_t value_;
};

}  // namespace synth
