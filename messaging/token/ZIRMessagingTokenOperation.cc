/*
 * Runs one request to the token service as an asynchronous queue operation: main() checks for
 * cancellation and check-in credentials, fetches an installations auth token, then calls the
 * subclass's performTokenOperation, which builds its request from tokenRequest,
 * standardQueryItemsWithDeviceID and queryText and passes it to send. The reply comes back through
 * the subclass's handleResponseWithData. Outcomes go through finishWithResult, which records the
 * first result, drops the data task and runs the handlers before the base operation finishes.
 * mutex_ guards the handlers, finished flag, result, data task and auth token, since callbacks
 * arrive on other threads.
 */
#include "messaging/token/ZIRMessagingTokenOperation.h"

#include <utility>

#include "foundation/ZIRVersion.h"
#include "foundation/ZULAppEnvironmentUtil.h"
#include "installations/ZIRInstallations.h"
#include "messaging/checkin/ZIRMessagingCheckinPreferences.h"
#include "messaging/common/ZIRMessagingUtilities.h"

namespace {

constexpr const char* kAuthorizationHeader = "Authorization";
constexpr const char* kAppHeader = "app";
constexpr const char* kInstallationsAuthHeader = "x-rerora-ziruzada-installations-auth";
// A request that makes no progress for a minute is given up.
constexpr double kRequestTimeoutSeconds = 60;

}  // namespace

// If the operation finished earlier, the completion block's call returns at once because finished_
// is set, so the first result stands.
ZIRMessagingTokenOperation::ZIRMessagingTokenOperation(
    ZIRMessagingTokenAction action, std::optional<std::string> authorizedEntity,
    std::optional<std::string> scope, platform::Dictionary options,
    std::shared_ptr<ZIRMessagingCheckinPreferences> checkinPreferences,
    std::optional<std::string> instanceID,
    std::shared_ptr<ZIRHeartbeatLoggerProtocol> heartbeatLogger)
    : action_(action), authorizedEntity_(std::move(authorizedEntity)), scope_(std::move(scope)),
      options_(std::move(options)), checkinPreferences_(std::move(checkinPreferences)),
      instanceID_(std::move(instanceID)), heartbeatLogger_(std::move(heartbeatLogger)) {
  // A queue finishes an operation cancelled before it started without running main(): its
  // handlers still hear of it. The operation is alive while its completion block runs.
  setCompletionBlock(
      [this] { finishWithResult(ZIRMessagingTokenOperationCancelled, {}, nullptr); });
}

ZIRMessagingTokenOperation::~ZIRMessagingTokenOperation() = default;

void ZIRMessagingTokenOperation::addCompletionHandler(CompletionHandler handler) {
  if (!handler) return;
  std::lock_guard lock(mutex_);
  if (!finished_) completionHandlers_.push_back(std::move(handler));
}

void ZIRMessagingTokenOperation::main() {
  // Cancellation is checked before the credentials so an operation cancelled in the queue reports
  // Cancelled, not a check-in error.
  if (isCancelled()) {
    finishWithResult(ZIRMessagingTokenOperationCancelled, {}, nullptr);
    return;
  }
  if (!checkinPreferences_ || !checkinPreferences_->hasCheckinInfo()) {
    finishWithResult(ZIRMessagingTokenOperationError, {},
                     messagingErrorWithCode(ZIRMessagingErrorCodeRegistrarFailedToCheckIn,
                                            "Failed to checkin before token registration."));
    return;
  }
  std::shared_ptr<ZIRInstallations> installations;
  // installations() reports failure by throwing platform::Exception; its reason becomes the text
  // of the MissingInstallations error.
  try {
    installations = ZIRInstallations::installations();
  } catch (const platform::Exception& exception) {
    finishWithResult(
        ZIRMessagingTokenOperationError, {},
        messagingErrorWithCode(ZIRMessagingErrorCodeMissingInstallations, exception.reason()));
    return;
  }
  // The callback holds only a weak pointer and so does not keep the operation alive; if the
  // operation is destroyed before the token arrives, no handler hears anything. shared_from_this
  // yields the base Operation pointer, hence the cast.
  std::weak_ptr<ZIRMessagingTokenOperation> weakSelf =
      std::static_pointer_cast<ZIRMessagingTokenOperation>(shared_from_this());
  installations->authTokenWithCompletion(
      [weakSelf](std::shared_ptr<ZIRInstallationsAuthTokenResult> result,
                 platform::ErrorPtr error) {
        auto self = weakSelf.lock();
        if (!self) return;
        // An empty auth token counts as failure; the error is passed on as given, so with no error
        // object the handlers get an Error result and a null error.
        if (result && !result->authToken().empty()) {
          {
            std::lock_guard lock(self->mutex_);
            self->ZISAuthToken_ = result->authToken();
          }
          // Checked again because the queue's cancel sets only the flag while the token was
          // awaited; this turns such a cancellation into a Cancelled finish instead of a request.
          if (self->isCancelled()) {
            self->finishWithResult(ZIRMessagingTokenOperationCancelled, {}, nullptr);
            return;
          }
          self->performTokenOperation();
        } else {
          self->finishWithResult(ZIRMessagingTokenOperationError, {}, std::move(error));
        }
      });
}

void ZIRMessagingTokenOperation::cancel() {
  // The task is copied under the lock and cancelled outside it. The base flag is set before the
  // task is cancelled, so if the cancelled task triggers the reply callback, that callback sees
  // isCancelled and finishes as Cancelled.
  std::shared_ptr<platform::URLSessionDataTask> task;
  {
    std::lock_guard lock(mutex_);
    task = dataTask_;
  }
  platform::Operation::cancel();
  if (task) task->cancel();
  finishWithResult(ZIRMessagingTokenOperationCancelled, {}, nullptr);
}

void ZIRMessagingTokenOperation::finishWithResult(ZIRMessagingTokenOperationResult result,
                                                  const std::optional<std::string>& token,
                                                  platform::ErrorPtr error) {
  // Handlers are swapped out under the lock and called after it is released, so a handler may call
  // result() or addCompletionHandler without deadlocking; the base finish runs after them, once
  // only.
  std::vector<CompletionHandler> handlers;
  {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    finished_ = true;
    dataTask_.reset();
    result_ = result;
    handlers.swap(completionHandlers_);
  }
  for (const auto& handler : handlers) handler(result, token, error);
  platform::Operation::finish();
}

ZIRMessagingTokenOperationResult ZIRMessagingTokenOperation::result() const {
  std::lock_guard lock(mutex_);
  return result_;
}

std::optional<std::string> ZIRMessagingTokenOperation::ZISAuthToken() const {
  std::lock_guard lock(mutex_);
  return ZISAuthToken_;
}

platform::URLRequest ZIRMessagingTokenOperation::tokenRequest() const {
  // checkinPreferences_ is dereferenced unchecked: this relies on main() having already refused a
  // null or empty check-in.
  return requestWithAuthHeader(HTTPAuthHeaderFromCheckin(*checkinPreferences_), ZISAuthToken());
}

std::string ZIRMessagingTokenOperation::HTTPAuthHeaderFromCheckin(
    const ZIRMessagingCheckinPreferences& checkin) {
  return "AidLogin " + checkin.deviceID() + ":" + checkin.secretToken();
}

platform::URLRequest
ZIRMessagingTokenOperation::requestWithAuthHeader(const std::string& authHeader,
                                                  const std::optional<std::string>& ZISAuthToken) {
  // Example: check-in device "d" and secret "s" give Authorization "AidLogin d:s"; without an auth
  // token the installations header is simply absent.
  platform::URLRequest request(ZIRMessagingTokenRegisterURL());
  request.httpMethod = "POST";
  request.setValue(authHeader, kAuthorizationHeader);
  request.setValue(ZIRMessagingBundleID(), kAppHeader);
  if (ZISAuthToken) request.setValue(*ZISAuthToken, kInstallationsAuthHeader);
  return request;
}

std::vector<std::pair<std::string, std::string>>
ZIRMessagingTokenOperation::standardQueryItemsWithDeviceID(
    const std::optional<std::string>& deviceID, const std::optional<std::string>& scope) {
  std::vector<std::pair<std::string, std::string>> items;
  // With deviceID "d" and no scope the items are X-osv, device=d, plat, app, app_ver and X-cliv
  // ("fiid-" plus the SDK version).
  items.emplace_back("X-osv", ZULAppEnvironmentUtil::systemVersion());
  if (deviceID) items.emplace_back("device", *deviceID);
  if (scope) items.emplace_back("X-scope", *scope);
  items.emplace_back("plat", "2");
  items.emplace_back("app", ZIRMessagingBundleID());
  items.emplace_back("app_ver", ZIRMessagingCurrentAppVersion());
  const std::string clientVersion = "fiid-" + ZIRSDKVersionString();
  items.emplace_back("X-cliv", clientVersion);
  return items;
}

std::string ZIRMessagingTokenOperation::queryText(
    const std::vector<std::pair<std::string, std::string>>& items) {
  std::string text;
  for (const auto& [name, value] : items) {
    // The separator goes before each pair but the first: ("a","1"),("b","2") gives "a=1&b=2"; no
    // pairs give "".
    if (!text.empty()) text += '&';
    text += name;
    text += '=';
    text += value;
  }
  return text;
}

void ZIRMessagingTokenOperation::send(platform::URLRequest request) {
  platform::URLSessionConfiguration configuration;
  configuration.timeoutIntervalForResource = kRequestTimeoutSeconds;
  auto session = platform::URLSession::create(configuration);
  // As in main(), the reply callback keeps only a weak pointer; a reply arriving after the
  // operation is destroyed is dropped.
  std::weak_ptr<ZIRMessagingTokenOperation> weakSelf =
      std::static_pointer_cast<ZIRMessagingTokenOperation>(shared_from_this());
  auto task = session->dataTask(
      std::move(request),
      [weakSelf](std::optional<platform::Data> data,
                 std::optional<platform::HTTPURLResponse> response, platform::ErrorPtr error) {
        auto self = weakSelf.lock();
        if (!self) return;
        // A reply to an operation cancelled while it waited counts for nothing.
        if (self->isCancelled()) {
          self->finishWithResult(ZIRMessagingTokenOperationCancelled, {}, nullptr);
          return;
        }
        self->handleResponseWithData(std::move(data), std::move(response), std::move(error));
      });
  {
    // The task is stored before resume so a cancel() racing with send finds and cancels it; if the
    // operation already finished, the task is never started.
    std::lock_guard lock(mutex_);
    if (finished_) return;
    dataTask_ = task;
  }
  task->resume();
  // The session lives while its task does; it takes no new ones.
  session->finishTasksAndInvalidate();
}
