/*
 * Gathers the ways a phrase operation can fail into one value that can be compared, queried by
 * kind and turned into text. Each failure is a small struct with just the numbers its message
 * needs, and a variant holds exactly one of them. Code that fails returns one of these structs,
 * which converts to the error; callers ask with is or get.
 */
#pragma once
// The error of every phrase operation. Step and voicing numbers are stored
// counting from 0 and shown counting from 1.
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "fret/error/budget.hpp"

namespace fret {

struct PhraseError {
  struct EmptyPhrase {
    friend bool operator==(const EmptyPhrase&, const EmptyPhrase&) = default;
  };
  struct NoRoute {
    friend bool operator==(const NoRoute&, const NoRoute&) = default;
  };
  // Carries its own limit, unlike PhraseTooLong, whose limit is the constant kPhraseStepLimit.
  struct ConstrainedPhraseTooLong {
    std::uint64_t steps = 0;
    std::uint64_t limit = 0;
    friend bool operator==(const ConstrainedPhraseTooLong&, const ConstrainedPhraseTooLong&) = default;
  };
  struct PhraseTooLong {
    std::uint64_t steps = 0;
    friend bool operator==(const PhraseTooLong&, const PhraseTooLong&) = default;
  };
  struct NoEligibleVoicings {
    std::uint64_t step = 0;
    friend bool operator==(const NoEligibleVoicings&, const NoEligibleVoicings&) = default;
  };
  struct TooManyVoicings {
    std::uint64_t step = 0;
    std::uint64_t count = 0;
    friend bool operator==(const TooManyVoicings&, const TooManyVoicings&) = default;
  };
  // `text` is one of the static messages of the sounding-pitch computation.
  struct InvalidVoicing {
    // A view owns no characters, so the text must outlive every copy of the error. Static messages
    // do; a view of a temporary string would dangle.
    std::string_view text;
    friend bool operator==(const InvalidVoicing&, const InvalidVoicing&) = default;
  };
  struct InvalidCandidate {
    std::uint64_t step = 0;
    std::uint64_t voicing = 0;
    // The same lifetime rule holds here: the reason is not stored in the error.
    std::string_view reason;
    friend bool operator==(const InvalidCandidate&, const InvalidCandidate&) = default;
  };
  struct MissingLockedVoicing {
    std::uint64_t step = 0;
    std::uint64_t voicing = 0;
    friend bool operator==(const MissingLockedVoicing&, const MissingLockedVoicing&) = default;
  };
  // Has the same fields as MissingLockedVoicing; only the separate type keeps the two failures
  // apart.
  struct UnavailableSelection {
    std::uint64_t step = 0;
    std::uint64_t voicing = 0;
    friend bool operator==(const UnavailableSelection&, const UnavailableSelection&) = default;
  };
  struct SelectionLength {
    std::uint64_t expected = 0;
    std::uint64_t received = 0;
    friend bool operator==(const SelectionLength&, const SelectionLength&) = default;
  };
  struct InvalidBudgets {
    std::string_view text;
    friend bool operator==(const InvalidBudgets&, const InvalidBudgets&) = default;
  };
  struct Cancelled {
    friend bool operator==(const Cancelled&, const Cancelled&) = default;
  };
  // The budget defaults to CandidateEdges, so a path search failure has to name its budget
  // explicitly.
  struct BudgetExceeded {
    ArrangementBudget budget = ArrangementBudget::CandidateEdges;
    std::uint64_t required = 0;
    std::uint64_t limit = 0;
    friend bool operator==(const BudgetExceeded&, const BudgetExceeded&) = default;
  };
  struct BudgetReached {
    ArrangementBudget budget = ArrangementBudget::CandidateEdges;
    std::uint64_t used = 0;
    std::uint64_t limit = 0;
    friend bool operator==(const BudgetReached&, const BudgetReached&) = default;
  };

  using Kind = std::variant<EmptyPhrase, NoRoute, ConstrainedPhraseTooLong, PhraseTooLong,
                            NoEligibleVoicings, TooManyVoicings, InvalidVoicing, InvalidCandidate,
                            MissingLockedVoicing, UnavailableSelection, SelectionLength,
                            InvalidBudgets, Cancelled, BudgetExceeded, BudgetReached>;

  // There is no default constructor, so an error always starts from a chosen alternative.
  Kind kind;

  // Lets a struct such as NoRoute convert implicitly. Excluding PhraseError itself leaves copies
  // and moves to the ordinary constructors.
  template <typename V>
    requires std::is_constructible_v<Kind, V&&> &&
             (!std::is_same_v<std::remove_cvref_t<V>, PhraseError>)
  constexpr PhraseError(V&& value) : kind(std::forward<V>(value)) {}

  template <typename V>
  bool is() const noexcept {
    return std::holds_alternative<V>(kind);
  }
  // Gives null for any other kind, so one call can both test and read. The pointer is valid only
  // while this error lives and keeps its kind.
  template <typename V>
  const V* get() const noexcept {
    return std::get_if<V>(&kind);
  }

  // Text fields are compared by their characters, not by address, so equal messages from different
  // places match.
  friend bool operator==(const PhraseError&, const PhraseError&) = default;
};

// The phrase limit the optimizer states in `PhraseTooLong`.
inline constexpr std::uint64_t kPhraseStepLimit = 64;
// The per-step voicing limit stated in `TooManyVoicings`.
inline constexpr std::uint64_t kStepVoicingLimit = 256;

// Pass the numbers as stored, counting from 0; adding 1 beforehand would show step 0 as step 2.
std::string display_text(const PhraseError& error);

} // namespace fret
