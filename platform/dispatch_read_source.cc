// Read sources: descriptors watched by one epoll thread, their handlers run on queues.
#include <pthread.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/dispatch.h"
#include "platform/thread.h"

namespace platform {
namespace {

class Reader;

// The one thread that waits on every watched descriptor. Each is registered one-shot, so it
// reports once and stays quiet until its handler has run and re-arms it. Never destroyed, so
// that process exit does not pull it from under the thread.
class Watcher {
 public:
  static Watcher* shared() {
    static Watcher* const watcher = [] {
      auto* created = new Watcher;
      if (!created->start()) {
        delete created;
        return static_cast<Watcher*>(nullptr);
      }
      return created;
    }();
    return watcher;
  }

  // Registers a reader under a fresh id; 0 when epoll refuses the descriptor.
  std::uint64_t add(int fd, const std::shared_ptr<Reader>& reader) {
    std::lock_guard lock(mutex_);
    const std::uint64_t id = ++lastId_;
    epoll_event event{};
    event.events = EPOLLIN | EPOLLONESHOT;
    event.data.u64 = id;
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) return 0;
    readers_.emplace(id, reader);
    return id;
  }

  void rearm(std::uint64_t id, int fd) {
    std::lock_guard lock(mutex_);
    if (!readers_.contains(id)) return;
    epoll_event event{};
    event.events = EPOLLIN | EPOLLONESHOT;
    event.data.u64 = id;
    epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &event);
  }

  // After this returns the thread reports nothing more for the id, even an event it had
  // already taken from epoll.
  void remove(std::uint64_t id, int fd) {
    std::lock_guard lock(mutex_);
    if (readers_.erase(id) == 0) return;
    epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
  }

 private:
  bool start() {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) return false;
    try {
      startThread([this] { loop(); }).detach();
    } catch (const std::system_error&) {
      close(epoll_);
      return false;
    }
    return true;
  }

  void loop();

  int epoll_ = -1;
  std::mutex mutex_;
  std::uint64_t lastId_ = 0;
  std::unordered_map<std::uint64_t, std::weak_ptr<Reader>> readers_;
};

class Reader final : public ReadSource, public std::enable_shared_from_this<Reader> {
 public:
  Reader(int fd, QueuePtr queue, Task handler)
      : fd_(fd), queue_(std::move(queue)), handler_(std::move(handler)) {}

  ~Reader() override { stopWatching(); }

  bool watch(Watcher& watcher) {
    std::lock_guard lock(mutex_);
    watcher_ = &watcher;
    id_ = watcher.add(fd_, shared_from_this());
    return id_ != 0;
  }

  // From the watcher's thread: the descriptor is readable.
  void ready() {
    queue_->async([weak = weak_from_this()] {
      if (const auto self = weak.lock()) self->run();
    });
  }

  void cancel() override {
    Task handler;
    {
      std::lock_guard lock(mutex_);
      if (cancelled_) return;
      cancelled_ = true;
      stopWatching();
      handler.swap(handler_);
    }
    // The handler's captures die outside the lock.
  }

 private:
  void run() {
    Task handler;
    {
      std::lock_guard lock(mutex_);
      if (cancelled_) return;
      handler = handler_;
    }
    handler();
    std::lock_guard lock(mutex_);
    if (!cancelled_) watcher_->rearm(id_, fd_);
  }

  // With mutex_ held, or from the destructor.
  void stopWatching() {
    if (id_ == 0) return;
    watcher_->remove(id_, fd_);
    id_ = 0;
  }

  const int fd_;
  const QueuePtr queue_;
  std::mutex mutex_;
  Task handler_;
  Watcher* watcher_ = nullptr;
  std::uint64_t id_ = 0;
  bool cancelled_ = false;
};

void Watcher::loop() {
  pthread_setname_np(pthread_self(), "dispatch.reader");
  std::array<epoll_event, 16> events{};
  std::vector<std::shared_ptr<Reader>> due;
  for (;;) {
    const int count = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), -1);
    if (count < 0) {
      if (errno == EINTR) continue;
      return;
    }
    {
      std::lock_guard lock(mutex_);
      for (int i = 0; i < count; ++i) {
        // epoll_event is packed here, so its id sits misaligned: read it by value, never bind a
        // reference to it.
        const std::uint64_t id = events[i].data.u64;
        const auto found = readers_.find(id);
        if (found == readers_.end()) continue;
        if (auto reader = found->second.lock()) due.push_back(std::move(reader));
      }
    }
    for (const auto& reader : due) reader->ready();
    // A reader whose last reference was taken here ends here, outside the lock it needs.
    due.clear();
  }
}

}  // namespace

std::shared_ptr<ReadSource> ReadSource::create(int fd, QueuePtr queue, Task handler) {
  Watcher* const watcher = Watcher::shared();
  if (fd < 0 || !queue || !handler || watcher == nullptr) return nullptr;
  auto reader = std::make_shared<Reader>(fd, std::move(queue), std::move(handler));
  if (!reader->watch(*watcher)) return nullptr;
  return reader;
}

}  // namespace platform
