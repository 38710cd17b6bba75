// The window's loop over the core's one loop contract (platform/loop_contract.h): a watch on
// each descriptor of the list and a single-shot timer for its deadline. Sync() after every
// handler refreshes the list; the watches are rebuilt only when the list changed (its change
// counter moved), so nothing ever watches a descriptor that was closed, and the timer runs only
// while timed work is waiting.
//
// When Qt runs on GLib's main loop (its default on Linux) a watch is a GLib source of its own,
// at the priority of Qt's sources: its handler is called straight from the loop's dispatch,
// without Qt's event delivery in between, which halves the time from a datagram's wake-up to
// its handler. On Qt's own UNIX dispatcher (QT_NO_GLIB=1) a watch is a QSocketNotifier.
#pragma once

#include <QObject>
#include <QTimer>
#include <cstdint>
#include <functional>
#include <vector>

#include "platform/loop_contract.h"

class QSocketNotifier;
typedef struct _GSource GSource;

namespace tonebridge {

class TLoopWatches : public QObject {
 public:
  using Handler = TLoopContract::Handler;

  // Every handler runs through `run`, which is expected to call Sync() when it is done.
  TLoopWatches(QObject* parent, TLoopContract& contract, std::function<void(const Handler&)> run);
  ~TLoopWatches() override;

  void Sync();
  // Stops watching everything (before the objects behind the descriptors go away).
  void StopAll();
  // True when the watches are GLib sources, false when they are QSocketNotifiers.
  bool OnGlib() const { return glib_; }

 private:
  // One descriptor's watch: either kind, or none while the descriptor is -1.
  struct TWatcher {
    int fd = -1;
    QSocketNotifier* notifier = nullptr;
    GSource* source = nullptr;
  };

  void Rebuild();
  TWatcher Watch(int fd, size_t index);
  static void Drop(TWatcher& watcher);
  void Ready(size_t index);

  TLoopContract& contract_;
  std::function<void(const Handler&)> run_;
  const bool glib_;
  std::vector<TWatcher> watchers_;  // one for each descriptor of the list
  uint64_t built_ = 0;              // the contract's change count they were built for
  QTimer timer_;
  bool stopped_ = false;
};

}  // namespace tonebridge
