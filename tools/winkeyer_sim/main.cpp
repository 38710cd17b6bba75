// winkeyer-sim: a simulated WinKeyer USB on a pseudo-terminal, to try Tonebridge (or any
// WinKeyer host program) without hardware. It prints the device path, answers the start-up
// exchange and prints what the keyer would key, one line per event, until SIGINT or SIGTERM.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "tools/winkeyer_sim/winkeyer_sim.h"

namespace {

using tonebridge::WinKeyerEvent;
using tonebridge::WinKeyerEventKind;

volatile sig_atomic_t g_stop = 0;

void OnSignal(int) {
  g_stop = 1;
}

constexpr const char* kUsage =
    "Usage: winkeyer-sim [OPTION]... [LINK]\n"
    "A simulated WinKeyer USB on a pseudo-terminal. Prints the device path (and makes LINK a\n"
    "symbolic link to it, removed again on exit), answers the echo test and the host open, and\n"
    "prints what the keyer would key: text, merged prosigns, speed changes, clear buffer,\n"
    "backspace, host open and close. Runs until interrupted (Ctrl-C) or terminated.\n"
    "\n"
    "  --firmware N     firmware version byte answered to host open (default 23)\n"
    "  --no-version     do not answer host open\n"
    "  --silent         answer nothing at all (a keyer that is off)\n"
    "  --status HEX,..  status bytes sent right after every echo answer, e.g. C0\n"
    "  --pot N          speed-pot reading 0-63 answered to a pot query (default 0)\n"
    "  --raw            also print every command's bytes in hex\n"
    "  --help           show this text\n"
    "\n"
    "Example: winkeyer-sim /tmp/winkeyer   then use /tmp/winkeyer as Tonebridge's device.\n";

bool ParseByte(const char* text, int base, int max, uint8_t& out) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, base);
  if (errno != 0 || end == text || *end != '\0' || value < 0 || value > max) return false;
  out = static_cast<uint8_t>(value);
  return true;
}

bool ParseHexList(const std::string& text, std::vector<uint8_t>& out) {
  size_t start = 0;
  while (start <= text.size()) {
    const size_t comma = text.find(',', start);
    const std::string item = text.substr(start, comma - start);
    uint8_t byte = 0;
    if (!ParseByte(item.c_str(), 16, 0xFF, byte)) return false;
    out.push_back(byte);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return true;
}

void PrintLine(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Collects the simulator's events; text is joined until another event or a pause.
class Printer {
 public:
  explicit Printer(bool raw) : raw_(raw) {}

  void Push(const WinKeyerEvent& event) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(event);
    }
    ready_.notify_one();
  }

  // Prints what has arrived; returns after at most `wait`.
  void PrintFor(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    ready_.wait_for(lock, wait, [&] { return !queue_.empty(); });
    std::deque<WinKeyerEvent> events;
    events.swap(queue_);
    lock.unlock();
    const auto now = std::chrono::steady_clock::now();
    for (const WinKeyerEvent& event : events) {
      if (event.kind == WinKeyerEventKind::kText) {
        text_ += event.text;
        raw_text_.insert(raw_text_.end(), event.bytes.begin(), event.bytes.end());
        last_text_ = now;
        continue;
      }
      FlushText();
      PrintLine(raw_ ? event.Describe() + "   [" + tonebridge::HexBytes(event.bytes) + "]"
                     : event.Describe());
    }
    if (!text_.empty() && now - last_text_ > std::chrono::milliseconds(400)) FlushText();
  }

  void FlushText() {
    if (text_.empty()) return;
    PrintLine(raw_ ? "text: " + text_ + "   [" + tonebridge::HexBytes(raw_text_) + "]"
                   : "text: " + text_);
    text_.clear();
    raw_text_.clear();
  }

 private:
  bool raw_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<WinKeyerEvent> queue_;
  std::string text_;
  std::vector<uint8_t> raw_text_;
  std::chrono::steady_clock::time_point last_text_;
};

}  // namespace

int main(int argc, char** argv) {
  tonebridge::WinKeyerSimOptions options;
  std::string link;
  bool raw = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--firmware" && has_value) {
      uint8_t version = 0;
      if (!ParseByte(argv[++i], 10, 0xFF, version)) {
        std::fprintf(stderr, "winkeyer-sim: --firmware wants a number 0-255\n");
        return 2;
      }
      options.version = version;
    } else if (arg == "--no-version") {
      options.version.reset();
    } else if (arg == "--silent") {
      options.silent = true;
    } else if (arg == "--status" && has_value) {
      if (!ParseHexList(argv[++i], options.status_after_echo)) {
        std::fprintf(stderr, "winkeyer-sim: --status wants hex bytes such as C0 or C0,C4\n");
        return 2;
      }
    } else if (arg == "--pot" && has_value) {
      uint8_t pot = 0;
      if (!ParseByte(argv[++i], 10, 63, pot)) {
        std::fprintf(stderr, "winkeyer-sim: --pot wants a number 0-63\n");
        return 2;
      }
      options.pot = pot;
    } else if (arg == "--raw") {
      raw = true;
    } else if (!arg.empty() && arg[0] != '-' && link.empty()) {
      link = arg;
    } else {
      std::fprintf(stderr, "winkeyer-sim: unknown or incomplete option '%s'\n%s", arg.c_str(),
                   kUsage);
      return 2;
    }
  }

  Printer printer(raw);
  options.on_event = [&printer](const WinKeyerEvent& event) { printer.Push(event); };

  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  tonebridge::WinKeyerSim sim(options);
  if (!sim.Ok()) {
    std::fprintf(stderr, "winkeyer-sim: cannot create a pseudo-terminal: %s\n",
                 sim.Error().c_str());
    return 1;
  }
  if (!link.empty()) {
    struct stat st {};
    if (::lstat(link.c_str(), &st) == 0) {
      if (!S_ISLNK(st.st_mode)) {
        std::fprintf(stderr, "winkeyer-sim: %s exists and is not a symbolic link\n", link.c_str());
        return 1;
      }
      ::unlink(link.c_str());  // a link left by an earlier run
    }
    if (::symlink(sim.SlavePath().c_str(), link.c_str()) != 0) {
      std::fprintf(stderr, "winkeyer-sim: cannot link %s: %s\n", link.c_str(),
                   std::strerror(errno));
      return 1;
    }
  }

  PrintLine("WinKeyer simulator on " + sim.SlavePath());
  if (!link.empty()) PrintLine("linked " + link + " -> " + sim.SlavePath());
  while (g_stop == 0) printer.PrintFor(std::chrono::milliseconds(100));
  printer.PrintFor(std::chrono::milliseconds(0));
  printer.FlushText();

  if (!link.empty()) {
    char target[256];
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n >= 0 && std::string(target, static_cast<size_t>(n)) == sim.SlavePath()) {
      ::unlink(link.c_str());
    }
  }
  PrintLine("stopped");
  return 0;
}
