/*
 * Turns a PhraseError into one English sentence for the user. display_text hands the error's
 * variant to a visitor, and the overload for the active alternative builds the text from the
 * values stored in it. Stored step and voicing indexes go through shown, which counts from 1,
 * while counts and limits go through num unchanged. Mixing up the two helpers would put a message
 * off by one.
 */
#include "fret/error/error.hpp"

#include <string>

namespace fret {

namespace {

std::string num(std::uint64_t value) { return std::to_string(value); }
// Stored indexes count from 0; the user reads them from 1.
std::string shown(std::uint64_t index) {
  // Adding 1 to UINT64_MAX would wrap to 0, so the true successor is spelled out as text. Index 0
  // gives "1".
  return index == UINT64_MAX ? "18446744073709551616" : std::to_string(index + 1);
}

// std::visit needs a callable overload for each alternative of the variant, so a new error kind
// without one fails to compile here.
struct Texts {
  std::string operator()(const PhraseError::EmptyPhrase&) const {
    return "Add a progression step before arranging";
  }
  std::string operator()(const PhraseError::NoRoute&) const {
    return "No route satisfies the supplied physical transition constraints";
  }
  std::string operator()(const PhraseError::ConstrainedPhraseTooLong& e) const {
    return "A constrained phrase has " + num(e.steps) + " steps; the limit is " + num(e.limit);
  }
  std::string operator()(const PhraseError::PhraseTooLong& e) const {
    return "A phrase has " + num(e.steps) + " steps; the limit is " + num(kPhraseStepLimit);
  }
  std::string operator()(const PhraseError::NoEligibleVoicings& e) const {
    return "Step " + shown(e.step) + " has no eligible voicings";
  }
  std::string operator()(const PhraseError::TooManyVoicings& e) const {
    return "Step " + shown(e.step) + " has " + num(e.count) + " voicings; the limit is " +
           num(kStepVoicingLimit);
  }
  // The message was chosen where the error was raised; here it is just copied into an owned
  // string.
  std::string operator()(const PhraseError::InvalidVoicing& e) const { return std::string(e.text); }
  std::string operator()(const PhraseError::InvalidCandidate& e) const {
    return "Step " + shown(e.step) + ", voicing " + shown(e.voicing) + ": " + std::string(e.reason);
  }
  std::string operator()(const PhraseError::MissingLockedVoicing& e) const {
    return "The locked voicing " + shown(e.voicing) + " does not exist at step " + shown(e.step);
  }
  std::string operator()(const PhraseError::UnavailableSelection& e) const {
    return "Voicing " + shown(e.voicing) +
           " is unavailable or conflicts with the locked choice at step " + shown(e.step);
  }
  std::string operator()(const PhraseError::SelectionLength& e) const {
    return "A selection needs " + num(e.expected) + " steps, received " + num(e.received);
  }
  std::string operator()(const PhraseError::InvalidBudgets& e) const { return std::string(e.text); }
  std::string operator()(const PhraseError::Cancelled&) const {
    return "Phrase arrangement was cancelled";
  }
  std::string operator()(const PhraseError::BudgetExceeded& e) const {
    // With 5000 required and a limit of 4000 for PathSearch, this reads "requires 5000 PathSearch
    // evaluations; the configured limit is 4000".
    return "This phrase requires " + num(e.required) + " " + std::string(display_text(e.budget)) +
           " evaluations; the configured limit is " + num(e.limit) +
           ". No candidate set was silently reduced";
  }
  std::string operator()(const PhraseError::BudgetReached& e) const {
    return "Phrase arrangement reached the " + std::string(display_text(e.budget)) + " budget (" +
           num(e.used) + "/" + num(e.limit) + "); no partial result was applied";
  }
};

} // namespace

std::string display_text(const PhraseError& error) { return std::visit(Texts{}, error.kind); }

} // namespace fret
