#pragma once
// Hold (sustain) for instruments that have none of their own: while hold is
// on, releases of keys and of identified notes are remembered instead of
// delivered, and delivered when hold goes off. Instruments with their own
// hold see every operation unchanged, except that a start whose velocity
// byte is 0 always reaches them as a release. Both tables are inline; the
// wrapper never allocates after construction.
#include <array>
#include <cstdint>
#include <memory>

#include "synth/instruments/hold/deferred_releases.hpp"
#include "synth/instruments/contract/instrument.hpp"

namespace synth {

class HoldWrapper final : public InstrumentContract {
 public:
  static constexpr std::size_t kHeldKeyCount = 128;

  // Asks the inner instrument's handles_hold once, here.
  explicit HoldWrapper(std::unique_ptr<InstrumentContract> inner) noexcept;

  // Records the identity for release when hold goes off; true when it is (now)
  // recorded. A full table is purged of ended notes first; the first entry is
  // preferred whenever it is free.
  static bool defer_identified_release(DeferredReleaseTable& table, std::uint64_t note_id,
                                       const IdentifiedNoteQueries& instrument) noexcept;

  const MappingOwner* mapping_owner() const noexcept override;
  bool admit_staged_storage() noexcept override;
  std::expected<bool, AdmissionError> try_admit_staged_storage() noexcept override;
  StagedBlockRender* staged_block_render() noexcept override;
  std::expected<void, ProbeError> probe(const ProbeRequest& request,
                                        CompactProbeRecord& result) const noexcept override;
  std::expected<void, ProbeError> probe_full(const ProbeRequest& request, ProbeRecord& record) const noexcept override;
  std::optional<GraphWork> graph_work_model() const noexcept override;
  std::expected<void, MappingContinuationError> preflight_mapping(
      const MappingContinuation& continuation) noexcept override;
  std::expected<void, MappingContinuationError> apply_mapping(
      const MappingContinuation& continuation) noexcept override;
  bool supports_mpe() const noexcept override;
  bool apply_global_expression(const NoteExpression& expression) noexcept override;
  bool supports_identified_notes() const noexcept override;
  bool handle_identified_event(const IdentifiedNoteEvent& event) noexcept override;
  bool is_identified_note_active(std::uint64_t note_id) const noexcept override;
  float latency_samples() const noexcept override;
  void note_on(std::uint8_t key, float detune_cents, float velocity) noexcept override;
  void note_off(std::uint8_t key) noexcept override;
  void set_hold(bool on) noexcept override;
  // The inner instrument's answer at construction.
  bool handles_hold() const noexcept override { return native_hold_; }
  bool reuses_voice_for_note_on() const noexcept override;
  void all_notes_off() noexcept override;
  void all_sound_off() noexcept override;
  void apply_control(const InstrumentControl& control) noexcept override;
  void render(std::span<float> left, std::span<float> right) noexcept override;
  void set_transport(const VoiceTransport& transport) noexcept override;
  bool is_silent() const noexcept override;
  std::uint64_t active_voice_count() const noexcept override;
  bool is_key_sounding(std::uint8_t key) const noexcept override;
  bool reuses_sounding_key() const noexcept override;
  void reset() noexcept override;

  InstrumentContract& inner() noexcept { return *inner_; }
  const InstrumentContract& inner() const noexcept { return *inner_; }
  bool hold() const noexcept { return hold_; }
  bool is_key_held(std::uint8_t key) const noexcept;
  const DeferredReleaseTable& deferred_releases() const noexcept { return deferred_; }

 private:
  void clear() noexcept;
  bool release_identified(std::uint64_t note_id) noexcept;

  DeferredReleaseTable deferred_{};
  std::array<std::uint8_t, kHeldKeyCount> held_keys_{};
  std::unique_ptr<InstrumentContract> inner_;
  bool native_hold_ = false;
  bool hold_ = false;
};

}  // namespace synth
