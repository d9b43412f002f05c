// Processing of one report of an earlier run: ZIRCRSProcessReportOperation gives the uncaught C++
// exception's type its readable name, then reads the crash files' threads and, for each file,
// runs three operations over the same array of threads, one after the other on its own thread:
// resolve the addresses, demangle the names, and write the frames beside the crash file as
// "<file>.symbolicated", whole or not at all. Not for the crash path.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crash/reports/models/ZIRCRSReportModels.h"
#include "platform/operation_queue.h"

class ZIRCRSInternalReport;
class ZIRCRSSymbolResolver;

// Threads, each an array of frames, shared by the operations of one crash file.
using ZIRCRSThreadArray = std::vector<std::vector<ZIRStackFrame>>;
// For each thread of a ZIRCRSThreadArray, whether its first frame is where the thread stopped
// rather than a return address; a thread past its end has only return addresses.
using ZIRCRSThreadStops = std::vector<bool>;

class ZIRCRSThreadArrayOperation : public platform::Operation {
 public:
  explicit ZIRCRSThreadArrayOperation(std::shared_ptr<ZIRCRSThreadArray> threadArray)
      : threadArray_(std::move(threadArray)) {}
  const std::shared_ptr<ZIRCRSThreadArray>& threadArray() const { return threadArray_; }
  // Every frame of every thread in order; once cancelled, the rest of the current thread is
  // skipped after each call.
  void enumerateFramesWithBlock(const std::function<void(ZIRStackFrame& frame)>& block);
  // The same walk, told the index of the frame's thread and of the frame in it.
  void enumerateFramesWithPositions(
      const std::function<void(ZIRStackFrame& frame, std::size_t thread, std::size_t index)>&
          block);

 private:
  std::shared_ptr<ZIRCRSThreadArray> threadArray_;
};

class ZIRCRSSymbolicationOperation : public ZIRCRSThreadArrayOperation {
 public:
  ZIRCRSSymbolicationOperation(std::shared_ptr<ZIRCRSThreadArray> threadArray,
                               std::shared_ptr<ZIRCRSSymbolResolver> symbolResolver,
                               ZIRCRSThreadStops threadStops = {})
      : ZIRCRSThreadArrayOperation(std::move(threadArray)),
        symbolResolver_(std::move(symbolResolver)), threadStops_(std::move(threadStops)) {}
  void main() override;

 private:
  std::shared_ptr<ZIRCRSSymbolResolver> symbolResolver_;
  ZIRCRSThreadStops threadStops_;
};

class ZIRCRSDemangleOperation : public ZIRCRSThreadArrayOperation {
 public:
  using ZIRCRSThreadArrayOperation::ZIRCRSThreadArrayOperation;
  void main() override;

  // None for a missing name or one that does not demangle; "_Z" names through the C++ ABI's
  // demangler, "__Z..._block_invoke..." names keep their block tail; others are left alone.
  static std::optional<std::string> demangleSymbol(const std::optional<std::string>& symbol);
  static std::optional<std::string> demangleCppSymbol(const std::string& symbol);
  static std::optional<std::string> demangleBlockInvokeCppSymbol(const std::string& symbol);
};

class ZIRCRSSerializeSymbolicatedFramesOperation : public ZIRCRSThreadArrayOperation {
 public:
  ZIRCRSSerializeSymbolicatedFramesOperation(std::shared_ptr<ZIRCRSThreadArray> threadArray,
                                             std::string outputPath)
      : ZIRCRSThreadArrayOperation(std::move(threadArray)), outputPath_(std::move(outputPath)) {}
  const std::string& outputPath() const { return outputPath_; }
  void main() override;
  // Whether the file at the output path is the whole of the frames, checked down to the disk.
  // Otherwise nothing new is there: the file is written under its name with ".partial" added
  // and renamed only once whole, and that one is removed when it is not.
  bool written() const { return written_; }

 private:
  std::string outputPath_;
  bool written_ = false;
};

class ZIRCRSProcessReportOperation : public platform::Operation {
 public:
  ZIRCRSProcessReportOperation(std::shared_ptr<ZIRCRSInternalReport> report,
                               std::shared_ptr<ZIRCRSSymbolResolver> symbolResolver)
      : report_(std::move(report)), symbolResolver_(std::move(symbolResolver)) {}
  const std::shared_ptr<ZIRCRSInternalReport>& report() const { return report_; }
  const std::shared_ptr<ZIRCRSSymbolResolver>& symbolResolver() const { return symbolResolver_; }

  void main() override;
  // Whether everything the processing wrote was written whole. Otherwise (a full disk) no
  // "<file>.symbolicated" is left in the report, so that a later launch processes it again.
  bool wroteOutputWhole() const { return outputWhole_; }
  // The terminate handler records the type of a C++ exception by its mangled name, since it may
  // not allocate while the process dies: each "c++" record of the exception file at the path
  // (the report's "exception.clsrecord") gets the demangled name in its place, the file
  // rewritten at once. Names that do not demangle ("const char *", a name cut short), the
  // records of other types and every other line stay as they are; a file that is missing, not a
  // plain file or larger than any record is left alone. False when the rewrite could not be
  // written, the file then as it was.
  static bool demangleExceptionNames(const std::string& path);
  std::string binaryImagePath() const;
  // The first "threads" section of the file, each thread's "stacktrace" as frames with only
  // their addresses; none when the file holds no such section. With threadStops, also which
  // threads' first frames are where they stopped.
  std::shared_ptr<ZIRCRSThreadArray>
  threadArrayFromFile(const std::string& path, ZIRCRSThreadStops* threadStops = nullptr) const;
  // False when its frames could not be written whole; a file without threads needs none.
  bool symbolicateFile(const std::string& path,
                       const std::shared_ptr<ZIRCRSSymbolResolver>& resolver) const;

 private:
  std::shared_ptr<ZIRCRSInternalReport> report_;
  std::shared_ptr<ZIRCRSSymbolResolver> symbolResolver_;
  bool outputWhole_ = true;
};
