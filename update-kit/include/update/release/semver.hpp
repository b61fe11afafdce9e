#pragma once
// Semantic versions (2.0.0): strict parsing and precedence.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace update::release {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;   // dot-separated pre-release identifiers
  std::vector<std::string> build; // dot-separated build metadata identifiers

  // major.minor.patch, then "-" pre-release and "+" build when present.
  std::string text() const;
  bool operator==(const Version&) const = default;
};

// Strict: no "v", no blanks, no leading zeros in numbers or numeric
// pre-release identifiers, identifiers of [0-9A-Za-z-] and never empty.
std::optional<Version> parse_version(std::string_view text);

// Precedence (major, minor, patch, pre-release), then build metadata
// compared the same way, a version without it ordering first.
std::strong_ordering compare(const Version& a, const Version& b);

} // namespace update::release
