/*
 * Builds ZIRStackFrame values and renders them as text. The three-argument constructor marks a
 * frame symbolicated; the address and bare-symbol factories start from a default frame, which is
 * not. description() picks one of three shapes from that flag and whether a file name is set.
 */
#include "crash/reports/models/ZIRCRSReportModels.h"

#include <cinttypes>
#include <cstdio>

ZIRStackFrame::ZIRStackFrame(std::optional<std::string> symbol, std::optional<std::string> file,
                             std::uint32_t line)
    : symbol_(std::move(symbol)), fileName_(std::move(file)), lineNumber_(line),
      isSymbolicated_(true) {}

ZIRStackFrame ZIRStackFrame::stackFrameWithSymbol(std::optional<std::string> symbol,
                                                  std::optional<std::string> file,
                                                  std::uint32_t line) {
  return ZIRStackFrame(std::move(symbol), std::move(file), line);
}

ZIRStackFrame ZIRStackFrame::stackFrameWithAddress(std::uint64_t address) {
  ZIRStackFrame frame;
  frame.address_ = address;
  return frame;
}

ZIRStackFrame ZIRStackFrame::stackFrameWithSymbol(std::optional<std::string> symbol) {
  ZIRStackFrame frame;
  // Copied before the move below, since the moved-from `symbol` is left in an unspecified state.
  frame.rawSymbol_ = symbol;
  frame.symbol_ = std::move(symbol);
  return frame;
}

std::string ZIRStackFrame::description() const {
  // The texts go in as they are, whatever their length: no fixed buffer for them.
  auto text = [](const std::optional<std::string>& value) -> const std::string& {
    static const std::string missing = "(null)";
    return value ? *value : missing;
  };
  char number[64];
  if (isSymbolicated_) {
    std::snprintf(number, sizeof number, ":%" PRIu32 "}", lineNumber_);
    return "{" + text(fileName_) + " - " + text(symbol_) + number;
  }
  if (fileName_) {
    char address[32];
    // At most 4 + 16 hex digits + 2 characters plus the NUL, well within 32 bytes.
    std::snprintf(address, sizeof address, "{[0x%" PRIx64 "] ", address_);
    std::snprintf(number, sizeof number, ":%" PRIu32 "}", lineNumber_);
    return address + *fileName_ + " - " + text(symbol_) + number;
  }
  std::snprintf(number, sizeof number, "{[0x%" PRIx64 " + %" PRIu32 "] ", address_, lineNumber_);
  return number + text(symbol_) + "}";
}
