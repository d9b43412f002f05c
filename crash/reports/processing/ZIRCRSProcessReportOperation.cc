#include "crash/reports/processing/ZIRCRSProcessReportOperation.h"

#include <cxxabi.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string_view>
#include <system_error>

#include "crash/capture/ZIRCRSFileReader.h"
#include "crash/capture/crashtime/ZIRCRSFile.h"
#include "crash/capture/crashtime/ZIRCRSTerminateHandler.h"
#include "crash/reports/models/ZIRCRSInternalReport.h"
#include "crash/reports/processing/ZIRCRSSymbolResolver.h"
#include "platform/files.h"
#include "platform/hex.h"
#include "platform/json.h"

namespace {

constexpr std::string_view kDemangleBlockInvoke = "_block_invoke";

// An exception file holds one record and the threads of the process: far below this.
constexpr std::uintmax_t kExceptionFileMaxBytes = std::uintmax_t{64} << 20;

// The line with its "c++" record's mangled name in place of the readable one, when the line is
// such a record and its name demangles; otherwise none. The name is replaced where the record
// writer put it, as its hex text, so that the rest of the line stays byte for byte.
std::optional<std::string> lineWithDemangledName(std::string_view line) {
  const std::optional<platform::Value> parsed = platform::json::parse(line);
  if (!parsed) return std::nullopt;
  const platform::Value* exception = ZIRCRSSectionMember(*parsed, "exception");
  if (exception == nullptr) return std::nullopt;
  const platform::Value* type = ZIRCRSSectionMember(*exception, "type");
  const platform::Value* name = ZIRCRSSectionMember(*exception, "name");
  const std::string* typeText = type != nullptr ? type->asString() : nullptr;
  const std::string* hex = name != nullptr ? name->asString() : nullptr;
  if (typeText == nullptr || *typeText != "c++" || hex == nullptr) return std::nullopt;
  // Never longer than the terminate handler's room for it: a longer one was not written by it.
  if (hex->size() >= 2 * kZIRCRSExceptionTypeNameSize) return std::nullopt;
  const std::optional<std::string> mangled = ZIRCRSFileHexDecodeString(*hex);
  if (!mangled || mangled->empty()) return std::nullopt;
  const std::optional<std::string> demangled = ZIRCRSDemangleOperation::demangleCppSymbol(*mangled);
  if (!demangled) return std::nullopt;
  const std::string recorded = "\"name\":\"" + *hex + "\"";
  const std::size_t at = line.find(recorded);
  if (at == std::string_view::npos) return std::nullopt;
  std::string rewritten(line.substr(0, at));
  rewritten += "\"name\":\"" + platform::hex::encode(*demangled) + "\"";
  rewritten += line.substr(at + recorded.size());
  return rewritten;
}

const char* serializeTextOrNull(const std::optional<std::string>& text) {
  return text ? text->c_str() : nullptr;
}

// Whether a recorded thread's first frame is where it stopped. The capture starts each stack
// with the "rip" of the thread's registers: either a machine context the kernel saved when a
// signal interrupted the thread (the crashed thread's fault, or the signal that stopped each
// other thread), whose code segment selector "cs" is never 0; or, for the thread that did the
// recording, a state it made of itself, zeroed but for its own return address and its frame
// and stack pointers. A thread recorded without those registers is taken to have stopped at its
// first frame: naming a stop as its caller misnames every fault at a function's first
// instruction, while a first frame that was a return address only differs after a call that
// ends a function.
bool operationFirstFrameIsStop(const platform::Value& thread, std::uint64_t firstFrame) {
  const platform::Value* registers = ZIRCRSSectionMember(thread, "registers");
  const platform::Value* pc = registers ? ZIRCRSSectionMember(*registers, "rip") : nullptr;
  const platform::Value* codeSegment = registers ? ZIRCRSSectionMember(*registers, "cs") : nullptr;
  const std::optional<std::uint64_t> pcValue = pc ? pc->asUInt() : std::nullopt;
  const std::optional<std::uint64_t> codeSegmentValue =
      codeSegment ? codeSegment->asUInt() : std::nullopt;
  if (!pcValue || !codeSegmentValue) {
    return true;
  }
  return *pcValue == firstFrame && *codeSegmentValue != 0;
}

}  // namespace

void ZIRCRSThreadArrayOperation::enumerateFramesWithBlock(
    const std::function<void(ZIRStackFrame& frame)>& block) {
  enumerateFramesWithPositions(
      [&block](ZIRStackFrame& frame, std::size_t, std::size_t) { block(frame); });
}

void ZIRCRSThreadArrayOperation::enumerateFramesWithPositions(
    const std::function<void(ZIRStackFrame& frame, std::size_t thread, std::size_t index)>& block) {
  for (std::size_t thread = 0; thread < threadArray_->size(); ++thread) {
    std::vector<ZIRStackFrame>& frames = (*threadArray_)[thread];
    for (std::size_t index = 0; index < frames.size(); ++index) {
      block(frames[index], thread, index);
      if (isCancelled()) {
        break;
      }
    }
  }
}

void ZIRCRSSymbolicationOperation::main() {
  enumerateFramesWithPositions([this](ZIRStackFrame& frame, std::size_t thread, std::size_t index) {
    const bool stop = index == 0 && thread < threadStops_.size() && threadStops_[thread];
    // A frame that cannot be resolved keeps its address and is still written.
    symbolResolver_->updateStackFrame(frame, stop ? ZIRCRSFrameAddressKind::stopPC
                                                  : ZIRCRSFrameAddressKind::returnAddress);
  });
}

void ZIRCRSDemangleOperation::main() {
  // The threads of a process share most of their frames (where threads start, their queues'
  // loops), and a template's name takes the demangler far longer than a look-up: each name is
  // demangled once.
  std::map<std::string, std::optional<std::string>, std::less<>> demangledNames;
  enumerateFramesWithBlock([&demangledNames](ZIRStackFrame& frame) {
    const std::optional<std::string>& raw = frame.rawSymbol();
    if (!raw) return;
    auto known = demangledNames.find(*raw);
    if (known == demangledNames.end()) {
      known = demangledNames.emplace(*raw, demangleSymbol(raw)).first;
    }
    if (known->second) frame.setSymbol(known->second);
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
  // Written under another name and given its own only once whole and on disk, so that a full
  // disk or a stop part-way never leaves a cut file to be sent as the thread's names.
  const std::string partialPath = outputPath_ + ".partial";
  ZIRCRSFile file;
  if (!ZIRCRSFileInitWithPathMode(&file, partialPath.c_str(), false, true)) {
    ::unlink(partialPath.c_str());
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
  ZIRCRSFileFlush(&file);
  bool whole = !file.stopped && ::fsync(file.fd) == 0;
  whole = ZIRCRSFileClose(&file) && whole;
  whole = whole && ::rename(partialPath.c_str(), outputPath_.c_str()) == 0;
  if (!whole) ::unlink(partialPath.c_str());
  written_ = whole;
}

bool ZIRCRSProcessReportOperation::demangleExceptionNames(const std::string& path) {
  const std::optional<platform::Data> contents = platform::readFile(path, kExceptionFileMaxBytes);
  if (!contents) return true;
  const std::string_view text(reinterpret_cast<const char*>(contents->bytes()), contents->length());
  std::string rewritten;
  rewritten.reserve(text.size() + 64);
  bool changed = false;
  std::string_view rest = text;
  while (!rest.empty()) {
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
  return !changed || platform::writeBytesAtomically(path, rewritten.data(), rewritten.size());
}

std::string ZIRCRSProcessReportOperation::binaryImagePath() const {
  return report_->binaryImagePath();
}

std::shared_ptr<ZIRCRSThreadArray>
ZIRCRSProcessReportOperation::threadArrayFromFile(const std::string& path,
                                                  ZIRCRSThreadStops* threadStops) const {
  auto sections = ZIRCRSFileReadSections(
      path.c_str(), false, [](platform::Value&& section) -> std::optional<platform::Value> {
        // The threads are most of the record: moved out, not copied.
        platform::Value* threads = ZIRCRSSectionMember(section, "threads");
        if (threads == nullptr) {
          return std::nullopt;
        }
        return std::move(*threads);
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
    const platform::Value* stacktrace = ZIRCRSSectionMember(thread, "stacktrace");
    const platform::Array* addresses = stacktrace ? stacktrace->asArray() : nullptr;
    if (addresses != nullptr) {
      // No larger than the array already read: one frame per number.
      frames.reserve(addresses->size());
      for (const platform::Value& address : *addresses) {
        if (const auto value = address.asUInt()) {
          frames.push_back(ZIRStackFrame::stackFrameWithAddress(*value));
        }
      }
    }
    if (threadStops != nullptr) {
      threadStops->push_back(!frames.empty() &&
                             operationFirstFrameIsStop(thread, frames.front().address()));
    }
  }
  return threadArray;
}

bool ZIRCRSProcessReportOperation::symbolicateFile(
    const std::string& path, const std::shared_ptr<ZIRCRSSymbolResolver>& resolver) const {
  ZIRCRSThreadStops threadStops;
  std::shared_ptr<ZIRCRSThreadArray> threadArray = threadArrayFromFile(path, &threadStops);
  if (!threadArray) {
    return true;
  }
  std::vector<std::uint64_t> addresses;
  for (const std::vector<ZIRStackFrame>& thread : *threadArray) {
    for (const ZIRStackFrame& frame : thread) {
      addresses.push_back(frame.address());
    }
  }
  resolver->prepareAddresses(addresses);
  auto symbolication =
      std::make_shared<ZIRCRSSymbolicationOperation>(threadArray, resolver, std::move(threadStops));
  auto demangle = std::make_shared<ZIRCRSDemangleOperation>(threadArray);
  auto serialize = std::make_shared<ZIRCRSSerializeSymbolicatedFramesOperation>(
      threadArray, path + ".symbolicated");
  symbolication->start();
  demangle->start();
  serialize->start();
  return serialize->written();
}

void ZIRCRSProcessReportOperation::main() {
  // Needs no images: a report whose images record is missing still gets it.
  bool whole = demangleExceptionNames(report_->pathForContentFile("exception.clsrecord"));
  if (whole && symbolResolver_->loadBinaryImagesFromFile(binaryImagePath())) {
    report_->enumerateSymbolicatableFilesInContent([this, &whole](const std::string& path) {
      whole = whole && symbolicateFile(path, symbolResolver_);
    });
  }
  if (!whole) {
    // The report is processed again, all of it, once there is room: what did get written would
    // only be written over then.
    report_->enumerateSymbolicatableFilesInContent([](const std::string& path) {
      std::error_code ignored;
      std::filesystem::remove(path + ".symbolicated", ignored);
    });
  }
  outputWhole_ = whole;
}
