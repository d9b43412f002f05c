// Starting a thread of the project: every thread we start runs with an alternate signal stack of
// its own, so that a stack overflow on it still reaches the crash handler, which asks for one.
#pragma once

#include <functional>
#include <thread>

namespace platform {

// Starts a thread that runs the body with its own alternate signal stack, taken down when the
// body returns. A thread that has one already (a sanitizer gives every thread its own) keeps it.
// Throws std::system_error when no thread can be started, as std::thread does.
std::thread startThread(std::function<void()> body);

}  // namespace platform
