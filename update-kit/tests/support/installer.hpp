/*
 * Makes repeatable pseudo-random installer bytes and a release record whose size and digest are
 * computed from them, so the two agree.
 */
#pragma once
// Installer bytes with their digest and release record.
#include <cstdint>
#include <string>

#include "base/sha256.hpp"
#include "update/release/platform.hpp"

namespace update_test {

inline std::string installer_bytes(std::size_t size, std::uint32_t seed = 1) {
  std::string bytes(size, '\0');
  std::uint32_t x = seed;
  for (char& c : bytes) {
    x = x * 1664525u + 1013904223u;
    // Keeps the top byte, since the low bits of a generator modulo 2^32 repeat after short
    // periods.
    c = static_cast<char>(x >> 24);
  }
  return bytes;
}

// `base` must not end in a slash, because the path appended to it starts with one.
inline update::Download record_for(const std::string& bytes, const std::string& base) {
  update::Download d;
  d.version = "0.3.0";
  d.file_name = "tavrino-0.3.0-linux-x64.AppImage";
  d.size = bytes.size();
  d.sha256 = base::sha256_hex(bytes);
  d.url = base + "/downloads/tavrino/" + d.file_name;
  d.platform = "linux-x64";
  d.architecture = "x86_64";
  d.kind = "appimage";
  return d;
}

} // namespace update_test
