#include "platform/thread.h"

#include <signal.h>
#include <sys/mman.h>

#include <cstddef>
#include <utility>

namespace platform {
namespace {

// The calling thread's own alternate signal stack while it lives.
class AlternateSignalStack {
 public:
  AlternateSignalStack() {
    stack_t current{};
    if (sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) == 0) return;
    void* memory = mmap(nullptr, kSize, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (memory == MAP_FAILED) return;
    stack_t stack{};
    stack.ss_sp = memory;
    stack.ss_size = kSize;
    if (sigaltstack(&stack, nullptr) != 0) {
      munmap(memory, kSize);
      return;
    }
    memory_ = memory;
  }
  ~AlternateSignalStack() {
    if (memory_ == nullptr) return;
    stack_t disable{};
    disable.ss_flags = SS_DISABLE;
    sigaltstack(&disable, nullptr);
    munmap(memory_, kSize);
  }
  AlternateSignalStack(const AlternateSignalStack&) = delete;
  AlternateSignalStack& operator=(const AlternateSignalStack&) = delete;

 private:
  // As large as the crash reporter's own: a crash is recorded on it. Pages are only taken
  // when touched.
  static constexpr std::size_t kSize = 262144;
  void* memory_ = nullptr;
};

}  // namespace

std::thread startThread(std::function<void()> body) {
  return std::thread([body = std::move(body)] {
    const AlternateSignalStack alternateStack;
    body();
  });
}

}  // namespace platform
