// Tells when a device path may have come (back): a passive inotify watch on the nearest folder
// of the path that exists (/dev/serial/by-id vanishes with the last USB serial device). udev
// makes its links by rename and sets a new node's mode after creating it, so a name that is
// created, moved in or changes its attributes counts; the watch follows folders as they come
// and go. Passive: the owner watches Handle() and calls ReadNow() when it is readable. Nothing
// wakes while nothing happens.
#pragma once

#include <string>

#include "platform/status.h"

namespace tonebridge {

class TDeviceWatch {
 public:
  TDeviceWatch() = default;
  ~TDeviceWatch();
  TDeviceWatch(const TDeviceWatch&) = delete;
  TDeviceWatch& operator=(const TDeviceWatch&) = delete;

  // Starts watching for `path`, ending an earlier watch. Fails when inotify cannot be used, or
  // (2 "No such file or directory") when no folder on the way exists.
  TStatus Watch(const std::string& path);
  void Stop();
  bool Watching() const { return fd_ >= 0; }
  int Handle() const { return fd_; }

  // Takes the events that are there. True when one of them concerned the path and the path now
  // exists (a link counts when what it points to exists).
  bool ReadNow();

 private:
  TStatus Resolve();  // watches the nearest existing folder on the way to path_

  int fd_ = -1;
  int wd_ = -1;
  std::string path_;
  std::string folder_;  // the folder watched
  std::string next_;    // the name in folder_ on the way to path_
  bool final_ = false;  // next_ is the path's own name
};

}  // namespace tonebridge
