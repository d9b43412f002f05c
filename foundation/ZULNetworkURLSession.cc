/*
 * Runs one HTTP request per object on a URL session made for it, and reports the outcome to a
 * stored completion handler once, through didCompleteWithError. A background POST first spools its
 * body to a file under the application support directory, and old files there are swept when a
 * POST starts and when a task finishes. A process-wide map from session ID to weak session pointer
 * is filled when a task starts and emptied for that ID when it completes.
 * handleEventsForBackgroundURLSessionID uses this map to find the session for an ID. A
 * process-wide table of system completion handlers holds the handler to run when that session's
 * task ends.
 */
#include "foundation/ZULNetworkURLSession.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <string_view>

#include <cmath>
#include <map>
#include <utility>

#include "foundation/ZULLogger.h"
#include "foundation/ZULMutableDictionary.h"
#include "platform/date.h"
#include "platform/dispatch.h"
#include "platform/files.h"
#include "platform/format.h"
#include "platform/uuid.h"

namespace {

// Strong keys, weak values: an entry never keeps its session object alive.
struct FetcherMap {
  std::mutex lock;
  std::map<std::string, std::weak_ptr<ZULNetworkURLSession>> sessions;
};

FetcherMap& fetcherMap() {
  static FetcherMap* map = new FetcherMap;  // used until exit, never torn down
  return *map;
}

// Age in seconds beyond which spool files are swept.
constexpr double kTemporaryFileExpiry = 3600;

// Keyed by session ID and shared by all session objects, so a handler stored through one object
// can be run through another object with the same ID.
ZULMutableDictionary<std::string, std::function<void()>>& systemCompletionHandlers() {
  static auto* handlers = new ZULMutableDictionary<std::string, std::function<void()>>;
  return *handlers;
}

}  // namespace

std::shared_ptr<ZULNetworkURLSession> ZULNetworkURLSession::initWithNetworkLoggerDelegate(
    const std::shared_ptr<ZULNetworkLoggerDelegate>& loggerDelegate) {
  return std::make_shared<ZULNetworkURLSession>(ConstructionKey(), loggerDelegate);
}

// Every ID is the background prefix plus a random UUID, so handleEventsForBackgroundURLSessionID
// accepts the ID of any object made here.
ZULNetworkURLSession::ZULNetworkURLSession(
    ConstructionKey, const std::shared_ptr<ZULNetworkLoggerDelegate>& loggerDelegate)
    : sessionID_(std::string(kZULNetworkBackgroundSessionIDPrefix) + "-" +
                 platform::UUID::random().string()),
      networkDirectoryURL_(platform::applicationSupportDirectory() / "ZUL/Network" /
                           "ZULNetworkTemporaryDirectory"),
      loggerDelegate_(loggerDelegate) {}

platform::ErrorPtr ZULNetworkURLSession::errorWithCode(std::int64_t code,
                                                       const std::string& context) {
  platform::Dictionary userInfo;
  // The context string is stored in userInfo under the Context key.
  userInfo.set(kZULNetworkErrorContext, platform::Value(context));
  return platform::makeError(kZULNetworkErrorDomain, code, std::move(userInfo));
}

void ZULNetworkURLSession::log(int level, std::int64_t code, const std::string& message,
                               std::vector<platform::Value> contexts) {
  // The line is dropped when no delegate was given or it is gone. Objects made by
  // fetcherWithSessionIdentifier have none, so their logs go nowhere.
  if (auto delegate = loggerDelegate_.lock()) {
    delegate->ZULNetwork_logWithLevel(level, code, message, std::move(contexts));
  }
}

std::optional<std::string>
ZULNetworkURLSession::sessionIDFromAsyncPOSTRequest(const platform::URLRequest& request,
                                                    CompletionHandler handler) {
  // The spool path is set for every POST, even when nothing is written, so didCompleteWithError
  // tries to remove it in every case.
  uploadingFileURL_ = networkDirectoryURL_ / ("ZULUpload_temp_" + sessionID_);
  maybeRemoveTempFilesAtURL(networkDirectoryURL_, kTemporaryFileExpiry);

  platform::Data body = request.body;
  // Spooling happens only for background requests, and only if the directory exists or can be
  // made. In any other case, or when writing or reading fails, the in-memory body is sent
  // unchanged.
  if (backgroundNetworkEnabled_ && ensureTemporaryDirectoryExists()) {
    platform::ErrorPtr error;
    if (platform::writeFileAtomically(uploadingFileURL_, request.body, &error)) {
      // A background transfer here is an ordinary one that sends the spooled bytes.
      // No more than was written: anything else in its place is not this request's body.
      if (auto spooled = platform::readFile(uploadingFileURL_, request.body.size())) {
        body = std::move(*spooled);
      }
    } else {
      log(kZULNetworkLogLevelError, kZULNetworkMessageCodeURLSession000,
          "Failed to write request data to file",
          {platform::Value(error ? error->description() : std::string())});
    }
  }
  // The body is taken out of the request and passed separately, so startTask makes an upload task
  // that sends it.
  platform::URLRequest withoutBody = request;
  withoutBody.body = platform::Data();
  return startTask(withoutBody, std::move(body), std::move(handler));
}

std::optional<std::string>
ZULNetworkURLSession::sessionIDFromAsyncGETRequest(const platform::URLRequest& request,
                                                   CompletionHandler handler) {
  // No upload body, so startTask makes a data task.
  return startTask(request, std::nullopt, std::move(handler));
}

std::optional<std::string> ZULNetworkURLSession::startTask(const platform::URLRequest& request,
                                                           std::optional<platform::Data> uploadBody,
                                                           CompletionHandler handler) {
  std::shared_ptr<platform::URLSession> session;
  std::shared_ptr<platform::URLSessionTask> task;
  // Only HTTP is carried; any other scheme gets no task. Schemes ignore case.
  const auto hasScheme = [&](std::string_view scheme) {
    return request.url.size() >= scheme.size() &&
           std::equal(scheme.begin(), scheme.end(), request.url.begin(), [](char a, char b) {
             return a == std::tolower(static_cast<unsigned char>(b));
           });
  };
  const bool supported = hasScheme("http://") || hasScheme("https://");
  if (supported) {
    platform::URLSessionConfiguration configuration;
    // The request's headers also become session-wide headers, and its timeout bounds both the
    // request and the resource.
    configuration.httpAdditionalHeaders = request.headers;
    configuration.timeoutIntervalForRequest = request.timeoutInterval;
    configuration.timeoutIntervalForResource = request.timeoutInterval;
    // URL session callbacks, the redirect hook among them, reach this object on the main queue.
    session =
        platform::URLSession::create(configuration, shared_from_this(), platform::Queue::main());
    std::weak_ptr<ZULNetworkURLSession> weakSelf = weak_from_this();
    // The weak capture means a task that finishes after this object is gone reports nothing.
    auto completion = [weakSelf](std::optional<platform::Data> data,
                                 std::optional<platform::HTTPURLResponse> response,
                                 platform::ErrorPtr error) {
      if (auto self = weakSelf.lock()) {
        self->didCompleteWithError(std::move(response), std::move(data), std::move(error));
      }
    };
    if (session) {
      if (uploadBody) {
        task = session->uploadTask(request, std::move(*uploadBody), std::move(completion));
      } else {
        task = session->dataTask(request, std::move(completion));
      }
    }
  }
  // Covers an unsupported scheme, a session that could not be made and a task that could not be
  // made. The handler is called synchronously with error 2, and the object is not registered in
  // the map.
  if (!session || !task) {
    if (session) session->invalidateAndCancel();
    auto error =
        errorWithCode(ZULErrorCodeNetworkSessionTaskCreation, "Cannot create network session");
    if (handler) handler(std::nullopt, std::nullopt, sessionID_, error);
    return std::nullopt;
  }
  {
    // The handler is stored before resume, so a completion that arrives at once finds it.
    std::lock_guard guard(mutex_);
    URLSession_ = session;
    completionHandler_ = std::move(handler);
    taskRunning_ = true;
  }
  // Registered before resume, so a system event for this ID can find the object while its task
  // runs.
  setSessionInFetcherMap(shared_from_this(), sessionID_);
  task->resume();
  return sessionID_;
}

void ZULNetworkURLSession::didCompleteWithError(std::optional<platform::HTTPURLResponse> response,
                                                std::optional<platform::Data> data,
                                                platform::ErrorPtr error) {
  CompletionHandler handler;
  std::shared_ptr<platform::URLSession> session;
  {
    std::lock_guard guard(mutex_);
    // Taking the handler and clearing it under the lock makes every later call return here.
    if (!completionHandler_) return;
    handler = std::move(completionHandler_);
    completionHandler_ = nullptr;
    session = URLSession_.lock();
    taskRunning_ = false;
  }
  // A response wins over an error: with a response, any error is dropped. With neither, an
  // empty-response error (5) is made.
  if (response) {
    error = nullptr;
  } else if (!error) {
    error =
        errorWithCode(ZULErrorCodeNetworkEmptyResponse, "Network Error: Empty network response");
  }
  if (error) {
    log(kZULNetworkLogLevelError, kZULNetworkMessageCodeURLSession017,
        "Encounter network error. Code, error",
        {platform::Value(error->code()), platform::Value(error->description())});
  }
  // The handler runs asynchronously on the main queue and receives this object's ID.
  platform::Queue::main()->async([handler = std::move(handler), response = std::move(response),
                                  data = std::move(data), sessionID = sessionID_,
                                  error] { handler(response, data, sessionID, error); });
  // Clean-up after the handler is queued: the spool file is removed, old files are swept, the URL
  // session is invalidated, the map entry is dropped and any system handler stored for the ID is
  // run.
  removeTempItemAtURL(uploadingFileURL_);
  maybeRemoveTempFilesAtURL(networkDirectoryURL_, kTemporaryFileExpiry);
  if (session) session->finishTasksAndInvalidate();
  setSessionInFetcherMap(nullptr, sessionID_);
  callSystemCompletionHandler(sessionID_);
}

void ZULNetworkURLSession::handleEventsForBackgroundURLSessionID(
    const std::string& sessionID, std::function<void()> systemCompletionHandler) {
  if (!sessionID.starts_with(kZULNetworkBackgroundSessionIDPrefix)) return;
  auto fetcher = fetcherWithSessionIdentifier(sessionID);
  if (!fetcher) {
    ZULLogAtError("[ZULNetwork]", false,
                  platform::format("I-NET%06ld", {std::int64_t{kZULNetworkMessageCodeNetwork003}}),
                  "Failed to retrieve background session with ID %@ after app is relaunched.",
                  {sessionID});
    return;
  }
  fetcher->addSystemCompletionHandler(std::move(systemCompletionHandler), sessionID);
  // The flag is read after the handler is stored. If the task finishes in between, both paths call
  // callSystemCompletionHandler, and its single take step lets only one of them run the handler.
  bool running = false;
  {
    std::lock_guard guard(fetcher->mutex_);
    running = fetcher->taskRunning_;
  }
  if (!running) fetcher->callSystemCompletionHandler(sessionID);
}

std::shared_ptr<ZULNetworkURLSession>
ZULNetworkURLSession::fetcherWithSessionIdentifier(const std::string& sessionID) {
  if (auto existing = sessionFromFetcherMapForSessionID(sessionID)) return existing;
  if (!sessionID.starts_with(kZULNetworkBackgroundSessionIDPrefix)) return nullptr;
  // Made with no logger delegate, so its log calls do nothing.
  auto fetcher = initWithNetworkLoggerDelegate(nullptr);
  // The ID is replaced before the object is shared through the map.
  fetcher->sessionID_ = sessionID;
  setSessionInFetcherMap(fetcher, sessionID);
  return fetcher;
}

void ZULNetworkURLSession::addSystemCompletionHandler(std::function<void()> handler,
                                                      const std::string& identifier) {
  // Null handlers and empty IDs are refused. Without a logger delegate the refusal is silent.
  if (!handler) {
    log(kZULNetworkLogLevelError, kZULNetworkMessageCodeURLSession009,
        "Cannot store nil system completion handler in network");
    return;
  }
  if (identifier.empty()) {
    log(kZULNetworkLogLevelError, kZULNetworkMessageCodeURLSession010,
        "Cannot store system completion handler with empty network session identifier");
    return;
  }
  auto& handlers = systemCompletionHandlers();
  // A duplicate is logged as a warning before it replaces the stored handler.
  if (handlers.objectForKey(identifier)) {
    log(kZULNetworkLogLevelWarning, kZULNetworkMessageCodeURLSession011,
        "Got multiple system handlers for a single session ID", {platform::Value(identifier)});
  }
  handlers.setObject(std::move(handler), identifier);
}

void ZULNetworkURLSession::callSystemCompletionHandler(const std::string& identifier) {
  // Taking the handler is one step, so that two callers never both run it.
  static std::mutex* const takeLock = new std::mutex;
  std::function<void()> handler;
  {
    std::lock_guard guard(*takeLock);
    auto& handlers = systemCompletionHandlers();
    handler = handlers.objectForKey(identifier);
    if (!handler) return;
    handlers.removeObjectForKey(identifier);
  }
  // Run outside the lock, on the main queue.
  platform::Queue::main()->async(std::move(handler));
}

void ZULNetworkURLSession::willPerformHTTPRedirection(
    const std::shared_ptr<platform::URLSession>&, const std::shared_ptr<platform::URLSessionTask>&,
    const platform::HTTPURLResponse& response, const platform::URLRequest& newRequest,
    std::function<void(std::optional<platform::URLRequest>)> completionHandler) {
  const long status = response.statusCode;
  // Passing nullopt declines the redirect. Any other status, such as 303 or 308, follows
  // newRequest.
  if (status == 302 || status == 301 || status == 307 || status == 300) {
    completionHandler(std::nullopt);
  } else {
    completionHandler(newRequest);
  }
}

bool ZULNetworkURLSession::ensureTemporaryDirectoryExists() {
  bool isDirectory = false;
  // Returns true at once when the path is already a directory. Otherwise it creates the directory
  // with its parents and owner-only access.
  if (platform::fileExists(networkDirectoryURL_, &isDirectory) && isDirectory) return true;
  platform::ErrorPtr error;
  if (!platform::createDirectory(networkDirectoryURL_, true, &error,
                                 platform::DirectoryAccess::OwnerOnly)) {
    log(kZULNetworkLogLevelError, kZULNetworkMessageCodeURLSession015,
        "Cannot create temporary directory. Error",
        {platform::Value(error ? error->description() : std::string())});
    return false;
  }
  return true;
}

// Removes entries whose last write is more than expiringTime seconds away in either direction.
// With 3600, a file written 3601 seconds ago, or stamped 3601 seconds in the future, is removed;
// one written 600 seconds ago stays.
void ZULNetworkURLSession::maybeRemoveTempFilesAtURL(const std::filesystem::path& folder,
                                                     double expiringTime) {
  platform::ErrorPtr error;
  auto entries = platform::contentsOfDirectory(folder, false, &error);
  if (!entries) {
    // A missing folder is expected before the first spooled upload and is not logged.
    if (error && error->code() != platform::kFileReadNoSuchFileError &&
        error->code() != platform::kFileNoSuchFileError) {
      log(kZULNetworkLogLevelDebug, kZULNetworkMessageCodeURLSession012,
          "Cannot get files from the temporary network folder. Error",
          {platform::Value(error->description())});
    }
    return;
  }
  const platform::Date now = platform::Date::now();
  for (const auto& entry : *entries) {
    // Linux keeps no reliable creation date; the last write stands for it.
    const auto created = platform::fileModificationDate(entry);
    // Entries with no readable date are kept.
    if (created && std::fabs(now.timeIntervalSince(*created)) > expiringTime) {
      removeTempItemAtURL(entry);
    }
  }
}

void ZULNetworkURLSession::removeTempItemAtURL(const std::filesystem::path& file) {
  // An empty path is skipped, and a file that is already missing is not an error.
  if (file.empty()) return;
  platform::ErrorPtr error;
  if (!platform::removeItem(file, &error) && error &&
      error->code() != platform::kFileNoSuchFileError) {
    log(kZULNetworkLogLevelError, kZULNetworkMessageCodeURLSession013,
        "Failed to remove temporary uploading data file. Error",
        {platform::Value(error->localizedDescription())});
  }
}

std::shared_ptr<ZULNetworkURLSession>
ZULNetworkURLSession::sessionFromFetcherMapForSessionID(const std::string& sessionID) {
  auto& map = fetcherMap();
  std::lock_guard guard(map.lock);
  const auto found = map.sessions.find(sessionID);
  // Null both for an unknown ID and for one whose session has been destroyed.
  return found == map.sessions.end() ? nullptr : found->second.lock();
}

void ZULNetworkURLSession::setSessionInFetcherMap(
    const std::shared_ptr<ZULNetworkURLSession>& session, const std::string& sessionID) {
  std::shared_ptr<ZULNetworkURLSession> replaced;
  {
    auto& map = fetcherMap();
    std::lock_guard guard(map.lock);
    const auto found = map.sessions.find(sessionID);
    // Locked while still under the map lock, so the previous holder stays alive until it has been
    // invalidated below.
    if (found != map.sessions.end()) replaced = found->second.lock();
    if (session) {
      // A non-null session overwrites any entry under the same ID.
      map.sessions[sessionID] = session;
    } else if (found != map.sessions.end()) {
      map.sessions.erase(found);
    }
    // Entries whose session is gone (one per relaunch that found no task) would pile up.
    std::erase_if(map.sessions, [](const auto& entry) { return entry.second.expired(); });
  }
  // Outside the lock: the replaced session's URL session may call back into the map.
  if (replaced && replaced != session) {
    if (session) {
      // The notice goes through the new session's logger delegate.
      session->log(kZULNetworkLogLevelInfo, kZULNetworkMessageCodeURLSession019,
                   "Discarding session: " + replaced->sessionID());
    }
    std::shared_ptr<platform::URLSession> old;
    {
      // The previous object's URL session is read under that object's own lock, the lock startTask
      // and didCompleteWithError use to guard it.
      std::lock_guard guard(replaced->mutex_);
      old = replaced->URLSession_.lock();
    }
    if (old) old->finishTasksAndInvalidate();
  }
}
