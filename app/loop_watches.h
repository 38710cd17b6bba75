// The window's loop over the core's one loop contract (platform/loop_contract.h): a
// QSocketNotifier for each descriptor of the list and a single-shot timer for its deadline.
// Sync() after every handler refreshes the list; the notifiers are rebuilt only when the list
// changed (its change counter moved), so no notifier ever watches a descriptor that was closed,
// and the timer runs only while timed work is waiting.
#pragma once

#include <QObject>
#include <QTimer>
#include <cstdint>
#include <functional>
#include <vector>

#include "platform/loop_contract.h"

class QSocketNotifier;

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

 private:
  void Rebuild();
  static void Drop(QSocketNotifier*& notifier);

  TLoopContract& contract_;
  std::function<void(const Handler&)> run_;
  std::vector<QSocketNotifier*> notifiers_;  // one for each descriptor of the list
  uint64_t built_ = 0;                       // the contract's change count they were built for
  QTimer timer_;
  bool stopped_ = false;
};

}  // namespace tonebridge
