#include "platform/reachability.h"

#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/run_loop.h"
#include "tests/support/child_process.h"
#include "tests/support/main_queue.h"
#include "tests/support/temp_home.h"

namespace platform {
namespace {

constexpr NetworkReachabilityFlags kLocal = kNetworkReachabilityFlagsReachable |
                                            kNetworkReachabilityFlagsIsLocalAddress |
                                            kNetworkReachabilityFlagsIsDirect;
constexpr NetworkReachabilityFlags kDirect =
    kNetworkReachabilityFlagsReachable | kNetworkReachabilityFlagsIsDirect;
constexpr NetworkReachabilityFlags kViaGateway = kNetworkReachabilityFlagsReachable;

const char* const kIPv4Header =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
// eth0: default via 192.168.0.1 and 192.168.0.0/24 on the link (words as the kernel prints
// them on a little-endian machine).
const char* const kIPv4WithDefault =
    "eth0\t00000000\t0100A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
    "eth0\t0000A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n";
const char* const kIPv4LinkOnly = "eth0\t0000A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n";
const char* const kIPv4DefaultDown =
    "eth0\t00000000\t0100A8C0\t0002\t0\t0\t100\t00000000\t0\t0\t0\n";
const char* const kIPv6LoopbackOnly =
    "00000000000000000000000000000001 80 00000000000000000000000000000000 00 "
    "00000000000000000000000000000000 00000000 00000002 00000000 80200001       lo\n"
    "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
    "00000000000000000000000000000000 ffffffff 00000001 00000000 00200200       lo\n";
const char* const kIPv6WithDefault =
    "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
    "fe800000000000000000000000000001 00000400 00000001 00000000 00000003     eth0\n";

struct FlagsCase {
  const char* host;
  std::string ipv4;
  std::string ipv6;
  NetworkReachabilityFlags expected;
};

TEST(NetworkReachabilityFlagsForHost, ReadsTheRouteTables) {
  const std::string header = kIPv4Header;
  std::string junkLine;
  for (int i = 0; i < 100000; ++i) junkLine += "00000000 ";
  junkLine += "\n";
  const FlagsCase cases[] = {
      {"localhost", header, "", kLocal},
      {"127.0.0.1", header, "", kLocal},
      {"127.8.9.10", header, "", kLocal},
      {"::1", header, "", kLocal},
      {"example.invalid", header + kIPv4WithDefault, "", kViaGateway},
      {"example.invalid", header + kIPv4LinkOnly, kIPv6LoopbackOnly, 0},
      {"example.invalid", header + kIPv4DefaultDown, "", 0},
      {"example.invalid", header, kIPv6WithDefault, kViaGateway},
      {"example.invalid", header, kIPv6LoopbackOnly, 0},
      {"192.168.0.20", header + kIPv4LinkOnly, "", kDirect},
      {"192.168.0.20", header + kIPv4WithDefault, "", kDirect},
      {"10.1.2.3", header + kIPv4WithDefault, "", kViaGateway},
      {"10.1.2.3", header + kIPv4LinkOnly, "", 0},
      {"0.0.0.0", header + kIPv4WithDefault, "", kViaGateway},
      {"0.0.0.0", header + kIPv4LinkOnly, "", 0},
      {"example.invalid", "garbage\n\tmore garbage", "short line\n", 0},
      // A line of more fields than any route has is passed over as a whole; the routes
      // around it still count.
      {"example.invalid", header + junkLine + kIPv4WithDefault, "", kViaGateway},
      {"example.invalid", header, junkLine + kIPv6WithDefault, kViaGateway},
      {"192.168.0.20", header + junkLine + std::string(100000, '\n') + kIPv4LinkOnly, junkLine,
       kDirect},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host) + "\n" + c.ipv4.substr(0, 400) + c.ipv6.substr(0, 400));
    EXPECT_EQ(NetworkReachabilityFlagsForHost(c.host, c.ipv4, c.ipv6), c.expected);
  }
}

TEST(NetworkReachabilityFlagsForHost, RouteTablesAreReadWithinTheirBound) {
  testing_support::TemporaryHome home;
  const std::filesystem::path file = home.path() / "route";
  const auto write = [&](const std::string& bytes) {
    ASSERT_TRUE(writeFileAtomically(file, Data::fromString(bytes)));
  };
  const std::string atTheBound =
      std::string(kIPv4Header) + std::string(kMaxRouteTableLength - std::strlen(kIPv4Header), '\n');
  write(atTheBound);
  EXPECT_EQ(readRouteTable(file.string()), atTheBound);
  // One byte more is no table at all, rather than one cut where a route may begin.
  write(atTheBound + "\n");
  EXPECT_EQ(readRouteTable(file.string()), std::nullopt);

  std::filesystem::remove_all(file);
  EXPECT_EQ(readRouteTable(file.string()), std::nullopt);
  // A pipe or a device never holds the reader, nor feeds it without end.
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  EXPECT_EQ(readRouteTable(file.string()), std::nullopt);
  std::filesystem::remove_all(file);
  std::filesystem::create_symlink("/dev/zero", file);
  EXPECT_EQ(readRouteTable(file.string()), std::nullopt);

  // The kernel's own tables are far within it.
  const RouteTables tables = readRouteTables();
  EXPECT_EQ(tables.ipv4.has_value(), std::filesystem::exists("/proc/net/route"));
  EXPECT_EQ(tables.ipv6.has_value(), std::filesystem::exists("/proc/net/ipv6_route"));
}

struct Received {
  int calls = 0;
  NetworkReachabilityRef target = nullptr;
  NetworkReachabilityFlags flags = 0;
};

void record(NetworkReachabilityRef target, NetworkReachabilityFlags flags, void* info) {
  auto* received = static_cast<Received*>(info);
  ++received->calls;
  received->target = target;
  received->flags = flags;
}

TEST(NetworkReachability, SchedulingDeliversTheFlagsOnTheQueue) {
  NetworkReachabilityRef target = NetworkReachabilityCreateWithName("127.0.0.1");
  ASSERT_NE(target, nullptr);
  Received received;
  NetworkReachabilityContext context{&received};
  ASSERT_TRUE(NetworkReachabilitySetCallback(target, &record, &context));
  ASSERT_TRUE(NetworkReachabilityScheduleWithRunLoop(target, Queue::main()));
  EXPECT_FALSE(NetworkReachabilityScheduleWithRunLoop(target, Queue::main()));

  ASSERT_TRUE(testing_support::pumpMainQueueUntil([&] { return received.calls > 0; }));
  EXPECT_EQ(received.target, target);
  EXPECT_EQ(received.flags, kLocal);

  EXPECT_FALSE(NetworkReachabilityUnscheduleFromRunLoop(target, Queue::serial("other")));
  EXPECT_TRUE(NetworkReachabilityUnscheduleFromRunLoop(target, Queue::main()));
  EXPECT_FALSE(NetworkReachabilityUnscheduleFromRunLoop(target, Queue::main()));
  NetworkReachabilityRelease(target);
}

// The owner may set its callback once the target is scheduled; the first reading, which may
// come before that, still reaches it, once.
TEST(NetworkReachability, ACallbackSetAfterSchedulingGetsTheFirstFlags) {
  NetworkReachabilityRef target = NetworkReachabilityCreateWithName("127.0.0.1");
  ASSERT_TRUE(NetworkReachabilityScheduleWithRunLoop(target, Queue::main()));
  // Long enough for the first reading to have come and found no callback.
  RunLoop::runFor(0.2);
  Received received;
  NetworkReachabilityContext context{&received};
  ASSERT_TRUE(NetworkReachabilitySetCallback(target, &record, &context));
  ASSERT_TRUE(testing_support::pumpMainQueueUntil([&] { return received.calls > 0; }));
  RunLoop::runFor(0.1);
  EXPECT_EQ(received.calls, 1);
  EXPECT_EQ(received.target, target);
  EXPECT_EQ(received.flags, kLocal);
  // Setting it again hands over nothing more.
  ASSERT_TRUE(NetworkReachabilitySetCallback(target, &record, &context));
  RunLoop::runFor(0.1);
  EXPECT_EQ(received.calls, 1);
  EXPECT_TRUE(NetworkReachabilityUnscheduleFromRunLoop(target, Queue::main()));
  NetworkReachabilityRelease(target);
}

TEST(NetworkReachability, NothingIsDeliveredAfterRelease) {
  Received received;
  NetworkReachabilityContext context{&received};
  NetworkReachabilityRef target = NetworkReachabilityCreateWithName("localhost");
  ASSERT_TRUE(NetworkReachabilitySetCallback(target, &record, &context));
  ASSERT_TRUE(NetworkReachabilityScheduleWithRunLoop(target, Queue::main()));
  NetworkReachabilityRelease(target);
  RunLoop::runFor(0.2);
  EXPECT_EQ(received.calls, 0);
}

TEST(NetworkReachability, RefusesEmptyNamesAndNullHandles) {
  EXPECT_EQ(NetworkReachabilityCreateWithName(""), nullptr);
  EXPECT_EQ(NetworkReachabilityCreateWithName(nullptr), nullptr);
  EXPECT_FALSE(NetworkReachabilitySetCallback(nullptr, &record, nullptr));
  EXPECT_FALSE(NetworkReachabilityScheduleWithRunLoop(nullptr, Queue::main()));
  EXPECT_FALSE(NetworkReachabilityUnscheduleFromRunLoop(nullptr, Queue::main()));
  NetworkReachabilityRelease(nullptr);
}

// Printed by the child when the system gives it no network namespace of its own to change.
constexpr const char* kNoNamespace = "no network namespace to change routes in";

bool writeProcFile(const char* path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  out.flush();
  return static_cast<bool>(out);
}

// Moves the (still single-threaded) process into new user and network namespaces, where it
// is root and may add interfaces and routes without touching the machine's own.
bool enterNetworkNamespace() {
  const std::string uid = std::to_string(getuid());
  const std::string gid = std::to_string(getgid());
  return unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0 &&
         writeProcFile("/proc/self/setgroups", "deny") &&
         writeProcFile("/proc/self/uid_map", "0 " + uid + " 1") &&
         writeProcFile("/proc/self/gid_map", "0 " + gid + " 1");
}

bool run(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs alone in a new process: the parent test below reads its outcome. The manual clock
// stops time for every timer, so a change can only arrive through the kernel's
// announcement, never through a periodic reading.
TEST(NetworkReachabilityNamespaceChild, DISABLED_FollowsTheRoutes) {
  if (!enterNetworkNamespace() || !run("ip -V") ||
      !run("ip link add vr0 type veth peer name vr1 && ip link set vr1 up")) {
    std::printf("%s\n", kNoNamespace);
    return;
  }
  testing_support::ManualClockScope stoppedTime;
  NetworkReachabilityRef target = NetworkReachabilityCreateWithName("10.1.2.3");
  Received received;
  NetworkReachabilityContext context{&received};
  ASSERT_TRUE(NetworkReachabilitySetCallback(target, &record, &context));
  ASSERT_TRUE(NetworkReachabilityScheduleWithRunLoop(target, Queue::main()));
  const auto arrives = [&](int calls, NetworkReachabilityFlags flags) {
    return testing_support::pumpMainQueueUntil(
        [&] { return received.calls == calls && received.flags == flags; });
  };
  ASSERT_TRUE(arrives(1, 0));

  const struct {
    const char* command;
    NetworkReachabilityFlags flags;
  } steps[] = {
      {"ip link set vr0 up && ip route add 10.1.0.0/16 dev vr0", kDirect},
      // Taking the link down drops its routes without a route message of their own.
      {"ip link set vr0 down", 0},
      {"ip link set vr0 up && ip addr add 10.200.0.2/24 dev vr0 && "
       "ip route add default via 10.200.0.1",
       kViaGateway},
      {"ip route del default", 0},
  };
  int calls = 1;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.command);
    ASSERT_TRUE(run(step.command));
    ASSERT_TRUE(arrives(++calls, step.flags));
  }
  NetworkReachabilityRelease(target);
}

TEST(NetworkReachability, ChangesStateWhenARouteAppearsOrGoes) {
  const auto result = testing_support::runTestInChildProcess(
      "NetworkReachabilityNamespaceChild.DISABLED_FollowsTheRoutes");
  if (result.output.find(kNoNamespace) != std::string::npos) GTEST_SKIP() << kNoNamespace;
  EXPECT_TRUE(result.passed()) << result.output;
}

}  // namespace
}  // namespace platform
