#include "messaging/topics/ZIRMessagingTopicOperation.h"

#include <utility>

#include "foundation/ZIRServiceHosts.h"
#include "messaging/checkin/ZIRMessagingCheckinPreferences.h"
#include "messaging/common/ZIRMessagingLogger.h"
#include "messaging/common/ZIRMessagingUtilities.h"
#include "messaging/token/ZIRMessagingAuthService.h"
#include "messaging/token/ZIRMessagingTokenManager.h"
#include "platform/environment.h"
#include "platform/format.h"
#include "platform/text.h"

namespace {

enum : std::int64_t {
  kLogTopicRequest = 17000,
  kLogUnencodableTopic = 17003,
};

constexpr const char* kStartCancelledReason =
    "Failed to start the pubsub service as the topic operation is cancelled.";
constexpr const char* kCancelledReason = "The topic operation is cancelled.";
constexpr double kTopicResourceTimeoutSeconds = 60;
// A topic reply is "token=" and a registration token, a few hundred bytes at most; anything far
// longer is not one and is not worth holding.
constexpr std::size_t kMaximumReplyLength = 64 * 1024;

platform::Value textOrNullValue(const std::optional<std::string>& text) {
  return text ? platform::Value(*text) : platform::Value(nullptr);
}

}  // namespace

ZIRMessagingTopicOperation::ZIRMessagingTopicOperation(
    std::string topic, std::int64_t action, std::shared_ptr<ZIRMessagingTokenManager> tokenManager,
    platform::Dictionary options, Completion completion)
    : topic_(std::move(topic)), action_(action), tokenManager_(std::move(tokenManager)),
      options_(std::move(options)), completion_(std::move(completion)) {
  // A queue finishes an operation cancelled before it started without running main(): its
  // completion still hears of it. The operation is alive while its completion block runs.
  setCompletionBlock([this] {
    finishWithError(messagingErrorWithCode(kZIRMessagingErrorCodePubSubOperationIsCancelled,
                                           kStartCancelledReason));
  });
}

ZIRMessagingTopicOperation::~ZIRMessagingTopicOperation() = default;

const std::string& ZIRMessagingTopicOperation::topicEndpoint() {
  static const std::string endpoint = [] {
    const auto override = platform::environmentValue(kZIRMessagingTopicEndpointEnvironment);
    if (override && !override->empty()) return *override;
    return ZIRServiceHosts::messagingTopicServiceURL() + kZIRMessagingTopicRegisterPath;
  }();
  return endpoint;
}

std::shared_ptr<platform::URLSession> ZIRMessagingTopicOperation::sharedSession() {
  // Made once and never destroyed: operations of any thread use it until the process ends.
  static const auto* const session = new std::shared_ptr<platform::URLSession>([] {
    platform::URLSessionConfiguration configuration;
    configuration.timeoutIntervalForResource = kTopicResourceTimeoutSeconds;
    configuration.maximumResponseBodyLength = kMaximumReplyLength;
    return platform::URLSession::create(configuration);
  }());
  return *session;
}

void ZIRMessagingTopicOperation::main() {
  bool alreadyFinished = false;
  {
    std::lock_guard lock(mutex_);
    started_ = true;
    alreadyFinished = finished_;
  }
  // Cancelled and answered before it started: only the operation itself is left to end.
  if (alreadyFinished) {
    platform::Operation::finish();
    return;
  }
  if (isCancelled()) {
    finishWithError(messagingErrorWithCode(kZIRMessagingErrorCodePubSubOperationIsCancelled,
                                           kStartCancelledReason));
    return;
  }
  performSubscriptionChange();
}

void ZIRMessagingTopicOperation::cancel() {
  std::shared_ptr<platform::URLSessionDataTask> task;
  {
    std::lock_guard lock(mutex_);
    task = dataTask_;
  }
  platform::Operation::cancel();
  if (task) task->cancel();
  finishWithError(
      messagingErrorWithCode(kZIRMessagingErrorCodePubSubOperationIsCancelled, kCancelledReason));
}

void ZIRMessagingTopicOperation::finishWithError(platform::ErrorPtr error) {
  Completion completion;
  bool started = false;
  {
    // The reply, a cancel and the queue may all try to finish at once: one of them wins.
    std::lock_guard lock(mutex_);
    if (finished_) return;
    finished_ = true;
    started = started_;
    dataTask_.reset();
    completion.swap(completion_);
  }
  if (completion) completion(std::move(error));
  // An operation still waiting in its queue is ended by the queue when it comes to start it
  // (it is cancelled by then); ending it here would leave the queue waiting for it forever.
  if (started) platform::Operation::finish();
}

std::shared_ptr<platform::URLSessionDataTask> ZIRMessagingTopicOperation::dataTask() const {
  std::lock_guard lock(mutex_);
  return dataTask_;
}

std::string ZIRMessagingTopicOperation::requestBody() const {
  return requestBody(tokenManager_ ? tokenManager_->deviceAuthID() : std::nullopt);
}

std::string
ZIRMessagingTopicOperation::requestBody(const std::optional<std::string>& deviceID) const {
  std::string encodedTopic;
  if (platform::text::isValidUTF8(topic_)) {
    encodedTopic = platform::text::percentEncodedForURLQuery(topic_);
  } else {
    ZIRMessagingLoggerWarning(kLogUnencodableTopic,
                              "Unable to encode the topic '%@' during topic subscription change. "
                              "Please ensure that the topic name contains only valid characters.",
                              {topic_});
    encodedTopic = topic_;
  }
  const std::optional<std::string> token =
      tokenManager_ ? tokenManager_->defaultZCMToken() : std::nullopt;
  std::string body =
      platform::format("sender=%@&app=%@&device=%@&app_ver=%@&X-rcm.topic=%@&X-scope=%@",
                       {textOrNullValue(token), ZIRMessagingBundleID(), textOrNullValue(deviceID),
                        ZIRMessagingCurrentAppVersion(), encodedTopic, encodedTopic});
  if (action_ == 1) body += "&delete=true";
  return body;
}

void ZIRMessagingTopicOperation::performSubscriptionChange() {
  platform::URLRequest request(topicEndpoint());
  // One check-in for the header and the body: a check-in replaced meanwhile must not give
  // the one and not the other.
  std::optional<std::string> deviceID, secret, versionInfo;
  if (const auto checkin =
          tokenManager_ ? tokenManager_->authService()->checkinPreferences() : nullptr) {
    deviceID = checkin->deviceID();
    secret = checkin->secretToken();
    versionInfo = checkin->versionInfo();
  }
  request.setValue(
      platform::format("AidLogin %@:%@", {textOrNullValue(deviceID), textOrNullValue(secret)}),
      "Authorization");
  request.setValue(ZIRMessagingBundleID(), "app");
  request.setValue(versionInfo.value_or(""), "info");

  const std::string body = requestBody(deviceID);
  ZIRMessagingLoggerInfo(kLogTopicRequest, "Topic subscription request: %@", {body});
  request.body = platform::Data::fromString(body);
  request.httpMethod = "POST";

  std::weak_ptr<ZIRMessagingTopicOperation> weakSelf =
      std::static_pointer_cast<ZIRMessagingTopicOperation>(shared_from_this());
  auto task = sharedSession()->dataTask(std::move(request),
                                        [weakSelf](std::optional<platform::Data> data,
                                                   std::optional<platform::HTTPURLResponse>,
                                                   platform::ErrorPtr error) {
                                          auto self = weakSelf.lock();
                                          if (!self) return;
                                          self->handleResponse(data, std::move(error));
                                        });
  {
    std::lock_guard lock(mutex_);
    // Cancelled while the request was being made: it never goes out.
    if (finished_) return;
    dataTask_ = task;
  }
  task->resume();
}

void ZIRMessagingTopicOperation::handleResponse(const std::optional<platform::Data>& data,
                                                platform::ErrorPtr error) {
  Reply reply = readTopicReply(data, std::move(error));
  if (reply.cancelled) return;
  // Cancelled by its queue while the request was out: the reply counts for nothing.
  if (isCancelled()) {
    finishWithError(
        messagingErrorWithCode(kZIRMessagingErrorCodePubSubOperationIsCancelled, kCancelledReason));
    return;
  }
  finishWithError(std::move(reply.error));
}
