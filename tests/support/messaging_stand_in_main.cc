// vilmo-messaging-stand-in: the fake push-messaging services as a program of their own, for
// watching the application check in, fetch registration tokens and change topic subscriptions
// by hand. It answers as the fake service does, and prints one line per request with what it
// answered: the credentials a check-in got, the token a register request got, the answer to a
// topic request ("/iid/register"), and what each request of its installations stand-in asked for.
// Usage: vilmo-messaging-stand-in. Prints its base address as the first line of standard output
// (the check-in, token and topic service addresses all take it) and, as the second, the address of
// an installations stand-in for the project of the shipped service options (a token request needs
// an installation), then serves until it gets SIGTERM, SIGINT or SIGHUP, or its parent ends.
#include <ctime>
#include <iostream>
#include <string>

#include "platform/json.h"
#include "tests/support/fake_installations_service.h"
#include "tests/support/fake_messaging_service.h"
#include "tests/support/stop_signals.h"

namespace {

using testing_support::FakeMessagingService;

void printCheckin(const FakeMessagingService::Exchange& exchange) {
  const platform::Dictionary body = FakeMessagingService::checkinBodyOf(exchange.request);
  std::cout << "POST " << exchange.request.path << ": id " << body["id"].description()
            << ", locale " << body["locale"].description() << ", os "
            << body["checkin"]["iosbuild"]["os_version"].description() << " -> " << exchange.status;
  const auto reply = platform::json::parse(std::string_view(exchange.answerBody));
  if (reply && reply->isDictionary()) {
    std::cout << " device " << (*reply)["android_id"].description() << " secret "
              << (*reply)["security_token"].description();
  }
  std::cout << std::endl;
}

void printRegister(const FakeMessagingService::Exchange& exchange) {
  std::cout << "POST " << exchange.request.path << ": "
            << exchange.request.header("Authorization").value_or("(no Authorization)") << ", "
            << exchange.request.inflatedBody << " -> " << exchange.status << " "
            << exchange.answerBody << std::endl;
}

void printInstallationsRequest(const testing_support::FakeInstallationsService& installations,
                               const testing_support::FakeInstallationsService::Request& request) {
  using Operation = testing_support::FakeInstallationsService::Operation;
  const auto operation = installations.operationOf(request);
  std::cout << request.method << " " << request.path << ": "
            << (!operation                               ? "not an installations request"
                : *operation == Operation::Create        ? "create an installation"
                : *operation == Operation::GenerateToken ? "generate an auth token"
                                                         : "delete the installation")
            << std::endl;
}

}  // namespace

int main() {
  const sigset_t stopping = testing_support::blockStopSignals();

  FakeMessagingService service;
  testing_support::FakeInstallationsService installations("vilmo-placeholder");
  std::cout << service.baseURL() << std::endl;
  std::cout << installations.baseURL() << std::endl;
  std::size_t printed = 0;
  std::size_t printedInstallations = 0;
  const timespec poll{0, 200'000'000};
  while (sigtimedwait(&stopping, nullptr, &poll) < 0) {
    const auto requests = installations.requests();
    for (; printedInstallations < requests.size(); ++printedInstallations) {
      printInstallationsRequest(installations, requests[printedInstallations]);
    }
    const auto exchanges = service.exchanges();
    for (; printed < exchanges.size(); ++printed) {
      const auto& exchange = exchanges[printed];
      if (exchange.dropped) {
        std::cout << "POST " << exchange.request.path << ": connection dropped" << std::endl;
      } else if (exchange.request.path == FakeMessagingService::kCheckinPath) {
        printCheckin(exchange);
      } else {
        printRegister(exchange);
      }
    }
  }
  return 0;
}
