/*
 * Stores heartbeat bundles for an id, in a file or in user defaults, and runs each change as a
 * read, a transform and a write on a serial queue of the storage. HeartbeatStorage::instance hands
 * out one shared storage per id while anyone holds it, tracked weakly in a process-wide map that
 * each storage's destructor tidies. loadBundle turns missing or empty stored data into no bundle,
 * the caller's transform returns the next bundle, and saveBundle encodes and writes it. A missing
 * bundle is written as empty data to a file and as a removed key in user defaults, so either way
 * it reads back as no bundle. swapSync also returns the bundle it replaced.
 */
#include "foundation/HeartbeatStorage.h"

#include <map>
#include <mutex>

#include "platform/files.h"

namespace ZiruzadaCoreInternal {
namespace {

// The storages alive, by id. Held weakly: a storage lives as long as its controllers.
struct LiveStorages {
  // Guards byID; every lookup, insert and erase of an entry takes it.
  std::mutex mutex;
  // Weak entries, so the map never keeps a storage alive; an entry left expired is erased by its
  // storage's destructor.
  std::map<std::string, std::weak_ptr<HeartbeatStorage>> byID;
};

// Never destroyed: a storage released late in exit still finds it.
LiveStorages& liveStorages() {
  static LiveStorages* const storages = new LiveStorages;
  return *storages;
}

}  // namespace

std::filesystem::path FileStorage::fileURL(const std::string& id) {
  // For example, id "1:2:ios:ab" gives "heartbeats-1_2_ios_ab": every ':' in the name becomes '_'.
  std::string name = "heartbeats-" + id;
  for (char& c : name) {
    if (c == ':') c = '_';
  }
  return platform::applicationSupportDirectory() / "rerora-heartbeat-storage" / name;
}

std::unique_ptr<Storage> FileStorage::makeStorage(const std::string& id) {
  return std::make_unique<FileStorage>(fileURL(id));
}

std::optional<platform::Data> FileStorage::readData() {
  // A bundle holds a few dozen short heartbeats.
  constexpr std::size_t kMaxFileLength = std::size_t{1} << 20;
  return platform::readFile(url_, kMaxFileLength);
}

bool FileStorage::writeData(const std::optional<platform::Data>& data) {
  platform::ErrorPtr error;
  // A failed create is tolerated only when its error is the exists error; any other failure
  // returns false before anything is written.
  if (!platform::createDirectory(url_.parent_path(), /*withIntermediates=*/true, &error,
                                 platform::DirectoryAccess::OwnerOnly) &&
      error->code() != platform::kFileWriteFileExistsError) {
    return false;
  }
  // A missing bundle is written as empty data, which loadBundle reads back as no bundle.
  return platform::writeFileAtomically(url_, data ? *data : platform::Data());
}

std::optional<platform::Data> UserDefaultsStorage::readData() {
  return defaults_->dataForKey(key_);
}

bool UserDefaultsStorage::writeData(const std::optional<platform::Data>& data) {
  // No data removes the key instead of storing an empty value; both paths report success.
  if (data) {
    defaults_->setObject(key_, platform::Value(*data));
  } else {
    defaults_->removeObjectForKey(key_);
  }
  return true;
}

std::shared_ptr<HeartbeatStorage> HeartbeatStorage::instance(const std::string& id) {
  LiveStorages& live = liveStorages();
  std::lock_guard lock(live.mutex);
  // operator[] inserts an empty weak entry for a new id, and lock() gives null for it as for an
  // expired one, so in both cases a new file-backed storage is made and recorded.
  std::weak_ptr<HeartbeatStorage>& entry = live.byID[id];
  if (auto alive = entry.lock()) return alive;
  auto storage = std::make_shared<HeartbeatStorage>(id, FileStorage::makeStorage(id));
  entry = storage;
  return storage;
}

// The queue label reads the member id_, since the parameter has already been moved from.
HeartbeatStorage::HeartbeatStorage(std::string id, std::unique_ptr<Storage> storage)
    : id_(std::move(id)), storage_(std::move(storage)),
      queue_(platform::Queue::serial("com.heartbeat.storage." + id_)) {}

HeartbeatStorage::~HeartbeatStorage() {
  LiveStorages& live = liveStorages();
  std::lock_guard lock(live.mutex);
  // A storage made for the id after this one died keeps its entry.
  auto entry = live.byID.find(id_);
  // By the time a storage's destructor runs, its own weak entry has expired, so expired() is true
  // for an entry this storage left and false for one a newer storage of the same id has put in its
  // place.
  if (entry != live.byID.end() && entry->second.expired()) live.byID.erase(entry);
}

void HeartbeatStorage::updateAsync(HeartbeatsBundleTransform transform) {
  // The queued update keeps the storage alive until it has run.
  queue_->async(
      [self = shared_from_this(), transform = std::move(transform)] { self->update(transform); });
}

void HeartbeatStorage::updateSync(const HeartbeatsBundleTransform& transform) {
  // Capturing by reference is sound here because sync waits for the block to finish.
  queue_->sync([&] { update(transform); });
}

HeartbeatsSwapResult HeartbeatStorage::swapSync(const HeartbeatsBundleTransform& transform) {
  HeartbeatsSwapResult result;
  queue_->sync([&] {
    auto previous = loadBundle();
    // previous is set only when the save succeeds; on a failure the result carries the failure and
    // no previous bundle.
    if (auto failure = saveBundle(transform(previous))) {
      result.failure = failure;
    } else {
      result.previous = std::move(previous);
    }
  });
  return result;
}

void HeartbeatStorage::update(const HeartbeatsBundleTransform& transform) {
  // A save failure is dropped here; only swapSync reports one.
  saveBundle(transform(loadBundle()));
}

std::optional<HeartbeatsBundle> HeartbeatStorage::loadBundle() {
  const auto data = storage_->readData();
  // Missing and empty data both mean no bundle; the result of decode is returned as it is.
  if (!data || data->empty()) return std::nullopt;
  return HeartbeatsBundle::decode(*data);
}

std::optional<HeartbeatsSwapResult::Failure>
HeartbeatStorage::saveBundle(const std::optional<HeartbeatsBundle>& bundle) {
  std::optional<platform::Data> data;
  if (bundle) {
    data = bundle->encoded();
    // An encoding failure returns before writeData, so the stored data stays as it was.
    if (!data) return HeartbeatsSwapResult::Failure::encoding;
  }
  if (!storage_->writeData(data)) return HeartbeatsSwapResult::Failure::writeError;
  return std::nullopt;
}

}  // namespace ZiruzadaCoreInternal
