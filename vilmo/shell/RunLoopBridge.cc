#include "vilmo/shell/RunLoopBridge.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <atomic>
#include <mutex>

#include "platform/run_loop.h"

namespace shell {

struct RunLoopBridge::State {
  std::mutex mutex;
  bool alive = true;
  // A drain is already on its way: many tasks queued at once cost one queued call.
  std::atomic<bool> pending{false};

  // Any thread.
  void schedule() {
    std::lock_guard lock(mutex);
    if (!alive || pending.exchange(true)) return;
    QCoreApplication* application = QCoreApplication::instance();
    if (!application) {
      pending = false;
      return;
    }
    // The call carries nothing: Qt hands it to the main thread under a lock of its own that
    // race checkers cannot see, so what it carried would look raced. It finds the state
    // through a lock of ours instead.
    QMetaObject::invokeMethod(
        application, [] { drainQueued(); }, Qt::QueuedConnection);
  }

  static void drainQueued() {
    if (const auto state = current()) {
      // Cleared first: tasks queued while draining schedule the next drain.
      state->pending = false;
    }
    platform::RunLoop::drain();
  }

  static std::mutex currentMutex;
  static std::weak_ptr<State> currentState;

  static std::shared_ptr<State> current() {
    std::lock_guard lock(currentMutex);
    return currentState.lock();
  }
};

std::mutex RunLoopBridge::State::currentMutex;
std::weak_ptr<RunLoopBridge::State> RunLoopBridge::State::currentState;

RunLoopBridge::RunLoopBridge() : state_(std::make_shared<State>()) {
  {
    std::lock_guard lock(State::currentMutex);
    State::currentState = state_;
  }
  std::weak_ptr<State> weak = state_;
  platform::RunLoop::setWakeUpHook([weak] {
    if (auto state = weak.lock()) state->schedule();
  });
  state_->schedule();
}

RunLoopBridge::~RunLoopBridge() {
  platform::RunLoop::setWakeUpHook(nullptr);
  // A hook call that was already running on another thread may still hold the state; it
  // finds it dead.
  std::lock_guard lock(state_->mutex);
  state_->alive = false;
}

}  // namespace shell
