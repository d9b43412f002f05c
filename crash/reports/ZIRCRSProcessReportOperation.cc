/*
 * Post-processes one crash report. It first rewrites the exception record's mangled C++ type name
 * into a readable one, then, once the binary images load, symbolicates each file in the report
 * that holds stack addresses. For each such file, threadArrayFromFile builds a shared array of
 * frames holding only addresses. A symbolication operation, a demangle operation and a serializing
 * operation then work on that same array, and the last writes the result beside the input with a
 * ".symbolicated" suffix.
 */
#include "crash/reports/ZIRCRSProcessReportOperation.h"

#include <cxxabi.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string_view>
#include <system_error>

#include "crash/capture/ZIRCRSByteUtility.h"
#include "crash/capture/ZIRCRSException.h"
#include "crash/capture/ZIRCRSFile.h"
#include "crash/capture/ZIRCRSInternalLogging.h"
#include "crash/reports/ZIRCRSInternalReport.h"
#include "crash/reports/ZIRCRSSymbolResolver.h"
#include "platform/files.h"
#include "platform/json.h"

namespace {

// Null when the value is not a dictionary or lacks the key, so lookups can be chained with a
// single null check.
const platform::Value* operationMember(const platform::Value& value, std::string_view key) {
  const platform::Dictionary* dictionary = value.asDictionary();
  return dictionary == nullptr ? nullptr : dictionary->find(key);
}

constexpr std::string_view kDemangleBlockInvoke = "_block_invoke";

// An exception file holds one record and the threads of the process: far below this.
constexpr std::uintmax_t kExceptionFileMaxBytes = std::uintmax_t{64} << 20;

// The line with its "c++" record's mangled name in place of the readable one, when the line is
// such a record and its name demangles; otherwise none. The name is replaced where the record
// writer put it, as its hex text, so that the rest of the line stays byte for byte.
std::optional<std::string> lineWithDemangledName(std::string_view line) {
  // Any line that fails to parse or lacks a field is left as it is by the caller.
  const std::optional<platform::Value> parsed = platform::json::parse(line);
  if (!parsed) return std::nullopt;
  const platform::Value* exception = operationMember(*parsed, "exception");
  if (exception == nullptr) return std::nullopt;
  const platform::Value* type = operationMember(*exception, "type");
  const platform::Value* name = operationMember(*exception, "name");
  const std::string* typeText = type != nullptr ? type->asString() : nullptr;
  const std::string* hex = name != nullptr ? name->asString() : nullptr;
  if (typeText == nullptr || *typeText != "c++" || hex == nullptr) return std::nullopt;
  // Never longer than the terminate handler's room for it: a longer one was not written by it.
  if (hex->size() >= 2 * kZIRCRSExceptionTypeNameSize) return std::nullopt;
  const std::optional<std::string> mangled = ZIRCRSFileHexDecodeString(*hex);
  if (!mangled || mangled->empty()) return std::nullopt;
  const std::optional<std::string> demangled = ZIRCRSDemangleOperation::demangleCppSymbol(*mangled);
  if (!demangled) return std::nullopt;
  // Searched as the exact text "name":"hex" so that only the recorded name changes; the first such
  // occurrence in the line is the one replaced.
  const std::string recorded = "\"name\":\"" + *hex + "\"";
  const std::size_t at = line.find(recorded);
  if (at == std::string_view::npos) return std::nullopt;
  std::string rewritten(line.substr(0, at));
  // The readable name is hex encoded again, so the record keeps the writer's format.
  rewritten +=
      "\"name\":\"" + ZIRCRSHexStringFromData(platform::Data::fromString(*demangled)) + "\"";
  rewritten += line.substr(at + recorded.size());
  return rewritten;
}

const char* serializeTextOrNull(const std::optional<std::string>& text) {
  return text ? text->c_str() : nullptr;
}

}  // namespace

void ZIRCRSThreadArrayOperation::enumerateFramesWithBlock(
    const std::function<void(ZIRStackFrame& frame)>& block) {
  // The block may change each frame in place; every operation over one report shares this array.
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
    // Only names the demangler accepts replace the symbol; other frames keep what they had.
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
  // Example: "_Z3foov" goes straight to the demangler, "__Z3foov_block_invoke" takes the block
  // path, and names with neither prefix come back empty.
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
  // rfind takes the last suffix, so anything after it, such as a numbered suffix, is appended back
  // unchanged.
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
  // The output is one "threads" section: an array of threads, each an array of frame objects in
  // the array's order.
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

void ZIRCRSProcessReportOperation::demangleExceptionNames(const std::string& path) {
  std::error_code error;
  // These error_code overloads do not throw; a failed size query returns the largest value, so it
  // also fails the limit.
  if (!std::filesystem::is_regular_file(path, error) ||
      std::filesystem::file_size(path, error) > kExceptionFileMaxBytes || error) {
    return;
  }
  const std::optional<platform::Data> contents = platform::readFile(path);
  if (!contents) return;
  const std::string_view text(reinterpret_cast<const char*>(contents->bytes()), contents->length());
  std::string rewritten;
  rewritten.reserve(text.size() + 64);
  bool changed = false;
  std::string_view rest = text;
  while (!rest.empty()) {
    // Lines split on '\n'; a last line without one gets none added, so the file's bytes outside
    // rewritten names are kept as they were.
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (std::optional<std::string> demangled = lineWithDemangledName(line)) {
      rewritten += *demangled;
      changed = true;
    } else {
      rewritten += line;
    }
    if (end != std::string_view::npos) rewritten += '\n';
  }
  // Rewritten only when some line changed.
  if (changed && !platform::writeBytesAtomically(path, rewritten.data(), rewritten.size())) {
    ZIRCRSConsoleError("Unable to write the exception's readable type name to %s", path.c_str());
  }
}

std::string ZIRCRSProcessReportOperation::binaryImagePath() const {
  return report_->binaryImagePath();
}

std::shared_ptr<ZIRCRSThreadArray>
ZIRCRSProcessReportOperation::threadArrayFromFile(const std::string& path) const {
  // Only the "threads" member of each section is kept; the callback returns none for a section
  // without one.
  auto sections = ZIRCRSFileReadSections(
      path.c_str(), false, [](const platform::Value& section) -> std::optional<platform::Value> {
        const platform::Value* threads = operationMember(section, "threads");
        if (threads == nullptr) {
          return std::nullopt;
        }
        return *threads;
      });
  // Null means the file had no threads section to work on; the caller then skips the file.
  if (!sections || sections->empty()) {
    return nullptr;
  }
  auto threadArray = std::make_shared<ZIRCRSThreadArray>();
  const platform::Array* threads = sections->front().asArray();
  if (threads == nullptr) {
    // A threads value that is not an array gives an empty array, which is still serialized.
    return threadArray;
  }
  for (const platform::Value& thread : *threads) {
    // Each thread gets an entry even without a stack trace, so threads keep their positions from
    // the file.
    std::vector<ZIRStackFrame>& frames = threadArray->emplace_back();
    const platform::Value* stacktrace = operationMember(thread, "stacktrace");
    const platform::Array* addresses = stacktrace ? stacktrace->asArray() : nullptr;
    if (addresses == nullptr) {
      continue;
    }
    // No larger than the array already read: one frame per number.
    frames.reserve(addresses->size());
    for (const platform::Value& address : *addresses) {
      // Entries that are not unsigned numbers are skipped.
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
  // Demangling and serialization act on names the steps before them set, hence this order.
  symbolication->start();
  demangle->start();
  serialize->start();
}

void ZIRCRSProcessReportOperation::main() {
  // Needs no images: a report whose images record is missing still gets it.
  demangleExceptionNames(report_->pathForContentFile("exception.clsrecord"));
  // Without the images no address can be resolved, so no file is symbolicated.
  if (!symbolResolver_->loadBinaryImagesFromFile(binaryImagePath())) {
    return;
  }
  report_->enumerateSymbolicatableFilesInContent(
      [this](const std::string& path) { symbolicateFile(path, symbolResolver_); });
}
