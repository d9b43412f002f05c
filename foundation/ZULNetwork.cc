/*
 * Implements a network client that builds HTTP requests, gzips POST bodies and gives each request
 * to a new ZULNetworkURLSession, whose completion is passed on to the caller's queue. A
 * reachability checker, started when the client is made, feeds connection status into
 * networkConnected_ and the reachability delegate. Each session sits in requests_ under its
 * session ID from before its task starts until its completion runs on the target queue, and
 * hasUploadInProgress counts those entries. Failures before a task exists reach the handler
 * asynchronously through handleErrorWithCode. Log lines go to a logger delegate when one is set,
 * and otherwise to the system log and the SDK logger.
 */
#include "foundation/ZULNetwork.h"

#include <utility>

#include "foundation/ZIRServiceHosts.h"
#include "foundation/ZULGzip.h"
#include "foundation/ZULLogger.h"
#include "platform/format.h"
#include "platform/run_loop.h"
#include "platform/system_log.h"

namespace {

constexpr const char* kZULNetworkService = "[ZULNetwork]";
constexpr const char* kZULNetworkRequestFailed = "Failed to create network request";

// Maps a level to the label in the printed prefix. Notice (5) and any unlisted value print as
// (null).
std::string levelName(int level) {
  switch (level) {
  case kZULNetworkLogLevelError:
    return "ERROR";
  case kZULNetworkLogLevelWarning:
    return "WARNING";
  case kZULNetworkLogLevelInfo:
    return "INFO";
  case kZULNetworkLogLevelDebug:
    return "DEBUG";
  default:
    return "(null)";
  }
}

// Renders one context value: null as (nil), a string as its raw text without quotes, and anything
// else through its description.
std::string contextText(const platform::Value& context) {
  if (context.isNull()) return "(nil)";
  if (const auto* text = context.asString()) return *text;
  return context.description();
}

}  // namespace

// Returns null if the checker cannot be made or will not start, so no client is handed out without
// a running checker. The checker gets the client itself as its delegate, so the client must
// already be owned by a shared_ptr.
std::shared_ptr<ZULNetwork> ZULNetwork::initWithReachabilityHost(const std::string& host) {
  auto network = std::make_shared<ZULNetwork>(ConstructionKey());
  network->reachability_ = ZULReachabilityChecker::initWithReachabilityDelegate(network, host);
  if (!network->reachability_ || !network->reachability_->start()) return nullptr;
  return network;
}

// Watches the host name of the analytics service host.
std::shared_ptr<ZULNetwork> ZULNetwork::init() {
  return initWithReachabilityHost(
      ZIRServiceHosts::hostNameOf(ZIRServiceHosts::analyticsServiceHost()));
}

// Objects are made through make_shared in initWithReachabilityHost, which the shared_from_this and
// weak_from_this calls below rely on.
ZULNetwork::ZULNetwork(ConstructionKey) {}

ZULNetwork::~ZULNetwork() {
  if (!reachability_) return;
  // The checker belongs to the main thread; the last holder of the client may be a
  // completion running on the caller's queue.
  auto release = [checker = reachability_] {
    // Clearing the delegate first stops status callbacks into a client that is being destroyed.
    checker->setReachabilityDelegate(nullptr);
    checker->stop();
  };
  if (platform::RunLoop::isMainThread()) {
    release();
  } else {
    // The lambda holds its own reference to the checker, which keeps it alive until the main queue
    // runs the lambda.
    platform::Queue::main()->async(std::move(release));
  }
}

std::optional<std::string> ZULNetwork::postURL(const platform::URL& url,
                                               const platform::Data& payload,
                                               platform::QueuePtr queue,
                                               bool usingBackgroundSession,
                                               CompletionHandler handler) {
  // The same as the header-taking form, with no extra headers.
  return postURL(url, {}, payload, std::move(queue), usingBackgroundSession, std::move(handler));
}

// The shared front half of GET and POST. Every failure here has already been reported to the
// handler on its queue, so callers only return nullopt.
std::optional<platform::URLRequest>
ZULNetwork::requestFor(const platform::URL& url, const platform::HTTPHeaderFields& headers,
                       const platform::QueuePtr& queue, const CompletionHandler& handler) {
  if (url.empty()) {
    handleErrorWithCode(ZULErrorCodeNetworkInvalidURL, queue, handler);
    return std::nullopt;
  }
  // A zero timeout falls back to 60 seconds. For example, timeoutInterval_ 0 gives 60 and 15 gives
  // 15.
  const double timeout = timeoutInterval_ == 0 ? 60 : timeoutInterval_.load();
  platform::URLRequest request(url);
  request.timeoutInterval = timeout;
  for (const auto& [field, value] : headers) {
    // What goes out as one header line stays one line with the caller's name on it.
    if (!request.setValue(value, field)) {
      // A header the request refuses is reported as error 4, and no request is made.
      handleErrorWithCode(ZULErrorCodeNetworkInvalidResponse, queue, handler);
      return std::nullopt;
    }
  }
  return request;
}

std::optional<std::string>
ZULNetwork::postURL(const platform::URL& url, const platform::HTTPHeaderFields& headers,
                    const platform::Data& payload, platform::QueuePtr queue,
                    bool usingBackgroundSession, CompletionHandler handler) {
  auto request = requestFor(url, headers, queue, handler);
  if (!request) return std::nullopt;

  // The compressor is copied under the lock, so a concurrent setPayloadCompressorForTesting cannot
  // swap it mid-call. The copy is then called unlocked.
  PayloadCompressor compressor;
  {
    std::lock_guard guard(compressorMutex_);
    compressor = compressor_;
  }
  platform::ErrorPtr compressionError;
  // A compressor set for testing takes the place of gzip.
  auto compressed = compressor ? compressor(payload, &compressionError)
                               : zul_dataByGzippingData(payload, &compressionError);
  // Failure means either a reported error or no output for a non-empty payload. An empty payload
  // with no output is accepted and sent as an empty body.
  if (compressionError || (!compressed && payload.length() > 0)) {
    handleErrorWithCode(ZULErrorCodeNetworkPayloadCompression, queue, handler);
    return std::nullopt;
  }
  platform::Data body = compressed ? std::move(*compressed) : platform::Data();
  // Content-Length is the compressed size, not payload.length().
  request->setValue(std::to_string(body.length()), "Content-Length");
  request->body = std::move(body);
  request->httpMethod = "POST";
  request->setValue("application/x-www-form-urlencoded", "Content-Type");
  // The encoding header says gzip whichever compressor produced the body.
  request->setValue("gzip", "Content-Encoding");

  // Each request gets a new session object, with this client as its logger delegate.
  auto session = ZULNetworkURLSession::initWithNetworkLoggerDelegate(shared_from_this());
  session->setBackgroundNetworkEnabled(usingBackgroundSession);
  // Entered before the task starts, so a completion on another queue cannot come first.
  requests_.setObject(session, session->sessionID());
  // The wrapped handler reaches the caller on its own queue, and the requests_ entry is removed
  // there.
  auto sessionID =
      session->sessionIDFromAsyncPOSTRequest(*request, completionFor(queue, std::move(handler)));
  if (!sessionID) {
    // The session has already reported error 2 through the handler, which must not hear of
    // the same failure a second time.
    requests_.removeObjectForKey(session->sessionID());
    return std::nullopt;
  }
  ZULNetwork_logWithLevel(kZULNetworkLogLevelDebug, kZULNetworkMessageCodeNetwork000,
                          "Uploading data. Host", platform::Value(url));
  // The returned ID is the key the request stays under in requests_ until its completion runs.
  return sessionID;
}

std::optional<std::string> ZULNetwork::getURL(const platform::URL& url,
                                              const platform::HTTPHeaderFields& headers,
                                              platform::QueuePtr queue, bool usingBackgroundSession,
                                              CompletionHandler handler) {
  // Same flow as the POST path, without a body or compression. Registration and failure handling
  // mirror it.
  auto request = requestFor(url, headers, queue, handler);
  if (!request) return std::nullopt;
  request->httpMethod = "GET";

  auto session = ZULNetworkURLSession::initWithNetworkLoggerDelegate(shared_from_this());
  session->setBackgroundNetworkEnabled(usingBackgroundSession);
  // Entered before the task starts, so a completion on another queue cannot come first.
  requests_.setObject(session, session->sessionID());
  auto sessionID =
      session->sessionIDFromAsyncGETRequest(*request, completionFor(queue, std::move(handler)));
  if (!sessionID) {
    // The session has already reported error 2 through the handler, which must not hear of
    // the same failure a second time.
    requests_.removeObjectForKey(session->sessionID());
    return std::nullopt;
  }
  ZULNetwork_logWithLevel(kZULNetworkLogLevelDebug, kZULNetworkMessageCodeNetwork001,
                          "Downloading data. Host", platform::Value(url));
  return sessionID;
}

// Adapts the session's four-argument callback to the caller's three-argument handler. The client
// is held weakly, so a completion that arrives after the client is gone is dropped, and the
// caller's handler is not run.
ZULNetworkURLSession::CompletionHandler ZULNetwork::completionFor(platform::QueuePtr queue,
                                                                  CompletionHandler handler) {
  std::weak_ptr<ZULNetwork> weakSelf = weak_from_this();
  return [weakSelf, queue = std::move(queue), handler = std::move(handler)](
             std::optional<platform::HTTPURLResponse> response, std::optional<platform::Data> data,
             const std::string& sessionID, platform::ErrorPtr error) {
    auto self = weakSelf.lock();
    if (!self) return;
    // A null queue means the main queue.
    const auto target = queue ? queue : platform::Queue::main();
    // The strong capture of self keeps the client alive until the handler has run.
    target->async([self, handler, response = std::move(response), data = std::move(data), sessionID,
                   error = std::move(error)] {
      // The entry is removed on the target queue just before the handler runs, so
      // hasUploadInProgress stays true until the caller is told. An empty ID skips the removal.
      if (!sessionID.empty()) self->requests_.removeObjectForKey(sessionID);
      if (handler) handler(response, data, error);
    });
  };
}

void ZULNetwork::handleErrorWithCode(std::int64_t code, const platform::QueuePtr& queue,
                                     const CompletionHandler& handler) {
  // The failure context travels in the error's userInfo. The error is logged as a warning with
  // code 900002 and then delivered with no response or data. With no handler, it is only logged.
  auto error = ZULNetworkURLSession::errorWithCode(code, kZULNetworkRequestFailed);
  ZULNetwork_logWithLevel(
      kZULNetworkLogLevelWarning, kZULNetworkMessageCodeNetwork002,
      "Failed to create network request. Code, error",
      std::vector<platform::Value>{platform::Value(code), platform::Value(error->description())});
  if (!handler) return;
  const auto target = queue ? queue : platform::Queue::main();
  target->async([handler, error] { handler(std::nullopt, std::nullopt, error); });
}

// True while any request is registered. GET requests count too, because both paths use requests_.
bool ZULNetwork::hasUploadInProgress() const { return requests_.count() > 0; }

void ZULNetwork::setPayloadCompressorForTesting(PayloadCompressor compressor) {
  std::lock_guard guard(compressorMutex_);
  compressor_ = std::move(compressor);
}

void ZULNetwork::reachability(const std::shared_ptr<ZULReachabilityChecker>&,
                              ZULReachabilityStatus statusChanged) {
  // 3 is the mobile-link status of the platform this follows; it counts as connected too.
  networkConnected_ = statusChanged == ZULReachabilityStatusConnected || statusChanged == 3;
  // The delegate is notified on every callback, even when networkConnected_ did not change.
  if (auto delegate = reachabilityDelegate()) delegate->reachabilityDidChange();
}

void ZULNetwork::setLoggerDelegate(
    const std::shared_ptr<ZULNetworkLoggerDelegate>& loggerDelegate) {
  // A null delegate is refused with an error log, and the current delegate stays in place.
  if (!loggerDelegate) {
    ZULLogAtError(kZULNetworkService, false,
                  platform::format("I-NET%06ld", {std::int64_t{kZULNetworkMessageCodeNetwork002}}),
                  "Cannot set the network logger delegate: delegate does not conform to the "
                  "network logger protocol.");
    return;
  }
  std::lock_guard guard(delegatesMutex_);
  loggerDelegate_ = loggerDelegate;
}

void ZULNetwork::ZULNetwork_logWithLevel(int logLevel, std::int64_t messageCode,
                                         std::optional<std::string> message,
                                         std::vector<platform::Value> contexts) {
  // With a logger delegate set, every line goes to it unfiltered.
  if (auto delegate = loggerDelegate()) {
    delegate->ZULNetwork_logWithLevel(logLevel, messageCode, std::move(message),
                                      std::move(contexts));
    return;
  }
  // Without a delegate, error, warning and info lines always print. Debug and any other level
  // print only in debug mode.
  if (!isDebugModeEnabled_ && logLevel != kZULNetworkLogLevelError &&
      logLevel != kZULNetworkLogLevelWarning && logLevel != kZULNetworkLogLevelInfo) {
    return;
  }
  // Nil and empty messages get placeholder text, so a line is never blank.
  std::string text = !message           ? "(Message was nil)"
                     : message->empty() ? "(Message was empty)"
                                        : *message;
  // For level 4, message "Failed" and string contexts "a" and "b", the text ends with "WARNING>
  // Failed: a, b".
  text = "<Rerora/Utilities/Network/" + levelName(logLevel) + "> " + text;
  if (!contexts.empty()) {
    text += ": ";
    for (std::size_t i = 0; i < contexts.size(); ++i) {
      if (i > 0) text += ", ";
      text += contextText(contexts[i]);
    }
  }
  platform::SystemLog::write(logLevel, text);
  // The message code is formatted as I-NET plus six digits; for example, 900002 gives I-NET900002.
  ZULLogMessage(logLevel, kZULNetworkService, false, platform::format("I-NET%06ld", {messageCode}),
                text, std::nullopt);
}

void ZULNetwork::ZULNetwork_logWithLevel(int logLevel, std::int64_t messageCode,
                                         std::optional<std::string> message,
                                         platform::Value context) {
  // Wraps the single context in a one-element list.
  ZULNetwork_logWithLevel(logLevel, messageCode, std::move(message),
                          std::vector<platform::Value>{std::move(context)});
}

void ZULNetwork::ZULNetwork_logWithLevel(int logLevel, std::int64_t messageCode,
                                         std::optional<std::string> message) {
  // No contexts, so no colon suffix is added.
  ZULNetwork_logWithLevel(logLevel, messageCode, std::move(message),
                          std::vector<platform::Value>{});
}
