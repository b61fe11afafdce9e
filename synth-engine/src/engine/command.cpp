#include "synth/engine/command.hpp"

#include <cstring>
#include <type_traits>

#include "base/overloaded.hpp"
#include "synth/modular/control/instrument_parameters.hpp"

namespace synth::engine_command {

namespace {

using Payload = std::array<std::uint8_t, 144>;

template <class T>
void put(Payload& data, std::size_t at, const T& value) noexcept {
  static_assert(std::is_trivially_copyable_v<T>);
  static_assert(sizeof(T) <= 144);
  std::memcpy(data.data() + at, static_cast<const void*>(&value), sizeof(T));
}

template <class T>
T get(const Payload& data, std::size_t at) noexcept {
  T value{};
  std::memcpy(static_cast<void*>(&value), data.data() + at, sizeof(T));
  return value;
}

EngineCommand of_kind(std::uint32_t kind, std::uint8_t track = 0) noexcept {
  EngineCommand command;
  command.kind = kind;
  command.track = track;
  return command;
}

// A settings record travels as its leading bytes. Only the FM settings are
// longer than the payload, and what they lose is the polyphony request,
// which a control never carries.
static_assert(offsetof(FmSettings, voices) == 144 && sizeof(FmSettings) == 152);

template <class S>
void put_settings(Payload& data, const S& settings) noexcept {
  static_assert(sizeof(S) <= 144 || std::is_same_v<S, FmSettings>, "a control's settings fit the payload");
  constexpr std::size_t n = sizeof(S) < 144 ? sizeof(S) : 144;
  std::memcpy(data.data(), static_cast<const void*>(&settings), n);
}

template <class S>
S get_settings(const Payload& data) noexcept {
  S settings{};
  constexpr std::size_t n = sizeof(S) < 144 ? sizeof(S) : 144;
  std::memcpy(static_cast<void*>(&settings), data.data(), n);
  if constexpr (std::is_same_v<S, FmSettings>) settings.voices = 0;
  return settings;
}

// The settings alternative `index` from the payload; an unknown index leaves
// the control without settings.
template <std::size_t I = 1>
void read_settings(InstrumentControl::Settings& settings, std::uint8_t index, const Payload& data) noexcept {
  if constexpr (I < std::variant_size_v<InstrumentControl::Settings>) {
    if (index == I) {
      settings.emplace<I>(get_settings<std::variant_alternative_t<I, InstrumentControl::Settings>>(data));
      return;
    }
    read_settings<I + 1>(settings, index, data);
  }
}

// A kind-0 control keeps its code in `track_command` and, in `key`, whether
// a modular control follows. The control's record is stored by value in the
// 152 bytes from `detune_cents` to the end of the payload, which no
// instrument control otherwise uses; the largest record, the instrument
// parameters, fills them exactly.
constexpr std::size_t kModularAt = offsetof(EngineCommand, detune_cents);
constexpr std::size_t kModularBytes = sizeof(EngineCommand) - kModularAt;
static_assert(offsetof(EngineCommand, velocity) == kModularAt + 4 && offsetof(EngineCommand, data) == kModularAt + 8);
static_assert(std::is_trivially_copyable_v<EngineCommand>);

template <std::size_t I = 0>
constexpr bool modular_records_fit() noexcept {
  using Payload = decltype(ModularControl::payload);
  if constexpr (I < std::variant_size_v<Payload>) {
    using R = std::variant_alternative_t<I, Payload>;
    return std::is_trivially_copyable_v<R> && sizeof(R) <= kModularBytes && modular_records_fit<I + 1>();
  } else {
    return true;
  }
}
static_assert(modular_records_fit(), "every modular control record fits the command record by value");

unsigned char* modular_bytes(EngineCommand& command) noexcept {
  return reinterpret_cast<unsigned char*>(&command) + kModularAt;
}
const unsigned char* modular_bytes(const EngineCommand& command) noexcept {
  return reinterpret_cast<const unsigned char*>(&command) + kModularAt;
}

// The record of code `code` (alternative code - 1) from the command.
template <std::size_t I = 0>
bool read_modular_record(const EngineCommand& command, std::uint8_t code, ModularControl& control) noexcept {
  using Payload = decltype(ModularControl::payload);
  if constexpr (I < std::variant_size_v<Payload>) {
    if (code == I + 1) {
      using R = std::variant_alternative_t<I, Payload>;
      R record{};
      std::memcpy(static_cast<void*>(&record), modular_bytes(command), sizeof(R));
      control.payload.template emplace<I>(record);
      return true;
    }
    return read_modular_record<I + 1>(command, code, control);
  } else {
    return false;
  }
}

// Positions inside the payload.
constexpr std::size_t kFirstWordAt = 8;
constexpr std::size_t kSecondWordAt = 16;

}  // namespace

EngineCommand instrument_control(std::uint8_t track, const InstrumentControl& control) noexcept {
  if (control.kind > kMaxInstrumentControl) return no_op();
  if (control.kind == 0 && control.modular != nullptr) return modular_control(track, *control.modular);
  EngineCommand command = of_kind(control.kind, track);
  command.spare = static_cast<std::uint8_t>(control.settings.index());
  std::visit(
      [&](const auto& settings) {
        if constexpr (!std::is_same_v<std::decay_t<decltype(settings)>, std::monostate>) {
          put_settings(command.data, settings);
        }
      },
      control.settings);
  return command;
}

EngineCommand modular_control(std::uint8_t track, std::uint8_t code) noexcept {
  EngineCommand command = of_kind(0, track);
  command.track_command = code;
  return command;
}

EngineCommand modular_control(std::uint8_t track, const ModularControl& control) noexcept {
  EngineCommand command = modular_control(track, control.code());
  command.key = 1;
  std::visit(
      [&](const auto& record) {
        std::memcpy(modular_bytes(command), static_cast<const void*>(&record), sizeof(record));
      },
      control.payload);
  return command;
}

EngineCommand global_expression(std::uint8_t track, const NoteExpression& expression) noexcept {
  return modular_control(track, ModularControl{expression});
}

EngineCommand no_op() noexcept { return of_kind(kNoOp); }

EngineCommand mpe_message(std::uint8_t receiver, std::uint32_t message) noexcept {
  EngineCommand command = of_kind(kMpeMessage, receiver);
  put(command.data, 0, message);
  return command;
}

EngineCommand mpe_reset(std::uint8_t receiver) noexcept { return of_kind(kMpeReset, receiver); }

EngineCommand track(std::uint8_t track, const TrackCommand& command) noexcept {
  EngineCommand out = of_kind(kTrack, track);
  out.track_command = command.type;
  std::visit(base::Overloaded{
                 [](const TrackCommand::None&) {},
                 [&](const IdentifiedNoteEvent& event) {
                   std::visit([&](const auto& alternative) { put(out.data, 0, alternative); }, event.kind);
                 },
                 [&](const TrackCommand::NoteOn& on) {
                   out.key = on.key;
                   out.detune_cents = on.detune_cents;
                   out.velocity = on.velocity;
                 },
                 [&](const TrackCommand::NoteOff& off) { out.key = off.key; },
                 [&](const TrackCommand::Hold& hold) { out.data[0] = hold.on ? 1 : 0; },
             },
             command.payload);
  return out;
}

EngineCommand track_gain(std::uint8_t track, float gain) noexcept {
  EngineCommand command = of_kind(kTrackGain, track);
  put(command.data, 0, gain);
  return command;
}

EngineCommand master_gain(float gain) noexcept {
  EngineCommand command = of_kind(kMasterGain);
  put(command.data, 0, gain);
  return command;
}

EngineCommand track_mute(std::uint8_t track, bool muted) noexcept {
  EngineCommand command = of_kind(kTrackMute, track);
  command.data[0] = muted ? 1 : 0;
  return command;
}

EngineCommand sequencer(const SequencerCommand& sequencer) noexcept {
  EngineCommand command = of_kind(kSequencer);
  command.data[0] = static_cast<std::uint8_t>(sequencer.kind.index());
  std::visit(base::Overloaded{
                 [&](const SequencerCommand::SetLoop& loop) {
                   command.data[1] = loop.enabled ? 1 : 0;
                   put(command.data, kFirstWordAt, loop.start);
                   put(command.data, kSecondWordAt, loop.end);
                 },
                 [](const SequencerCommand::Play&) {},
                 [](const SequencerCommand::Stop&) {},
                 [&](const SequencerCommand::Seek& seek) { put(command.data, kFirstWordAt, seek.position); },
             },
             sequencer.kind);
  return command;
}

EngineCommand transport(const TransportUpdate& change) noexcept {
  EngineCommand command = of_kind(kTransport);
  command.data[0] = static_cast<std::uint8_t>((change.position ? 1 : 0) | (change.tempo ? 2 : 0));
  command.data[1] = change.running;
  put(command.data, kFirstWordAt, change.position.value_or(0.0));
  put(command.data, kSecondWordAt, change.tempo.value_or(0.0));
  return command;
}

EngineCommand effect_parameter(const EffectParameter& parameter) noexcept {
  EngineCommand command = of_kind(kEffectParameter, parameter.track);
  put(command.data, 0, parameter.node);
  command.data[4] = parameter.parameter;
  command.data[5] = parameter.target;
  put(command.data, kFirstWordAt, parameter.value);
  return command;
}

EngineCommand effect_reset(const EffectReset& reset) noexcept {
  EngineCommand command = of_kind(kEffectReset, reset.track);
  command.data[0] = reset.target;
  return command;
}

EngineCommand replacement_record(std::uint32_t kind, const pcm::ReplacementWords& words) noexcept {
  EngineCommand command = of_kind(kind);
  put(command.data, 0, words.flags);
  put(command.data, kFirstWordAt, words.identity);
  put(command.data, kSecondWordAt, words.data);
  return command;
}

InstrumentControl instrument_control(const EngineCommand& command) noexcept {
  InstrumentControl control;
  control.kind = command.kind;
  read_settings(control.settings, command.spare, command.data);
  return control;
}

std::uint8_t modular_control_code(const EngineCommand& command) noexcept { return command.track_command; }

bool read_modular_control(const EngineCommand& command, ModularControl& control) noexcept {
  if (command.kind != 0 || command.key != 1) return false;
  return read_modular_record(command, command.track_command, control);
}

std::optional<NoteExpression> global_expression(const EngineCommand& command) noexcept {
  ModularControl control;
  if (!read_modular_control(command, control)) return std::nullopt;
  if (const auto* expression = std::get_if<NoteExpression>(&control.payload)) return *expression;
  return std::nullopt;
}

std::uint8_t mpe_receiver(const EngineCommand& command) noexcept { return command.track; }
std::uint32_t mpe_message(const EngineCommand& command) noexcept { return get<std::uint32_t>(command.data, 0); }

TrackCommand track_command(const EngineCommand& command) noexcept {
  const std::uint8_t type = command.track_command;
  using E = IdentifiedNoteEvent;
  auto identified = [&](auto alternative) { return TrackCommand{type, E{alternative}}; };
  switch (type) {
    case 0:
      return identified(get<E::Start>(command.data, 0));
    case 1:
      return identified(get<E::Release>(command.data, 0));
    case 2:
      return identified(get<E::ExpressionUpdate>(command.data, 0));
    case 3:
      return identified(get<E::StartWithUpdateLayer>(command.data, 0));
    case 4:
      return identified(get<E::UpdateLayerChange>(command.data, 0));
    case 5:
      return identified(get<E::LatchedRelease>(command.data, 0));
    case 6:
      return identified(get<E::LaneRelease>(command.data, 0));
    case TrackCommand::kNoteOn:
      return TrackCommand::note_on(command.key, command.detune_cents, command.velocity);
    case TrackCommand::kNoteOff:
      return TrackCommand::note_off(command.key);
    case TrackCommand::kHold:
      return TrackCommand::hold(command.data[0] != 0);
    default:
      return TrackCommand{type, TrackCommand::None{}};
  }
}

float gain(const EngineCommand& command) noexcept { return get<float>(command.data, 0); }
bool muted(const EngineCommand& command) noexcept { return command.data[0] != 0; }

std::optional<SequencerCommand> sequencer_command(const EngineCommand& command) noexcept {
  const auto first = get<std::uint64_t>(command.data, kFirstWordAt);
  switch (command.data[0]) {
    case 0:
      return SequencerCommand{
          SequencerCommand::SetLoop{command.data[1] != 0, first, get<std::uint64_t>(command.data, kSecondWordAt)}};
    case 1:
      return SequencerCommand{SequencerCommand::Play{}};
    case 2:
      return SequencerCommand{SequencerCommand::Stop{}};
    case 3:
      return SequencerCommand{SequencerCommand::Seek{first}};
    default:
      return std::nullopt;
  }
}

TransportUpdate transport_change(const EngineCommand& command) noexcept {
  TransportUpdate change;
  if (command.data[0] & 1) change.position = get<double>(command.data, kFirstWordAt);
  if (command.data[0] & 2) change.tempo = get<double>(command.data, kSecondWordAt);
  change.running = command.data[1];
  return change;
}

EffectParameter effect_parameter(const EngineCommand& command) noexcept {
  return {get<std::uint32_t>(command.data, 0), command.data[4], get<double>(command.data, kFirstWordAt),
          command.data[5], command.track};
}

EffectReset effect_reset(const EngineCommand& command) noexcept { return {command.data[0], command.track}; }

pcm::ReplacementWords replacement_words(const EngineCommand& command) noexcept {
  return {get<std::uint64_t>(command.data, 0), get<std::uint64_t>(command.data, kFirstWordAt),
          get<std::uint64_t>(command.data, kSecondWordAt)};
}

}  // namespace synth::engine_command
