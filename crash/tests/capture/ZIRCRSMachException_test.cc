// The exception-message pieces: the name table, the "mach_exception" record (codes bounded by
// what the message holds, a missing code logged as -1) and the reply built from a request.
#include "crash/capture/ZIRCRSMachException.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crash/capture/ZIRCRSFileReader.h"
#include "crash/capture/crashtime/ZIRCRSContext.h"
#include "crash/capture/crashtime/ZIRCRSFile.h"
#include "crash/tests/diagnostic_log_scope.h"
#include "platform/value.h"
#include "tests/support/temp_home.h"

namespace zircrs_mach_exception_test {

// Each case gives an exception number and its first code, with the name and code name expected,
// where nullptr means none. The code name depends on the exception: code 1 gives
// KERN_INVALID_ADDRESS under 1 but EXC_I386_DIV under 3. A code past the table, such as 1/3 or
// 3/9, gives a name without a code name, and exception 5 gives neither.
TEST(ZIRCRSMachExceptionNames, TableByExceptionAndFirstCode) {
  struct Case {
    std::int64_t exception;
    std::int64_t code;
    const char* name;
    const char* codeName;
  };
  const Case kCases[] = {
      {1, 1, "EXC_BAD_ACCESS", "KERN_INVALID_ADDRESS"},
      {1, 2, "EXC_BAD_ACCESS", "KERN_PROTECTION_FAILURE"},
      {1, 3, "EXC_BAD_ACCESS", nullptr},
      {2, 12345, "EXC_BAD_INSTRUCTION", "EXC_I386_INVOP"},
      {3, 1, "EXC_ARITHMETIC", "EXC_I386_DIV"},
      {3, 8, "EXC_ARITHMETIC", "EXC_I386_SSEEXTERR"},
      {3, 9, "EXC_ARITHMETIC", nullptr},
      {3, 0, "EXC_ARITHMETIC", nullptr},
      {6, 0, "EXC_BREAKPOINT", "EXC_I386_DIVERR"},
      {6, 8, "EXC_BREAKPOINT", nullptr},
      {6, 33, "EXC_BREAKPOINT", "EXC_I386_ENDPERR"},
      {12, 1, "EXC_GUARD", nullptr},
      {5, 1, nullptr, nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.exception << "/" << c.code);
    const ZIRCRSMachExceptionNames names = ZIRCRSMachExceptionNamesForCode(c.exception, c.code);
    // Both sides become std::string, so the text is compared and not the pointers. A missing name
    // shows as "(none)" rather than as a null pointer.
    EXPECT_EQ(names.name ? std::string(names.name) : "(none)", c.name ? c.name : "(none)");
    EXPECT_EQ(names.codeName ? std::string(names.codeName) : "(none)",
              c.codeName ? c.codeName : "(none)");
  }
}

// Writes the record of one request into a fresh file in the temporary home and reads it back
// through the section reader.
class ZIRCRSMachExceptionRecordTest : public testing_support::TemporaryHomeTest {
 protected:
  // The record of one request, and the diagnostic log it left.
  platform::Value record(const ZIRCRSMachExceptionRequest& request, std::string* log) {
    const std::string path = (home_.path() / "mach_exception.clsrecord").string();
    // The writer appends, as to every record file.
    std::filesystem::remove(path);
    {
      // The diagnostic log goes to the home only while this scope lives, so its contents are taken
      // before the scope closes.
      crash_test_support::DiagnosticLogScope scope(home_.path());
      ZIRCRSFile file{};
      EXPECT_TRUE(ZIRCRSFileInitWithPath(&file, path.c_str(), false));
      // The 3 is the count of original ports; BadAccessWithTwoCodes expects it back as
      // "original_ports".
      ZIRCRSMachExceptionWriteRecord(&file, &request, 3);
      ZIRCRSFileClose(&file);
      *log = scope.contents();
    }
    auto sections = ZIRCRSFileReadSections(path.c_str(), false);
    EXPECT_TRUE(sections && sections->size() == 1);
    // A failed or empty read gives a null Value, so the tests' lookups then fail their
    // expectations instead of indexing an empty vector.
    return sections && !sections->empty() ? (*sections)[0]["mach_exception"] : platform::Value();
  }
};

// A code that is not an unsigned number becomes ~0, with all bits set, so a wrong type shows up as
// a mismatch. A record without a "codes" array gives an empty vector.
std::vector<std::uint64_t> codesOf(const platform::Value& record) {
  std::vector<std::uint64_t> codes;
  if (const platform::Array* array = record["codes"].asArray()) {
    for (const platform::Value& code : *array) codes.push_back(code.asUInt().value_or(~0ull));
  }
  return codes;
}

TEST_F(ZIRCRSMachExceptionRecordTest, BadAccessWithTwoCodes) {
  ZIRCRSMachExceptionRequest request{};
  request.exception = 1;
  request.codeCount = 2;
  request.code[0] = 1;
  request.code[1] = 0x10;
  std::string log;
  const platform::Value value = record(request, &log);
  ASSERT_NE(value.asDictionary(), nullptr);
  // The keys are compared as a vector, so their order in the record is checked as well as their
  // names.
  EXPECT_EQ(value.asDictionary()->keys(),
            (std::vector<std::string>{"exception", "codes", "name", "code_name", "original_ports",
                                      "time"}));
  EXPECT_EQ(value["exception"].asUInt(), 1u);
  EXPECT_EQ(codesOf(value), (std::vector<std::uint64_t>{1, 0x10}));
  ASSERT_NE(value["name"].asString(), nullptr);
  EXPECT_EQ(*value["name"].asString(), "EXC_BAD_ACCESS");
  ASSERT_NE(value["code_name"].asString(), nullptr);
  EXPECT_EQ(*value["code_name"].asString(), "KERN_INVALID_ADDRESS");
  EXPECT_EQ(value["original_ports"].asUInt(), 3u);
  EXPECT_NE(log.find("Mach exception: 0x1, count: 2, code: 0x1 0x10\n"), std::string::npos) << log;
}

// Only one code is counted, so the 99 in code[1] must not reach the record. The log still prints
// two codes, the absent one as -1 in 64 bits (0xffffffffffffffff). Exception 12 with code 7 has no
// code name.
TEST_F(ZIRCRSMachExceptionRecordTest, OneCodeLogsMinusOneAndWritesOneCode) {
  ZIRCRSMachExceptionRequest request{};
  request.exception = 12;
  request.codeCount = 1;
  request.code[0] = 7;
  request.code[1] = 99;
  std::string log;
  const platform::Value value = record(request, &log);
  EXPECT_EQ(codesOf(value), (std::vector<std::uint64_t>{7}));
  EXPECT_TRUE(value["code_name"].isNull());
  EXPECT_NE(log.find("count: 1, code: 0x7 0xffffffffffffffff\n"), std::string::npos) << log;
}

TEST_F(ZIRCRSMachExceptionRecordTest, CodeCountFromTheMessageIsBounded) {
  for (const std::int32_t count : {-5, 0, 3, 0x7fffffff}) {
    SCOPED_TRACE(count);
    ZIRCRSMachExceptionRequest request{};
    request.exception = 3;
    request.codeCount = count;
    request.code[0] = 1;
    request.code[1] = 2;
    std::string log;
    const platform::Value value = record(request, &log);
    // A count of -5 or 0 writes no codes. Both 3 and 0x7fffffff are cut to 2, the number of codes
    // the request holds.
    EXPECT_EQ(codesOf(value).size(), count > 0 ? 2u : 0u);
    // Without a code the names are looked up with 0.
    if (count <= 0) {
      EXPECT_TRUE(value["code_name"].isNull());
    }
  }
}

// The reply's bits 0x12 come from the request's 0x80001512. The remote port is the request's
// remote port and the local port is zeroed. The id is the request's plus 100 (2405 becomes 2505),
// and the size is 36. The return code is 5, from kZIRCRSMachKernFailure.
TEST(ZIRCRSMachExceptionReply, AnswersTheRequestsReplyPort) {
  ZIRCRSMachExceptionRequest request{};
  request.header.bits = 0x80001512;
  request.header.remotePort = 0x1307;
  request.header.localPort = 0x2203;
  request.header.id = 2405;
  ZIRCRSMachExceptionReplyMessage reply;
  ZIRCRSMachExceptionBuildReply(&request, kZIRCRSMachKernFailure, &reply);
  EXPECT_EQ(reply.header.bits, 0x12u);
  EXPECT_EQ(reply.header.size, 36u);
  EXPECT_EQ(reply.header.remotePort, 0x1307u);
  EXPECT_EQ(reply.header.localPort, 0u);
  EXPECT_EQ(reply.header.id, 2505);
  EXPECT_EQ(reply.returnCode, 5);
}

}  // namespace zircrs_mach_exception_test
