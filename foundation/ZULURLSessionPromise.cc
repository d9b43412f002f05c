/*
 * Wraps a session data task in a promise run on a chosen queue. The promise is rejected when the
 * session reports an error and is otherwise fulfilled with the response and body.
 */
#include "foundation/ZULURLSessionPromise.h"

#include <utility>

ZULURLSessionDataResponse::ZULURLSessionDataResponse(platform::HTTPURLResponse response,
                                                     std::optional<platform::Data> HTTPBody)
    : HTTPResponse_(std::move(response)), HTTPBody_(std::move(HTTPBody)) {}

ZBLPromisePtr zul_dataTaskPromiseWithRequest(
    const std::shared_ptr<platform::URLSession>& session, platform::URLRequest request,
    platform::QueuePtr queue,
    std::function<void(const std::shared_ptr<platform::URLSessionTask>&)> willStart) {
  // A null queue falls back to the promise library's default dispatch queue.
  if (!queue) queue = ZBLPromise::defaultDispatchQueue();
  return ZBLPromise::async(
      std::move(queue), [session, request = std::move(request), willStart = std::move(willStart)](
                            ZBLPromise::Fulfill fulfill, ZBLPromise::Reject reject) {
        const auto task = session->dataTask(
            request, [fulfill, reject](std::optional<platform::Data> data,
                                       std::optional<platform::HTTPURLResponse> response,
                                       platform::ErrorPtr error) {
              // An error wins even when a response also arrived.
              if (error) {
                reject(error);
                return;
              }
              // A missing response becomes a default-constructed HTTPURLResponse, so fulfilment
              // never carries an empty response.
              fulfill(std::make_shared<ZULURLSessionDataResponse>(
                  response.value_or(platform::HTTPURLResponse{}), std::move(data)));
            });
        // willStart sees the task before resume, so a caller can keep it for cancelling.
        if (willStart) willStart(task);
        task->resume();
      });
}
