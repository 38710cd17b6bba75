// winkeyer-sim's commands on standard input (--commands), one a line: what an operator does
// with the keyer's own controls while a host holds it. "knob 30" turns the speed knob to
// 30 WPM; "paddle TU 5NN" sends that text with the paddles (breaking into host text). The reader
// never blocks: it takes what poll says is there.
#pragma once

#include <string>
#include <vector>

#include "tools/winkeyer_sim/winkeyer_sim.h"

namespace tonebridge {

class SimCommandReader {
 public:
  // Reads from `fd` (not owned).
  explicit SimCommandReader(int fd) : fd_(fd) {}
  // The descriptor to watch; -1 once it has ended.
  int Fd() const { return fd_; }
  // Reads once what is there; gives the whole lines it completes (the last one at the end).
  std::vector<std::string> ReadLines();

 private:
  int fd_;
  std::string partial_;
};

// Carries out one command on `sim`; gives the line to print ("knob at 30 WPM", or what is
// wrong with the command).
std::string RunSimCommand(WinKeyerSim& sim, const std::string& line);

}  // namespace tonebridge
