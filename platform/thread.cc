#include "platform/thread.h"

#include <signal.h>
#include <sys/mman.h>

#include <utility>

namespace platform {

AlternateSignalStack::AlternateSignalStack() {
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

AlternateSignalStack::~AlternateSignalStack() {
  if (memory_ == nullptr) return;
  // Code the thread ran may have put a stack of its own in place of ours: that one stays.
  stack_t current{};
  if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0 &&
      current.ss_sp == memory_) {
    stack_t disable{};
    disable.ss_flags = SS_DISABLE;
    if (sigaltstack(&disable, nullptr) != 0) return;  // Still in use: left mapped.
  }
  munmap(memory_, kSize);
}

std::thread startThread(std::function<void()> body) {
  return std::thread([body = std::move(body)] {
    const AlternateSignalStack alternateStack;
    body();
  });
}

}  // namespace platform
