// The window's side of the passive core objects: a QSocketNotifier for each descriptor that an
// object offers (the server's socket, the keyer's line, the watch for a returning keyer) and a
// single-shot timer for the one deadline (text waiting for the line, the next reopen attempt).
// Sync() after every handler makes them match what the objects offer now, so no notifier ever
// watches a descriptor that was closed, and the timer runs only while work is waiting.
#pragma once

#include <QObject>
#include <QTimer>
#include <chrono>
#include <functional>
#include <optional>
#include <vector>

class QSocketNotifier;

namespace tonebridge {

class TLoopWatches : public QObject {
 public:
  using Handler = std::function<void()>;
  using Deadline = std::optional<std::chrono::steady_clock::time_point>;

  // Every handler runs through `run`, which is expected to call Sync() when it is done.
  TLoopWatches(QObject* parent, std::function<void(const Handler&)> run);
  ~TLoopWatches() override;

  // `descriptor` gives the descriptor to watch for reading now, or -1.
  void AddDescriptor(std::function<int()> descriptor, Handler on_readable);
  // `deadline` gives when `on_due` wants to run, or nothing.
  void SetDeadline(std::function<Deadline()> deadline, Handler on_due);

  void Sync();
  // Stops watching everything (before the objects behind the descriptors go away).
  void StopAll();

 private:
  struct TWatch {
    std::function<int()> descriptor;
    Handler on_readable;
    QSocketNotifier* notifier = nullptr;
  };
  static void Drop(TWatch& watch);

  std::function<void(const Handler&)> run_;
  std::vector<TWatch> watches_;
  std::function<Deadline()> deadline_;
  Handler on_due_;
  QTimer timer_;
  bool stopped_ = false;
};

}  // namespace tonebridge
