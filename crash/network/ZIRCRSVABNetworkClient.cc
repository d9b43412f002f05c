/*
 * Sends HTTP requests through one URL session and repeats a request when
 * ZIRCRSNetworkResponseHandler judges a completed response retryable. The static factories build
 * the session and wrap the client in a shared_ptr. Both task kinds funnel into attempt, which
 * starts a data task and, in its completion, does one of three things: it delivers the result,
 * schedules another attempt after computeDelayForResponse's wait on a global queue, or delivers a
 * retry-limit error. Downloads are data tasks whose body is written to a temporary file before the
 * handler sees it. The jitter's random source is the only mutable state, shared under
 * randomMutex_.
 */
#include "crash/network/ZIRCRSVABNetworkClient.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <random>
#include <utility>

#include "crash/network/ZIRCRSNetworkResponseHandler.h"
#include "platform/crypto.h"
#include "platform/files.h"

namespace {

// The longest wait that is still a whole number of nanoseconds in 64 bits (about 292 years): a
// hostile "Retry-After" raised to the retry count may be larger, even infinite.
constexpr double kMaximumDelaySeconds =
    static_cast<double>(std::numeric_limits<std::int64_t>::max() / 1'000'000'000);

// Seeded once per process from secure random bytes: an unseeded generator would make every
// process draw the same jitter and retry in step with all the others.
double processRandom() {
  // Guards only the generator's draws; the lambda below runs once under the static-initialization
  // guard, so seeding needs no lock.
  static std::mutex mutex;
  static std::mt19937_64 generator = [] {
    const platform::Data seed = platform::crypto::randomBytes(sizeof(std::uint64_t));
    std::uint64_t value = 0;
    // If fewer than eight bytes come back, the missing seed bytes stay zero rather than being read
    // past the buffer.
    std::memcpy(&value, seed.bytes(), std::min(seed.size(), sizeof value));
    return std::mt19937_64(value);
  }();
  std::lock_guard lock(mutex);
  // The top 53 bits as a fraction: uniform in [0, 1), never 1.
  return static_cast<double>(generator() >> 11) * 0x1.0p-53;
}

// A private file holding the bytes, in the temporary folder; none when it cannot be written.
std::optional<std::string> writeDownload(const platform::Data& data) {
  // mkstemp replaces the six X's in place and creates the file exclusively, so two downloads never
  // share a name.
  std::string path = (platform::temporaryDirectory() / "zircrs-download-XXXXXX").string();
  const int fd = mkstemp(path.data());
  if (fd < 0) return std::nullopt;
  const std::uint8_t* bytes = data.bytes();
  std::size_t left = data.size();
  bool written = true;
  while (left > 0) {
    // write may take fewer bytes than asked; the loop advances by what it took until nothing is
    // left.
    const ssize_t n = write(fd, bytes, left);
    if (n < 0 && errno == EINTR) continue;
    // A zero return also counts as failure, so a write that makes no progress cannot loop forever.
    if (n <= 0) {
      written = false;
      break;
    }
    bytes += n;
    left -= static_cast<std::size_t>(n);
  }
  // A failed close can mean the data never reached the file, so it counts as a failed write and
  // the file is removed.
  if (close(fd) != 0) written = false;
  if (!written) {
    unlink(path.c_str());
    return std::nullopt;
  }
  return path;
}

}  // namespace

std::shared_ptr<ZIRCRSVABNetworkClient> ZIRCRSVABNetworkClient::init() {
  return initWithQueue(nullptr);
}

std::shared_ptr<ZIRCRSVABNetworkClient>
ZIRCRSVABNetworkClient::initWithQueue(platform::QueuePtr queue) {
  return initWithSessionConfiguration(platform::URLSessionConfiguration{}, std::move(queue));
}

std::shared_ptr<ZIRCRSVABNetworkClient> ZIRCRSVABNetworkClient::initWithSessionConfiguration(
    platform::URLSessionConfiguration configuration, platform::QueuePtr queue) {
  // The session's default delegate already follows redirects without the credential fields on
  // a change of origin; the client has nothing to add to it.
  std::shared_ptr<platform::URLSession> session =
      platform::URLSession::create(std::move(configuration), nullptr, std::move(queue));
  if (!session) return nullptr;
  // Token is private, so only these factories can call the public constructor that make_shared
  // needs; every client therefore lives in a shared_ptr, as shared_from_this in attempt requires.
  return std::make_shared<ZIRCRSVABNetworkClient>(Token{}, std::move(session));
}

ZIRCRSVABNetworkClient::ZIRCRSVABNetworkClient(Token, std::shared_ptr<platform::URLSession> session)
    : session_(std::move(session)) {}

// Each pending completion and scheduled retry holds a shared_ptr to the client, so this cannot run
// while one of them still holds it.
ZIRCRSVABNetworkClient::~ZIRCRSVABNetworkClient() { session_->finishTasksAndInvalidate(); }

void ZIRCRSVABNetworkClient::startDataTaskWithRequest(const platform::URLRequest& request,
                                                      DataCompletionHandler completionHandler) {
  startDataTaskWithRequest(request, kDefaultRetryLimit, std::move(completionHandler));
}

void ZIRCRSVABNetworkClient::startDataTaskWithRequest(const platform::URLRequest& request,
                                                      std::uint64_t retryLimit,
                                                      DataCompletionHandler completionHandler) {
  startDataTaskWithRequest(request, retryLimit, 0, std::move(completionHandler));
}

void ZIRCRSVABNetworkClient::startDataTaskWithRequest(const platform::URLRequest& request,
                                                      std::uint64_t retryLimit, std::uint64_t tries,
                                                      DataCompletionHandler completionHandler) {
  attempt(request, retryLimit, tries, std::move(completionHandler));
}

void ZIRCRSVABNetworkClient::startDownloadTaskWithRequest(
    const platform::URLRequest& request, DownloadCompletionHandler completionHandler) {
  startDownloadTaskWithRequest(request, kDefaultRetryLimit, std::move(completionHandler));
}

void ZIRCRSVABNetworkClient::startDownloadTaskWithRequest(
    const platform::URLRequest& request, std::uint64_t retryLimit,
    DownloadCompletionHandler completionHandler) {
  startDownloadTaskWithRequest(request, retryLimit, 0, std::move(completionHandler));
}

void ZIRCRSVABNetworkClient::startDownloadTaskWithRequest(
    const platform::URLRequest& request, std::uint64_t retryLimit, std::uint64_t tries,
    DownloadCompletionHandler completionHandler) {
  attempt(request, retryLimit, tries,
          [completionHandler = std::move(completionHandler)](
              std::optional<platform::Data> data, Response response, platform::ErrorPtr error) {
            if (!data) {
              completionHandler(std::nullopt, std::move(response), std::move(error));
              return;
            }
            std::optional<std::string> location = writeDownload(*data);
            // A body that cannot be stored turns the result into a file-write error, and the
            // response is still passed along.
            if (!location) {
              completionHandler(std::nullopt, std::move(response),
                                platform::makeError(platform::kCocoaErrorDomain,
                                                    platform::kFileWriteUnknownError));
              return;
            }
            completionHandler(location, std::move(response), std::move(error));
            // What the handler did not move away goes, as a download's temporary file does.
            unlink(location->c_str());
          });
}

void ZIRCRSVABNetworkClient::attempt(
    const platform::URLRequest& request, std::uint64_t retryLimit, std::uint64_t tries,
    std::function<void(std::optional<platform::Data>, Response, platform::ErrorPtr)> deliver) {
  auto self = shared_from_this();
  // The request, limits and deliver are captured by value so that a retry, started later on
  // another queue, resends the same request with the same handler.
  auto task = session_->dataTask(request, [self, request, retryLimit, tries,
                                           deliver](std::optional<platform::Data> data,
                                                    Response response, platform::ErrorPtr error) {
    ZIRCRSNetworkResponseHandler::handleCompletedResponse(
        response, request, error, [&](bool retry, platform::ErrorPtr verdict) {
          if (!retry) {
            deliver(std::move(data), std::move(response), std::move(verdict));
            return;
          }
          // tries counts retries already made. With retryLimit 10, tries runs 0 through 10, so up
          // to 11 requests go out before the limit error; with 0, a retryable failure ends at
          // once.
          if (tries < retryLimit) {
            // The wait grows with tries (see computeDelayForResponse) and runs on the global
            // default-priority queue.
            self->runAfterRetryValueFromResponse(
                response, tries, [=] { self->attempt(request, retryLimit, tries + 1, deliver); });
            return;
          }
          // Data and response are dropped here; the caller learns the limit and the URL from the
          // error's user info.
          deliver(std::nullopt, std::nullopt,
                  ZIRCRSNetworkResponseHandler::errorForCode(
                      ZIRCRSNetworkErrorRetryLimitReached,
                      platform::Dictionary{
                          {kRetryLimitKey, static_cast<std::uint64_t>(retryLimit)},
                          {platform::kURLErrorFailingURLStringErrorKey, request.url},
                      }));
        });
  });
  if (!task) {
    // Delivered at once on whichever thread called attempt, not from a session callback.
    deliver(std::nullopt, std::nullopt,
            ZIRCRSNetworkResponseHandler::errorForCode(ZIRCRSNetworkErrorTaskNotCreated));
    return;
  }
  task->resume();
}

void ZIRCRSVABNetworkClient::runAfterRetryValueFromResponse(const Response& response,
                                                            std::uint64_t attempts,
                                                            const platform::QueuePtr& queue,
                                                            platform::Task block) {
  double delay = computeDelayForResponse(response, attempts);
  // Written as a negated comparison so that NaN and infinity, for which < is false, are clamped as
  // well; the cast below would be undefined for them.
  if (!(delay < kMaximumDelaySeconds)) delay = kMaximumDelaySeconds;
  // Whole nanoseconds, the fraction dropped.
  const auto nanoseconds = static_cast<std::int64_t>(delay * 1e9);
  queue->after(static_cast<double>(nanoseconds) / 1e9, std::move(block));
}

void ZIRCRSVABNetworkClient::runAfterRetryValueFromResponse(const Response& response,
                                                            std::uint64_t attempts,
                                                            platform::Task block) {
  runAfterRetryValueFromResponse(
      response, attempts, platform::Queue::global(platform::Queue::QoS::Default), std::move(block));
}

double ZIRCRSVABNetworkClient::computeDelayForResponse(const Response& response,
                                                       std::uint64_t retryCount) {
  // Example: with a retry value below 2, base is 2; at retryCount 3 the wait is 8 s times a jitter
  // between about 0.9 and 1.1, so roughly 7.2 to 8.8 s.
  const double base = std::max(ZIRCRSNetworkResponseHandler::retryValueForResponse(response), 2.0);
  // Count 0, the first retry, is raised to 1, so even the first wait is base seconds times the
  // jitter.
  const double exponent = static_cast<double>(std::max<std::uint64_t>(retryCount, 1));
  return std::pow(base, exponent) * generateRandomJitter();
}

double ZIRCRSVABNetworkClient::generateRandomJitter() {
  // Spreads each wait over about ±10% so that clients that failed together do not retry together.
  return randomDoubleWithMin(kJitterMin, kJitterMax);
}

double ZIRCRSVABNetworkClient::randomDoubleWithMin(double min, double max) {
  RandomSource source;
  {
    std::lock_guard lock(randomMutex_);
    // The source is copied and then called outside the lock, so a slow source, or one that calls
    // setRandomSource, cannot block or deadlock other callers.
    source = random_;
  }
  const double r = source ? source() : processRandom();
  // Example: r = 0.5 with the jitter bounds gives 0.9 + 0.5 × 0.2, about 1.0; because r stays
  // below 1, the result stays below max.
  return min + r * (max - min);
}

void ZIRCRSVABNetworkClient::setRandomSource(RandomSource source) {
  std::lock_guard lock(randomMutex_);
  random_ = std::move(source);
}

void ZIRCRSVABNetworkClient::invalidateAndCancel() { session_->invalidateAndCancel(); }
