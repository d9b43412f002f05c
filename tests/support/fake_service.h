// FakeService: a loopback HTTP server that records each request and answers from a test's script.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/url_session.h"

namespace testing_support {

// The bytes as one gzip member, as a client or server sending "Content-Encoding: gzip" would.
std::string gzip(std::string_view bytes);

class FakeService {
 public:
  // One scripted answer. The body goes out exactly as given: the service never compresses
  // on its own, so a gzip body needs the Content-Encoding field and gzip(body) from the test.
  struct Response {
    int status = 200;
    // Sent in order; a name may repeat. Without a Content-Type a body is "text/plain".
    std::vector<std::pair<std::string, std::string>> headers{};
    std::string body{};
    // Waits this long (real seconds) before answering; the service's destruction cuts it short.
    double delaySeconds = 0;
    // Closes the connection without answering.
    bool dropConnection = false;
    // Sends the body in chunks without a Content-Length, so a client learns its length only
    // by reading to the end. Unlike a body with a length, httplib compresses a chunked one
    // for a request that accepts gzip.
    bool chunked = false;

    static Response redirect(std::string location, int status = 302);
  };

  struct Request {
    std::string method;
    std::string path;   // as sent, without the query
    std::string query;  // as sent, without the "?"
    // Decoded query items; the first one wins for a repeated name.
    std::map<std::string, std::string> queryItems;
    // Repeated fields are joined with ", ".
    platform::HTTPHeaderFields headers;
    std::string body;  // the bytes as received
    // The body gunzipped when Content-Encoding is gzip (empty if that fails), else the body.
    std::string inflatedBody;

    std::optional<std::string> header(std::string_view name) const;
  };

  // Listening once constructed; stopped (and its threads joined) on destruction.
  FakeService();
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  int port() const;
  // "http://127.0.0.1:<port>"
  std::string baseURL() const;

  // Queues an answer for the method and path. Each request takes the next queued answer;
  // the last one stays for every later request. Paths without a script get a bare 404.
  void on(std::string method, std::string path, Response response);

  // Answers every request for the method and path with what the responder makes of it, in
  // place of any queued answers. Called on a service thread after the request is recorded,
  // possibly for several requests at once.
  using Responder = std::function<Response(const Request& request)>;
  void respond(std::string method, std::string path, Responder responder);

  // Everything received so far, in arrival order (recorded before any delay).
  std::vector<Request> requests() const;
  // Waits (real time) until at least count requests arrived; false on timeout.
  bool waitForRequests(std::size_t count, double timeoutSeconds = 5) const;
  // The same for the requests of one method and path.
  std::vector<Request> requestsTo(std::string_view method, std::string_view path) const;
  bool waitForRequestsTo(std::string_view method, std::string_view path, std::size_t count,
                         double timeoutSeconds = 5) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The answers a fake service's test queues for one path: each request takes the next one and
// the last stays for every later request; the first scripted answer replaces the default.
template <typename Answer> class ScriptedAnswers {
 public:
  explicit ScriptedAnswers(Answer fallback) : queued_{std::move(fallback)} {}

  void script(const Answer& answer, std::size_t times) {
    std::lock_guard lock(mutex_);
    if (!scripted_) queued_.clear();
    scripted_ = true;
    for (std::size_t i = 0; i < times; ++i) queued_.push_back(answer);
  }
  Answer next() {
    std::lock_guard lock(mutex_);
    Answer answer = queued_.front();
    if (queued_.size() > 1) queued_.pop_front();
    return answer;
  }

 private:
  std::mutex mutex_;
  std::deque<Answer> queued_;
  bool scripted_ = false;
};

// One answer a test scripts for a fake service.
struct ScriptedAnswer {
  int status = 200;
  // Sent as it is (the service's format, or bytes that are not in it). Empty: no body.
  std::string body{};
  // Sent in order, after the Content-Type of a non-empty body ("ETag", "Last-Modified", ...).
  std::vector<std::pair<std::string, std::string>> headers{};
  // Waits this long (real seconds) before answering; the service's end cuts it short.
  double delaySeconds = 0;
  // Closes the connection without answering.
  bool dropConnection = false;
  // How the body is packed before it goes out, for services whose answers carry compressed
  // bytes in their body without a Content-Encoding field.
  enum class Packing { Plain, Gzip, Zlib };
  Packing packing = Packing::Plain;

  // The response, with the given Content-Type for a non-empty body.
  FakeService::Response response(const char* contentType) const;
};

}  // namespace testing_support
