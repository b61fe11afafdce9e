// Runs a libFuzzer target without libFuzzer, so that the ordinary build tests
// every fuzz target: each seed file of the corpus folder, then a fixed,
// reproducible sequence of mutations of the seeds (bit flips, byte inserts
// and deletes, interesting bytes, chunk copies, splices of two seeds). A crash
// ends the process and so fails the test.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Rng {
  std::uint64_t state;
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(next() % n); }
};

void run_one(const Bytes& input) {
  // An exactly sized copy, so that a read past the end is a read past the allocation.
  std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[input.size() + (input.empty() ? 1 : 0)]);
  if (!input.empty()) std::memcpy(copy.get(), input.data(), input.size());
  LLVMFuzzerTestOneInput(copy.get(), input.size());
}

constexpr std::uint8_t kInteresting[] = {'{', '}', '[', ']', '"', ',', ':', '\\', '-', '.', 'e', '0', '9',
                                         'u', 'n', 't', 'f', ' ', '\n', 0x00, 0x7F, 0x80, 0xC3, 0xED, 0xF0, 0xFF};

void mutate(Bytes& b, const std::vector<Bytes>& seeds, Rng& rng) {
  const std::size_t ops = 1 + rng.below(4);
  for (std::size_t k = 0; k < ops; ++k) {
    switch (rng.below(7)) {
    case 0:
      if (!b.empty()) b[rng.below(b.size())] ^= static_cast<std::uint8_t>(1u << rng.below(8));
      break;
    case 1:
      b.insert(b.begin() + static_cast<std::ptrdiff_t>(rng.below(b.size() + 1)), static_cast<std::uint8_t>(rng.next()));
      break;
    case 2:
      if (!b.empty()) b.erase(b.begin() + static_cast<std::ptrdiff_t>(rng.below(b.size())));
      break;
    case 3:
      if (!b.empty()) b[rng.below(b.size())] = kInteresting[rng.below(sizeof kInteresting)];
      break;
    case 4:
      b.insert(b.begin() + static_cast<std::ptrdiff_t>(rng.below(b.size() + 1)), kInteresting[rng.below(sizeof kInteresting)]);
      break;
    case 5: { // copy a chunk to another place
      if (b.empty()) break;
      const std::size_t from = rng.below(b.size());
      const std::size_t len = 1 + rng.below(std::min<std::size_t>(64, b.size() - from));
      const Bytes chunk(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(from + len));
      b.insert(b.begin() + static_cast<std::ptrdiff_t>(rng.below(b.size() + 1)), chunk.begin(), chunk.end());
      break;
    }
    default: { // splice: a prefix of this input and a suffix of another seed
      const Bytes& other = seeds[rng.below(seeds.size())];
      const std::size_t cut = rng.below(b.size() + 1);
      const std::size_t from = rng.below(other.size() + 1);
      b.resize(cut);
      b.insert(b.end(), other.begin() + static_cast<std::ptrdiff_t>(from), other.end());
      break;
    }
    }
  }
  if (b.size() > 1 << 20) b.resize(1 << 20);
}

} // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR [MUTATIONS]\n", argv[0]);
    return 2;
  }
  const std::size_t mutations = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100000;
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(argv[1], ec)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  if (ec) {
    std::fprintf(stderr, "cannot read corpus %s: %s\n", argv[1], ec.message().c_str());
    return 2;
  }
  std::sort(files.begin(), files.end());
  std::vector<Bytes> seeds;
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  if (seeds.empty()) seeds.emplace_back();
  for (const auto& s : seeds) run_one(s);

  // A time cap keeps slow machines inside the test budget; the sequence of
  // inputs stays the same, only its length can shrink.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  Rng rng{0x7A5C1E0D5EEDull};
  std::size_t done = 0;
  Bytes input;
  for (; done < mutations; ++done) {
    if ((done & 63) == 0 && std::chrono::steady_clock::now() > deadline) break;
    input = seeds[rng.below(seeds.size())];
    mutate(input, seeds, rng);
    run_one(input);
  }
  std::printf("replayed %zu seeds and %zu mutations\n", seeds.size(), done);
  return 0;
}
