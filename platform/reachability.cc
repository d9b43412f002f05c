#include "platform/reachability.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/files.h"

namespace platform {
namespace {

// Only where the kernel refuses a route-change subscription are the tables polled; they
// change rarely, so this notices a change within seconds at next to no cost.
constexpr double kPollIntervalSeconds = 2;
constexpr double kPollLeewaySeconds = 0.5;

// A burst of route changes is read in passes of at most this many messages, so one pass
// never holds the queue for long; the rest is read on the next pass.
constexpr int kMessagesPerPass = 64;

constexpr unsigned kRouteUp = 0x0001;
constexpr unsigned kRouteGateway = 0x0002;
constexpr unsigned kRouteReject = 0x0200;

// Neither table has a line of more fields than this that the readers below look at; the rest
// of a line is never split, so that a long line of junk costs no more than its scan.
constexpr std::size_t kMostFieldsRead = 10;

// The first fields of a line, up to kMostFieldsRead.
struct Fields {
  std::array<std::string_view, kMostFieldsRead> field;
  std::size_t count = 0;
  std::size_t size() const { return count; }
  std::string_view operator[](std::size_t i) const { return field[i]; }
};

Fields fields(std::string_view line) {
  Fields result;
  std::size_t i = 0;
  while (i < line.size() && result.count < kMostFieldsRead) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) result.field[result.count++] = line.substr(start, i - start);
  }
  return result;
}

// Calls `each` with the fields of every line in turn until it answers true; whether one did.
// Lines are taken one at a time, never gathered, so a table of many short lines holds no
// memory beyond its text.
template <typename Each> bool anyLine(std::string_view text, Each each) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    if (each(fields(text.substr(0, end)))) return true;
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return false;
}

std::optional<std::uint32_t> hex32(std::string_view text) {
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool isLoopbackHost(std::string_view host) {
  if (host == "localhost" || host == "localhost." || host == "::1") return true;
  in_addr address{};
  const std::string text(host);
  return inet_pton(AF_INET, text.c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
}

// The flags of the routes up that cover the address: /proc/net/route prints addresses and
// masks as the raw 32-bit words, so they compare directly with s_addr.
NetworkReachabilityFlags ipv4Flags(std::uint32_t address, std::string_view routes) {
  NetworkReachabilityFlags found = 0;
  const bool direct = anyLine(routes, [&](const Fields& f) {
    if (f.size() < 8 || f[0] == "Iface" || f[0] == "lo") return false;
    const auto destination = hex32(f[1]);
    const auto flags = hex32(f[3]);
    const auto mask = hex32(f[7]);
    if (!destination || !flags || !mask) return false;
    if (!(*flags & kRouteUp) || (*flags & kRouteReject)) return false;
    if ((address & *mask) != *destination) return false;
    found = kNetworkReachabilityFlagsReachable;
    return !(*flags & kRouteGateway);
  });
  return direct ? found | kNetworkReachabilityFlagsIsDirect : found;
}

bool hasIPv4DefaultRoute(std::string_view routes) {
  return anyLine(routes, [](const Fields& f) {
    if (f.size() < 8 || f[0] == "Iface" || f[0] == "lo") return false;
    const auto destination = hex32(f[1]);
    const auto flags = hex32(f[3]);
    const auto mask = hex32(f[7]);
    return destination == 0u && mask == 0u && flags && (*flags & kRouteUp) &&
           !(*flags & kRouteReject);
  });
}

bool hasIPv6DefaultRoute(std::string_view routes) {
  return anyLine(routes, [](const Fields& f) {
    if (f.size() < 10 || f[9] == "lo") return false;
    const auto flags = hex32(f[8]);
    return f[0].size() == 32 && f[0].find_first_not_of('0') == f[0].npos && f[1] == "00" && flags &&
           (*flags & kRouteUp) && !(*flags & kRouteReject);
  });
}

NetworkReachabilityFlags currentFlags(const std::string& host) {
  const RouteTables tables = readRouteTables();
  return NetworkReachabilityFlagsForHost(host, tables.ipv4.value_or(std::string()),
                                         tables.ipv6.value_or(std::string()));
}

QueuePtr pollQueue() {
  // Never destroyed: a poll may still be under way while the process exits.
  static const auto* const queue = new QueuePtr(Queue::serial("com.vilmo.platform.reachability"));
  return *queue;
}

// A netlink socket subscribed to the kernel's route and link changes. The messages are read
// only as a sign that the tables may have changed, which are then read again whole: their
// contents are never parsed. Closed when the last holder lets go.
class RouteChanges {
 public:
  static std::shared_ptr<RouteChanges> open() {
    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return nullptr;
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      close(fd);
      return nullptr;
    }
    return std::shared_ptr<RouteChanges>(new RouteChanges(fd));
  }

  ~RouteChanges() { close(fd_); }
  RouteChanges(const RouteChanges&) = delete;
  RouteChanges& operator=(const RouteChanges&) = delete;

  int fd() const { return fd_; }

  // Reads what waits, a bounded pass of it; true when the kernel told of a change (or lost
  // some of its messages, which may have been changes). Messages from any other sender are
  // dropped unread.
  bool drain() {
    bool changed = false;
    for (int i = 0; i < kMessagesPerPass; ++i) {
      sockaddr_nl sender{};
      socklen_t senderSize = sizeof sender;
      const ssize_t got = recvfrom(fd_, buffer_, sizeof buffer_, MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&sender), &senderSize);
      if (got < 0) {
        if (errno == ENOBUFS) {
          changed = true;
          continue;
        }
        if (errno == EINTR) continue;
        break;  // EAGAIN: nothing more waits
      }
      if (senderSize == sizeof sender && sender.nl_family == AF_NETLINK && sender.nl_pid == 0)
        changed = true;
    }
    return changed;
  }

 private:
  explicit RouteChanges(int fd) : fd_(fd) {}

  const int fd_;
  // Larger messages are cut short, which is harmless: only their arrival counts.
  char buffer_[8192];
};

// What the change handler and the queued callbacks share with the handle; they hold it weakly
// or briefly, so the handle can go while a poll is under way.
struct ReachabilityWatch {
  std::mutex mutex;
  NetworkReachabilityCallBack callback = nullptr;
  void* info = nullptr;
  // Bumped by every unschedule, so a callback queued before it is dropped.
  std::uint64_t generation = 0;
  // Flags that came while no callback was set, for the callback set next: the first reading
  // of a target scheduled before its callback is set is not lost.
  std::optional<NetworkReachabilityFlags> held;
};

// On the target's queue: hands the flags, or the held ones when none are given, to the
// callback of the target's current schedule, or holds them while there is no callback.
void deliver(NetworkReachabilityRef target, const std::shared_ptr<ReachabilityWatch>& watch,
             std::uint64_t generation, std::optional<NetworkReachabilityFlags> flags) {
  NetworkReachabilityCallBack callback = nullptr;
  void* info = nullptr;
  {
    std::lock_guard lock(watch->mutex);
    if (watch->generation != generation) return;
    if (!flags) flags = std::exchange(watch->held, std::nullopt);
    if (!flags) return;
    callback = watch->callback;
    info = watch->info;
    if (!callback) {
      watch->held = flags;
      return;
    }
    watch->held.reset();
  }
  callback(target, *flags, info);
}

// What a handle stands for. The header's handle type is never defined: callers hold this,
// seen through it, so that no type of this file has linkage.
struct ReachabilityTarget {
  std::string host;
  std::shared_ptr<ReachabilityWatch> watch = std::make_shared<ReachabilityWatch>();
  QueuePtr queue;
  std::shared_ptr<ReadSource> changes;
  std::shared_ptr<TimerSource> timer;
};

ReachabilityTarget* stateOf(NetworkReachabilityRef target) {
  return reinterpret_cast<ReachabilityTarget*>(target);
}

}  // namespace

std::optional<std::string> readRouteTable(const std::string& path) {
  auto bytes = readFile(path, kMaxRouteTableLength);
  if (!bytes) return std::nullopt;
  return bytes->toString();
}

RouteTables readRouteTables() {
  return {readRouteTable("/proc/net/route"), readRouteTable("/proc/net/ipv6_route")};
}

NetworkReachabilityFlags NetworkReachabilityFlagsForHost(std::string_view host,
                                                         std::string_view ipv4Routes,
                                                         std::string_view ipv6Routes) {
  if (isLoopbackHost(host))
    return kNetworkReachabilityFlagsReachable | kNetworkReachabilityFlagsIsLocalAddress |
           kNetworkReachabilityFlagsIsDirect;
  in_addr address{};
  const std::string text(host);
  if (inet_pton(AF_INET, text.c_str(), &address) == 1) return ipv4Flags(address.s_addr, ipv4Routes);
  return hasIPv4DefaultRoute(ipv4Routes) || hasIPv6DefaultRoute(ipv6Routes)
             ? kNetworkReachabilityFlagsReachable
             : 0;
}

NetworkReachabilityRef NetworkReachabilityCreateWithName(const char* host) {
  if (!host || !*host) return nullptr;
  auto* state = new ReachabilityTarget;
  state->host = host;
  return reinterpret_cast<NetworkReachabilityRef>(state);
}

bool NetworkReachabilitySetCallback(NetworkReachabilityRef target,
                                    NetworkReachabilityCallBack callback,
                                    const NetworkReachabilityContext* context) {
  if (!target) return false;
  ReachabilityTarget* const state = stateOf(target);
  bool holding = false;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(state->watch->mutex);
    state->watch->callback = callback;
    state->watch->info = callback && context ? context->info : nullptr;
    holding = callback && state->watch->held;
    generation = state->watch->generation;
  }
  // Queued behind any newer delivery, which then takes the place of the held flags.
  if (holding && state->queue) {
    state->queue->async([target, watch = state->watch, generation] {
      deliver(target, watch, generation, std::nullopt);
    });
  }
  return true;
}

bool NetworkReachabilityScheduleWithRunLoop(NetworkReachabilityRef target, QueuePtr queue) {
  if (!target || !queue) return false;
  ReachabilityTarget* const state = stateOf(target);
  if (state->queue) return false;
  state->queue = queue;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(state->watch->mutex);
    generation = state->watch->generation;
  }
  // Runs on the poll queue only, so the last flags need no lock.
  Task check = [target, weak = std::weak_ptr<ReachabilityWatch>(state->watch), queue, generation,
                host = state->host,
                lastFlags = std::make_shared<std::optional<NetworkReachabilityFlags>>()] {
    const auto watch = weak.lock();
    if (!watch) return;
    const NetworkReachabilityFlags flags = currentFlags(host);
    if (*lastFlags == flags) return;
    *lastFlags = flags;
    queue->async([target, watch, generation, flags] { deliver(target, watch, generation, flags); });
  };
  // Subscribed before the first reading, so that no change slips between the two.
  if (const auto routeChanges = RouteChanges::open()) {
    state->changes = ReadSource::create(routeChanges->fd(), pollQueue(), [routeChanges, check] {
      if (routeChanges->drain()) check();
    });
  }
  if (state->changes) {
    pollQueue()->async(check);
  } else {
    state->timer = TimerSource::create(pollQueue());
    state->timer->setTimer(0, kPollIntervalSeconds, kPollLeewaySeconds);
    state->timer->setEventHandler(std::move(check));
    state->timer->resume();
  }
  return true;
}

bool NetworkReachabilityUnscheduleFromRunLoop(NetworkReachabilityRef target,
                                              const QueuePtr& queue) {
  if (!target) return false;
  ReachabilityTarget* const state = stateOf(target);
  if (!state->queue || state->queue != queue) return false;
  {
    std::lock_guard lock(state->watch->mutex);
    ++state->watch->generation;
    state->watch->held.reset();
  }
  if (state->changes) state->changes->cancel();
  state->changes.reset();
  if (state->timer) state->timer->cancel();
  state->timer.reset();
  state->queue.reset();
  return true;
}

void NetworkReachabilityRelease(NetworkReachabilityRef target) {
  if (!target) return;
  ReachabilityTarget* const state = stateOf(target);
  if (state->queue) NetworkReachabilityUnscheduleFromRunLoop(target, state->queue);
  delete state;
}

}  // namespace platform
