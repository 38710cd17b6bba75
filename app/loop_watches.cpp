#include "app/loop_watches.h"

#include <QSocketNotifier>
#include <algorithm>

namespace tonebridge {

TLoopWatches::TLoopWatches(QObject* parent, TLoopContract& contract,
                           std::function<void(const Handler&)> run)
    : QObject(parent), contract_(contract), run_(std::move(run)) {
  timer_.setSingleShot(true);
  timer_.setTimerType(Qt::PreciseTimer);
  connect(&timer_, &QTimer::timeout, this, [this] {
    // Each task runs through run_, which syncs after it; a timer that found nothing due (the
    // work was done meanwhile) is set again here.
    if (contract_.RunDue(LoopClock::now(), run_) == 0) Sync();
  });
}

TLoopWatches::~TLoopWatches() {
  StopAll();
}

void TLoopWatches::Drop(QSocketNotifier*& notifier) {
  if (notifier == nullptr) return;
  // Possibly called from the notifier's own signal, so it is deleted once that has returned.
  notifier->setEnabled(false);
  notifier->deleteLater();
  notifier = nullptr;
}

void TLoopWatches::Rebuild() {
  const std::vector<TLoopContract::TWatch>& watches = contract_.Watches();
  notifiers_.resize(watches.size(), nullptr);
  for (size_t i = 0; i < watches.size(); ++i) {
    const int fd = watches[i].fd;
    if (notifiers_[i] != nullptr && notifiers_[i]->socket() == fd) continue;
    Drop(notifiers_[i]);
    if (fd < 0) continue;
    notifiers_[i] = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(notifiers_[i], &QSocketNotifier::activated, this,
            [this, i] { run_(contract_.Watches()[i].on_readable); });
  }
  built_ = contract_.Changes();
}

void TLoopWatches::Sync() {
  if (stopped_) return;
  contract_.Refresh();
  if (contract_.Changes() != built_ || notifiers_.size() != contract_.Watches().size()) Rebuild();
  const TLoopContract::Deadline due = contract_.NextDeadline();
  if (!due) {
    timer_.stop();
    return;
  }
  // Qt's timers count whole milliseconds: rounded up, the timer never fires before the
  // deadline, where it would find nothing due.
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*due - LoopClock::now());
  timer_.start(static_cast<int>(std::clamp<int64_t>(wait.count(), 0, 60'000)));
}

void TLoopWatches::StopAll() {
  stopped_ = true;
  for (QSocketNotifier*& notifier : notifiers_) Drop(notifier);
  timer_.stop();
}

}  // namespace tonebridge
