// A library the crash-time recorder's test opens with dlopen itself, behind the binary-image
// queue's back, and faults in. Built without frame pointers: only the library's own call-frame
// information tells how its functions were called, so its frames are unwound only once its image
// is in the live table. Its static object writes where a pointer of the test's says when the
// library is closed: the C library runs that destructor from the start files' code, which keeps a
// frame pointer and has no call-frame information, called by the loader, which keeps none.

extern "C" {

__attribute__((noinline, visibility("default"))) int
vilmo_directly_opened_fault_inner(volatile int* target, int value) {
  volatile char pad[64];
  pad[0] = static_cast<char>(value);
  *target = pad[0];
  return pad[0];
}

// Keeps a frame of its own below the inner one (the read after the call rules out a tail call).
__attribute__((noinline, visibility("default"))) int
vilmo_directly_opened_fault(volatile int* target) {
  volatile char pad[128];
  pad[0] = 1;
  const int written = vilmo_directly_opened_fault_inner(target, pad[0]);
  return written + pad[0];
}

// Where the static object writes when the library is closed.
__attribute__((visibility("default"))) volatile int vilmo_directly_opened_closing_word = 0;
__attribute__((visibility("default"))) volatile int* vilmo_directly_opened_write_at_close =
    &vilmo_directly_opened_closing_word;

}  // extern "C"

namespace {

struct WritesAtClose {
  ~WritesAtClose() { *vilmo_directly_opened_write_at_close = 1; }
};
WritesAtClose gWritesAtClose;

}  // namespace
