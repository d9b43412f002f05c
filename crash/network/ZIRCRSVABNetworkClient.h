// ZIRCRSVABNetworkClient: the crash reporter's HTTP transport: owns one URL session, starts data
// and download tasks, and starts a request again after an exponentially growing, jittered delay
// when ZIRCRSNetworkResponseHandler says the failure is worth another try.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/data.h"
#include "platform/dispatch.h"
#include "platform/error.h"
#include "platform/url_session.h"

class ZIRCRSVABNetworkClient : public std::enable_shared_from_this<ZIRCRSVABNetworkClient> {
 public:
  using Response = std::optional<platform::HTTPURLResponse>;
  using DataCompletionHandler =
      std::function<void(std::optional<platform::Data>, Response, platform::ErrorPtr)>;
  // The location is a file the handler may move away; what is left of it is removed once the
  // handler returns.
  using DownloadCompletionHandler =
      std::function<void(std::optional<std::string> location, Response, platform::ErrorPtr)>;
  // A uniform number in [0, 1).
  using RandomSource = std::function<double()>;

  static constexpr std::uint64_t kDefaultRetryLimit = 10;
  // 0.9 and 1.1 as single-precision values, widened.
  static constexpr double kJitterMin = static_cast<double>(0.9f);
  static constexpr double kJitterMax = static_cast<double>(1.1f);
  // User-info key of error -6.
  static constexpr const char* kRetryLimitKey = "retryLimit";

  // With no queue the session makes its own serial delegate queue. None if the session could
  // not be made.
  static std::shared_ptr<ZIRCRSVABNetworkClient> init();
  static std::shared_ptr<ZIRCRSVABNetworkClient> initWithQueue(platform::QueuePtr queue);
  static std::shared_ptr<ZIRCRSVABNetworkClient>
  initWithSessionConfiguration(platform::URLSessionConfiguration configuration,
                               platform::QueuePtr queue);
  // Lets the running tasks finish, then invalidates the session.
  ~ZIRCRSVABNetworkClient();
  ZIRCRSVABNetworkClient(const ZIRCRSVABNetworkClient&) = delete;
  ZIRCRSVABNetworkClient& operator=(const ZIRCRSVABNetworkClient&) = delete;

  const std::shared_ptr<platform::URLSession>& session() const { return session_; }

  void startDataTaskWithRequest(const platform::URLRequest& request,
                                DataCompletionHandler completionHandler);
  void startDataTaskWithRequest(const platform::URLRequest& request, std::uint64_t retryLimit,
                                DataCompletionHandler completionHandler);
  void startDataTaskWithRequest(const platform::URLRequest& request, std::uint64_t retryLimit,
                                std::uint64_t tries, DataCompletionHandler completionHandler);

  void startDownloadTaskWithRequest(const platform::URLRequest& request,
                                    DownloadCompletionHandler completionHandler);
  void startDownloadTaskWithRequest(const platform::URLRequest& request, std::uint64_t retryLimit,
                                    DownloadCompletionHandler completionHandler);
  void startDownloadTaskWithRequest(const platform::URLRequest& request, std::uint64_t retryLimit,
                                    std::uint64_t tries,
                                    DownloadCompletionHandler completionHandler);

  void runAfterRetryValueFromResponse(const Response& response, std::uint64_t attempts,
                                      const platform::QueuePtr& queue, platform::Task block);
  // On the global default-priority queue.
  void runAfterRetryValueFromResponse(const Response& response, std::uint64_t attempts,
                                      platform::Task block);

  // max("Retry-After", 2) ^ max(count, 1) × jitter, in seconds.
  double computeDelayForResponse(const Response& response, std::uint64_t retryCount);
  double generateRandomJitter();
  // min + r × (max − min), r uniform in [0, 1).
  double randomDoubleWithMin(double min, double max);
  // Replaces where r comes from (tests); by default a generator seeded once per process from
  // secure random bytes, so that processes do not all retry in step.
  void setRandomSource(RandomSource source);

  // Cancels every task and invalidates the session.
  void invalidateAndCancel();

 private:
  struct Token {};

 public:
  ZIRCRSVABNetworkClient(Token, std::shared_ptr<platform::URLSession> session);

 private:
  // One attempt of a data task; the download variant stores the body in a file first.
  void
  attempt(const platform::URLRequest& request, std::uint64_t retryLimit, std::uint64_t tries,
          std::function<void(std::optional<platform::Data>, Response, platform::ErrorPtr)> deliver);

  const std::shared_ptr<platform::URLSession> session_;
  std::mutex randomMutex_;
  RandomSource random_;  // under randomMutex_; empty: the process-wide generator
};
