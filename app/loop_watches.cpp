#include "app/loop_watches.h"

#include <glib-unix.h>
#include <glib.h>

#include <QAbstractEventDispatcher>
#include <QSocketNotifier>
#include <algorithm>

namespace tonebridge {
namespace {

// What a GLib source calls: the watches and the index of its descriptor in the list. GLib keeps
// it while the source dispatches and deletes it once the source is destroyed and done.
struct TSourceTarget {
  std::function<void(size_t)> ready;
  size_t index;
};

gboolean SourceReady(gint /*fd*/, GIOCondition /*condition*/, gpointer data) {
  const auto* target = static_cast<const TSourceTarget*>(data);
  target->ready(target->index);
  return G_SOURCE_CONTINUE;
}

bool QtRunsOnGlib() {
  const QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
  return dispatcher != nullptr && dispatcher->inherits("QEventDispatcherGlib");
}

}  // namespace

TLoopWatches::TLoopWatches(QObject* parent, TLoopContract& contract,
                           std::function<void(const Handler&)> run)
    : QObject(parent), contract_(contract), run_(std::move(run)), glib_(QtRunsOnGlib()) {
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

void TLoopWatches::Ready(size_t index) {
  run_(contract_.Watches()[index].on_readable);
}

TLoopWatches::TWatcher TLoopWatches::Watch(int fd, size_t index) {
  TWatcher watcher{fd};
  if (glib_) {
    // The source runs on the GLib context of this thread, which is the one Qt iterates; like
    // Qt's own sources it may be dispatched again from a nested loop (a dialog in a handler).
    watcher.source = g_unix_fd_source_new(fd, G_IO_IN);
    g_source_set_callback(
        watcher.source,
        reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(&SourceReady)),
        new TSourceTarget{[this](size_t i) { Ready(i); }, index},
        [](gpointer data) { delete static_cast<TSourceTarget*>(data); });
    g_source_set_can_recurse(watcher.source, TRUE);
    GMainContext* context = g_main_context_ref_thread_default();
    g_source_attach(watcher.source, context);
    g_main_context_unref(context);
    return watcher;
  }
  watcher.notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
  connect(watcher.notifier, &QSocketNotifier::activated, this, [this, index] { Ready(index); });
  return watcher;
}

void TLoopWatches::Drop(TWatcher& watcher) {
  if (watcher.notifier != nullptr) {
    // Possibly called from the notifier's own signal, so it is deleted once that has returned.
    watcher.notifier->setEnabled(false);
    watcher.notifier->deleteLater();
  }
  if (watcher.source != nullptr) {
    // Safe from the source's own callback: GLib finishes that dispatch first.
    g_source_destroy(watcher.source);
    g_source_unref(watcher.source);
  }
  watcher = TWatcher{};
}

void TLoopWatches::Rebuild() {
  const std::vector<TLoopContract::TWatch>& watches = contract_.Watches();
  watchers_.resize(watches.size());
  for (size_t i = 0; i < watches.size(); ++i) {
    const int fd = watches[i].fd;
    if (watchers_[i].fd == fd) continue;
    Drop(watchers_[i]);
    if (fd >= 0) watchers_[i] = Watch(fd, i);
  }
  built_ = contract_.Changes();
}

void TLoopWatches::Sync() {
  if (stopped_) return;
  contract_.Refresh();
  if (contract_.Changes() != built_ || watchers_.size() != contract_.Watches().size()) Rebuild();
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
  for (TWatcher& watcher : watchers_) Drop(watcher);
  timer_.stop();
}

}  // namespace tonebridge
