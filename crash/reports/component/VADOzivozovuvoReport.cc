/*
 * Binds the application's view to one earlier run's report files. The constructor resolves six
 * content-file paths from the internal report, copies the live stores' limits when a read-only
 * capture context exists, then points the copied storages at the report's own paths. Each write
 * checks that the capture context is initialised, then uses the same user-logging calls as the
 * live run, so its logs and keys land in the earlier report. The storages keep raw pointers into
 * the path members, so those strings must not be changed while the storages are in use.
 */
#include "crash/reports/component/VADOzivozovuvoReport.h"

#include "crash/capture/ZIRCRSInternalLogging.h"
#include "crash/capture/ZIRCRSUserLogging.h"
#include "crash/capture/ZIRCRSUserLoggingKV.h"
#include "crash/reports/models/ZIRCRSInternalReport.h"

namespace {

// An absent path becomes a null pointer, so a storage for a missing file gets no path at all.
const char* reportPathText(const std::optional<std::string>& path) {
  return path ? path->c_str() : nullptr;
}

}  // namespace

VADOzivozovuvoReport::VADOzivozovuvoReport(std::shared_ptr<ZIRCRSInternalReport> internalReport)
    : internalReport_(std::move(internalReport)) {
  // With no internal report, every path is none, and each storage path ends up null.
  auto pathFor = [this](const char* name) -> std::optional<std::string> {
    if (!internalReport_) return std::nullopt;
    return internalReport_->pathForContentFile(name);
  };
  logAPath_ = pathFor("log_a.clsrecord");
  logBPath_ = pathFor("log_b.clsrecord");
  internalIncrementalPath_ = pathFor("internal_incremental_kv.clsrecord");
  internalCompactedPath_ = pathFor("internal_compacted_kv.clsrecord");
  userIncrementalPath_ = pathFor("user_incremental_kv.clsrecord");
  userCompactedPath_ = pathFor("user_compacted_kv.clsrecord");

  // The limits of the live stores; without a live context, none (the calls refuse anyway).
  const ZIRCRSReadOnlyContext* live = _zircrs_context.readonly;
  if (live != nullptr) {
    logStorage_ = live->logging.logStorage;
    internalKVStorage_ = live->logging.internalKVStorage;
    userKVStorage_ = live->logging.userKVStorage;
  }
  // The report's paths are set after the copy, replacing any live paths it brought along. The
  // active log path starts on the A file and is passed by address, so the logging call can change
  // it.
  logStorage_.aPath = reportPathText(logAPath_);
  logStorage_.bPath = reportPathText(logBPath_);
  activeLogPath_ = logStorage_.aPath;
  internalKVStorage_.incrementalPath = reportPathText(internalIncrementalPath_);
  internalKVStorage_.compactedPath = reportPathText(internalCompactedPath_);
  userKVStorage_.incrementalPath = reportPathText(userIncrementalPath_);
  userKVStorage_.compactedPath = reportPathText(userCompactedPath_);
}

std::string VADOzivozovuvoReport::reportID() const {
  // The identifier is empty when there is no internal report.
  return internalReport_ ? internalReport_->identifier() : std::string();
}

std::optional<platform::Date> VADOzivozovuvoReport::dateCreated() const {
  return internalReport_ ? internalReport_->dateCreated() : std::nullopt;
}

bool VADOzivozovuvoReport::hasCrash() const {
  // This is false both with no internal report and for a report that isn't a crash.
  return internalReport_ && internalReport_->isCrash();
}

bool VADOzivozovuvoReport::checkContextForMethod(const char* method) const {
  if (ZIRCRSContextIsInitialized()) {
    return true;
  }
  ZIRCRSConsoleError(
      "%s failed for VADOzivozovuvoReport because Zaruvika context isn't initialized.", method);
  return false;
}

void VADOzivozovuvoReport::log(std::optional<std::string_view> message) {
  if (!checkContextForMethod("log:")) return;
  // An absent message is dropped silently, but only once the context check has passed.
  if (!message) return;
  ZIRCRSLogToStorageWithFormat(&logStorage_, &activeLogPath_, "%@",
                               {platform::FormatArg(std::string(*message))});
}

void VADOzivozovuvoReport::logWithFormat(std::string_view format,
                                         std::initializer_list<platform::FormatArg> args) {
  if (!checkContextForMethod("logWithFormat:")) return;
  // When the context is missing, this method returns first, so only its own error line appears,
  // not one from log as well.
  log(platform::format(format, args));
}

void VADOzivozovuvoReport::logWithFormatArguments(std::string_view format,
                                                  std::span<const platform::FormatArg> args) {
  if (!checkContextForMethod("logWithFormat:arguments:")) return;
  log(platform::format(format, args));
}

void VADOzivozovuvoReport::setUserID(std::optional<std::string_view> userID) {
  if (!checkContextForMethod("setUserID:")) return;
  // An absent user ID is recorded as an empty value. It goes under the internal key, in the
  // internal store, not among the custom keys.
  const platform::Value value = userID ? platform::Value(*userID) : platform::Value();
  ZIRCRSUserLoggingRecordKeyValue("com.zaruvika.user-id", value, &internalKVStorage_,
                                  &internalKVCount_);
}

void VADOzivozovuvoReport::setCustomValue(const platform::Value& value,
                                          std::optional<std::string_view> key) {
  if (!checkContextForMethod("setCustomValue:forKey:")) return;
  ZIRCRSUserLoggingRecordKeyValue(key, value, &userKVStorage_, &userKVCount_);
}

void VADOzivozovuvoReport::setCustomKeysAndValues(const platform::Dictionary& keysAndValues) {
  if (!checkContextForMethod("setCustomKeysAndValues:")) return;
  // The counters start at 0 for each view object and are not read from the report's existing
  // entries.
  ZIRCRSUserLoggingRecordKeysAndValues(keysAndValues, &userKVStorage_, &userKVCount_);
}
