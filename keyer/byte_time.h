// The time one byte takes on the keyer's line: a start bit, 8 data bits and 2 stop bits (11
// bits) at 1200 baud, 9,166.7 µs, held to the microsecond. The keyer paces its text by it, the
// simulated keyer takes bytes off its line at this rate. (The serial port works out the same time
// from the line setting it applies.)
#pragma once

#include <chrono>

namespace tonebridge {

inline constexpr std::chrono::microseconds kLineByteTime{9167};

}  // namespace tonebridge
