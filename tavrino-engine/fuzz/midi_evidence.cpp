// Any bytes either decode to evidence whose counts, bounds and bookkeeping
// hold, or give one non-empty message; nothing crashes or hangs.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "engine/service/acceptance/evidence.hpp"

// Decodes the whole input once, then recounts the returned events and compares them with the
// totals the evidence carries; a broken rule aborts, which the fuzzer reports as a crash.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace me = engine::acceptance::midi_evidence;
  const auto decoded = me::decode_smf_bytes(std::span(data, size));
  if (!decoded) {
    if (decoded.error().empty()) std::abort();
    return 0;
  }
  const me::SmfEvidence& e = *decoded;
  if (e.ppq == 0 || e.tempo_us_per_quarter == 0 || !e.no_stuck_keys) std::abort();
  if (e.end_ticks.empty() || e.end_ticks.size() > me::kMaxTracks || e.events.size() > me::kMaxEvents) std::abort();
  std::uint64_t attacks = 0;
  std::uint64_t releases = 0;
  for (const me::SmfEvidenceEvent& event : e.events) {
    if (event.channel > 15 || event.key > 127 || event.value > 127 || event.track >= e.end_ticks.size()) std::abort();
    // Indexing by track relies on the check above having bounded it by the size of end_ticks.
    if (event.tick > e.end_ticks[event.track]) std::abort();
    // The status must come without channel bits: 0x90 with channel 3 passes, while 0x93 would
    // abort.
    if (event.status == 0x90) ++attacks;
    else if (event.status == 0x80) ++releases;
    else if (event.status != 0xB0) std::abort();
  }
  // Three releases against two attacks abort even when both totals match.
  if (attacks != e.attack_count || releases != e.release_count || releases > attacks) std::abort();
  (void)me::summary_json(e);
  return 0;
}
