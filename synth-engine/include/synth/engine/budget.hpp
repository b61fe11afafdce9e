#pragma once
// Engine construction under resource budgets, as the live output uses it:
// the budget settings, the check of a configuration against them, and every
// refusal of set-up as one error with its display text.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "fx/graph/buses.hpp"
#include "fx/graph/error.hpp"
#include "synth/engine/engine.hpp"
#include "synth/instruments/contract/graph_work.hpp"
#include "synth/engine/replacement/group.hpp"
#include "synth/errors/texts.hpp"
#include "synth/engine/mpe/config.hpp"
#include "synth/trigger_delay/clock/transport.hpp"

namespace synth {

struct EngineBudgetSettings {
  std::optional<ReplacementSettings> replacement;
  std::optional<GraphWorkBudget> budget;
  std::vector<fx::EffectBusGraph> effect_buses;
  std::vector<MpeInputRoute> mpe_routes;
};

struct EngineSetupError {
  // The musical-time refusal, shown after "invalid musical time: ".
  struct Message {
    TransportError error;
    friend constexpr bool operator==(const Message&, const Message&) = default;
  };
  struct EffectGraph {
    fx::EffectGraphError error;
    friend bool operator==(const EffectGraph&, const EffectGraph&) = default;
  };
  struct MpeRouting {
    MpeInputError error;
    friend constexpr bool operator==(const MpeRouting&, const MpeRouting&) = default;
  };
  struct WorkBudget {
    GraphWorkBudgetError error;
    friend constexpr bool operator==(const WorkBudget&, const WorkBudget&) = default;
  };
  struct TrackReplacement {
    TrackReplacementError error;
    friend constexpr bool operator==(const TrackReplacement&, const TrackReplacement&) = default;
  };
  struct Admission {
    AdmissionError error;
    friend constexpr bool operator==(const Admission&, const Admission&) = default;
  };
  using Kind = std::variant<Message, EffectGraph, MpeRouting, WorkBudget, TrackReplacement, Admission>;

  Kind kind;

  template <typename V>
    requires std::is_constructible_v<Kind, V&&> && (!std::is_same_v<std::remove_cvref_t<V>, EngineSetupError>)
  EngineSetupError(V&& value) : kind(std::forward<V>(value)) {}

  friend bool operator==(const EngineSetupError&, const EngineSetupError&) = default;
};

std::string display_text(const EngineSetupError& error);

namespace engine_setup {
// Five checks in order: the transport, the effect buses, the MPE routes, the
// graph-work budget's tracks and the replacement settings. No side effects.
std::expected<void, EngineSetupError> validate(const EngineBudgetSettings& budget, const EngineSettings& settings);

// Every track made ready for a build without a pool (factory::
// prepare_unlimited): modular patches compiled and their forms kept, so that
// a patch that does not compile or a sampler without a recording is refused
// with its admission error before anything is built.
std::expected<void, AdmissionError> compile_tracks(EngineSettings& settings);

// The set-up error of a step after construction. Live replacement refused
// for want of storage (its code 4), and insert chains refused for their
// storage layout (code 0) or their admission (code 1), are admission
// errors; every other refusal keeps its own kind.
EngineSetupError replacement_refusal(const TrackReplacementError& error);
EngineSetupError insert_chain_refusal(const fx::EffectGraphError& error);
}  // namespace engine_setup

}  // namespace synth
