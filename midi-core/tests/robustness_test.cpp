// The reader on the seed corpus and on deterministic mutations of it: it never
// crashes, and every failure is one of its texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>

#include "../fuzz/smf_reader_oracle.hpp"
#include "reference_files.hpp"
#include "smf_bytes.hpp"

namespace midi {
namespace {

const std::filesystem::path kCorpus = TAVRINO_SOURCE_DIR "/midi-core/fuzz/corpus/smf_reader";

std::vector<test::Bytes> corpus() {
  std::vector<std::filesystem::path> paths;
  for (const auto& entry : std::filesystem::directory_iterator(kCorpus)) paths.push_back(entry.path());
  // Directory order is unspecified, and both the failure labels and the mutation test pick files
  // by index, so sorting keeps them repeatable.
  std::sort(paths.begin(), paths.end());
  std::vector<test::Bytes> files;
  for (const auto& path : paths) {
    std::ifstream in(path, std::ios::binary);
    files.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return files;
}

// Accepting and rejecting the input both pass; only an unsound result or an unknown error text
// fails.
void expect_sound_answer(const test::Bytes& bytes, const std::string& what) {
  auto result = files::parse_midi(bytes);
  if (result) EXPECT_TRUE(fuzz::is_sound(*result)) << what;
  else EXPECT_TRUE(fuzz::is_reader_failure_text(result.error())) << what << ": " << result.error();
}

TEST(ReaderRobustness, SeedCorpus) {
  const auto files = corpus();
  ASSERT_GE(files.size(), 8u);
  std::size_t accepted = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    expect_sound_answer(files[i], "corpus file " + std::to_string(i));
    accepted += files::parse_midi(files[i]).has_value();
  }
  // Without this floor, a reader that rejected every file with a known text would pass.
  EXPECT_GE(accepted, 4u);
}

// Takes the bytes by value so the seed stays intact, then applies one to four edits, each working
// on the result of the one before.
test::Bytes mutate(test::Bytes bytes, std::mt19937& rng) {
  static constexpr std::uint8_t kInteresting[] = {0x00, 0x01, 0x7F, 0x80, 0x81, 0xF0, 0xF7, 0xFF, 0x2F, 0x51, 0x58, 0x90};
  const int steps = 1 + static_cast<int>(rng() % 4);
  for (int s = 0; s < steps; ++s) {
    // An empty file gives position 0; the cases that index a byte check for emptiness, and the
    // others then work on an empty range or insert at the front.
    const std::size_t at = bytes.empty() ? 0 : rng() % bytes.size();
    switch (rng() % 7) {
      case 0: if (!bytes.empty()) bytes[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8)); break;
      case 1: if (!bytes.empty()) bytes[at] = kInteresting[rng() % std::size(kInteresting)]; break;
      case 2: bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(rng())); break;
      // Removes one to eight bytes, clipped at the end: at position 98 of 100 with a draw of 5,
      // the end 104 becomes 100 and two bytes go.
      case 3: bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                          bytes.begin() + static_cast<std::ptrdiff_t>(std::min(bytes.size(), at + 1 + rng() % 8)));
        break;
      case 4: bytes.resize(at); break;
      case 5: if (!bytes.empty()) bytes[at] = static_cast<std::uint8_t>(rng()); break;
      case 6: { // repeat a slice, as a duplicated event or chunk would
        const std::size_t len = std::min<std::size_t>(bytes.size() - at, 1 + rng() % 32);
        // The slice is copied out first because a vector may not insert a range of its own
        // elements into itself.
        test::Bytes slice(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                          bytes.begin() + static_cast<std::ptrdiff_t>(at + len));
        bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), slice.begin(), slice.end());
        break;
      }
    }
  }
  return bytes;
}

TEST(ReaderRobustness, DeterministicMutations) {
  const auto files = corpus();
  ASSERT_FALSE(files.empty());
  // One generator runs through all the iterations, so reproducing mutation i means repeating every
  // draw before it, with the same corpus files.
  std::mt19937 rng(20240611);
  for (int i = 0; i < 4000; ++i) {
    const test::Bytes& seed = files[rng() % files.size()];
    expect_sound_answer(mutate(seed, rng), "mutation " + std::to_string(i));
    // Stops at the first bad answer, so one defect does not flood the log with thousands of
    // reports.
    if (HasFailure()) return;
  }
}

// Regenerates the writer-made files of the seed corpus:
//   midi-core_tests --gtest_also_run_disabled_tests --gtest_filter='*WriteSeedCorpus'
// The writer-made seeds are what the writer writes today: a change in the
// writer's bytes shows up here. TAVRINO_WRITE_SEEDS=1 rewrites them.
TEST(ReaderRobustness, WriterSeedsMatchTheWriter) {
  // Only the variable's presence counts, so even an empty value or 0 turns rewriting on.
  const bool rewrite = std::getenv("TAVRINO_WRITE_SEEDS") != nullptr;
  auto check = [&](const char* name, const test::Bytes& bytes) {
    // A fatal assertion leaves only this lambda, so the remaining files are still checked.
    ASSERT_FALSE(bytes.empty()) << name;
    if (rewrite) {
      std::ofstream out(kCorpus / name, std::ios::binary);
      out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
      // A rewriting run compares nothing; a run without the variable is needed to check the new
      // files.
      return;
    }
    std::ifstream in(kCorpus / name, std::ios::binary);
    // The extra parentheses keep this from being parsed as a function declaration. A missing file
    // reads as empty and fails the comparison.
    const test::Bytes stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(stored, bytes) << name;
  };
  check("written-band.mid", test::band_file().encode());
  check("written-random.mid", test::random_file(11, 3, 40).encode());
  test::WriterInput gap = test::band_file();
  // From the last note's end at 7680 this leaves 299992320 ticks, more than the 268435455 that a
  // four-byte variable-length delta can hold.
  gap.header.end_tick = 300000000;
  check("written-long-gap.mid", gap.encode());
}

} // namespace
} // namespace midi
