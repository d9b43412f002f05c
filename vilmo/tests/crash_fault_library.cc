// A library the crash end to end opens in its child once the crash reporter is set up, and
// faults in: at once, or in a static object's destructor when the child closes it. The report
// must name the function from this library's file, which the launch that sends the report never
// loads.
extern "C" __attribute__((visibility("default"), noinline)) void crash_end_to_end_library_fault() {
  // Both volatile: neither the address nor the write may be reasoned away.
  volatile int* volatile target = nullptr;
  *target = 1;
}

namespace {

volatile int gClosingWord = 0;

}  // namespace

extern "C" {

// Where the static object below writes when the library is closed: the child points it at null.
__attribute__((visibility("default"))) volatile int* crash_end_to_end_library_write_at_close =
    &gClosingWord;

}  // extern "C"

namespace {

// Its destructor runs as the library is closed, from the C library's finalizer, which the start
// files' code calls (a frame pointer and no call-frame table), which the loader calls.
struct WritesAtClose {
  ~WritesAtClose() { *crash_end_to_end_library_write_at_close = 1; }
};
WritesAtClose gWritesAtClose;

}  // namespace
