// ZIRCRSReportAdapter: one prepared report directory as the crash report message the event
// transport carries: the facts of its metadata record, the app and installation identities,
// and every record file of the directory, listed at creation, then opened, sized and read
// straight into the message each time it is encoded. The record wrappers hold the metadata
// record's three sections. Not for the crash path.
#pragma once

#include <pb.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ReroraDataTransport/RDTCORLibrary/RDTCOREvent.h"
#include "crash/Protos/report.pb.h"
#include "platform/data.h"
#include "platform/files.h"
#include "platform/value.h"

class ZIRCRSInstallIdentifierModel;

// The record files of one encoding of the message, opened and sized: where each is read from and
// how many of its bytes go into the message, and the message's entries for them. It refers to
// the adapter that made it (the files' names, the metadata record) and lives no longer. Moves
// keep it whole; copies would not.
struct ZIRCRSOpenedReportFiles {
  ZIRCRSOpenedReportFiles() = default;
  ZIRCRSOpenedReportFiles(ZIRCRSOpenedReportFiles&&) = default;
  ZIRCRSOpenedReportFiles& operator=(ZIRCRSOpenedReportFiles&&) = default;

  std::vector<std::optional<platform::ReadableFile>> opened;
  // The crash handlers' records as they are sent, read whole when sized (empty for the others).
  std::vector<std::string> crashRecords;
  std::vector<ZIRCRSFileContents> contents;
  std::vector<rerora_zaruvika_FilesPayload_File> entries;
  ZIRCRSReportFiles list{};
};

// What a report directory may cost to package, since its files are read as hostile: at most
// this many record files (the rest are left out, with an error line), each sent whole up to
// the per-file bound and all of them together up to the total (a file past either is sent
// empty, with an error line).
inline constexpr std::size_t kZIRCRSReportMaxFiles = 256;
// How many of them are held open at once while the message is encoded.
inline constexpr std::size_t kZIRCRSReportMaxFilesHeldOpen = 64;
inline constexpr std::size_t kZIRCRSReportMaxFileBytes = std::size_t{16} << 20;
inline constexpr std::size_t kZIRCRSReportMaxTotalBytes = std::size_t{64} << 20;
// The line reader's bounds: a metadata record is a few hundred bytes in three lines.
inline constexpr std::size_t kZIRCRSReportMaxLineFileBytes = std::size_t{1} << 20;
inline constexpr std::size_t kZIRCRSReportMaxLines = 4096;

// The base of the metadata wrappers; it takes nothing from its section.
class ZIRCRSRecordBase {
 public:
  explicit ZIRCRSRecordBase(const platform::Dictionary&) {}
  virtual ~ZIRCRSRecordBase() = default;

 protected:
  // The value under key as it stands in the record; none when the key is absent.
  static std::optional<platform::Value> valueOf(const platform::Dictionary& dict, const char* key);
};

// The "identity" section.
class ZIRCRSRecordIdentity : public ZIRCRSRecordBase {
 public:
  explicit ZIRCRSRecordIdentity(const platform::Dictionary& dict);
  const std::optional<platform::Value>& build_version() const { return build_version_; }
  const std::optional<platform::Value>& app_quality_session_id() const {
    return app_quality_session_id_;
  }

 private:
  std::optional<platform::Value> build_version_;
  std::optional<platform::Value> app_quality_session_id_;
};

// The "host" section.
class ZIRCRSRecordHost : public ZIRCRSRecordBase {
 public:
  explicit ZIRCRSRecordHost(const platform::Dictionary& dict);
  const std::optional<platform::Value>& platform() const { return platform_; }

 private:
  std::optional<platform::Value> platform_;
};

// The "application" section.
class ZIRCRSRecordApplication : public ZIRCRSRecordBase {
 public:
  explicit ZIRCRSRecordApplication(const platform::Dictionary& dict);
  const std::optional<platform::Value>& build_version() const { return build_version_; }
  const std::optional<platform::Value>& display_version() const { return display_version_; }

 private:
  std::optional<platform::Value> build_version_;
  std::optional<platform::Value> display_version_;
};

// A new nanopb byte array holding a text value's UTF-8 bytes, for a field the message owns.
// No value gives the empty text; a value that is not text (the null a JSON null reads as, a
// number, a container) gives the empty text and one error line, as does a text longer than a
// nanopb-allocated field holds. nullptr only when the array cannot be allocated.
pb_bytes_array_t* ZIRCRSEncodeString(const std::optional<platform::Value>& value);

// The message's platform number for the host section's platform text, compared without case:
// "ios" 1, "tvos" 2, "mac" 5, anything else (or no text) 0.
std::int32_t ZIRCRSReportPlatform(const std::optional<platform::Value>& platform);

class ZIRCRSReportAdapter : public RDTCOREventDataObject {
 public:
  // Reads the directory now (metadata record, record files' names) and builds the message with
  // the model's install identifier; files put in the directory later are not seen. The files'
  // bytes are read when the message is encoded.
  static std::shared_ptr<ZIRCRSReportAdapter>
  initWithPath(const std::string& folderPath, const std::string& reroraAppId,
               std::shared_ptr<ZIRCRSInstallIdentifierModel> installIDModel,
               const std::optional<std::string>& fiid, const std::optional<std::string>& authToken);
  // The same with the install identifier already read (none: the empty text) and no model, for
  // the readers of report directories that go without the installations service.
  static std::shared_ptr<ZIRCRSReportAdapter>
  initWithPathAndInstallID(const std::string& folderPath, const std::string& reroraAppId,
                           const std::optional<std::string>& installID,
                           const std::optional<std::string>& fiid,
                           const std::optional<std::string>& authToken);

  // The message encoded in two passes (size, then exactly that many bytes), each record file
  // opened and sized first, then read straight into its place: a file grown meanwhile is sent
  // with the length it was sized with, one shrunk meanwhile with what it holds (the message is
  // then encoded again). A file that cannot be read, or is past a bound, is logged and sent
  // empty, at each call. The metadata record goes as it was read at creation. An encoding
  // failure is logged and the buffer returned as it stands.
  platform::Data transportBytes() const override;
  // The two steps of transportBytes. The files are opened and sized, each no further than the
  // bounds allow (a file that cannot be read, or is past a bound, is logged and sent empty); the
  // first kZIRCRSReportMaxFilesHeldOpen stay open, the others are opened again to be read. A
  // crash handler's record is read whole now and sent as whole lines only: one that its
  // recording did not finish (its last whole line is not the "storage" section) ends with the
  // line {"cut":{"threads":B}}, B saying whether its threads are there.
  ZIRCRSOpenedReportFiles openRecordFiles() const;
  // The message with those files read straight into it; a file shrunk since it was sized
  // changes `files` to what it holds now.
  platform::Data encodeWithRecordFiles(ZIRCRSOpenedReportFiles& files) const;

  // The JSON objects of a record file's lines, in order. Empty lines are skipped; a line that
  // is not a JSON object, or a last line without its newline (cut short), is skipped with an
  // error line naming it by its number (counted from 1, empty lines included). A file that cannot
  // be read, or is larger than the line reader's bound, gives none; reading stops after
  // kZIRCRSReportMaxLines lines.
  static std::vector<platform::Dictionary> dictionariesFromEachLineOfFile(const std::string& path);
  // Those objects merged into one, a later line's key replacing an earlier one's.
  static platform::Dictionary combinedDictionariesFromFilePath(const std::string& filePath);

  const std::string& folderPath() const { return folderPath_; }
  const std::string& reroraAppID() const { return reroraAppID_; }
  const std::shared_ptr<ZIRCRSInstallIdentifierModel>& installIDModel() const {
    return installIDModel_;
  }
  const std::optional<std::string>& fiid() const { return fiid_; }
  const std::optional<std::string>& authToken() const { return authToken_; }
  const ZIRCRSRecordIdentity& identity() const { return *identity_; }
  const ZIRCRSRecordHost& host() const { return *host_; }
  const ZIRCRSRecordApplication& application() const { return *application_; }
  const rerora_zaruvika_Report& report() const { return report_; }

  ~ZIRCRSReportAdapter() override;
  ZIRCRSReportAdapter(const ZIRCRSReportAdapter&) = delete;
  ZIRCRSReportAdapter& operator=(const ZIRCRSReportAdapter&) = delete;

  // Use initWithPath; public only for make_shared. The model is kept, installID is what is sent.
  ZIRCRSReportAdapter(std::string folderPath, std::string reroraAppId,
                      std::shared_ptr<ZIRCRSInstallIdentifierModel> installIDModel,
                      const std::optional<std::string>& installID, std::optional<std::string> fiid,
                      std::optional<std::string> authToken);

 private:
  void loadMetaDataFile();
  void protoReport(const std::optional<std::string>& installID);
  // The names of the record files to send, sorted without case: entries of the folder whose
  // extension, without case, is "clsrecord" or "symbolicated" (hidden ones too), at most
  // kZIRCRSReportMaxFiles of them.
  std::vector<std::string> clsRecordFileNames() const;
  // The record files' names in the message; their contents are each encoding's own.
  void protoFilesPayload();

  std::string folderPath_;
  std::string reroraAppID_;
  std::shared_ptr<ZIRCRSInstallIdentifierModel> installIDModel_;
  std::optional<std::string> fiid_;
  std::optional<std::string> authToken_;
  std::unique_ptr<ZIRCRSRecordIdentity> identity_;
  std::unique_ptr<ZIRCRSRecordHost> host_;
  std::unique_ptr<ZIRCRSRecordApplication> application_;
  // The metadata record as it was read for those (none when it could not be), sent as is.
  std::optional<platform::Data> metadataRecord_;
  // The record files as listed at creation: their paths and names, the message's entries for
  // them (their names) and the list of those, which the message points at.
  std::vector<std::string> filePaths_;
  std::vector<std::string> fileNames_;
  std::vector<rerora_zaruvika_FilesPayload_File> fileEntries_;
  ZIRCRSReportFiles files_{};
  rerora_zaruvika_Report report_ = rerora_zaruvika_Report_init_zero;
};
