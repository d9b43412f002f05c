// The public value classes of a report: ZIRStackFrame, one frame of a stack (an address and, once
// known, its symbol, image and source position); ZIRExceptionModel, an exception the application
// records itself (name, reason, frames). Not for the crash path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class ZIRStackFrame {
 public:
  ZIRStackFrame() = default;
  // A frame known by its symbol and source position; it counts as symbolicated.
  ZIRStackFrame(std::optional<std::string> symbol, std::optional<std::string> file,
                std::uint32_t line);
  static ZIRStackFrame stackFrameWithSymbol(std::optional<std::string> symbol,
                                            std::optional<std::string> file, std::uint32_t line);
  static ZIRStackFrame stackFrameWithAddress(std::uint64_t address);
  // `symbol` and `rawSymbol` both the text; not symbolicated.
  static ZIRStackFrame stackFrameWithSymbol(std::optional<std::string> symbol);
  static ZIRStackFrame stackFrame() { return {}; }

  const std::optional<std::string>& symbol() const { return symbol_; }
  void setSymbol(std::optional<std::string> value) { symbol_ = std::move(value); }
  const std::optional<std::string>& rawSymbol() const { return rawSymbol_; }
  void setRawSymbol(std::optional<std::string> value) { rawSymbol_ = std::move(value); }
  const std::optional<std::string>& library() const { return library_; }
  void setLibrary(std::optional<std::string> value) { library_ = std::move(value); }
  const std::optional<std::string>& fileName() const { return fileName_; }
  void setFileName(std::optional<std::string> value) { fileName_ = std::move(value); }
  std::uint32_t lineNumber() const { return lineNumber_; }
  void setLineNumber(std::uint32_t value) { lineNumber_ = value; }
  std::uint64_t offset() const { return offset_; }
  void setOffset(std::uint64_t value) { offset_ = value; }
  std::uint64_t address() const { return address_; }
  void setAddress(std::uint64_t value) { address_ = value; }
  bool isSymbolicated() const { return isSymbolicated_; }
  void setIsSymbolicated(bool value) { isSymbolicated_ = value; }

  // "{file - symbol:line}" when symbolicated, "{[0xaddress] file - symbol:line}" with a file
  // name, else "{[0xaddress + line] symbol}"; a missing text reads "(null)".
  std::string description() const;

 private:
  std::optional<std::string> symbol_;
  std::optional<std::string> rawSymbol_;
  std::optional<std::string> library_;
  std::optional<std::string> fileName_;
  std::uint32_t lineNumber_ = 0;
  std::uint64_t offset_ = 0;
  std::uint64_t address_ = 0;
  bool isSymbolicated_ = false;
};

class ZIRExceptionModel {
 public:
  ZIRExceptionModel(std::optional<std::string> name, std::optional<std::string> reason)
      : name_(std::move(name)), reason_(std::move(reason)) {}
  static ZIRExceptionModel exceptionModelWithName(std::optional<std::string> name,
                                                  std::optional<std::string> reason) {
    return ZIRExceptionModel(std::move(name), std::move(reason));
  }

  const std::optional<std::string>& name() const { return name_; }
  void setName(std::optional<std::string> value) { name_ = std::move(value); }
  const std::optional<std::string>& reason() const { return reason_; }
  void setReason(std::optional<std::string> value) { reason_ = std::move(value); }
  const std::vector<ZIRStackFrame>& stackTrace() const { return stackTrace_; }
  void setStackTrace(std::vector<ZIRStackFrame> value) { stackTrace_ = std::move(value); }
  bool isFatal() const { return isFatal_; }
  void setIsFatal(bool value) { isFatal_ = value; }
  bool onDemand() const { return onDemand_; }
  void setOnDemand(bool value) { onDemand_ = value; }

 private:
  std::optional<std::string> name_;
  std::optional<std::string> reason_;
  std::vector<ZIRStackFrame> stackTrace_;
  bool isFatal_ = false;
  bool onDemand_ = false;
};
