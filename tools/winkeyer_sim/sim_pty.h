// The simulated keyer's end of the line: a raw pseudo-terminal, and the device link that names
// it, made and removed the way udev does (never a moment without a link while replacing one).
#pragma once

#include <string>

namespace tonebridge {

// A master (non-blocking) and a raw slave descriptor that keeps the slave open while hosts
// come and go. Both close-on-exec; the owner closes them with CloseSimPty().
struct SimPty {
  int master = -1;
  int keeper = -1;
  std::string slave_path;  // e.g. "/dev/pts/7"
};

// Makes a fresh pty; false with `error` set ("posix_openpt: ...") when none can be made.
bool OpenSimPty(SimPty& pty, std::string& error);

// Closes the master first, so that every host descriptor on the slave is hung up at once
// (POLLHUP, writes fail with EIO), then the keeper; the slave path goes away with them.
void CloseSimPty(SimPty& pty);

// Makes `link` a symbolic link to `target`: a link under a temporary name in the same folder,
// renamed over `link`. Replaces an old symbolic link; refuses anything else at `link`. False
// with `error` set on failure, and nothing left behind.
bool LinkAtomically(const std::string& target, const std::string& link, std::string& error);

// Removes `link` when it is a symbolic link to `target` (a link another keyer made stays).
void RemoveLinkTo(const std::string& link, const std::string& target);

}  // namespace tonebridge
