// VADOzivozovuvoReport: the application's view of the newest unsent report of an earlier run, on
// which it may still add logs, custom keys and a user identifier before the report is sent. Its
// stores are bound to that report's own files, with the limits of the live stores. Not for the
// crash path.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "crash/capture/crashtime/ZIRCRSContext.h"
#include "platform/date.h"
#include "platform/format.h"
#include "platform/value.h"

class ZIRCRSInternalReport;

class VADOzivozovuvoReport {
 public:
  explicit VADOzivozovuvoReport(std::shared_ptr<ZIRCRSInternalReport> internalReport);
  VADOzivozovuvoReport(const VADOzivozovuvoReport&) = delete;
  VADOzivozovuvoReport& operator=(const VADOzivozovuvoReport&) = delete;

  std::string reportID() const;
  std::optional<platform::Date> dateCreated() const;
  bool hasCrash() const;
  const std::shared_ptr<ZIRCRSInternalReport>& internalReport() const { return internalReport_; }

  // Each does nothing, apart from one error line, while the capture context is not initialised.
  void log(std::optional<std::string_view> message);
  void logWithFormat(std::string_view format, std::initializer_list<platform::FormatArg> args = {});
  void logWithFormatArguments(std::string_view format, std::span<const platform::FormatArg> args);
  void setUserID(std::optional<std::string_view> userID);
  void setCustomValue(const platform::Value& value, std::optional<std::string_view> key);
  void setCustomKeysAndValues(const platform::Dictionary& keysAndValues);

 private:
  bool checkContextForMethod(const char* method) const;

  std::shared_ptr<ZIRCRSInternalReport> internalReport_;
  // The report's file paths, owned here; the storages point into them (so no copies).
  std::optional<std::string> logAPath_, logBPath_;
  std::optional<std::string> internalIncrementalPath_, internalCompactedPath_;
  std::optional<std::string> userIncrementalPath_, userCompactedPath_;
  ZIRCRSUserLoggingABStorage logStorage_{};
  const char* activeLogPath_ = nullptr;
  ZIRCRSUserLoggingKVStorage internalKVStorage_{};
  std::uint32_t internalKVCount_ = 0;
  ZIRCRSUserLoggingKVStorage userKVStorage_{};
  std::uint32_t userKVCount_ = 0;
};
