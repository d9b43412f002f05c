// A library the crash tests never load: the symbol resolver must name a frame inside its function
// from the library's file alone, as it does for a reader or plugin the symbolicating launch did
// not open.
namespace zircrs_unloaded_image_fixture {

int knownFunction(int value) {
  asm volatile("" ::: "memory");
  return value * 7 + 3;
}

}  // namespace zircrs_unloaded_image_fixture
