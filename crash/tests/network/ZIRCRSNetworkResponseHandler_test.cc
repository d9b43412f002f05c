// The rules for a finished exchange: "Retry-After", status kinds, the content-type match, which
// transport errors are retried and the verdict with its error's four entries.
#include "crash/network/ZIRCRSNetworkResponseHandler.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/url_session.h"
#include "platform/value.h"

namespace zircrs_network_response_handler_test {
namespace {

using Handler = ZIRCRSNetworkResponseHandler;
using Headers = std::vector<std::pair<std::string, std::string>>;

// An answer from a fixed URL with the given status. The headers go into the answer's header map, a
// later one replacing an earlier one of the same name.
platform::HTTPURLResponse response(long status, const Headers& headers = {}) {
  platform::HTTPURLResponse answer;
  answer.url = "http://127.0.0.1/settings";
  answer.statusCode = status;
  for (const auto& [name, value] : headers) answer.headers[name] = value;
  return answer;
}

platform::URLRequest request(const Headers& headers = {}) {
  platform::URLRequest sent("http://127.0.0.1/settings");
  // setValue takes the value first and the header name second.
  for (const auto& [name, value] : headers) sent.setValue(value, name);
  return sent;
}

TEST(ZIRCRSNetworkResponseHandlerTest, ReadsRetryAfterAndClassifiesStatuses) {
  // An absent or negative value gives the default of 2 seconds. A value that is not a number gives
  // 0, and a fraction such as 7.5 is kept as it is.
  const struct {
    std::optional<std::string> retryAfter;
    double seconds;
  } retryValues[] = {
      {std::nullopt, 2}, {"-5", 2}, {"0", 0}, {"120", 120}, {"abc", 0}, {"7.5", 7.5},
  };
  for (const auto& c : retryValues) {
    Headers headers;
    if (c.retryAfter) headers.emplace_back("Retry-After", *c.retryAfter);
    EXPECT_EQ(Handler::retryValueForResponse(response(503, headers)), c.seconds)
        << c.retryAfter.value_or("(absent)");
  }
  // With no answer at all the default of 2 applies too.
  EXPECT_EQ(Handler::retryValueForResponse(std::nullopt), 2);

  // The edges of each kind: only 200, 204 and 304 are OK among the successes shown. 420 and 429
  // mean slow down, and 408 is retried. 499 is unexpected although 419 and 431 are rejected, and
  // 500 through 599 are retried while 600 is unexpected.
  const struct {
    long status;
    ZIRCRSHTTPResponseKind kind;
  } kinds[] = {
      {200, ZIRCRSHTTPResponseKindOK},         {204, ZIRCRSHTTPResponseKindOK},
      {304, ZIRCRSHTTPResponseKindOK},         {203, ZIRCRSHTTPResponseKindUnexpected},
      {205, ZIRCRSHTTPResponseKindUnexpected}, {302, ZIRCRSHTTPResponseKindUnexpected},
      {404, ZIRCRSHTTPResponseKindRejected},   {419, ZIRCRSHTTPResponseKindRejected},
      {431, ZIRCRSHTTPResponseKindRejected},   {420, ZIRCRSHTTPResponseKindSlowDown},
      {429, ZIRCRSHTTPResponseKindSlowDown},   {408, ZIRCRSHTTPResponseKindRetry},
      {499, ZIRCRSHTTPResponseKindUnexpected}, {500, ZIRCRSHTTPResponseKindRetry},
      {599, ZIRCRSHTTPResponseKindRetry},      {600, ZIRCRSHTTPResponseKindUnexpected},
  };
  for (const auto& c : kinds) {
    int calls = 0;
    // The callback must run exactly once and receive the status unchanged.
    Handler::clientResponseType(response(c.status), [&](ZIRCRSHTTPResponseKind kind, long status) {
      ++calls;
      EXPECT_EQ(kind, c.kind) << c.status;
      EXPECT_EQ(status, c.status);
    });
    EXPECT_EQ(calls, 1) << c.status;
  }
  int calls = 0;
  // Without an answer the kind is unexpected and the status passed on is 0.
  Handler::clientResponseType(std::nullopt, [&](ZIRCRSHTTPResponseKind kind, long status) {
    ++calls;
    EXPECT_EQ(kind, ZIRCRSHTTPResponseKindUnexpected);
    EXPECT_EQ(status, 0);
  });
  EXPECT_EQ(calls, 1);
}

// Each finished exchange once through the verdict: whether to try again, and the error's code and
// entries.
TEST(ZIRCRSNetworkResponseHandlerTest, GivesOneVerdictPerExchange) {
  // The request the content-type cases send: it accepts JSON in UTF-8.
  const Headers json = {{"Accept", "application/json"}, {"Accept-Charset", "utf-8"}};
  const struct {
    const char* what;
    std::optional<platform::HTTPURLResponse> response;
    platform::URLRequest sent;
    platform::ErrorPtr transportError;
    bool retry;
    std::optional<std::int64_t> code;  // none: no error
    // Defaults to the network error domain; only transport errors keep a domain of their own.
    std::string domain = kZIRCRSNetworkErrorDomain;
  } cases[] = {
      {"json with the charset",
       response(200, {{"Content-Type", "application/json; charset=utf-8"}}), request(json), nullptr,
       false, std::nullopt},
      {"case of the type and charset ignored",
       response(200, {{"Content-Type", "Application/JSON; charset=UTF-8"}}), request(json), nullptr,
       false, std::nullopt},
      {"another charset", response(200, {{"Content-Type", "application/json; charset=utf-8"}}),
       request({{"Accept", "application/json"}, {"Accept-Charset", "latin1"}}), nullptr, false,
       ZIRCRSNetworkErrorUnexpectedResponse},
      {"charset spelled without the space",
       response(200, {{"Content-Type", "application/json;charset=utf-8"}}), request(json), nullptr,
       false, ZIRCRSNetworkErrorUnexpectedResponse},
      {"no charset in the answer", response(200, {{"Content-Type", "application/json"}}),
       request(json), nullptr, false, std::nullopt},
      {"no content type, an Accept", response(200), request(json), nullptr, false,
       ZIRCRSNetworkErrorUnexpectedResponse},
      {"no content type, no Accept", response(200), request(), nullptr, false, std::nullopt},
      {"another type", response(200, {{"Content-Type", "text/html"}}), request(json), nullptr,
       false, ZIRCRSNetworkErrorUnexpectedResponse},
      {"unexpected status", response(203), request(), nullptr, false,
       ZIRCRSNetworkErrorUnexpectedResponse},
      {"rejected", response(404), request(), nullptr, false, ZIRCRSNetworkErrorRequestRejected},
      {"server error", response(503), request(), nullptr, true, ZIRCRSNetworkErrorRetryableStatus},
      {"slow down", response(429), request(), nullptr, true, ZIRCRSNetworkErrorRetryableStatus},
      {"time-out", std::nullopt, request(),
       platform::makeError(platform::kURLErrorDomain, platform::URLErrorTimedOut), true, -1001,
       platform::kURLErrorDomain},
      {"lost connection", std::nullopt, request(),
       platform::makeError(platform::kURLErrorDomain, platform::URLErrorNetworkConnectionLost),
       true, -1005, platform::kURLErrorDomain},
      {"cancelled", std::nullopt, request(),
       platform::makeError(platform::kURLErrorDomain, platform::URLErrorCancelled), true, -999,
       platform::kURLErrorDomain},
      {"untrusted certificate", std::nullopt, request(),
       platform::makeError(platform::kURLErrorDomain, -1202), false, -1202,
       platform::kURLErrorDomain},
      {"body too long", std::nullopt, request(),
       platform::makeError(platform::kURLErrorDomain, platform::URLErrorDataLengthExceedsMaximum),
       false, -1103, platform::kURLErrorDomain},
      {"bad URL", std::nullopt, request(),
       platform::makeError(platform::kURLErrorDomain, platform::URLErrorBadURL), false, -1000,
       platform::kURLErrorDomain},
      {"another domain", std::nullopt, request(), platform::makeError("Elsewhere", -1001), false,
       -1001, "Elsewhere"},
  };
  // The cases show these content-type rules: case is ignored, "charset" must follow "; " with the
  // space, and an answer without a charset is accepted. A missing Content-Type fails only when the
  // request sent Accept. Transport errors are retried only for the URL domain's time-out, lost
  // connection and cancelled codes: the same code from another domain is not retried.
  for (const auto& c : cases) {
    int calls = 0;
    // Takes the optional answer, the request sent, the transport error, and a callback for the
    // verdict.
    Handler::handleCompletedResponse(c.response, c.sent, c.transportError,
                                     [&](bool retry, platform::ErrorPtr error) {
                                       ++calls;
                                       EXPECT_EQ(retry, c.retry) << c.what;
                                       // No code expected means the verdict must carry no error at
                                       // all.
                                       if (!c.code) {
                                         EXPECT_EQ(error, nullptr) << c.what;
                                         return;
                                       }
                                       ASSERT_NE(error, nullptr) << c.what;
                                       EXPECT_EQ(error->domain(), c.domain) << c.what;
                                       EXPECT_EQ(error->code(), *c.code) << c.what;
                                       // A transport error is handed back as the same object, not
                                       // wrapped in an error of this domain.
                                       if (c.transportError) {
                                         EXPECT_EQ(error, c.transportError);
                                       }
                                     });
    // One verdict per exchange, never none and never two.
    EXPECT_EQ(calls, 1) << c.what;
  }
}

TEST(ZIRCRSNetworkResponseHandlerTest, ResponseErrorsCarryExactlyTheirFourEntries) {
  const struct {
    platform::HTTPURLResponse response;
    platform::Dictionary userInfo;
  } cases[] = {
      // A bare 503: the two headers it lacks are empty strings, not absent.
      {response(503),
       {{"type", 3}, {"status_code", 503}, {"request_id", ""}, {"content_type", ""}}},
      {response(404, {{"X-Request-Id", "req-7"}, {"Content-Type", "application/json"}}),
       {{"type", 2},
        {"status_code", 404},
        {"request_id", "req-7"},
        {"content_type", "application/json"}}},
      // A 200 of the wrong type is reported as an unexpected answer.
      {response(200, {{"Content-Type", "text/html"}}),
       {{"type", 1}, {"status_code", 200}, {"request_id", ""}, {"content_type", "text/html"}}},
  };
  for (const auto& c : cases) {
    platform::ErrorPtr error;
    // The request accepts JSON, which turns the 200 answer in HTML into an unexpected one.
    Handler::handleCompletedResponse(c.response, request({{"Accept", "application/json"}}), nullptr,
                                     [&](bool, platform::ErrorPtr e) { error = std::move(e); });
    ASSERT_NE(error, nullptr) << c.response.statusCode;
    // Whole dictionaries are compared, so an extra or missing entry fails. The cases give "type" 3
    // for 503, 2 for 404 and 1 for the 200 of the wrong type.
    EXPECT_EQ(error->userInfo(), c.userInfo) << error->description();
    // Numbers, not the strings a header reading would give.
    EXPECT_TRUE(error->userInfo()["type"].isNumber());
    EXPECT_TRUE(error->userInfo()["status_code"].isNumber());
  }
  // An OK kind yields no error, even when asked directly.
  EXPECT_EQ(Handler::errorForResponse(response(200), ZIRCRSHTTPResponseKindOK, 200), nullptr);
}

// The reason is read only from the URL domain's cancelled code with the reason key present. A
// missing key, another code, another domain or a null error each give -1.
TEST(ZIRCRSNetworkResponseHandlerTest, ReadsTheCancelReasonOnlyOfACancelledRequest) {
  const struct {
    platform::ErrorPtr error;
    std::int64_t reason;
  } cases[] = {
      {platform::makeError(platform::kURLErrorDomain, platform::URLErrorCancelled,
                           {{kZIRCRSURLErrorBackgroundTaskCancelledReasonKey, 2}}),
       2},
      {platform::makeError(platform::kURLErrorDomain, platform::URLErrorCancelled), -1},
      {platform::makeError(platform::kURLErrorDomain, platform::URLErrorTimedOut,
                           {{kZIRCRSURLErrorBackgroundTaskCancelledReasonKey, 2}}),
       -1},
      {platform::makeError("Elsewhere", platform::URLErrorCancelled,
                           {{kZIRCRSURLErrorBackgroundTaskCancelledReasonKey, 2}}),
       -1},
      {nullptr, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Handler::cancelReasonFromURLError(c.error), c.reason)
        << (c.error ? c.error->description() : "(null)");
  }
}

}  // namespace
}  // namespace zircrs_network_response_handler_test
