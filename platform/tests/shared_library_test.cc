/*
 * Checks SharedLibrary against the C library and against a name that does not exist. resolve fills
 * a typed function pointer when the symbol is found and sets it to null otherwise. The
 * process-wide load observer hears only opens that succeed.
 */
#include "platform/shared_library.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

namespace platform {
namespace {

TEST(SharedLibraryTest, ResolvesWhatTheLibraryHasAndNothingElse) {
  const SharedLibrary present("libc.so.6");
  ASSERT_TRUE(present.isOpen());
  std::size_t (*length)(const char*) = nullptr;
  ASSERT_TRUE(present.resolve(length, "strlen"));
  EXPECT_EQ(length("abc"), 3u);

  // A failed lookup leaves no stale entry behind.
  EXPECT_FALSE(present.resolve(length, "no_such_function_here"));
  EXPECT_EQ(length, nullptr);

  const SharedLibrary missing("libno-such-library.so.1");
  EXPECT_FALSE(missing.isOpen());
  // A non-null start shows that a resolve on an unopened library clears the pointer.
  length = &std::char_traits<char>::length;
  EXPECT_FALSE(missing.resolve(length, "strlen"));
  EXPECT_EQ(length, nullptr);
}

int sharedLibraryTestOpenings = 0;

TEST(SharedLibraryTest, ObserverHearsOfEachLibraryOpenedAndOfNoFailure) {
  sharedLibraryTestOpenings = 0;
  SharedLibrary::setLoadObserver([] { ++sharedLibraryTestOpenings; });
  const SharedLibrary present("libc.so.6");
  const SharedLibrary missing("libno-such-library.so.1");
  EXPECT_EQ(sharedLibraryTestOpenings, 1);

  // The observer is process-wide, so it is cleared before the test ends.
  SharedLibrary::setLoadObserver(nullptr);
  const SharedLibrary unobserved("libc.so.6");
  EXPECT_EQ(sharedLibraryTestOpenings, 1);
}

}  // namespace
}  // namespace platform
