// The public value classes of a report: how a stack frame describes itself in each of its
// states, and what a custom exception starts with.
#include "crash/reports/models/ZIRCRSReportModels.h"

#include <gtest/gtest.h>

namespace zircrs_report_models_test {

// Each case pairs a frame with its expected description. A frame built with a file and no address
// prints "{file - symbol:line}". One with an address and a file puts the address in brackets
// first. One with an address and no file prints "[address + n] symbol", where n is the value given
// to setLineNumber (12, or 0 when never set). An absent symbol or file prints "(null)".
TEST(ZIRCRSReportModelsTest, FrameDescriptionForEachState) {
  ZIRStackFrame symbolOnly = ZIRStackFrame::stackFrameWithSymbol(std::string("doWork"));
  symbolOnly.setAddress(0x1f00);
  symbolOnly.setLineNumber(12);
  ZIRStackFrame withFile = ZIRStackFrame::stackFrameWithAddress(0xabc);
  withFile.setFileName("main.cc");
  withFile.setSymbol("run");
  withFile.setLineNumber(3);
  ZIRStackFrame bare = ZIRStackFrame::stackFrameWithAddress(0x10);
  struct Case {
    ZIRStackFrame frame;
    const char* description;
  } cases[] = {
      {ZIRStackFrame::stackFrameWithSymbol(std::string("f"), std::string("a.cc"), 7),
       "{a.cc - f:7}"},
      {ZIRStackFrame(std::nullopt, std::nullopt, 0), "{(null) - (null):0}"},
      {withFile, "{[0xabc] main.cc - run:3}"},
      {symbolOnly, "{[0x1f00 + 12] doWork}"},
      {bare, "{[0x10 + 0] (null)}"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.frame.description(), c.description);
}

TEST(ZIRCRSReportModelsTest, FrameConstructorsSetTheirFields) {
  // A symbol, file and line together make a symbolicated frame, and it keeps no raw symbol.
  ZIRStackFrame symbolicated =
      ZIRStackFrame::stackFrameWithSymbol(std::string("s"), std::string("f.cc"), 4);
  EXPECT_TRUE(symbolicated.isSymbolicated());
  EXPECT_EQ(symbolicated.rawSymbol(), std::nullopt);

  // With the symbol alone, the frame is not symbolicated, the same text serves as its raw symbol,
  // and the address is left at 0.
  ZIRStackFrame named = ZIRStackFrame::stackFrameWithSymbol(std::string("_Z1fv"));
  EXPECT_FALSE(named.isSymbolicated());
  EXPECT_EQ(named.symbol(), "_Z1fv");
  EXPECT_EQ(named.rawSymbol(), "_Z1fv");
  EXPECT_EQ(named.address(), 0u);

  // The empty frame has none of its four optional strings.
  ZIRStackFrame empty = ZIRStackFrame::stackFrame();
  EXPECT_FALSE(empty.symbol() || empty.rawSymbol() || empty.library() || empty.fileName());
  EXPECT_EQ(empty.offset(), 0u);
}

TEST(ZIRCRSReportModelsTest, ExceptionStartsNotFatalNotOnDemandWithoutFrames) {
  ZIRExceptionModel model = ZIRExceptionModel::exceptionModelWithName("Name", "Reason");
  EXPECT_EQ(model.name(), "Name");
  EXPECT_EQ(model.reason(), "Reason");
  EXPECT_TRUE(model.stackTrace().empty());
  EXPECT_FALSE(model.isFatal());
  EXPECT_FALSE(model.onDemand());
}

}  // namespace zircrs_report_models_test
