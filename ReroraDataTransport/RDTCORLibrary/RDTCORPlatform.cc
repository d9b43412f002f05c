#include "ReroraDataTransport/RDTCORLibrary/RDTCORPlatform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <utility>
#include <vector>

#include "ReroraDataTransport/RDTCORLibrary/RDTCORConsoleLogger.h"
#include "ReroraDataTransport/RDTCORLibrary/RDTCOREvent.h"
#include "platform/bundle.h"
#include "platform/files.h"
#include "platform/format.h"

namespace {

// The range of the platform's archive decoding errors, in its Cocoa domain.
constexpr std::int64_t kCoderErrorMinimum = 4864;
constexpr std::int64_t kCoderErrorMaximum = 4991;

void setError(platform::ErrorPtr* out, platform::ErrorPtr error) {
  if (out) *out = std::move(error);
}

// The route tables say whether 0.0.0.0 (any address) can be reached; none when unreadable.
std::optional<platform::NetworkReachabilityFlags> readAnyAddressFlags() {
  const platform::RouteTables tables = platform::readRouteTables();
  if (!tables.ipv4) return std::nullopt;
  return platform::NetworkReachabilityFlagsForHost("0.0.0.0", *tables.ipv4,
                                                   tables.ipv6.value_or(std::string()));
}

void reachabilityChanged(platform::NetworkReachabilityRef, platform::NetworkReachabilityFlags flags,
                         void*) {
  RDTCORLogDebug("Reachability changed, new flags: %d", {flags});
  RDTCORReachability::sharedInstance()->setCallbackFlags(flags);
}

// A file read failure as the platform's files report it, with the system's reason beneath.
platform::ErrorPtr fileReadError(const std::filesystem::path& path, int errnoValue) {
  return platform::makeError(platform::kCocoaErrorDomain,
                             errnoValue == ENOENT ? platform::kFileReadNoSuchFileError
                                                  : platform::kFileReadUnknownError,
                             {{platform::kFilePathErrorKey, path.string()}},
                             platform::makeError(platform::kPOSIXErrorDomain, errnoValue));
}

platform::ErrorPtr notAnArchiveError(const std::filesystem::path& path, const char* reason) {
  return platform::makeError(platform::kCocoaErrorDomain, platform::kCoderReadCorruptError,
                             {{platform::kFilePathErrorKey, path.string()},
                              {platform::kLocalizedFailureReasonErrorKey, reason}});
}

bool cannotHoldAnArchive(const struct stat& info) {
  return !S_ISREG(info.st_mode) ||
         static_cast<std::uintmax_t>(info.st_size) > kRDTCORMaxArchiveFileSize;
}

const char* whyNoArchive(const struct stat& info) {
  return S_ISREG(info.st_mode) ? "The file is larger than any archive the transport writes."
                               : "The path names no regular file.";
}

// Closes the descriptor it holds when it goes.
struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// The whole of the open regular file, whose status `info` was just read from it, into
// `data`, read into place. A file that has grown meanwhile is read on to its end, but no
// archive we wrote grows, so not past kRDTCORMaxArchiveFileSize.
bool readOpenArchiveFile(int fd, const struct stat& info, platform::Data& data,
                         const std::function<std::filesystem::path()>& path,
                         platform::ErrorPtr* error) {
  constexpr std::size_t kGrowth = 65536;
  constexpr auto kMaximum = static_cast<std::size_t>(kRDTCORMaxArchiveFileSize);
  const auto expected = static_cast<std::size_t>(info.st_size);
  std::vector<std::uint8_t>& bytes = data.vector();
  // One byte more than the file holds: a read that comes back short exactly where the status
  // says the file ends has met its end, which spares a read that would only find it there.
  bytes.resize(expected + 1);
  std::size_t have = 0;
  for (;;) {
    if (have == bytes.size()) bytes.resize(std::min(have + kGrowth, kMaximum + 1));
    const std::size_t wanted = bytes.size() - have;
    const ssize_t count = ::read(fd, bytes.data() + have, wanted);
    if (count == 0) break;
    if (count < 0) {
      if (errno == EINTR) continue;
      setError(error, fileReadError(path(), errno));
      return false;
    }
    have += static_cast<std::size_t>(count);
    if (have > kMaximum) {
      setError(error, notAnArchiveError(path(), whyNoArchive(info)));
      return false;
    }
    if (static_cast<std::size_t>(count) < wanted && have == expected) break;
  }
  bytes.resize(have);
  return true;
}

// The bytes of the file `name` in the open folder (AT_FDCWD for a path), which can hold an
// archive; `path` names it in errors. The file's size (links followed; 0 for anything but a
// regular file) goes to `admit` as soon as it is known, and the file is read only when it
// agrees: when it does not, none without an error. An entry that its folder's listing
// reported as a regular file (`listedAsFile`) is opened at once; anything else is examined
// before it is opened, since opening a pipe or a device may block for ever. Either way the
// open file, which may have been replaced in between, is examined again; it is opened
// non-blocking for that case.
bool readArchiveFile(int folder, const char* name, bool listedAsFile,
                     const std::function<bool(std::uint64_t)>& admit,
                     const std::function<std::filesystem::path()>& path, platform::Data& data,
                     platform::ErrorPtr* error) {
  const auto sizeOf = [](const struct stat& info) {
    return S_ISREG(info.st_mode) ? static_cast<std::uint64_t>(info.st_size) : 0;
  };
  struct stat info {};
  if (!listedAsFile) {
    if (::fstatat(folder, name, &info, 0) != 0) {
      setError(error, fileReadError(path(), errno));
      return false;
    }
    if (admit && !admit(sizeOf(info))) return false;
    if (cannotHoldAnArchive(info)) {
      setError(error, notAnArchiveError(path(), whyNoArchive(info)));
      return false;
    }
  }
  Descriptor file{::openat(folder, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
  if (file.fd < 0 || ::fstat(file.fd, &info) != 0) {
    setError(error, fileReadError(path(), errno));
    return false;
  }
  if (listedAsFile && admit && !admit(sizeOf(info))) return false;
  if (cannotHoldAnArchive(info)) {
    setError(error, notAnArchiveError(path(), whyNoArchive(info)));
    return false;
  }
  return readOpenArchiveFile(file.fd, info, data, path, error);
}

}  // namespace

// ---- Background tasks

struct RDTCORBackgroundTask::State {
  std::weak_ptr<RDTCORApplicationProtocol> application;
  // Whoever takes the identifier out ends the task; everyone after finds none.
  std::atomic<RDTCORBackgroundIdentifier> identifier{RDTCORBackgroundIdentifierInvalid};

  bool endWith(RDTCORBackgroundIdentifier taken) const {
    if (taken == RDTCORBackgroundIdentifierInvalid) return false;
    if (const auto app = application.lock()) app->endBackgroundTask(taken);
    return true;
  }
};

RDTCORBackgroundTask::RDTCORBackgroundTask(
    const std::shared_ptr<RDTCORApplicationProtocol>& application, const std::string& name,
    std::function<void(bool wasRunning)> onExpiry)
    : state_(std::make_shared<State>()) {
  if (!application) return;
  state_->application = application;
  const RDTCORBackgroundIdentifier identifier = application->beginBackgroundTaskWithName(
      name, [state = state_, onExpiry = std::move(onExpiry)] {
        const RDTCORBackgroundIdentifier taken =
            state->identifier.exchange(RDTCORBackgroundIdentifierInvalid);
        if (onExpiry) onExpiry(taken != RDTCORBackgroundIdentifierInvalid);
        state->endWith(taken);
      });
  // An expiry during the begin found no identifier yet; the work still ends this one.
  state_->identifier.store(identifier);
}

bool RDTCORBackgroundTask::end() const {
  return state_->endWith(state_->identifier.exchange(RDTCORBackgroundIdentifierInvalid));
}

// ---- Application

void RDTCORApplication::load() {
  platform::Class& cls =
      platform::ObjectRuntime::registerClass<RDTCORApplication>("RDTCORApplication");
  cls.addProtocol("RDTCORApplicationProtocol");
  cls.addProtocol("RDTCORApplicationDelegate");
  cls.addProtocol(platform::kApplicationDelegateProtocolName);
  RDTCORLogDebug("RDT is initializing. Please note that if you quit the app via the debugger and "
                 "not through a lifecycle event, event data will remain on disk but storage won't "
                 "have a reference to them since the singleton wasn't saved to disk.");
  sharedApplication();
}

std::shared_ptr<RDTCORApplication> RDTCORApplication::sharedApplication() {
  // Kept until exit: the notification center may be gone before a static would be destroyed.
  static const auto* shared =
      new std::shared_ptr<RDTCORApplication>(std::make_shared<RDTCORApplication>());
  return *shared;
}

RDTCORApplication::RDTCORApplication() {
  terminateObserver_ = platform::NotificationCenter::defaultCenter().addObserver(
      platform::kApplicationWillTerminateNotification, nullptr, nullptr,
      [this](const platform::Notification& notification) {
        macOSApplicationWillTerminate(notification);
      });
}

RDTCORApplication::~RDTCORApplication() {
  platform::NotificationCenter::defaultCenter().removeObserver(terminateObserver_);
}

RDTCORBackgroundIdentifier RDTCORApplication::beginBackgroundTaskWithName(const std::string&,
                                                                          std::function<void()>) {
  // No platform object runs background tasks here.
  return RDTCORBackgroundIdentifierInvalid;
}

void RDTCORApplication::endBackgroundTask(RDTCORBackgroundIdentifier identifier) {
  if (identifier == RDTCORBackgroundIdentifierInvalid) return;
  RDTCORLogDebug("Ending background task with ID:%ld was successful", {identifier});
}

bool RDTCORApplication::isRunningInBackground() const {
  std::lock_guard lock(mutex_);
  return isRunningInBackground_;
}

void RDTCORApplication::setIsRunningInBackground(bool isRunningInBackground) {
  std::lock_guard lock(mutex_);
  isRunningInBackground_ = isRunningInBackground;
}

bool RDTCORApplication::isAppExtension() const {
  return platform::Bundle::main().bundlePath().string().ends_with(".appex");
}

void RDTCORApplication::macOSApplicationWillTerminate(const platform::Notification&) {
  RDTCORLogDebug("RDTCORPlatform is sending a notif that the app is terminating.");
  platform::NotificationCenter::defaultCenter().post(kRDTCORApplicationWillTerminateNotification,
                                                     nullptr);
}

// ---- Reachability

std::shared_ptr<RDTCORReachability> RDTCORReachability::sharedInstance() {
  // Kept until exit, so that no callback ever meets a destroyed instance.
  static const auto* shared =
      new std::shared_ptr<RDTCORReachability>(std::make_shared<RDTCORReachability>());
  return *shared;
}

RDTCORReachability::RDTCORReachability()
    : reachabilityQueue_(platform::Queue::serial("com.rerora.RDTCORReachability")) {
  reachabilityRef_ = platform::NetworkReachabilityCreateWithName("0.0.0.0");
  if (!platform::NetworkReachabilityScheduleWithRunLoop(reachabilityRef_, reachabilityQueue_)) {
    RDTCORLogWarning(RDTCORMCWReachabilityFailed, "The reachability queue wasn't set.");
  }
  if (!platform::NetworkReachabilitySetCallback(reachabilityRef_, &reachabilityChanged, nullptr)) {
    RDTCORLogWarning(RDTCORMCWReachabilityFailed, "The reachability callback wasn't set.");
  }
  reachabilityQueue_->async([this] {
    const auto flags = readAnyAddressFlags();
    if (!flags) RDTCORLogDebug("Determining reachability failed.");
    flags_ = flags.value_or(0);
  });
}

RDTCORReachability::~RDTCORReachability() {
  platform::NetworkReachabilityRelease(reachabilityRef_);
}

platform::NetworkReachabilityFlags RDTCORReachability::currentFlags() {
  const auto reachability = sharedInstance();
  platform::NetworkReachabilityFlags current = 0;
  reachability->reachabilityQueue_->sync([&] {
    current =
        reachability->callbackFlags_ != 0 ? reachability->callbackFlags_ : reachability->flags_;
  });
  RDTCORLogDebug("Initial reachability flags determined: %d", {current});
  return current;
}

platform::NetworkReachabilityFlags RDTCORReachability::flags() const {
  platform::NetworkReachabilityFlags value = 0;
  reachabilityQueue_->sync([&] { value = flags_; });
  return value;
}

void RDTCORReachability::setFlags(platform::NetworkReachabilityFlags flags) {
  reachabilityQueue_->sync([&] { flags_ = flags; });
}

platform::NetworkReachabilityFlags RDTCORReachability::callbackFlags() const {
  platform::NetworkReachabilityFlags value = 0;
  reachabilityQueue_->sync([&] { value = callbackFlags_; });
  return value;
}

void RDTCORReachability::setCallbackFlags(platform::NetworkReachabilityFlags flags) {
  reachabilityQueue_->sync([&] {
    if (callbackFlags_ != flags) callbackFlags_ = flags;
  });
}

bool RDTCORFlagsSayReachable(platform::NetworkReachabilityFlags flags) {
  return (flags & platform::kNetworkReachabilityFlagsReachable) != 0 &&
         (flags & platform::kNetworkReachabilityFlagsConnectionRequired) == 0;
}

bool RDTCORFlagsSayCellular(platform::NetworkReachabilityFlags) { return false; }

// ---- Log texts

std::string RDTCORErrorText(const platform::ErrorPtr& error) {
  return error ? error->description() : std::string("(null)");
}

// ---- Files

std::filesystem::path RDTCORRootDirectory() {
  // Never destroyed: the transport's queues may still use it while the process exits.
  static const auto* rootPath = [] {
    auto* path = new std::filesystem::path(
        platform::format("%@/rerora-sdks-events", {platform::cachesDirectory().string()}));
    RDTCORLogDebug("RDT's state will be saved to: %@", {path->string()});
    return path;
  }();
  const std::filesystem::path& root = *rootPath;
  if (!platform::createDirectory(root, true, nullptr, platform::DirectoryAccess::OwnerOnly)) {
    RDTCORAssertionFailed(__FILE__, __LINE__, "There was an error creating RDT's path");
  }
  return root;
}

std::optional<platform::Data> RDTCORArchiveToPath(const platform::SecureCodingPtr& object,
                                                  const std::filesystem::path& path,
                                                  platform::ErrorPtr* error) {
  platform::ErrorPtr localError;
  if (!path.empty() && !platform::createDirectory(path.parent_path(), true, &localError,
                                                  platform::DirectoryAccess::OwnerOnly)) {
    RDTCORLogDebug("Attempt to create directory failed: path:%@ error:%@",
                   {path.string(), RDTCORErrorText(localError)});
    setError(error, localError);
    return std::nullopt;
  }
  auto data = platform::KeyedArchiver::archivedData(object, &localError);
  if (!data) {
    RDTCORLogDebug("Encoding an object failed: %@", {RDTCORErrorText(localError)});
    setError(error, localError);
    return std::nullopt;
  }
  if (!path.empty()) {
    if (platform::writeFileAtomically(path, *data, &localError)) {
      RDTCORLogDebug("Writing archive succeeded: %@", {path.string()});
    } else if (localError) {
      RDTCORLogDebug("Attempt to write archive failed: path:%@ error:%@",
                     {path.string(), RDTCORErrorText(localError)});
      setError(error, localError);
    } else {
      RDTCORLogDebug("Attempt to write archive failed: path:%@", {path.string()});
    }
  }
  return data;
}

platform::SecureCodingPtr RDTCORUnarchiveFromData(std::string_view className,
                                                  const platform::Data& data,
                                                  platform::ErrorPtr* error) {
  platform::ErrorPtr localError;
  // The event's set is made once: a batch decodes thousands. Never destroyed, as the store's
  // queue may still decode while the process exits.
  static const auto* const eventClasses = new platform::ClassSet{kRDTCOREventClassName};
  std::optional<platform::ClassSet> otherClasses;
  if (className != kRDTCOREventClassName) otherClasses.emplace({std::string(className)});
  const auto object = platform::KeyedUnarchiver::unarchivedObject(
      otherClasses ? *otherClasses : *eventClasses, data, &localError);
  const auto* record = object ? std::get_if<platform::SecureCodingPtr>(&*object) : nullptr;
  if (!record || !*record) {
    setError(error, localError ? localError
                               : platform::makeError("NSCocoaErrorDomain",
                                                     platform::kCoderReadCorruptError));
    return nullptr;
  }
  return *record;
}

platform::SecureCodingPtr RDTCORUnarchiveFromPath(std::string_view className,
                                                  const std::filesystem::path& path,
                                                  platform::ErrorPtr* error) {
  platform::Data data;
  if (!readArchiveFile(
          AT_FDCWD, path.c_str(), false, nullptr, [&path] { return path; }, data, error)) {
    return nullptr;
  }
  return RDTCORUnarchiveFromData(className, data, error);
}

platform::SecureCodingPtr RDTCORUnarchiveFromFileAt(std::string_view className, int folder,
                                                    const std::string& name, bool listedAsFile,
                                                    const std::function<bool(std::uint64_t)>& admit,
                                                    const std::filesystem::path& folderPath,
                                                    platform::Data& buffer,
                                                    platform::ErrorPtr* error) {
  if (!readArchiveFile(
          folder, name.c_str(), listedAsFile, admit, [&] { return folderPath / name; }, buffer,
          error)) {
    return nullptr;
  }
  return RDTCORUnarchiveFromData(className, buffer, error);
}

bool RDTCORIsCorruptArchiveError(const platform::ErrorPtr& error) {
  return error && error->domain() == platform::kCocoaErrorDomain &&
         error->code() >= kCoderErrorMinimum && error->code() <= kCoderErrorMaximum;
}

bool RDTCORWriteFileAtomically(const platform::Data& data, const std::filesystem::path& path,
                               platform::ErrorPtr* error) {
  if (path.empty()) return false;
  platform::ErrorPtr localError;
  if (!platform::createDirectory(path.parent_path(), true, &localError,
                                 platform::DirectoryAccess::OwnerOnly)) {
    RDTCORLogDebug("Attempt to create directory failed: path:%@ error:%@",
                   {path.string(), RDTCORErrorText(localError)});
    setError(error, localError);
    return false;
  }
  const bool written = platform::writeFileAtomically(path, data, &localError);
  if (written && !localError) {
    RDTCORLogDebug("Writing archive succeeded: %@", {path.string()});
  } else {
    RDTCORLogDebug("Attempt to write archive failed: path:%@ error:%@",
                   {path.string(), RDTCORErrorText(localError)});
    setError(error, localError);
  }
  return written;
}

bool RDTCORMoveEntry(const platform::FolderHandle& from, const platform::FolderHandle& to,
                     const std::string& name, platform::ErrorPtr* error) {
  if (::renameat2(from.descriptor(), name.c_str(), to.descriptor(), name.c_str(),
                  RENAME_NOREPLACE) == 0) {
    return true;
  }
  return platform::moveItem(from.path() / name, to.path() / name, error);
}
