// The keyer's end of the line as the wire rules follow it (the recording line's own rules): a
// hang-up fails writes and, once what the keyer sent is read, reads; failing writes fail every
// write; a new connection ends the hang-up, not the failing writes.
#pragma once

#include <cerrno>

namespace tonebridge::fuzz {

struct TLineEnd {
  bool connected = false;
  bool hung_up = false;
  int write_error = 0;

  bool Failing() const { return hung_up || write_error != 0; }
  // The error a write fails with.
  int WriteError() const { return hung_up ? EIO : write_error; }
  // The port was closed.
  void LetGo() {
    connected = false;
    hung_up = false;
  }
};

}  // namespace tonebridge::fuzz
