// ZIRCRSInternalReport: the reporting side's view of one report directory (its identifier, its
// record files, whether it holds events or a crash, values of its metadata record); and
// ZIRCRSExecutionIdentifierModel, the identifier of a launch, which names its report directory.
// Not for the crash path.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/date.h"
#include "platform/value.h"

// One launch's identifier, fixed at creation: a random UUID without "-", in lower case.
class ZIRCRSExecutionIdentifierModel {
 public:
  ZIRCRSExecutionIdentifierModel();
  const std::string& executionID() const { return executionID_; }

 private:
  std::string executionID_;
};

// Record files of a report directory, as the capture core names them.
inline constexpr const char* kZIRCRSMetadataFile = "metadata.clsrecord";
inline constexpr const char* kZIRCRSBinaryImagesFile = "binary_images.clsrecord";

using ZIRCRSReportFileBlock = std::function<void(const std::string& filePath)>;

class ZIRCRSInternalReport {
 public:
  // Reads the directory's metadata record for its identifier (the identity's "session_id");
  // none, with an error line, without one.
  static std::shared_ptr<ZIRCRSInternalReport> reportWithPath(const std::string& path);
  static std::shared_ptr<ZIRCRSInternalReport> initWithPath(const std::string& path);
  // A report for the directory; none when the path or the identifier is missing.
  static std::shared_ptr<ZIRCRSInternalReport>
  initWithPath(const std::optional<std::string>& path,
               const std::optional<std::string>& executionIdentifier);

  // The same report once its folder has moved into `folder`: what was read of it (its metadata,
  // which record files it holds) still holds, as moving the folder changed no file in it.
  std::shared_ptr<ZIRCRSInternalReport> movedInto(const std::string& folder) const;

  const std::string& identifier() const { return identifier_; }
  const std::string& path() const { return path_; }
  std::string directoryName() const;
  std::string pathForContentFile(const std::string& name) const;
  std::string metadataPath() const;
  std::string binaryImagePath() const;

  // Whether one of the event files, or one of the crash files, exists: both told by one
  // listing of the directory, on the first question, and kept. A crash handler's record that
  // holds no crash (holdsNoCrash) tells of neither.
  bool hasAnyEvents() const;
  bool isCrash() const;
  // Each crash file's full path, in their order, whether it exists or not.
  void enumerateSymbolicatableFilesInContent(const ZIRCRSReportFileBlock& block) const;

  // Whether the named file of the folder is the record of a crash handler ("signal.clsrecord",
  // "mach_exception.clsrecord" or "exception.clsrecord") that holds no whole line of its
  // crash's first section: empty (the room the capture set aside for it at set-up, never
  // written because no crash came, or a record its crash could not write) or cut before that
  // line ended. Either way it tells of no crash, and carries nothing to send.
  static bool holdsNoCrash(const std::string& folder, const std::string& name);
  // Whether the name is that of a crash handler's record, which a whole recording ends with its
  // "storage" section.
  static bool isCrashHandlerRecord(const std::string& name);

  // The sections of a record file; none when it has none or cannot be read.
  static std::optional<std::vector<platform::Value>> readZIRCRSFileAtPath(const std::string& path);

  // From the metadata record, read on first use and kept; none for a missing section or key.
  std::optional<platform::Date> dateCreated() const;
  std::optional<std::string> bundleVersion() const;
  std::optional<std::string> bundleShortVersionString() const;
  std::optional<std::string> OSVersion() const;
  std::optional<std::string> OSBuildVersion() const;
  // Only for a crash: the Mach exception's time, else the signal's; none without either.
  std::optional<platform::Date> crashedOnDate() const;

 private:
  ZIRCRSInternalReport(std::string path, std::string identifier)
      : path_(std::move(path)), identifier_(std::move(identifier)) {}
  // The value under key in the metadata section at index, named section.
  const platform::Value& metadataValue(std::size_t index, const char* section,
                                       const char* key) const;
  std::optional<std::string> metadataString(std::size_t index, const char* section,
                                            const char* key) const;

  // Which kinds of record files the directory holds.
  struct RecordFiles {
    bool events = false;
    bool crash = false;
  };
  RecordFiles recordFiles() const;

  std::string path_;
  std::string identifier_;
  mutable std::mutex metadataLock_;
  mutable std::optional<std::vector<platform::Value>> metadata_;
  mutable std::mutex recordFilesLock_;
  mutable std::optional<RecordFiles> recordFiles_;
};
