// ZULURLSessionDataResponse and zul_dataTaskPromiseWithRequest: a URL session's data task
// delivered as a promise of the HTTP response and its body, whatever the status.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "platform/data.h"
#include "platform/url_session.h"
#include "promises/zbl_promise.h"

// The outcome of a data task that reached the server; immutable.
class ZULURLSessionDataResponse {
 public:
  ZULURLSessionDataResponse(platform::HTTPURLResponse response,
                            std::optional<platform::Data> HTTPBody);

  const platform::HTTPURLResponse& HTTPResponse() const { return HTTPResponse_; }
  // None or empty when the answer had no body, as the session delivered it.
  const std::optional<platform::Data>& HTTPBody() const { return HTTPBody_; }

 private:
  const platform::HTTPURLResponse HTTPResponse_;
  const std::optional<platform::Data> HTTPBody_;
};

// Starts a data task for the request from the default promise queue, or from the queue given
// (a caller on a queue of its own need not wake the main thread to send). willStart, when
// given, gets the task on that queue just before it starts, for a caller that may have to
// cancel it. The promise is fulfilled with a std::shared_ptr<ZULURLSessionDataResponse> for
// any HTTP status (the caller judges it) and rejected with the session's error when the
// transfer failed.
ZBLPromisePtr zul_dataTaskPromiseWithRequest(
    const std::shared_ptr<platform::URLSession>& session, platform::URLRequest request,
    platform::QueuePtr queue = nullptr,
    std::function<void(const std::shared_ptr<platform::URLSessionTask>&)> willStart = nullptr);
