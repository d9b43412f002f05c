// A thread that code the project does not own starts: a small library of the test kit, opened
// late with the loader as libcurl is, makes it with a plain pthread_create.
#pragma once

namespace testing_support {

// Runs body(argument) on such a thread and waits for it to end, however it ends (returning,
// pthread_exit, cancellation). False when the library cannot be opened or the thread started.
bool runOnForeignThread(void* (*body)(void*), void* argument);

}  // namespace testing_support
