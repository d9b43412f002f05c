#include "crash/reports/ZIRCRSProcessReportOperation.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

#include "crash/capture/ZIRCRSFile.h"
#include "crash/capture/ZIRCRSInternalLogging.h"
#include "crash/reports/ZIRCRSInternalReport.h"
#include "crash/reports/ZIRCRSSymbolResolver.h"

namespace {

const platform::Value* operationMember(const platform::Value& value, std::string_view key) {
  const platform::Dictionary* dictionary = value.asDictionary();
  return dictionary == nullptr ? nullptr : dictionary->find(key);
}

constexpr std::string_view kDemangleBlockInvoke = "_block_invoke";

const char* serializeTextOrNull(const std::optional<std::string>& text) {
  return text ? text->c_str() : nullptr;
}

}  // namespace

void ZIRCRSThreadArrayOperation::enumerateFramesWithBlock(
    const std::function<void(ZIRStackFrame& frame)>& block) {
  for (std::vector<ZIRStackFrame>& thread : *threadArray_) {
    for (ZIRStackFrame& frame : thread) {
      block(frame);
      if (isCancelled()) {
        break;
      }
    }
  }
}

void ZIRCRSSymbolicationOperation::main() {
  enumerateFramesWithBlock([this](ZIRStackFrame& frame) {
    // A frame that cannot be resolved keeps its address and is still written.
    symbolResolver_->updateStackFrame(frame);
  });
}

void ZIRCRSDemangleOperation::main() {
  enumerateFramesWithBlock([](ZIRStackFrame& frame) {
    if (std::optional<std::string> demangled = demangleSymbol(frame.rawSymbol())) {
      frame.setSymbol(std::move(demangled));
    }
  });
}

std::optional<std::string>
ZIRCRSDemangleOperation::demangleSymbol(const std::optional<std::string>& symbol) {
  if (!symbol) {
    return std::nullopt;
  }
  if (symbol->starts_with("_Z")) {
    return demangleCppSymbol(*symbol);
  }
  if (symbol->starts_with("__Z")) {
    return demangleBlockInvokeCppSymbol(*symbol);
  }
  return std::nullopt;
}

std::optional<std::string> ZIRCRSDemangleOperation::demangleCppSymbol(const std::string& symbol) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status), &std::free);
  if (status != 0 || demangled == nullptr) {
    return std::nullopt;
  }
  return std::string(demangled.get());
}

std::optional<std::string>
ZIRCRSDemangleOperation::demangleBlockInvokeCppSymbol(const std::string& symbol) {
  const std::size_t tail = symbol.rfind(kDemangleBlockInvoke);
  if (tail == std::string::npos || tail < 5) {
    return std::nullopt;
  }
  // Without the extra leading "_" the name is the function's own "_Z" name again.
  std::optional<std::string> demangled = demangleSymbol(symbol.substr(1, tail - 1));
  if (!demangled) {
    return std::nullopt;
  }
  return *demangled + symbol.substr(tail);
}

void ZIRCRSSerializeSymbolicatedFramesOperation::main() {
  ZIRCRSFile file;
  if (!ZIRCRSFileInitWithPathMode(&file, outputPath_.c_str(), false, true)) {
    ZIRCRSConsoleError("Failed to create output file");
    return;
  }
  ZIRCRSFileBeginSection(&file, "threads");
  ZIRCRSFileBeginArray(&file);
  for (const std::vector<ZIRStackFrame>& thread : *threadArray()) {
    ZIRCRSFileBeginArray(&file);
    for (const ZIRStackFrame& frame : thread) {
      ZIRCRSFileBeginObject(&file);
      ZIRCRSFileWriteKeyString(&file, "symbol", serializeTextOrNull(frame.symbol()));
      // The raw name only when it says more than the symbol: a missing one never equals it.
      if (!frame.rawSymbol() || frame.rawSymbol() != frame.symbol()) {
        ZIRCRSFileWriteKeyString(&file, "raw_symbol", serializeTextOrNull(frame.rawSymbol()));
      }
      ZIRCRSFileWriteKeyUnsigned(&file, "offset", frame.offset());
      ZIRCRSFileWriteKeyString(&file, "library", serializeTextOrNull(frame.library()));
      ZIRCRSFileEndObject(&file);
    }
    ZIRCRSFileEndArray(&file);
  }
  ZIRCRSFileEndArray(&file);
  ZIRCRSFileEndSection(&file);
  ZIRCRSFileClose(&file);
}

std::string ZIRCRSProcessReportOperation::binaryImagePath() const {
  return report_->binaryImagePath();
}

std::shared_ptr<ZIRCRSThreadArray>
ZIRCRSProcessReportOperation::threadArrayFromFile(const std::string& path) const {
  auto sections = ZIRCRSFileReadSections(
      path.c_str(), false, [](const platform::Value& section) -> std::optional<platform::Value> {
        const platform::Value* threads = operationMember(section, "threads");
        if (threads == nullptr) {
          return std::nullopt;
        }
        return *threads;
      });
  if (!sections || sections->empty()) {
    return nullptr;
  }
  auto threadArray = std::make_shared<ZIRCRSThreadArray>();
  const platform::Array* threads = sections->front().asArray();
  if (threads == nullptr) {
    return threadArray;
  }
  for (const platform::Value& thread : *threads) {
    std::vector<ZIRStackFrame>& frames = threadArray->emplace_back();
    const platform::Value* stacktrace = operationMember(thread, "stacktrace");
    const platform::Array* addresses = stacktrace ? stacktrace->asArray() : nullptr;
    if (addresses == nullptr) {
      continue;
    }
    // No larger than the array already read: one frame per number.
    frames.reserve(addresses->size());
    for (const platform::Value& address : *addresses) {
      if (const auto value = address.asUInt()) {
        frames.push_back(ZIRStackFrame::stackFrameWithAddress(*value));
      }
    }
  }
  return threadArray;
}

void ZIRCRSProcessReportOperation::symbolicateFile(
    const std::string& path, const std::shared_ptr<ZIRCRSSymbolResolver>& resolver) const {
  std::shared_ptr<ZIRCRSThreadArray> threadArray = threadArrayFromFile(path);
  if (!threadArray) {
    return;
  }
  auto symbolication = std::make_shared<ZIRCRSSymbolicationOperation>(threadArray, resolver);
  auto demangle = std::make_shared<ZIRCRSDemangleOperation>(threadArray);
  auto serialize = std::make_shared<ZIRCRSSerializeSymbolicatedFramesOperation>(
      threadArray, path + ".symbolicated");
  symbolication->start();
  demangle->start();
  serialize->start();
}

void ZIRCRSProcessReportOperation::main() {
  if (!symbolResolver_->loadBinaryImagesFromFile(binaryImagePath())) {
    return;
  }
  report_->enumerateSymbolicatableFilesInContent(
      [this](const std::string& path) { symbolicateFile(path, symbolResolver_); });
}
