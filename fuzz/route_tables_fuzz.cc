// The kernel's route tables as the reachability readers take them: the input is a host, the
// IPv4 table and the IPv6 table, apart at the first two NULs (a table holds none). The flags
// use only their own bits, tell a loopback host alone as local, and never say direct or local
// without reachable; the answer is the same whatever the order of the tables' lines, as the
// kernel lists routes in no order a reader may rely on. Each table read back from a file
// through the bounded reader is its bytes.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "fuzz/fuzz_folder.h"
#include "fuzz/fuzz_input.h"
#include "platform/reachability.h"

namespace {

using namespace platform;

constexpr NetworkReachabilityFlags kKnownFlags =
    kNetworkReachabilityFlagsTransientConnection | kNetworkReachabilityFlagsReachable |
    kNetworkReachabilityFlagsConnectionRequired | kNetworkReachabilityFlagsConnectionOnTraffic |
    kNetworkReachabilityFlagsInterventionRequired | kNetworkReachabilityFlagsConnectionOnDemand |
    kNetworkReachabilityFlagsIsLocalAddress | kNetworkReachabilityFlagsIsDirect;
constexpr NetworkReachabilityFlags kLocal = kNetworkReachabilityFlagsReachable |
                                            kNetworkReachabilityFlagsIsLocalAddress |
                                            kNetworkReachabilityFlagsIsDirect;

// The text before the first NUL, taken off the front of `rest`; all of it when there is none.
std::string_view takePart(std::string_view& rest) {
  const std::size_t end = rest.find('\0');
  const std::string_view part = rest.substr(0, end);
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  return part;
}

// The lines of the text in the opposite order, each ended by a newline.
std::string reversedLines(std::string_view text) {
  std::string reversed;
  reversed.reserve(text.size() + 1);
  while (!text.empty()) {
    const std::size_t start = text.rfind('\n', text.size() - 1);
    if (start == std::string_view::npos) {
      reversed.append(text).push_back('\n');
      break;
    }
    reversed.append(text.substr(start + 1)).push_back('\n');
    text = text.substr(0, start);
  }
  return reversed;
}

const std::filesystem::path& tableFile() {
  static const std::filesystem::path* const file =
      new std::filesystem::path(fuzz::temporaryFolder("vilmo-fuzz-route-tables") / "route");
  return *file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest = fuzz::textOf(data, size);
  const std::string host(takePart(rest));
  const std::string_view ipv4 = takePart(rest);
  const std::string_view ipv6 = rest;

  const NetworkReachabilityFlags flags = NetworkReachabilityFlagsForHost(host, ipv4, ipv6);
  fuzz::fuzzCheck((flags & ~kKnownFlags) == 0, "only the flags' own bits are set");
  fuzz::fuzzCheck(flags == 0 || (flags & kNetworkReachabilityFlagsReachable) != 0,
                  "no flag without reachable");
  fuzz::fuzzCheck(!(flags & kNetworkReachabilityFlagsIsLocalAddress) || flags == kLocal,
                  "a local host is reachable, local and direct");
  // A loopback host answers so whatever the tables say, and any other host by them alone.
  fuzz::fuzzCheck((NetworkReachabilityFlagsForHost(host, "", "") == kLocal) == (flags == kLocal),
                  "local hosts are told by their names only");
  fuzz::fuzzCheck(NetworkReachabilityFlagsForHost(host, reversedLines(ipv4), reversedLines(ipv6)) ==
                      flags,
                  "the order of routes does not matter");

  for (const std::string_view table : {ipv4, ipv6}) {
    fuzz::writeFile(tableFile(), table);
    fuzz::fuzzCheck(readRouteTable(tableFile().string()) == std::string(table),
                    "a table within the bound reads as its bytes");
  }
  return 0;
}
