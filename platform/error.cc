#include "platform/error.h"

#include <execinfo.h>

#include <algorithm>
#include <iterator>
#include <mutex>

namespace platform {

Error::Error(std::string domain, std::int64_t code, Dictionary userInfo,
             std::shared_ptr<const Error> underlying)
    : domain_(std::move(domain)), code_(code), userInfo_(std::move(userInfo)),
      underlying_(std::move(underlying)) {}

std::string Error::localizedDescription() const {
  if (const std::string* text = userInfo_[kLocalizedDescriptionKey].asString()) {
    return *text;
  }
  return "The operation couldn\u2019t be completed. (" + domain_ + " error " +
         std::to_string(code_) + ".)";
}

std::optional<std::string> Error::localizedFailureReason() const {
  if (const std::string* text = userInfo_[kLocalizedFailureReasonErrorKey].asString()) {
    return *text;
  }
  return std::nullopt;
}

std::string Error::description() const {
  std::string out = "Error Domain=" + domain_ + " Code=" + std::to_string(code_) + " \"" +
                    localizedDescription() + "\"";
  if (!userInfo_.empty() || underlying_) {
    out += " UserInfo={";
    bool first = true;
    for (const auto& [key, value] : userInfo_) {
      out += (first ? "" : ", ") + key + "=" + value.description();
      first = false;
    }
    if (underlying_) {
      out +=
          std::string(first ? "" : ", ") + kUnderlyingErrorKey + "=" + underlying_->description();
    }
    out += "}";
  }
  return out;
}

Exception::Exception(std::string name, std::string reason, Dictionary userInfo)
    : std::runtime_error(name + ": " + reason), name_(std::move(name)), reason_(std::move(reason)),
      userInfo_(std::move(userInfo)) {
  // The stack starts where this constructor returns to. The frames before it are this
  // constructor's own and whatever stands between it and the unwinder (a sanitizer's
  // interceptor), so a few more are asked for than are kept.
  constexpr int kOwnFramesAtMost = 4;
  void* addresses[kMaxCallStackReturnAddresses + kOwnFramesAtMost];
  const int count = ::backtrace(addresses, static_cast<int>(std::size(addresses)));
  const void* const caller = __builtin_return_address(0);
  int first = 0;
  while (first < count && first < kOwnFramesAtMost && addresses[first] != caller) ++first;
  // Not found (no frame of its own): the whole stack, as it came.
  if (first == count || first == kOwnFramesAtMost) first = 0;
  const int kept = std::min(count - first, static_cast<int>(kMaxCallStackReturnAddresses));
  callStackReturnAddresses_.reserve(static_cast<std::size_t>(std::max(kept, 0)));
  for (int i = first; i < first + kept; ++i) {
    callStackReturnAddresses_.push_back(reinterpret_cast<std::uintptr_t>(addresses[i]));
  }
}

namespace {

std::mutex& handlerMutex() {
  static std::mutex mutex;
  return mutex;
}

// Never destroyed: a check may still fail on a worker queue while the process exits.
AssertionHandler::Handler& installedHandler() {
  static auto* const handler = new AssertionHandler::Handler;
  return *handler;
}

}  // namespace

void AssertionHandler::handleFailure(const Failure& failure) {
  Handler handler;
  {
    std::lock_guard lock(handlerMutex());
    handler = installedHandler();
  }
  if (handler) {
    handler(failure);
    return;
  }
  throw Exception("NSInternalInconsistencyException", failure.description);
}

AssertionHandler::Handler AssertionHandler::setHandler(Handler handler) {
  std::lock_guard lock(handlerMutex());
  return std::exchange(installedHandler(), std::move(handler));
}

}  // namespace platform
