#pragma once
// Errors and identities of the synthesizer outside phase reconstruction:
// instrument admission, modular probes, spectral frames, wavetable
// identities, checkpoint twins and prepared samples, with their display texts
// and developer forms.
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "dsp/memory/resources.hpp"

namespace synth {

// The admission of an instrument's synthesis storage.
struct AdmissionError {
  struct Layout {
    dsp::StorageLayoutError error;
    friend constexpr bool operator==(const Layout&, const Layout&) = default;
  };
  struct LimitExceeded {
    dsp::StorageSize required;
    dsp::StorageSize retained;
    dsp::ResourceLimits limits;
    friend constexpr bool operator==(const LimitExceeded&, const LimitExceeded&) = default;
  };
  struct UnsupportedInstrument {
    friend constexpr bool operator==(const UnsupportedInstrument&, const UnsupportedInstrument&) = default;
  };
  struct UnadmittedAssets {
    friend constexpr bool operator==(const UnadmittedAssets&, const UnadmittedAssets&) = default;
  };
  struct UnadmittedPreparation {
    friend constexpr bool operator==(const UnadmittedPreparation&, const UnadmittedPreparation&) = default;
  };
  // A sampler asked to play no recording, or one without frames.
  struct MissingSample {
    friend constexpr bool operator==(const MissingSample&, const MissingSample&) = default;
  };
  using Kind =
      std::variant<Layout, LimitExceeded, UnsupportedInstrument, UnadmittedAssets, UnadmittedPreparation, MissingSample>;

  Kind kind;

  template <typename V>
    requires std::is_constructible_v<Kind, V&&> && (!std::is_same_v<std::remove_cvref_t<V>, AdmissionError>)
  constexpr AdmissionError(V&& value) : kind(std::forward<V>(value)) {}

  friend constexpr bool operator==(const AdmissionError&, const AdmissionError&) = default;
};

// A resource pool's refusal as the synthesis admission error it reads as.
AdmissionError admission_from_pool(const dsp::AdmissionError& refusal) noexcept;

// "Layout(InvalidShape)", "LimitExceeded { required: StorageSize { .. }, .. }", "UnadmittedAssets"
std::string debug_text(const AdmissionError& error);
// The user-facing message; the first two variants read as their storage
// admission counterparts.
std::string_view display_text(const AdmissionError& error) noexcept;

struct ProbeError {
  enum class Kind : std::uint8_t {
    ProbesUnsupported,
    EmptySelection,
    UnavailableAddress,
    VoiceNotAudible,
    NoteNotRendered,
    ActivationIdentitiesExhausted,
  };

  Kind kind = Kind::ProbesUnsupported;
  // The refused address, for UnavailableAddress.
  std::uint8_t address = 0;

  static constexpr ProbeError unavailable_address(std::uint8_t address) noexcept {
    return {Kind::UnavailableAddress, address};
  }

  friend constexpr bool operator==(const ProbeError&, const ProbeError&) = default;
};

std::string display_text(const ProbeError& error);

struct SpectralFrameError {
  struct FrameShape {
    std::string reason;
    friend bool operator==(const FrameShape&, const FrameShape&) = default;
  };
  struct FrameValue {
    std::string what;
    std::uint64_t frame = 0;
    std::uint64_t partial = 0;
    friend bool operator==(const FrameValue&, const FrameValue&) = default;
  };

  std::variant<FrameShape, FrameValue> kind;

  friend bool operator==(const SpectralFrameError&, const SpectralFrameError&) = default;
};

std::string display_text(const SpectralFrameError& error);

struct WavetableId {
  std::uint32_t value = 0;
  friend constexpr bool operator==(const WavetableId&, const WavetableId&) = default;
};

// "WavetableId(7)"
std::string debug_text(WavetableId id);

// A checkpoint twin that cannot take over the state of a voice pool or frame.
struct Incompatible {
  friend constexpr bool operator==(const Incompatible&, const Incompatible&) = default;
};

std::string_view debug_text(Incompatible) noexcept;

// A prepared sample that cannot be played.
struct Invalid {
  std::string reason;
  friend bool operator==(const Invalid&, const Invalid&) = default;
};

// Invalid("prepared sample has frames")
std::string debug_text(const Invalid& invalid);

}  // namespace synth
