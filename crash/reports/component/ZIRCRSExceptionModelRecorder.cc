/*
 * Writes the public interface's exception models into report files. A custom exception goes into
 * the current report through ZIRCRSExceptionRecord, with its frames converted. An on-demand
 * exception copies the current report directory into a new directory named by a fresh execution
 * identifier. It then deletes the live custom-exception files and resets their count, writes the
 * recorded and dropped counts as key-value lines, adds a custom-fatal marker when the exception is
 * fatal, and writes the exception record plus the process sections into the copy. The new
 * directory's path is returned to the caller.
 */
#include "crash/reports/component/ZIRCRSExceptionModelRecorder.h"

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <system_error>
#include <vector>

#include "crash/capture/ZIRCRSContextSetUp.h"
#include "crash/capture/ZIRCRSException.h"
#include "crash/capture/ZIRCRSUtility.h"
#include "crash/capture/crashtime/ZIRCRSContext.h"
#include "crash/capture/crashtime/ZIRCRSCrashTimeRecord.h"
#include "crash/capture/crashtime/ZIRCRSDiagnosticLog.h"
#include "crash/capture/crashtime/ZIRCRSFile.h"
#include "crash/capture/crashtime/ZIRCRSMemory.h"
#include "crash/reports/models/ZIRCRSInternalReport.h"
#include "crash/reports/models/ZIRCRSReportModels.h"
#include "crash/reports/storage/ZIRCRSFileManager.h"
#include "platform/dispatch.h"

namespace {

// These keys name the counters written into the copy's internal key-value file, with one section
// per key.
constexpr const char* kZIRCRSOnDemandRecordedKey = "com.zaruvika.on-demand.recorded-exceptions";
constexpr const char* kZIRCRSOnDemandDroppedKey = "com.zaruvika.on-demand.dropped-exceptions";

// Writes one "kv" section holding the key and the count as decimal text, both as hex strings. For
// example, a count of 3 is written from the text "3".
void writeOnDemandKV(ZIRCRSFile* file, const char* key, int count) {
  const std::string value = std::to_string(count);
  ZIRCRSFileBeginSection(file, "kv");
  ZIRCRSFileBeginObject(file);
  ZIRCRSFileWriteKeyHexString(file, "key", key);
  ZIRCRSFileWriteKeyHexString(file, "value", value.c_str());
  ZIRCRSFileEndObject(file);
  ZIRCRSFileEndSection(file);
}

// Copies the six fields of each stack frame into the capture layer's frame type, in order,
// reserving space once.
std::vector<ZIRCRSExceptionFrame> framesOf(std::span<const ZIRStackFrame> stackTrace) {
  std::vector<ZIRCRSExceptionFrame> frames;
  frames.reserve(stackTrace.size());
  for (const ZIRStackFrame& frame : stackTrace) {
    frames.push_back({frame.address(), frame.symbol(), frame.offset(), frame.library(),
                      frame.fileName(), frame.lineNumber()});
  }
  return frames;
}

std::vector<ZIRCRSExceptionFrame> framesOf(const ZIRExceptionModel& model) {
  return framesOf(model.stackTrace());
}

// Gives a null pointer for none, so the capture calls receive a null name or rollouts text.
const char* textOrNone(const std::optional<std::string>& text) {
  return text ? text->c_str() : nullptr;
}

// The process sections, as a crash writes them and in the same storage, prepared for one
// recording at a time: this live process's record takes the crash-time claim for them, as a
// fatal exception's does, so that a crash of another thread meanwhile waits for it instead of
// sharing that storage. A recording that holds the claim is waited for (one that ends the
// process ends this one too). Without the claim the record goes without the sections.
void recordProcessHoldingTheClaim(ZIRCRSFile* file) {
  // The loop repeats only after a successful wait for another holder. Every other path returns.
  for (;;) {
    pid_t holder = 0;
    switch (ZIRCRSCrashTimeClaim(&holder)) {
    case ZIRCRSCrashTimeClaimTaken:
      ZIRCRSCrashTimeRecord(file, gettid(), nullptr);
      ZIRCRSCrashTimeClaimRelease();
      return;
    case ZIRCRSCrashTimeClaimHeldByAnother:
      ZIRCRSSDKLogWarn("Thread %d is recording, waiting\n", holder);
      // If the wait succeeds, the claim is tried again. Otherwise control falls through to the
      // warning, and the record goes without process sections.
      if (ZIRCRSCrashTimeWaitForClaimHolder()) continue;
      break;
    case ZIRCRSCrashTimeClaimHeldWhileRecording:
      // This case is handled like a failed wait: the record goes without the process sections.
      break;
    }
    ZIRCRSSDKLogWarn("Unable to record the process for the on-demand exception\n");
    return;
  }
}

}  // namespace

std::optional<std::string>
ZIRCRSExceptionRecordOnDemand(ZIRCRSExceptionType type, const char* name, const char* reason,
                              std::span<const ZIRCRSExceptionFrame> frames, bool fatal,
                              int recordedCount, int droppedCount) {
  // Without a live context there is no current report to copy, so none is returned before any file
  // is touched.
  if (!ZIRCRSContextIsInitialized()) return std::nullopt;
  ZIRCRSReadOnlyContext* readonly = ZIRCRSContextLiveReadOnly();
  ZIRCRSWritableContext* writable = ZIRCRSContextLiveWritable();
  if (readonly == nullptr || writable == nullptr) return std::nullopt;
  ZIRCRSSDKLogWarn("Recording an exception structure on demand\n");

  // A fresh identifier names the new directory, which sits directly under the active path.
  const ZIRCRSExecutionIdentifierModel executionIdentifier;
  const std::filesystem::path newDirectory =
      std::filesystem::path(ZIRCRSFileManager().activePath()) / executionIdentifier.executionID();
  const std::string customFatalPath = (newDirectory / "custom_fatal.clsrecord").string();
  const std::string kvPath = (newDirectory / "internal_incremental_kv.clsrecord").string();

  std::error_code error;
  // Each step runs only if the one before it succeeded. create_directories returns false when the
  // directory already exists, and that also counts as failure here. The recursive copy puts the
  // contents of the current report into the new directory.
  const bool copied = ZIRCRSPointerIsValid(readonly->reportPath) &&
                      std::filesystem::create_directories(newDirectory, error) && !error &&
                      (std::filesystem::copy(readonly->reportPath, newDirectory,
                                             std::filesystem::copy_options::recursive, error),
                       !error);
  if (!copied) {
    ZIRCRSSDKLogWarn("Unable to create a new report to record on-demand exeption.");
    return std::nullopt;
  }

  // The custom exceptions recorded so far go with the copy only. Their files and counter are
  // the logging queue's, which writes them.
  const auto forgetCustomExceptions = [readonly, writable] {
    const ZIRCRSUserLoggingABStorage& storage = readonly->logging.customExceptionStorage;
    ZIRCRSUnlinkIfExists(storage.aPath);
    ZIRCRSUnlinkIfExists(storage.bPath);
    writable->logging.customExceptionCount = 0;
  };
  // The unlinking and the count reset run synchronously on the logging queue when there is one, so
  // they finish before the copy is written to. With no queue they run inline.
  if (const platform::QueuePtr queue = ZIRCRSContextLoggingQueue()) {
    queue->sync(forgetCustomExceptions);
  } else {
    forgetCustomExceptions();
  }

  ZIRCRSFile kvFile{};
  if (!ZIRCRSFileInitWithPath(&kvFile, kvPath.c_str(), true)) {
    ZIRCRSSDKLogError("Unable to open k-v file\n");
    return std::nullopt;
  }
  // The counts written here are whatever the caller passed in. This function does not update them.
  writeOnDemandKV(&kvFile, kZIRCRSOnDemandRecordedKey, recordedCount);
  writeOnDemandKV(&kvFile, kZIRCRSOnDemandDroppedKey, droppedCount);
  ZIRCRSFileClose(&kvFile);

  std::string recordPath;
  // A fatal exception gets an empty custom-fatal marker and goes to the exception record file. A
  // non-fatal one goes to the custom-exception A file. A failed marker only warns, and recording
  // continues.
  if (fatal) {
    ZIRCRSFile marker{};
    if (ZIRCRSFileInitWithPathMode(&marker, customFatalPath.c_str(), false, false)) {
      ZIRCRSFileClose(&marker);
    } else {
      ZIRCRSSDKLogWarn(
          "Unable to create custom exception file. On demand exception will not be logged with "
          "analytics.");
    }
    recordPath = (newDirectory / "exception.clsrecord").string();
  } else {
    recordPath = (newDirectory / "custom_exception_a.clsrecord").string();
  }

  ZIRCRSFile file{};
  if (!ZIRCRSFileInitWithPath(&file, recordPath.c_str(), true)) {
    ZIRCRSSDKLogWarn("Unable to open log file for on demand custom exception\n");
    return std::nullopt;
  }
  // The exception record comes first, then the process sections under the claim, all in one file
  // that is closed after both.
  ZIRCRSExceptionWriteRecord(&file, type, name, reason, frames, nullptr);
  recordProcessHoldingTheClaim(&file);
  ZIRCRSFileClose(&file);
  ZIRCRSSDKLogWarn("Finished recording on demand exception structure\n");
  // The result is the new directory, not the record file inside it.
  return newDirectory.string();
}

void ZIRCRSExceptionRecordCustomModel(const ZIRExceptionModel& model,
                                      std::optional<std::string> rolloutsText) {
  const std::vector<ZIRCRSExceptionFrame> frames = framesOf(model);
  // An absent reason becomes an empty string, while an absent name becomes a null pointer.
  ZIRCRSExceptionRecord(ZIRCRSExceptionTypeCustom, textOrNone(model.name()),
                        model.reason() ? model.reason()->c_str() : "", frames,
                        textOrNone(rolloutsText));
}

std::optional<std::string> ZIRCRSExceptionRecordOnDemandFromModel(const ZIRExceptionModel& model,
                                                                  int recordedCount,
                                                                  int droppedCount) {
  const std::vector<ZIRCRSExceptionFrame> frames = framesOf(model);
  // Uses the same conversions as the custom path. The model's fatality chooses the record file and
  // whether the marker is written.
  return ZIRCRSExceptionRecordOnDemand(ZIRCRSExceptionTypeCustom, textOrNone(model.name()),
                                       model.reason() ? model.reason()->c_str() : "", frames,
                                       model.isFatal(), recordedCount, droppedCount);
}
