/*
 * Makes and closes the pseudo-terminal pair and looks after the symbolic link that names its
 * slave. OpenSimPty fills the caller's SimPty only at its end, so a failed call leaves that struct
 * untouched and closes its own descriptors; CloseSimPty may follow either way, since it skips
 * descriptors of -1. The two link functions work on paths alone.
 */
#include "tools/winkeyer_sim/sim_pty.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tonebridge {
namespace {

// Reads errno, so it has to run before a clean-up call such as close or unlink can change it.
std::string ErrnoText(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

bool OpenSimPty(SimPty& pty, std::string& error) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) {
    error = ErrnoText("posix_openpt");
    return false;
  }
  char name[128];
  if (::grantpt(master) != 0 || ::unlockpt(master) != 0 ||
      ::ptsname_r(master, name, sizeof name) != 0) {
    error = ErrnoText("pty set-up");
    ::close(master);
    return false;
  }
  // The raw mode set through this descriptor belongs to the terminal itself, so a host opening the
  // slave later finds it in force.
  const int keeper = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  termios raw{};
  if (keeper < 0 || ::tcgetattr(keeper, &raw) != 0) {
    error = ErrnoText("pty slave");
    if (keeper >= 0) ::close(keeper);
    ::close(master);
    return false;
  }
  ::cfmakeraw(&raw);
  ::tcsetattr(keeper, TCSANOW, &raw);
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  pty.master = master;
  pty.keeper = keeper;
  pty.slave_path = name;
  return true;
}

void CloseSimPty(SimPty& pty) {
  CloseFd(pty.master);
  CloseFd(pty.keeper);
  pty.slave_path.clear();
}

bool LinkAtomically(const std::string& target, const std::string& link, std::string& error) {
  struct stat st {};
  // lstat looks at the link itself, so one whose target is gone still counts as a link and is
  // replaced.
  if (::lstat(link.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
    error = link + " exists and is not a symbolic link";
    return false;
  }
  static std::atomic<unsigned> counter{0};
  const size_t slash = link.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : link.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? link : link.substr(slash + 1);
  // With process id 1234, "/tmp/key" first gets "/tmp/.key.new.1234.0"; staying in one folder lets
  // rename swap it in as a single step.
  const std::string temporary =
      folder + "." + base + ".new." + std::to_string(::getpid()) + "." + std::to_string(counter++);
  ::unlink(temporary.c_str());  // left by a crashed run with the same process id
  if (::symlink(target.c_str(), temporary.c_str()) != 0) {
    error = ErrnoText("cannot link " + link);
    return false;
  }
  if (::rename(temporary.c_str(), link.c_str()) != 0) {
    error = ErrnoText("cannot link " + link);
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

void RemoveLinkTo(const std::string& link, const std::string& target) {
  if (link.empty() || target.empty()) return;
  char points_to[512];
  // readlink adds no terminator, so the text is built from the count. A missing path or one that
  // is no symbolic link gives -1 and is left alone.
  const ssize_t n = ::readlink(link.c_str(), points_to, sizeof points_to - 1);
  if (n >= 0 && std::string(points_to, static_cast<size_t>(n)) == target) ::unlink(link.c_str());
}

}  // namespace tonebridge
