// The host's page size: the rule that bounds the kernel's value, and what it gives here.
#include "crash/capture/ZIRCRSHost.h"

#include <unistd.h>

#include <optional>

#include <gtest/gtest.h>

namespace zircrs_host_test {

TEST(ZIRCRSHostTest, PageSizeIsTheKernelsValueWithinBounds) {
  struct Case {
    bool translated;
    std::optional<std::int64_t> reported;
    std::size_t kernelPageSize;
    std::size_t expected;
  };
  const Case cases[] = {
      // A translated process keeps up to 16 KiB pages, a native one 4 KiB.
      {true, 4096, 4096, 4096},
      {true, 16384, 4096, 16384},
      {false, 16384, 4096, 4096},
      {true, 65536, 4096, 16384},
      // Never below 4096.
      {false, 1024, 4096, 4096},
      {false, 0, 0, 4096},
      // An unreadable value gives the bound.
      {false, std::nullopt, 4096, 4096},
      {true, std::nullopt, 4096, 16384},
      // Never below the pages the kernel maps, or guard pages could not be protected.
      {false, 16384, 16384, 16384},
      {false, 65536, 65536, 65536},
      {true, 65536, 65536, 65536},
      {false, std::nullopt, 65536, 65536},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "translated " << c.translated << ", reported "
                                    << c.reported.value_or(-1) << ", kernel " << c.kernelPageSize);
    EXPECT_EQ(ZIRCRSHostPageSizeFor(c.translated, c.reported, c.kernelPageSize), c.expected);
  }
  // This machine runs natively and its pages are what the kernel says.
  EXPECT_FALSE(ZIRCRSHostIsRosettaTranslated());
  EXPECT_EQ(ZIRCRSHostGetPageSize(), static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)));
}

}  // namespace zircrs_host_test
