/*
 * Turns bytes from a descriptor into whole lines, and one such line into an action on the
 * simulator plus the reply to print. A line cut off by one read waits in partial_ for a later one,
 * until the end of input or a failed read other than EAGAIN retires the descriptor.
 */
#include "tools/winkeyer_sim/sim_commands.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace tonebridge {

std::vector<std::string> SimCommandReader::ReadLines() {
  std::vector<std::string> lines;
  if (fd_ < 0) return lines;
  char buffer[512];
  ssize_t n = 0;
  do {
    n = ::read(fd_, buffer, sizeof buffer);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    if (n < 0 && errno == EAGAIN) return lines;
    fd_ = -1;  // the end: a last line without its line feed still counts
    if (!partial_.empty()) lines.push_back(std::move(partial_));
    partial_.clear();
    return lines;
  }
  partial_.append(buffer, static_cast<size_t>(n));
  // One read may complete several lines or none: with "kno" held, reading "b 30\npad" gives "knob
  // 30" and leaves "pad".
  for (size_t end = partial_.find('\n'); end != std::string::npos; end = partial_.find('\n')) {
    lines.push_back(partial_.substr(0, end));
    partial_.erase(0, end + 1);
  }
  return lines;
}

std::string RunSimCommand(WinKeyerSim& sim, const std::string& line) {
  const size_t blank = line.find(' ');
  const std::string name = line.substr(0, blank);
  const std::string argument = blank == std::string::npos ? "" : line.substr(blank + 1);
  if (name == "knob") {
    char* end = nullptr;
    const long wpm = std::strtol(argument.c_str(), &end, 10);
    // The empty argument needs its own test: strtol gives 0 for it with end at the terminator,
    // which would pass as speed 0.
    if (argument.empty() || *end != '\0' || wpm < 0 || wpm > 99) {
      return "command not understood: " + line + " (knob wants a speed, e.g. knob 30)";
    }
    return "knob at " + std::to_string(sim.TurnKnob(static_cast<int>(wpm))) + " WPM";
  }
  if (name == "paddle" && !argument.empty()) {
    sim.Paddle(argument);
    return "paddle: " + argument;
  }
  return "command not understood: " + line;
}

}  // namespace tonebridge
