// Marker files that say "a program of this user has the keyer on DEVICE in host mode": one
// small file per device, written after the keyer's host open and removed by its host close. A
// file found at the next open means the last host did not end with the host close (it crashed,
// was killed, or the machine stopped), so the keyer may still be in host mode.
//
// The files live in a folder of the user's own: "$XDG_RUNTIME_DIR/tonebridge"; without a
// runtime directory "/run/user/UID/tonebridge" when that directory is the user's, else
// "/tmp/tonebridge-UID". The folder is made 0700 when missing and used only while it is a real
// directory of this user's that nobody else may enter; otherwise nothing is recorded (every
// open then looks like one after a clean end).
#pragma once

#include <string>

#include "platform/status.h"

namespace tonebridge {

class THostSessionFiles {
 public:
  // Files in `folder`; empty: the folder above, looked up at each call.
  explicit THostSessionFiles(std::string folder = "");

  bool Present(const std::string& device) const;
  // Writes the marker; the failure of the folder (not usable: EPERM), of the file's creation or
  // of its write (a file made but not written is still a marker).
  TStatus Set(const std::string& device) const;
  void Clear(const std::string& device) const;
  // The marker's path; empty when there is no usable folder.
  std::string PathFor(const std::string& device) const;

 private:
  // The marker's path, making the folder when it is missing; why not when it is not usable.
  TStatusOr<std::string> Path(const std::string& device) const;

  std::string folder_;
};

// The folder described above, without making it.
std::string DefaultHostSessionFolder();

// A file name for `device` that is safe in one folder and tells devices apart: "host-" and the
// path with every byte but letters, digits, '.', '_' and '-' as %XX ("host-%2Fdev%2FttyUSB0").
// A very long path is cut, with a hash of the whole path appended.
std::string HostSessionFileName(const std::string& device);

}  // namespace tonebridge
