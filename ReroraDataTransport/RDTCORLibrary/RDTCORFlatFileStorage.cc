#include "ReroraDataTransport/RDTCORLibrary/RDTCORFlatFileStorage.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <ctime>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include "ReroraDataTransport/RDTCORLibrary/RDTCORConsoleLogger.h"
#include "ReroraDataTransport/RDTCORLibrary/RDTCORPlatform.h"
#include "ReroraDataTransport/RDTCORLibrary/RDTCORRegistrar.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/format.h"
#include "platform/set_aside.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kEventDataFolder = "rdt_event_data";
constexpr const char* kBatchDataFolder = "rdt_batch_data";
constexpr const char* kLibraryDataFolder = "rdt_library_data";
constexpr const char* kInternalInconsistencyDomain = "NSInternalInconsistencyException";

// Batch IDs count up through the signed 32-bit numbers and start again at 0.
std::int32_t successorBatchID(std::int32_t id) {
  return id == std::numeric_limits<std::int32_t>::max() ? 0 : id + 1;
}
constexpr const char* kBackgroundTaskName = "RDTStorage";

bool isHidden(const std::string& name) { return !name.empty() && name.front() == '.'; }

bool isFolder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(path, ec));
}

// Something that is not a folder (a file, a link) where one of the store's folders belongs
// would leave the store unable to keep anything, for good: the platform sets it aside once,
// and the line saying so goes to the transport's own log.
void sayInTransportLog(const std::string& line) {
  RDTCORLogError(RDTCORMCEGeneralError, "%@", {line});
}

bool makeStoreFolder(const std::string& path, platform::ErrorPtr* error = nullptr) {
  return platform::makeStoreFolder("Event store folder", path, error, sayInTransportLog);
}

void createFolder(const std::string& path, const char* failureFormat) {
  // The storage folder holds all three data folders.
  platform::setAsideIfNotAFolder("Event store folder", fs::path(path).parent_path(),
                                 sayInTransportLog);
  platform::ErrorPtr error;
  if (!makeStoreFolder(path, &error)) {
    RDTCORAssertionFailed(__FILE__, __LINE__, failureFormat, {RDTCORErrorText(error)});
  }
}

const char* creationFailureFormat(const char* folder) {
  if (std::string_view(folder) == kBatchDataFolder)
    return "Creating the batch data path failed: %@";
  if (std::string_view(folder) == kLibraryDataFolder) {
    return "Creating the library data path failed: %@";
  }
  return "%@";
}

std::string storagePathUnder(const std::string& root, const char* folder) {
  return platform::format("%@/%@/%@", {root, kRDTCORFlatFileStorageErrorDomain, folder});
}

// The shared layout's folders, each computed once.
std::string sharedFolder(const char* folder) {
  // Never destroyed: the store's queue may still read it while the process exits.
  static const auto* root = new std::string(RDTCORRootDirectory().string());
  return storagePathUnder(*root, folder);
}

// ---- The hand-over of an event with a committing path

enum class PathState { Present, Gone, Unknown };

PathState stateOf(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0) return PathState::Present;
  return errno == ENOENT || errno == ENOTDIR ? PathState::Gone : PathState::Unknown;
}

// One link whose target is the committing path: a single call, made durable by the directory
// sync of the pending event's write that follows it in the same folder.
bool writeCommitRecord(const fs::path& record, const std::string& committingPath) {
  if (::symlink(committingPath.c_str(), record.c_str()) == 0) return true;
  // A record of the same event name was left behind: event IDs are unique, so it was this
  // event's own attempt.
  if (errno != EEXIST || ::unlink(record.c_str()) != 0) return false;
  return ::symlink(committingPath.c_str(), record.c_str()) == 0;
}

std::optional<std::string> readCommitRecord(const fs::path& record) {
  char target[PATH_MAX];
  const ssize_t length = ::readlink(record.c_str(), target, sizeof target);
  if (length < 0 || static_cast<std::size_t>(length) >= sizeof target) return std::nullopt;
  return RDTCORCommittingPathFromRecord(std::string_view(target, static_cast<std::size_t>(length)));
}

enum class Settled { Published, Dropped, Undecided };

// The pending event gets its own name when its committing path is gone (the hand-over
// committed), and goes when the path is still there (what the path holds is handed over again
// later). While the path cannot be examined both stay for a later start. The record goes last,
// so that a process that ends in between leaves a record without a pending event, which means
// nothing.
Settled settlePendingEvent(const fs::path& pending, const fs::path& record,
                           const fs::path& eventPath, const std::string& committingPath) {
  switch (stateOf(committingPath)) {
  case PathState::Unknown:
    return Settled::Undecided;
  case PathState::Present:
    if (::unlink(pending.c_str()) != 0 && errno != ENOENT) return Settled::Undecided;
    ::unlink(record.c_str());
    return Settled::Dropped;
  case PathState::Gone:
    break;
  }
  platform::ErrorPtr error;
  if (!platform::moveItem(pending, eventPath, &error)) {
    // The same name is the same event, there already.
    const bool there = error && error->domain() == platform::kCocoaErrorDomain &&
                       error->code() == platform::kFileWriteFileExistsError;
    if (!there || (::unlink(pending.c_str()) != 0 && errno != ENOENT)) return Settled::Undecided;
  }
  ::unlink(record.c_str());
  return Settled::Published;
}

}  // namespace

// ---- Layout

std::string RDTCORFlatFileStorage::eventDataStoragePath() {
  // Never destroyed: the store's queue may still read it while the process exits.
  static const auto* path = new std::string(sharedFolder(kEventDataFolder));
  createFolder(*path, creationFailureFormat(kEventDataFolder));
  return *path;
}

std::string RDTCORFlatFileStorage::batchDataStoragePath() {
  // Never destroyed: the store's queue may still read it while the process exits.
  static const auto* path = new std::string(sharedFolder(kBatchDataFolder));
  createFolder(*path, creationFailureFormat(kBatchDataFolder));
  return *path;
}

std::string RDTCORFlatFileStorage::libraryDataStoragePath() {
  // Never destroyed: the store's queue may still read it while the process exits.
  static const auto* path = new std::string(sharedFolder(kLibraryDataFolder));
  createFolder(*path, creationFailureFormat(kLibraryDataFolder));
  return *path;
}

std::string RDTCORFlatFileStorage::batchPathForTarget(RDTCORTarget target, std::int64_t batchID,
                                                      platform::Date expirationDate) {
  return batchDataStoragePath() + "/" + RDTCORBatchDirectoryName(target, batchID, expirationDate);
}

std::string RDTCORFlatFileStorage::pathForTarget(RDTCORTarget target, const std::string& eventID,
                                                 RDTCOREventQoS qosTier,
                                                 std::optional<platform::Date> expirationDate,
                                                 const std::string& mappingID) {
  return eventDataStoragePath() + "/" + std::to_string(target) + "/" +
         RDTCOREventFileName(eventID, qosTier, expirationDate, mappingID);
}

std::string RDTCORFlatFileStorage::folderPath(Folder folder) const {
  if (ownRoot_.empty()) {
    switch (folder) {
    case Folder::EventData:
      return eventDataStoragePath();
    case Folder::BatchData:
      return batchDataStoragePath();
    case Folder::LibraryData:
      return libraryDataStoragePath();
    }
  }
  const char* name = folder == Folder::EventData   ? kEventDataFolder
                     : folder == Folder::BatchData ? kBatchDataFolder
                                                   : kLibraryDataFolder;
  const std::string path = storagePathUnder(ownRoot_.string(), name);
  createFolder(path, creationFailureFormat(name));
  return path;
}

std::string RDTCORFlatFileStorage::eventPathFor(const RDTCOREvent& event) const {
  return eventDataPath() + "/" + std::to_string(event.target()) + "/" +
         RDTCOREventFileName(event.eventID(), event.qosTier(), event.expirationDate(),
                             event.mappingID());
}

std::string RDTCORFlatFileStorage::batchPathFor(RDTCORTarget target, std::int64_t batchID,
                                                platform::Date expirationDate) const {
  return batchDataPath() + "/" + RDTCORBatchDirectoryName(target, batchID, expirationDate);
}

// ---- Life

void RDTCORFlatFileStorage::load() {
  static std::once_flag once;
  std::call_once(once, [] {
    const auto storage = sharedInstance();
    const auto registrar = RDTCORRegistrar::sharedInstance();
    for (RDTCORTarget target = RDTCORTargetTest; target <= RDTCORTargetINT; ++target) {
      registrar->registerStorage(storage, target);
    }
    storage->forceUploadsOfEventsLeftToGoAtOnce();
  });
}

std::shared_ptr<RDTCORFlatFileStorage> RDTCORFlatFileStorage::sharedInstance() {
  // Kept until exit: work queued on its queue may still run while statics are destroyed.
  static const auto* shared =
      new std::shared_ptr<RDTCORFlatFileStorage>(std::make_shared<RDTCORFlatFileStorage>());
  return *shared;
}

RDTCORFlatFileStorage::RDTCORFlatFileStorage()
    : RDTCORFlatFileStorage({}, RDTCORUploadCoordinator::sharedInstance()) {}

RDTCORFlatFileStorage::RDTCORFlatFileStorage(
    fs::path rootDirectory, std::shared_ptr<RDTCORUploadCoordinator> uploadCoordinator)
    : ownRoot_(std::move(rootDirectory)),
      storageQueue_(platform::Queue::serial("com.rerora.RDTCORFlatFileStorage")),
      uploadCoordinator_(std::move(uploadCoordinator)) {
  // Every event file is decoded here; that must not wait for some other start-up step to
  // have made the event's classes known.
  RDTCOREvent::load();
  // The shared layout is fixed now, on the creating thread, rather than at the first use on the
  // store's queue: reading the environment there could race with a thread that changes it.
  if (ownRoot_.empty()) {
    eventDataStoragePath();
    batchDataStoragePath();
    libraryDataStoragePath();
  }
}

std::shared_ptr<RDTCORDirectorySizeTracker> RDTCORFlatFileStorage::sizeTracker() {
  std::lock_guard lock(mutex_);
  if (!sizeTracker_) {
    sizeTracker_ = std::make_shared<RDTCORDirectorySizeTracker>(
        ownRoot_.empty() ? RDTCORRootDirectory().string() : ownRoot_.string());
  }
  return sizeTracker_;
}

std::shared_ptr<RDTCORStorageDelegate> RDTCORFlatFileStorage::delegate() const {
  std::lock_guard lock(mutex_);
  return delegate_.lock();
}

void RDTCORFlatFileStorage::setDelegate(const std::shared_ptr<RDTCORStorageDelegate>& delegate) {
  std::lock_guard lock(mutex_);
  delegate_ = delegate;
}

void RDTCORFlatFileStorage::appWillBackground(const RDTCORApplicationPtr& application) {
  onQueue([application] {
    if (!application) return;
    RDTCORBackgroundTask(application, kBackgroundTaskName).end();
  });
}

void RDTCORFlatFileStorage::onQueue(std::function<void()> work) {
  auto self = shared_from_this();
  storageQueue_->async([self, work = std::move(work)] {
    self->runWorkAheadOfQueuedWork();
    work();
  });
}

void RDTCORFlatFileStorage::onQueueAheadOfQueuedWork(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    workAheadOfQueuedWork_.push_back(std::move(work));
  }
  // Whichever of the store's blocks runs next runs the work first; this one makes sure that
  // some block does.
  auto self = shared_from_this();
  storageQueue_->async([self] { self->runWorkAheadOfQueuedWork(); });
}

void RDTCORFlatFileStorage::runWorkAheadOfQueuedWork() {
  // Every block of the store starts here, so this runs before anything is stored, selected,
  // swept or removed: no upload can take an event whose hand-over an earlier run left
  // unsettled.
  if (!pendingEventsSettled_) {
    pendingEventsSettled_ = true;
    settlePendingEventsOnQueue();
  }
  for (;;) {
    std::function<void()> work;
    {
      std::lock_guard lock(mutex_);
      if (workAheadOfQueuedWork_.empty()) return;
      work = std::move(workAheadOfQueuedWork_.front());
      workAheadOfQueuedWork_.pop_front();
    }
    work();
  }
}

void RDTCORFlatFileStorage::fileWasWritten(const std::string& path, std::uint64_t size) {
  // The tracker replaces the size of a file it counted already, and a cold tracker's walk
  // finds the new file itself, so one report keeps the total right either way.
  sizeTracker()->fileWasAddedAtPath(path, size);
}

void RDTCORFlatFileStorage::warmSizeTracker() { sizeTracker()->directoryContentSize(); }

// ---- Storing

void RDTCORFlatFileStorage::storeEvent(const std::shared_ptr<RDTCOREvent>& event,
                                       StoreCompletion onComplete) {
  RDTCORLogDebug("Saving event: %@", {event ? event->eventID() : std::string("(null)")});
  if (!event || !event->serializedDataObjectBytes()) {
    RDTCORLogDebug("The event was nil, so it was not saved.");
    if (onComplete) onComplete(false, platform::makeError(kInternalInconsistencyDomain, -1));
    return;
  }
  // A name that parses into other values would be selected wrongly or expire at once.
  if (const auto problem = RDTCOREventNameProblem(event->eventID(), event->qosTier())) {
    RDTCORLogDebug("%@ The event was not saved.", {*problem});
    if (onComplete) {
      onComplete(false,
                 platform::makeError(kInternalInconsistencyDomain, -1,
                                     {{platform::kLocalizedFailureReasonErrorKey, *problem}}));
    }
    return;
  }
  if (!onComplete) {
    onComplete = [event](bool wasWritten, const platform::ErrorPtr& error) {
      RDTCORLogDebug("event %@ stored. success:%@ error:%@",
                     {event->eventID(), wasWritten ? "YES" : "NO", RDTCORErrorText(error)});
    };
  }
  const RDTCORBackgroundTask task(RDTCORApplication::sharedApplication(), kBackgroundTaskName);
  auto self = shared_from_this();
  onQueue([self, event, onComplete = std::move(onComplete), task] {
    self->storeEventOnQueue(event, onComplete);
    task.end();
  });
}

void RDTCORFlatFileStorage::storeEventOnQueue(const std::shared_ptr<RDTCOREvent>& event,
                                              const StoreCompletion& completion) {
  const std::string path = eventPathFor(*event);
  platform::ErrorPtr error;
  const auto data = RDTCORArchiveToPath(event, {}, &error);
  if (!data) {
    completion(false, error ? error : platform::makeError(kRDTCORFlatFileStorageErrorDomain, -1));
    return;
  }
  if (sizeTracker()->directoryContentSize() + data->length() > kRDTCORFlatFileStorageSizeLimit) {
    const auto limitError = platform::makeError(
        kRDTCORFlatFileStorageErrorDomain, 0,
        {{platform::kLocalizedFailureReasonErrorKey, "Storage size limit has been reached."}});
    if (const auto storageDelegate = delegate()) {
      RDTCORLogDebug("Delegate notified that event with mapping ID %@ was dropped.",
                     {event->mappingID()});
      storageDelegate->storageDidDropEvent(*this, event);
    }
    completion(false, limitError);
    return;
  }
  makeStoreFolder(fs::path(path).parent_path().string());
  if (event->committingPath() && storePendingEventOnQueue(*event, path, *data, completion)) return;
  if (!RDTCORWriteFileAtomically(*data, path, &error)) {
    completion(false, error ? error : platform::makeError(kRDTCORFlatFileStorageErrorDomain, -1));
    return;
  }
  eventFileAppeared(path, event->target(),
                    static_cast<double>(RDTCORNameSeconds(event->expirationDate())),
                    data->length());
  completion(true, nullptr);
  eventMayBeUploaded(*event);
}

void RDTCORFlatFileStorage::eventMayBeUploaded(const RDTCOREvent& event) {
  if (!uploadCoordinator_) return;
  uploadCoordinator_->scheduleNextFiring();
  if (event.qosTier() == RDTCOREventQoSFast) {
    uploadCoordinator_->forceUploadForTarget(event.target());
  }
}

bool RDTCORFlatFileStorage::storePendingEventOnQueue(const RDTCOREvent& event,
                                                     const std::string& path,
                                                     const platform::Data& data,
                                                     const StoreCompletion& completion) {
  const std::string& committingPath = *event.committingPath();
  const fs::path place(path);
  const std::string eventName = place.filename().string();
  const fs::path pending = place.parent_path() / RDTCORPendingEventFileName(eventName);
  const fs::path record = place.parent_path() / RDTCORCommitRecordName(eventName);
  // The record first: a pending event is never without it, whenever the process ends.
  if (!RDTCORCommittingPathFromRecord(committingPath) ||
      !writeCommitRecord(record, committingPath)) {
    RDTCORLogDebug("The committing path of event %@ cannot be recorded: %@; it is stored at once",
                   {event.eventID(), committingPath});
    return false;
  }
  platform::ErrorPtr error;
  if (!RDTCORWriteFileAtomically(data, pending, &error)) {
    ::unlink(record.c_str());
    completion(false, error ? error : platform::makeError(kRDTCORFlatFileStorageErrorDomain, -1));
    return true;
  }
  completion(true, nullptr);
  // The completion's removal of the path committed the hand-over, or did not.
  switch (settlePendingEvent(pending, record, place, committingPath)) {
  case Settled::Published:
    eventFileAppeared(path, event.target(),
                      static_cast<double>(RDTCORNameSeconds(event.expirationDate())),
                      data.length());
    eventMayBeUploaded(event);
    break;
  case Settled::Dropped:
    RDTCORLogDebug("Event %@ was not kept: %@ is still there, to be handed over again",
                   {event.eventID(), committingPath});
    break;
  case Settled::Undecided:
    RDTCORLogDebug("Event %@ stays pending until the next start: %@ could not be examined",
                   {event.eventID(), committingPath});
    break;
  }
  return true;
}

void RDTCORFlatFileStorage::settlePendingEventsOnQueue() {
  std::error_code ec;
  for (fs::directory_iterator targets(eventDataPath(), ec);
       !ec && targets != fs::directory_iterator(); targets.increment(ec)) {
    if (isHidden(targets->path().filename().string()) || !isFolder(targets->path())) continue;
    settlePendingEventsIn(targets->path());
  }
}

void RDTCORFlatFileStorage::settlePendingEventsIn(const fs::path& targetFolder) {
  const auto entries = platform::entriesOfDirectory(targetFolder, /*skipHidden=*/false);
  if (!entries) return;
  RDTCORTarget target = 0;
  const std::string targetName = targetFolder.filename().string();
  std::from_chars(targetName.data(), targetName.data() + targetName.size(), target);
  std::vector<std::string> recordedEvents;
  for (const platform::DirectoryEntry& entry : *entries) {
    const auto handOver = RDTCORHandOverNameFrom(entry.name);
    if (!handOver) continue;
    if (!handOver->isPendingEvent) {
      recordedEvents.push_back(handOver->eventName);
      continue;
    }
    const fs::path pending = targetFolder / entry.name;
    const fs::path eventPath = targetFolder / handOver->eventName;
    const std::optional<std::string> committingPath =
        entry.isRegularFile
            ? readCommitRecord(targetFolder / RDTCORCommitRecordName(handOver->eventName))
            : std::nullopt;
    if (!committingPath) {
      // Whether its hand-over committed cannot be known: neither sent nor deleted, it is kept
      // for a look by hand.
      platform::ErrorPtr error;
      const auto setAside =
          platform::setAsideAsDamaged(pending.string(), platform::setAsideTimestamp(), &error);
      RDTCORLogError(RDTCORMCEGeneralError,
                     "The pending event %@ has no readable record of what commits it; %@",
                     {pending.string(), setAside
                                            ? "it was set aside as " + *setAside
                                            : "it cannot be set aside: " + RDTCORErrorText(error)});
      continue;
    }
    const std::uint64_t size = RDTCORDirectorySizeTracker::fileSizeAtURL(pending);
    const Settled settled =
        settlePendingEvent(pending, targetFolder / RDTCORCommitRecordName(handOver->eventName),
                           eventPath, *committingPath);
    const char* outcome = settled == Settled::Published ? "kept: its hand-over committed"
                          : settled == Settled::Dropped ? "dropped: its hand-over did not commit"
                                                        : "left: what commits it is unknown now";
    RDTCORLogDebug("The pending event %@ of an earlier run was %@", {pending.string(), outcome});
    if (settled != Settled::Published) continue;
    const auto components = RDTCOREventComponentsFromFilename(handOver->eventName);
    eventFileAppeared(eventPath.string(), target,
                      components ? components->expiration.timeIntervalSince1970()
                                 : -std::numeric_limits<double>::infinity(),
                      size);
  }
  // Records of runs that ended before their pending event was written, or after it was
  // settled, or whose pending event was set aside just now.
  for (const std::string& eventName : recordedEvents) {
    struct stat info {};
    if (::lstat((targetFolder / RDTCORPendingEventFileName(eventName)).c_str(), &info) != 0 &&
        errno == ENOENT) {
      ::unlink((targetFolder / RDTCORCommitRecordName(eventName)).c_str());
    }
  }
}

void RDTCORFlatFileStorage::eventFileAppeared(const std::string& path, RDTCORTarget target,
                                              double expiry, std::uint64_t size) {
  fileWasWritten(path, size);
  setTargetKnownEmpty(target, false);
  expiryMayComeBy(expiry);
}

void RDTCORFlatFileStorage::forceUploadsOfEventsLeftToGoAtOnce() {
  if (!uploadCoordinator_) return;
  auto self = shared_from_this();
  onQueue([self] {
    // A tier-4 event is forced out when it is stored. One an earlier run stored and could not
    // send before it ended (a crash a moment after launch, over and over) is forced now, and so
    // is one in a batch that run was uploading: nothing else would send it before the timer's
    // next tick, which a short launch never sees.
    std::set<RDTCORTarget> targets;
    const auto holdsFastEvent = [&](const fs::path& folder) {
      std::error_code ec;
      for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator();
           it.increment(ec)) {
        // Hidden names are writers' temporary files and events still pending their commit.
        if (isHidden(it->path().filename().string())) continue;
        const auto event = RDTCOREventComponentsFromFilename(it->path().filename().string());
        if (event && event->qosTier == RDTCOREventQoSFast) return true;
      }
      return false;
    };
    std::error_code ec;
    for (fs::directory_iterator it(self->eventDataPath(), ec);
         !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const std::string name = it->path().filename().string();
      RDTCORTarget target = 0;
      const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), target);
      if (error == std::errc() && end == name.data() + name.size() && isFolder(it->path()) &&
          holdsFastEvent(it->path())) {
        targets.insert(target);
      }
    }
    for (fs::directory_iterator it(self->batchDataPath(), ec);
         !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const auto batch = RDTCORBatchComponentsFromFilename(it->path().filename().string());
      if (batch && isFolder(it->path()) && holdsFastEvent(it->path())) {
        targets.insert(static_cast<RDTCORTarget>(batch->target));
      }
    }
    for (const RDTCORTarget target : targets)
      self->uploadCoordinator_->forceUploadForTarget(target);
  });
}

// ---- Selecting and batching

std::optional<RDTCOREventComponents>
RDTCORFlatFileStorage::eventComponentsFromFilename(const std::string& name) const {
  return RDTCOREventComponentsFromFilename(name);
}

std::optional<RDTCORBatchComponents>
RDTCORFlatFileStorage::batchComponentsFromFilename(const std::string& name) const {
  return RDTCORBatchComponentsFromFilename(name);
}

std::set<std::string>
RDTCORFlatFileStorage::pathsForTarget(RDTCORTarget target,
                                      const std::optional<std::set<std::string>>& eventIDs,
                                      const std::optional<std::set<RDTCOREventQoS>>& qosTiers,
                                      const std::optional<std::set<std::string>>& mappingIDs) {
  const std::string targetPath = eventDataPath() + "/" + std::to_string(target);
  std::set<std::string> paths;
  for (const platform::DirectoryEntry& entry :
       entriesForTarget(targetPath, nullptr, eventIDs, qosTiers, mappingIDs)) {
    paths.insert(paths.end(), targetPath + "/" + entry.name);
  }
  return paths;
}

std::vector<platform::DirectoryEntry>
RDTCORFlatFileStorage::entriesForTarget(const std::string& targetPath,
                                        std::optional<platform::FolderHandle>* openFolder,
                                        const std::optional<std::set<std::string>>& eventIDs,
                                        const std::optional<std::set<RDTCOREventQoS>>& qosTiers,
                                        const std::optional<std::set<std::string>>& mappingIDs) {
  makeStoreFolder(targetPath);
  platform::ErrorPtr error;
  auto entries = platform::entriesOfDirectory(targetPath, true, &error);
  std::optional<platform::FolderHandle> folder;
  if (entries && openFolder) folder = platform::FolderHandle::open(targetPath, &error);
  if (!entries || (openFolder && !folder)) {
    const auto& underlying = error ? error->underlyingError() : nullptr;
    RDTCORLogDebug("There was an error reading the contents of the target path: %@",
                   {std::error_code(underlying ? static_cast<int>(underlying->code()) : EIO,
                                    std::system_category())
                        .message()});
    return {};
  }
  const bool anyEventIDs = eventIDs && !eventIDs->empty();
  const bool anyTiers = qosTiers && !qosTiers->empty();
  const bool anyMappingIDs = mappingIDs && !mappingIDs->empty();
  const bool selectAll = !anyEventIDs && !anyTiers && !anyMappingIDs;
  // Kept in place: the listing is sorted by name already, and names in a folder are unique.
  const auto rejected = [&](const platform::DirectoryEntry& entry) {
    if (entry.isDirectory) return true;
    if (selectAll) return false;
    const auto components = eventComponentsFromFilename(entry.name);
    if (!components) {
      RDTCORLogDebug("There was an error reading the filename components: %@", {entry.name});
      return true;
    }
    if (anyEventIDs && !eventIDs->contains(components->eventID)) return true;
    if (anyTiers && !qosTiers->contains(components->qosTier)) return true;
    if (anyMappingIDs) {
      const auto mappingID = RDTCORPercentDecodeMappingID(components->mappingID);
      if (!mappingID || !mappingIDs->contains(*mappingID)) return true;
    }
    return false;
  };
  std::erase_if(*entries, rejected);
  if (openFolder) *openFolder = std::move(folder);
  return std::move(*entries);
}

void RDTCORFlatFileStorage::nextBatchID(
    std::function<void(std::optional<std::int64_t> batchID)> onComplete) {
  auto self = shared_from_this();
  // Only read: the counter moves on once a batch has left for good (removeBatchWithID with its
  // events deleted), so that an upload that gets no answer writes nothing durable. Until then
  // the same ID is handed out again, which is safe: the batch it named is gone by then.
  libraryDataForKey(
      kRDTCORFlatFileStorageBatchIDCounterKey,
      [self, onComplete](const std::optional<platform::Data>& data, const platform::ErrorPtr&) {
        std::int32_t candidate = 0;
        if (data) {
          if (const auto stored = RDTCORBatchIDCounterFromData(*data)) {
            candidate = *stored;
          } else {
            RDTCORLogDebug("The batch ID counter holds %ld bytes; counting again from 0.",
                           {static_cast<std::int64_t>(data->length())});
          }
        }
        // A lost or damaged counter must never hand out the ID of a batch still on disk:
        // removing one of two batches with the same ID would take the other's events along.
        std::set<std::int64_t> inUse;
        std::error_code ec;
        for (fs::directory_iterator it(self->batchDataPath(), ec);
             !ec && it != fs::directory_iterator(); it.increment(ec)) {
          if (const auto batch =
                  RDTCORBatchComponentsFromFilename(it->path().filename().string())) {
            inUse.insert(batch->batchID);
          }
        }
        while (inUse.contains(candidate)) candidate = successorBatchID(candidate);
        if (onComplete) onComplete(candidate);
      },
      nullptr);
}

void RDTCORFlatFileStorage::moveBatchIDCounterPast(std::int64_t batchID) {
  if (batchID < 0 || batchID > std::numeric_limits<std::int32_t>::max()) return;
  const platform::Data next =
      RDTCORBatchIDCounterData(successorBatchID(static_cast<std::int32_t>(batchID)));
  const std::string path = libraryDataPath() + "/" + kRDTCORFlatFileStorageBatchIDCounterKey;
  // Several batches of one upload are removed one by one: the counter is written once.
  if (RDTCORReadLibraryDataFile(path) == next) return;
  platform::ErrorPtr error;
  if (RDTCORWriteFileAtomically(next, path, &error)) {
    fileWasWritten(path, next.length());
  } else {
    RDTCORLogDebug("Error writing new value in libraryDataForKey: %@", {RDTCORErrorText(error)});
  }
}

void RDTCORFlatFileStorage::batchWithEventSelector(
    const std::shared_ptr<RDTCORStorageEventSelector>& selector, platform::Date batchExpiration,
    BatchCompletion onComplete) {
  auto self = shared_from_this();
  if (!selector) {
    onQueue([onComplete] {
      if (onComplete) onComplete(std::nullopt, std::nullopt);
    });
    return;
  }
  // Selection and moves run in the counter's block, so that no other work on the queue can
  // take the same files between them.
  nextBatchID([self, selector, batchExpiration, onComplete](std::optional<std::int64_t> batchID) {
    self->takeBatchOnQueue(*selector, batchExpiration, batchID, onComplete);
  });
}

void RDTCORFlatFileStorage::takeBatchOnQueue(const RDTCORStorageEventSelector& selector,
                                             platform::Date expiration,
                                             std::optional<std::int64_t> batchID,
                                             const BatchCompletion& completion) {
  const auto complete = [&](std::optional<std::int64_t> id, std::optional<RDTCOREventSet> events) {
    if (completion) completion(id, std::move(events));
  };
  if (!batchID) {
    complete(std::nullopt, std::nullopt);
    return;
  }
  const std::string targetPath = eventDataPath() + "/" + std::to_string(selector.selectedTarget());
  std::optional<platform::FolderHandle> pool;
  const std::vector<platform::DirectoryEntry> entries =
      entriesForTarget(targetPath, &pool, selector.selectedEventIDs(), selector.selectedQosTiers(),
                       selector.selectedMappingIDs());
  const std::string batchPath = batchPathFor(selector.selectedTarget(), *batchID, expiration);
  bool batchFolderMade = false;
  std::optional<platform::FolderHandle> batchFolder;
  RDTCOREventSet events;
  events.reserve(entries.size());
  std::uint64_t batchBytes = 0;
  // The size of the file being read, as a file's size is read everywhere (links followed; 0
  // for anything but a file).
  std::uint64_t fileBytes = 0;
  // The store never holds more than its cap; files beyond it (put there by something else)
  // wait in the pool for a later batch rather than all being read into memory at once.
  bool waits = false;
  const std::function<bool(std::uint64_t)> admit = [&](std::uint64_t size) {
    fileBytes = size;
    waits = !events.empty() && batchBytes + size > kRDTCORFlatFileStorageSizeLimit;
    return !waits;
  };
  // Each file is read into the same room, which the batch gives back when it is done.
  platform::Data buffer;
  for (const platform::DirectoryEntry& entry : entries) {
    const std::string& name = entry.name;
    fileBytes = 0;
    waits = false;
    platform::ErrorPtr error;
    std::shared_ptr<RDTCOREvent> event = std::dynamic_pointer_cast<RDTCOREvent>(
        RDTCORUnarchiveFromFileAt(kRDTCOREventClassName, pool->descriptor(), name,
                                  entry.isRegularFile, admit, pool->path(), buffer, &error));
    if (waits) continue;
    if (!event && !RDTCORIsCorruptArchiveError(error)) {
      // Unread is not undecodable: the event may be whole, so it waits in the pool.
      RDTCORLogDebug("An event file could not be read and stays for a later batch: %@",
                     {RDTCORErrorText(error)});
      continue;
    }
    if (!event) {
      RDTCORLogDebug("Error deserializing event: %@", {RDTCORErrorText(error)});
      warmSizeTracker();
      const std::string path = targetPath + "/" + name;
      if (platform::removeItem(path)) sizeTracker()->fileWasRemovedAtPath(path, fileBytes);
      continue;
    }
    if (!batchFolderMade) {
      batchFolderMade =
          platform::createDirectory(batchPath, true, &error, platform::DirectoryAccess::OwnerOnly);
      if (batchFolderMade) batchFolder = platform::FolderHandle::open(batchPath, &error);
    }
    // An event that did not move stays in the pool; counting it in the batch as well would
    // upload it twice (once now, once from the pool), or delete it with a batch it is not in.
    if (!batchFolderMade ||
        !(batchFolder
              ? RDTCORMoveEntry(*pool, *batchFolder, name, &error)
              : platform::moveItem(pool->path() / name, fs::path(batchPath) / name, &error))) {
      RDTCORLogDebug("An event file wasn't moveable into the batch directory: %@",
                     {RDTCORErrorText(error)});
      continue;
    }
    events.push_back(std::move(event));
    batchBytes += fileBytes;
  }
  if (events.empty()) {
    if (batchFolderMade) platform::removeItem(batchPath);
    complete(std::nullopt, std::nullopt);
    return;
  }
  expiryMayComeBy(static_cast<double>(RDTCORNameSeconds(expiration)));
  complete(batchID, std::move(events));
}

// ---- Removing batches

std::optional<std::set<std::string>>
RDTCORFlatFileStorage::batchDirPathsForBatchID(std::int64_t batchID, platform::ErrorPtr* error) {
  const std::string batchData = batchDataPath();
  std::error_code ec;
  fs::directory_iterator it(batchData, ec);
  std::set<std::string> paths;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const auto components = batchComponentsFromFilename(it->path().filename().string());
    if (components && components->batchID == batchID) paths.insert(it->path().string());
  }
  if (ec) {
    if (error) {
      *error = platform::makeError(platform::kCocoaErrorDomain, platform::kFileReadUnknownError,
                                   {{platform::kFilePathErrorKey, batchData},
                                    {platform::kLocalizedDescriptionKey, ec.message()}});
    }
    return std::nullopt;
  }
  return paths;
}

bool RDTCORFlatFileStorage::moveContentsOfDirectoryAtPath(const std::string& path,
                                                          const std::string& to,
                                                          platform::ErrorPtr* error) {
  platform::ErrorPtr listingError;
  const auto entries = platform::contentsOfDirectory(path, false, &listingError);
  if (!entries) {
    if (error) *error = listingError;
    return false;
  }
  // The events' own folder may be gone; without it every move back would fail.
  makeStoreFolder(to);
  const auto batch = platform::FolderHandle::open(path);
  const auto pool = platform::FolderHandle::open(to);
  platform::Array failures;
  platform::ErrorPtr firstFailure;
  for (const fs::path& entry : *entries) {
    const fs::path destination = fs::path(to) / entry.filename();
    platform::ErrorPtr moveError;
    const bool moved = batch && pool
                           ? RDTCORMoveEntry(*batch, *pool, entry.filename().string(), &moveError)
                           : platform::moveItem(entry, destination, &moveError);
    if (moved) continue;
    // The same name means the same event (IDs are unique), already back in the pool.
    if (moveError && moveError->domain() == platform::kCocoaErrorDomain &&
        moveError->code() == platform::kFileWriteFileExistsError && platform::removeItem(entry)) {
      continue;
    }
    if (!firstFailure) firstFailure = moveError;
    failures.push_back(RDTCORErrorText(moveError));
  }
  if (failures.empty()) return true;
  if (error) {
    *error =
        platform::makeError(kRDTCORFlatFileStorageErrorDomain, -1,
                            {{platform::kUnderlyingErrorKey, std::move(failures)}}, firstFailure);
  }
  return false;
}

void RDTCORFlatFileStorage::syncThreadUnsafeRemoveBatchWithID(std::int64_t batchID,
                                                              bool deleteEvents) {
  platform::ErrorPtr error;
  const auto batchPaths = batchDirPathsForBatchID(batchID, &error);
  if (!batchPaths) {
    RDTCORLogDebug("Failed to find event file paths for batchID: %@, error: %@",
                   {batchID, RDTCORErrorText(error)});
    return;
  }
  std::set<RDTCORTarget> uploadedTargets;
  for (const std::string& batchPath : *batchPaths) {
    bool removeFolder = true;
    if (deleteEvents) {
      if (const auto components =
              batchComponentsFromFilename(fs::path(batchPath).filename().string())) {
        uploadedTargets.insert(static_cast<RDTCORTarget>(components->target));
      }
    }
    if (!deleteEvents && isFolder(batchPath)) {
      const auto components = batchComponentsFromFilename(fs::path(batchPath).filename().string());
      if (components) setTargetKnownEmpty(components->target, false);
      // The events come back with the expiries their names carry, which the last sweep may
      // not have seen (it looks only at the batch's own): noted, so that a failed upload does
      // not make the next timer firing read every folder of the store.
      noteExpiriesOfEventsIn(batchPath);
      const std::string destination =
          eventDataPath() + "/" + std::to_string(components ? components->target : 0);
      platform::ErrorPtr moveError;
      if (moveContentsOfDirectoryAtPath(batchPath, destination, &moveError)) {
        RDTCORLogDebug("Batched events at path: %@ moved back to the storage: %@",
                       {batchPath, destination});
      } else {
        RDTCORLogDebug("Error encountered whilst moving events back: %@",
                       {RDTCORErrorText(moveError)});
        // Events that did not come back stay in their batch, which the next removal or
        // the expiry sweep tries again, instead of being deleted with it.
        std::error_code ec;
        removeFolder = fs::is_empty(batchPath, ec) && !ec;
      }
    }
    if (!removeFolder) {
      RDTCORLogDebug("Batch kept at path: %@ for the events that did not move back", {batchPath});
    } else if (platform::removeItem(batchPath)) {
      RDTCORLogDebug("Batch removed at path: %@", {batchPath});
    } else {
      RDTCORLogDebug("Failed to remove batch at path: %@", {batchPath});
    }
  }
  sizeTracker()->resetCachedSize();
  // A batch that left took what its target held, as a rule: known now, the upload timer need
  // not fire once more only to find that out.
  for (const RDTCORTarget target : uploadedTargets) {
    std::error_code ec;
    const bool empty = fs::is_empty(eventDataPath() + "/" + std::to_string(target), ec);
    if (!ec && empty) setTargetKnownEmpty(target, true);
  }
  // Events came back, or the uploader's next attempt was just decided by an answer.
  if (uploadCoordinator_) uploadCoordinator_->scheduleNextFiring();
}

void RDTCORFlatFileStorage::removeBatchWithID(std::int64_t batchID, bool deleteEvents,
                                              Completion onComplete) {
  auto self = shared_from_this();
  // Once the service has answered, a kill before the removal uploads the batch again at the
  // next start: the removal does not wait for the event writes queued meanwhile.
  onQueueAheadOfQueuedWork([self, batchID, deleteEvents, onComplete = std::move(onComplete)] {
    self->syncThreadUnsafeRemoveBatchWithID(batchID, deleteEvents);
    if (deleteEvents) self->moveBatchIDCounterPast(batchID);
    if (onComplete) onComplete();
  });
}

void RDTCORFlatFileStorage::batchIDsForTarget(RDTCORTarget target, BatchIDsCompletion onComplete) {
  auto self = shared_from_this();
  onQueue([self, target, onComplete = std::move(onComplete)] {
    if (!onComplete) return;
    std::error_code ec;
    fs::directory_iterator it(self->batchDataPath(), ec);
    if (ec || it == fs::directory_iterator()) {
      onComplete(std::nullopt);
      return;
    }
    std::set<std::int64_t> batchIDs;
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const auto components = self->batchComponentsFromFilename(it->path().filename().string());
      if (components && static_cast<std::int32_t>(components->target) == target) {
        batchIDs.insert(components->batchID);
      }
    }
    onComplete(std::move(batchIDs));
  });
}

void RDTCORFlatFileStorage::hasEventsForTarget(RDTCORTarget target, BoolCompletion onComplete) {
  auto self = shared_from_this();
  onQueue([self, target, onComplete = std::move(onComplete)] {
    const std::string targetPath = self->eventDataPath() + "/" + std::to_string(target);
    makeStoreFolder(targetPath);
    std::error_code ec;
    const fs::directory_iterator it(targetPath, ec);
    const bool hasEvents = !ec && it != fs::directory_iterator();
    self->setTargetKnownEmpty(target, !ec && !hasEvents);
    if (onComplete) onComplete(hasEvents);
  });
}

// ---- Expiry

void RDTCORFlatFileStorage::checkForExpirations() {
  // The upload timer asks at every firing; an idle store's answer touches no file and wakes
  // no thread.
  if (platform::Clock::current().now().timeIntervalSince1970() <= earliestExpiry_.load()) return;
  auto self = shared_from_this();
  onQueue([self] { self->checkForExpirationsOnQueue(); });
}

bool RDTCORFlatFileStorage::knowsItHoldsNoEventsForTarget(RDTCORTarget target) const {
  std::lock_guard lock(mutex_);
  return targetsKnownEmpty_.contains(target);
}

void RDTCORFlatFileStorage::setTargetKnownEmpty(RDTCORTarget target, bool empty) {
  bool foundEmpty = false;
  {
    std::lock_guard lock(mutex_);
    if (empty) {
      foundEmpty = targetsKnownEmpty_.insert(target).second;
    } else {
      targetsKnownEmpty_.erase(target);
    }
  }
  // The upload timer need not fire again for this target until an event is stored for it.
  if (foundEmpty && uploadCoordinator_) uploadCoordinator_->scheduleNextFiring();
}

void RDTCORFlatFileStorage::expiryMayComeBy(double seconds) {
  double earliest = earliestExpiry_.load();
  while (seconds < earliest && !earliestExpiry_.compare_exchange_weak(earliest, seconds)) {
  }
}

void RDTCORFlatFileStorage::forgetEarliestExpiry() {
  earliestExpiry_.store(-std::numeric_limits<double>::infinity());
}

void RDTCORFlatFileStorage::noteExpiriesOfEventsIn(const std::string& folder) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const auto event = eventComponentsFromFilename(it->path().filename().string());
    if (!event) {
      forgetEarliestExpiry();
      return;
    }
    expiryMayComeBy(event->expiration.timeIntervalSince1970());
  }
  if (ec) forgetEarliestExpiry();
}

void RDTCORFlatFileStorage::checkForExpirationsOnQueue() {
  RDTCORLogDebug("Checking for expired events and batches");
  const double now = platform::Clock::current().now().timeIntervalSince1970();

  // The earliest expiry of what stays, so that the next sweeps wait for it. What is not known
  // (a folder that could not be listed, what could not be removed) leaves it at minus
  // infinity: the next call sweeps again.
  constexpr double kUnknown = -std::numeric_limits<double>::infinity();
  double earliest = std::numeric_limits<double>::infinity();
  const auto stays = [&](double expiry) { earliest = std::min(earliest, expiry); };

  // Collected first: removing entries while a folder is being listed may skip others.
  std::set<std::int64_t> expiredBatches;
  std::error_code ec;
  for (fs::directory_iterator it(batchDataPath(), ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const auto batch = batchComponentsFromFilename(it->path().filename().string());
    if (!batch) continue;
    if (now > batch->expiration.timeIntervalSince1970()) {
      expiredBatches.insert(batch->batchID);
    } else {
      stays(batch->expiration.timeIntervalSince1970());
    }
  }
  if (ec && ec != std::errc::no_such_file_or_directory) stays(kUnknown);
  for (const std::int64_t batchID : expiredBatches) {
    syncThreadUnsafeRemoveBatchWithID(batchID, false);
  }
  // Events that came back from those batches, with expiries of their own, are among the
  // files listed below.

  std::vector<fs::path> expiredFiles;
  std::vector<fs::path> strayEntries;
  for (fs::directory_iterator targets(eventDataPath(), ec);
       !ec && targets != fs::directory_iterator(); targets.increment(ec)) {
    // What is not a target folder is set aside when a target's folder is next needed.
    if (!isFolder(targets->path())) continue;
    std::error_code targetEc;
    for (fs::directory_iterator it(targets->path(), targetEc);
         !targetEc && it != fs::directory_iterator(); it.increment(targetEc)) {
      const fs::path& path = it->path();
      const std::string name = path.filename().string();
      // Hidden names are writers' temporary files, perhaps of another process at work.
      if (isHidden(name)) continue;
      std::error_code statusEc;
      if (!RDTCORIsEventFileName(name) || !fs::is_regular_file(it->symlink_status(statusEc))) {
        // Never selected by a filtered batch and never expiring, it would stay for good.
        if (!statusEc) strayEntries.push_back(path);
        continue;
      }
      const auto event = eventComponentsFromFilename(name);
      if (!event) {
        stays(kUnknown);
      } else if (now > event->expiration.timeIntervalSince1970()) {
        expiredFiles.push_back(path);
      } else {
        stays(event->expiration.timeIntervalSince1970());
      }
    }
    if (targetEc) stays(kUnknown);
  }
  if (ec && ec != std::errc::no_such_file_or_directory) stays(kUnknown);
  ec.clear();
  std::int64_t strayRemoved = 0;
  for (const fs::path& path : strayEntries) {
    if (platform::removeItem(path)) ++strayRemoved;
  }
  if (strayRemoved < static_cast<std::int64_t>(strayEntries.size())) stays(kUnknown);
  if (strayRemoved > 0) {
    RDTCORLogError(RDTCORMCEGeneralError,
                   "The event store removed %ld entries that are not event files, among them %@",
                   {strayRemoved, strayEntries.front().string()});
  }

  RDTCOREventSet removed;
  std::uint64_t removedBytes = 0;
  const auto reportRemoved = [&] {
    if (const auto storageDelegate = delegate(); storageDelegate && !removed.empty()) {
      RDTCORLogDebug("Delegate notified that %@ events were dropped.",
                     {static_cast<std::int64_t>(removed.size())});
      storageDelegate->storageDidRemoveExpiredEvents(*this, removed);
    }
    removed.clear();
    removedBytes = 0;
  };
  for (const fs::path& path : expiredFiles) {
    // Reported in parts no larger than the store's cap, so that a folder filled by something
    // else is never held in memory whole.
    const std::uint64_t fileBytes = RDTCORDirectorySizeTracker::fileSizeAtURL(path);
    if (!removed.empty() && removedBytes + fileBytes > kRDTCORFlatFileStorageSizeLimit) {
      reportRemoved();
    }
    platform::ErrorPtr error;
    std::shared_ptr<RDTCOREvent> event =
        RDTCORUnarchiveFromPath<RDTCOREvent>(kRDTCOREventClassName, path, &error);
    if (!event && !RDTCORIsCorruptArchiveError(error)) {
      // Kept for the next sweep, which can still report the event as dropped.
      RDTCORLogDebug("An expired event file could not be read and stays for a later sweep: %@",
                     {RDTCORErrorText(error)});
      stays(kUnknown);
      continue;
    }
    if (!event) {
      RDTCORLogDebug("Error deserializing event while checking for expired events: %@",
                     {RDTCORErrorText(error)});
    }
    platform::ErrorPtr removeError;
    if (!platform::removeItem(path, &removeError)) {
      RDTCORLogDebug("There was an error deleting an expired item: %@",
                     {RDTCORErrorText(removeError)});
      stays(kUnknown);
      continue;
    }
    RDTCORLogDebug("Item deleted because it expired: %@", {path.string()});
    if (event) {
      removed.push_back(std::move(event));
      removedBytes += fileBytes;
    }
  }
  reportRemoved();
  sizeTracker()->resetCachedSize();
  // An expired batch that could not be dissolved is still there, for the next sweep.
  for (const std::int64_t batchID : expiredBatches) {
    if (const auto left = batchDirPathsForBatchID(batchID, nullptr); !left || !left->empty()) {
      stays(kUnknown);
    }
  }
  earliestExpiry_.store(earliest);
}

// ---- Library data

void RDTCORFlatFileStorage::libraryDataForKey(const std::string& key,
                                              FetchCompletion onFetchComplete,
                                              ValueProducer setNewValue) {
  auto self = shared_from_this();
  onQueue([self, key, onFetchComplete = std::move(onFetchComplete),
           setNewValue = std::move(setNewValue)] {
    const std::string path = self->libraryDataPath() + "/" + key;
    platform::ErrorPtr error;
    const auto data = RDTCORReadLibraryDataFile(path, &error);
    if (onFetchComplete) onFetchComplete(data, error);
    if (!setNewValue) return;
    const auto newValue = setNewValue();
    if (!newValue || newValue->empty()) return;
    platform::ErrorPtr writeError;
    if (RDTCORWriteFileAtomically(*newValue, path, &writeError)) {
      self->fileWasWritten(path, newValue->length());
    } else {
      RDTCORLogDebug("Error writing new value in libraryDataForKey: %@",
                     {RDTCORErrorText(writeError)});
    }
  });
}

void RDTCORFlatFileStorage::storeLibraryData(const platform::Data& data, const std::string& key,
                                             ErrorCompletion onComplete) {
  if (data.empty()) {
    if (onComplete) onComplete(platform::makeError(kInternalInconsistencyDomain, -1));
    return;
  }
  auto self = shared_from_this();
  onQueue([self, data, key, onComplete = std::move(onComplete)] {
    const std::string path = self->libraryDataPath() + "/" + key;
    platform::ErrorPtr error;
    if (RDTCORWriteFileAtomically(data, path, &error)) {
      self->fileWasWritten(path, data.length());
      error = nullptr;
    } else if (!error) {
      error = platform::makeError(kRDTCORFlatFileStorageErrorDomain, -1);
    }
    if (onComplete) onComplete(error);
  });
}

void RDTCORFlatFileStorage::removeLibraryDataForKey(const std::string& key,
                                                    ErrorCompletion onComplete) {
  auto self = shared_from_this();
  onQueue([self, key, onComplete = std::move(onComplete)] {
    const std::string path = self->libraryDataPath() + "/" + key;
    platform::ErrorPtr error;
    std::error_code ec;
    if (fs::exists(fs::symlink_status(path, ec))) {
      const std::uint64_t size = RDTCORDirectorySizeTracker::fileSizeAtURL(path);
      // A cold tracker would walk after the removal and then take the size off again.
      self->warmSizeTracker();
      if (platform::removeItem(path, &error)) {
        self->sizeTracker()->fileWasRemovedAtPath(path, size);
      }
    }
    if (onComplete) onComplete(error);
  });
}

void RDTCORFlatFileStorage::storageSizeWithCallback(SizeCallback onComplete) {
  if (!onComplete) return;
  auto self = shared_from_this();
  onQueue([self, onComplete = std::move(onComplete)] {
    onComplete(self->sizeTracker()->directoryContentSize());
  });
}
