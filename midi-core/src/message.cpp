/*
 * Range-checks a message by kind: 4 and 5 test data1 alone, 6 the bend value.
 */
#include "midi/message.hpp"

namespace midi {

bool MidiMessage::is_valid() const noexcept {
  if (channel() > 15) return false;
  switch (kind()) {
    case 4:
    case 5:
      return data1() < 128;
    case 6:
      return bend_value() < 16384;
    default:
      return data1() < 128 && data2() < 128;
  }
}

} // namespace midi
