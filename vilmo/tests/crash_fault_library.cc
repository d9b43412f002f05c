// A library the crash end to end opens in its child once the crash reporter is set up, and
// faults in at once: the report must name the function from this library's file, which the
// launch that sends the report never loads.
extern "C" __attribute__((visibility("default"), noinline)) void crash_end_to_end_library_fault() {
  // Both volatile: neither the address nor the write may be reasoned away.
  volatile int* volatile target = nullptr;
  *target = 1;
}
