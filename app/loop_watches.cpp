#include "app/loop_watches.h"

#include <QSocketNotifier>
#include <algorithm>

namespace tonebridge {

TLoopWatches::TLoopWatches(QObject* parent, std::function<void(const Handler&)> run)
    : QObject(parent), run_(std::move(run)) {
  timer_.setSingleShot(true);
  timer_.setTimerType(Qt::PreciseTimer);
  connect(&timer_, &QTimer::timeout, this, [this] {
    if (on_due_) run_(on_due_);
  });
}

TLoopWatches::~TLoopWatches() {
  StopAll();
}

void TLoopWatches::AddDescriptor(std::function<int()> descriptor, Handler on_readable) {
  watches_.push_back(TWatch{std::move(descriptor), std::move(on_readable), nullptr});
}

void TLoopWatches::SetDeadline(std::function<Deadline()> deadline, Handler on_due) {
  deadline_ = std::move(deadline);
  on_due_ = std::move(on_due);
}

void TLoopWatches::Drop(TWatch& watch) {
  if (watch.notifier == nullptr) return;
  // Possibly called from the notifier's own signal, so it is deleted once that has returned.
  watch.notifier->setEnabled(false);
  watch.notifier->deleteLater();
  watch.notifier = nullptr;
}

void TLoopWatches::Sync() {
  if (stopped_) return;
  for (size_t i = 0; i < watches_.size(); ++i) {
    TWatch& watch = watches_[i];
    const int fd = watch.descriptor();
    if (watch.notifier != nullptr && watch.notifier->socket() == fd) continue;
    Drop(watch);
    if (fd < 0) continue;
    watch.notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(watch.notifier, &QSocketNotifier::activated, this,
            [this, i] { run_(watches_[i].on_readable); });
  }
  const Deadline due = deadline_ ? deadline_() : std::nullopt;
  if (!due) {
    timer_.stop();
    return;
  }
  const auto wait =
      std::chrono::ceil<std::chrono::milliseconds>(*due - std::chrono::steady_clock::now());
  timer_.start(static_cast<int>(std::clamp<int64_t>(wait.count(), 0, 60'000)));
}

void TLoopWatches::StopAll() {
  stopped_ = true;
  for (TWatch& watch : watches_) Drop(watch);
  timer_.stop();
}

}  // namespace tonebridge
