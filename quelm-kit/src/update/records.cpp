/*
 * Supplies the wording for software updates: one fixed set of English texts, a version label and a
 * download size label, none of which depends on the others.
 */
#include "kit/update/records.hpp"

#include <cstdio>

namespace kit::update {

Download release::copy_record(const Download& record) { return record; }

const UpdateTexts& UpdateTexts::english() {
  // Built on the first call and kept until the program exits, so callers may hold on to the
  // returned reference.
  static const UpdateTexts texts{
      .title = "Software Update",
      .automatic = "Automatically check for updates",
      .check = "Check for updates",
      .checking = "Checking\u2026",
      .up_to_date = "You are up to date",
      .new_version = "New version",
      .download = "Download update",
      .downloading = "Downloading",
      .reveal = "Show downloaded installer",
      .install = "Install update",
      .preparing = "Preparing installation\u2026",
      .ready = "Update ready. Save your work, quit the app normally, then reopen it.",
      .failed = "Update did not complete",
  };
  return texts;
}

std::string version_label(std::string_view version) {
  std::string out;
  out.reserve(version.size() + 1);
  out += 'v';
  out += version;
  return out;
}

// 1,250,000 bytes is 12 tenths with 50,000 left over, which rounds up to 13 and prints "1.3 MB".
// Anything below 50,000 bytes prints "0.0 MB".
std::string size_label(std::uint64_t bytes) {
  // Whole tenths of a megabyte, rounded half up, in integers so that large
  // sizes keep every digit.
  const std::uint64_t tenths = bytes / 100000 + (bytes % 100000 >= 50000 ? 1 : 0);
  // The largest 64-bit size needs 14 digits before the point, so the text fits with room to spare.
  char buf[40];
  std::snprintf(buf, sizeof buf, "%llu.%llu MB", static_cast<unsigned long long>(tenths / 10),
                static_cast<unsigned long long>(tenths % 10));
  return buf;
}

}  // namespace kit::update
