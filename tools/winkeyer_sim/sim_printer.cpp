/*
 * Queues entries from the pushing threads and turns them into output lines on the thread that
 * calls Print. Push adds an entry and raises the eventfd under the mutex; Print swaps the whole
 * queue out under it and formats after letting go, so pushers do not wait for output. Received and
 * keyed text gather in separate buffers until a pause or another entry ends them. A pause raises
 * nothing on Fd, so Print has to be called again when NextFlush falls due.
 */
#include "tools/winkeyer_sim/sim_printer.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "tools/winkeyer_sim/morse.h"

namespace tonebridge {
namespace {

// Received text is printed once nothing more came for this long; keyed text at each word end
// or after this longer pause (a slow keyer takes most of a second for one character).
constexpr auto kTextPause = std::chrono::milliseconds(400);
constexpr auto kKeyedPause = std::chrono::seconds(2);

void PrintLine(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

// Bits from 0x20 up have no name here and show in the hex alone: 0xC0 gives "C0 (idle)".
std::string DescribeStatus(uint8_t status) {
  char hex[3];
  std::snprintf(hex, sizeof hex, "%02X", status);
  std::string bits;
  const auto add = [&bits](const char* name) {
    bits += bits.empty() ? name : std::string(", ") + name;
  };
  if (status & 0x01) add("XOFF");
  if (status & 0x02) add("break-in");
  if (status & 0x04) add("busy");
  if (status & 0x08) add("key down");
  if (status & 0x10) add("wait");
  return bits.empty() ? std::string(hex) + " (idle)" : std::string(hex) + " (" + bits + ")";
}

std::string DescribeTiming(const WinKeyerKeyed& keyed, SimClock::time_point started) {
  const int dots = MorseElementDots(keyed.text);
  // Zero dots ends here, which also keeps the division below sound. Otherwise the dot length is
  // the measured span shared over the dot count: 180 ms over 3 dots gives 60.0 ms.
  if (dots == 0) return "";
  using Ms = std::chrono::duration<double, std::milli>;
  const double elements = Ms(keyed.end - keyed.start).count();
  char line[160];
  std::snprintf(line, sizeof line, "timing %s at %.3f s: %d WPM, elements %.1f ms, dot %.1f ms",
                keyed.text.c_str(), std::chrono::duration<double>(keyed.start - started).count(),
                keyed.wpm, elements, elements / dots);
  return line;
}

SimPrinter::SimPrinter(bool raw, std::optional<Clock::time_point> times_since)
    : raw_(raw), times_since_(times_since), fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

std::string SimPrinter::Stamp(Clock::time_point at) const {
  if (!times_since_) return "";
  char text[40];
  std::snprintf(text, sizeof text, " @ %.3f s",
                std::chrono::duration<double>(at - *times_since_).count());
  return text;
}

SimPrinter::~SimPrinter() {
  if (fd_ >= 0) ::close(fd_);
}

void SimPrinter::PushEvent(const WinKeyerEvent& event, std::optional<Clock::time_point> at) {
  Push({Entry::kEvent, event, {}, at.value_or(Clock::now())});
}

void SimPrinter::PushKeyed(const std::string& text, std::optional<Clock::time_point> at) {
  Push({Entry::kKeyed, {}, text, at.value_or(Clock::now())});
}

void SimPrinter::PushLine(std::string line, bool keyer_note) {
  Push({keyer_note ? Entry::kKeyerNote : Entry::kLine, {}, std::move(line), Clock::now()});
}

void SimPrinter::Push(Entry entry) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(entry));
  const uint64_t one = 1;
  // Only an interrupted write is repeated. EAGAIN means the counter is at its limit, so Fd() is
  // readable already.
  while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void SimPrinter::Print(Clock::time_point now) {
  std::deque<Entry> entries;
  {
    std::lock_guard lock(mutex_);
    // The read resets the counter however many pushes raised it. Sharing the lock with the swap
    // means a push is either taken whole here or leaves Fd() readable afterwards. With nothing
    // pushed, as on a due flush, the non-blocking read just fails.
    uint64_t count = 0;
    [[maybe_unused]] ssize_t ignored = ::read(fd_, &count, sizeof count);
    entries.swap(queue_);
  }
  for (const Entry& entry : entries) {
    if (entry.kind == Entry::kEvent && entry.event.kind == WinKeyerEventKind::kText) {
      if (text_.empty()) text_at_ = entry.at;
      text_ += entry.event.text;
      raw_text_.insert(raw_text_.end(), entry.event.bytes.begin(), entry.event.bytes.end());
      // The pause runs from the Print call that took the text, not from entry.at; the stamp uses
      // the time of the first piece.
      last_text_ = now;
    } else if (entry.kind == Entry::kKeyed && times_since_) {
      PrintLine("keyed: " + entry.text + Stamp(entry.at));  // each with its own time
    } else if (entry.kind == Entry::kKeyed) {
      keyed_ += entry.text;
      last_keyed_ = now;
      if (entry.text == " ") FlushKeyed();
    } else if (entry.kind == Entry::kKeyerNote) {
      FlushKeyed();
      PrintLine(entry.text + Stamp(entry.at));
    } else {
      // Both held texts go out first, so nothing pushed earlier appears after this line.
      FlushAll();
      const WinKeyerEvent& event = entry.event;
      if (entry.kind == Entry::kLine) {
        PrintLine(entry.text);
      } else {
        const std::string line = event.Describe() + Stamp(entry.at);
        PrintLine(raw_ ? line + "   [" + HexBytes(event.bytes) + "]" : line);
      }
    }
  }
  if (!text_.empty() && now - last_text_ >= kTextPause) FlushText();
  if (!keyed_.empty() && now - last_keyed_ >= kKeyedPause) FlushKeyed();
}

// Gives the earlier of the two deadlines Print tests, so a call at that time finds its pause
// complete. Text taken at 10.0 s and keyed text at 9.0 s are due at 10.4 s and 11.0 s: the result
// is 10.4 s.
std::optional<SimPrinter::Clock::time_point> SimPrinter::NextFlush() const {
  std::optional<Clock::time_point> due;
  if (!text_.empty()) due = last_text_ + kTextPause;
  if (!keyed_.empty()) {
    const Clock::time_point keyed_due = last_keyed_ + kKeyedPause;
    due = due ? std::min(*due, keyed_due) : keyed_due;
  }
  return due;
}

void SimPrinter::FlushAll() {
  FlushText();
  FlushKeyed();
}

void SimPrinter::FlushText() {
  if (text_.empty()) return;
  const std::string line = "text: " + text_ + Stamp(text_at_);
  PrintLine(raw_ ? line + "   [" + HexBytes(raw_text_) + "]" : line);
  text_.clear();
  raw_text_.clear();
}

void SimPrinter::FlushKeyed() {
  // Trailing spaces are cut, so "TU " prints "keyed: TU"; spaces alone print nothing but are still
  // cleared.
  const size_t end = keyed_.find_last_not_of(' ');
  if (end != std::string::npos) PrintLine("keyed: " + keyed_.substr(0, end + 1));
  keyed_.clear();
}

}  // namespace tonebridge
