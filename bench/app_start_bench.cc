// What starting the application costs until its window is on the screen and drawn, against a
// minimal Qt program that shows one window. Each start runs on a private X server (Xvfb),
// with the real platform plugin a desktop uses: the offscreen one never maps a window. The
// bench is an X client of that server: it sees each window the child creates on the root
// window, the one it maps, and the first drawing into it (damage extension), which is when a
// user sees the window. Events, not polling, so the times are those of the server. Counters:
// the child's peak resident memory and its processor time (all threads) at that moment, and
// the time until the window was mapped.
//
// On a loaded machine the starts are compared with each child held to one processor, so that
// the work of all its threads competes for that one as it would on a small machine; set
// APP_START_CPU to the processor's number. Product and floor are best run interleaved, one
// start of each in turn, for example:
//   for i in $(seq 30); do for w in Project Floor; do APP_START_CPU=5 app_start_bench
//     --benchmark_filter="^StartToWindow_$w/" --benchmark_min_time=0.001; done; done
// (one line).
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/ratio_reporter.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_home.h"

// Last: its macros (None, Status, ...) would rename words of the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>

namespace app_start_bench {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::seconds kStartLimit{30};

extern "C" int ignoreXErrors(Display*, XErrorEvent*) { return 0; }

// An Xvfb of our own for the whole program, and our connection to it watching the root window.
class XServer {
 public:
  static XServer& shared() {
    static XServer server;
    return server;
  }
  ~XServer() {
    if (display_) XCloseDisplay(display_);
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  Display* display() const { return display_; }
  const std::string& name() const { return name_; }
  bool isDamage(const XEvent& event) const { return event.type == damageEvents_ + XDamageNotify; }

 private:
  XServer() {
    // The server writes the number of the display it chose on the descriptor it is given.
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("no pipe for the X server");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], 3);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> arguments = {"Xvfb",         "-displayfd", "3",   "-screen", "0",
                                          "1280x1024x24", "-nolisten",  "tcp", "-noreset"};
    std::vector<char*> pointers;
    for (std::string& argument : arguments) pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    const int spawned = ::posix_spawnp(&pid_, "Xvfb", &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ends[1]);
    if (spawned != 0) {
      ::close(ends[0]);
      throw std::runtime_error("cannot start Xvfb");
    }
    std::string number;
    char c = 0;
    while (::read(ends[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(ends[0]);
    name_ = ":" + number;
    display_ = number.empty() ? nullptr : XOpenDisplay(name_.c_str());
    int errors = 0;
    if (!display_ || !XDamageQueryExtension(display_, &damageEvents_, &errors)) {
      throw std::runtime_error("no X server with the damage extension");
    }
    // Windows of a child that is gone may still be named in a request.
    XSetErrorHandler(&ignoreXErrors);
    XSelectInput(display_, DefaultRootWindow(display_), SubstructureNotifyMask);
    XFlush(display_);
  }

  pid_t pid_ = -1;
  std::string name_;
  Display* display_ = nullptr;
  int damageEvents_ = 0;
};

// The next event of the connection, or none once the deadline has passed.
std::optional<XEvent> nextEvent(Display* display, Clock::time_point deadline) {
  while (!XPending(display)) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd ready{ConnectionNumber(display), POLLIN, 0};
    ::poll(&ready, 1, static_cast<int>(left));
  }
  XEvent event;
  XNextEvent(display, &event);
  return event;
}

long peakResidentKilobytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// User and system time of all the process's threads so far.
double cpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  // The fields after the command name, which is in parentheses and may hold spaces.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long ticks = 0;
  for (int index = 3; index <= 15 && fields >> field; ++index) {
    if (index == 14 || index == 15) ticks += std::strtol(field.c_str(), nullptr, 10);
  }
  return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Holds the child to the processor APP_START_CPU names, if any. The spawn returns once the
// child runs the program, so only its first instructions, before any thread of its own, may
// run elsewhere.
void pinToChosenProcessor(pid_t pid) {
  static const int chosen = [] {
    const char* value = std::getenv("APP_START_CPU");
    return value && *value ? std::atoi(value) : -1;
  }();
  if (chosen < 0) return;
  cpu_set_t processors;
  CPU_ZERO(&processors);
  CPU_SET(chosen, &processors);
  if (::sched_setaffinity(pid, sizeof processors, &processors) != 0) {
    throw std::runtime_error("cannot hold the child to processor " + std::to_string(chosen));
  }
}

struct Start {
  double drawnSeconds = 0;
  double mappedSeconds = 0;
  long peakKilobytes = 0;
  double cpuSeconds = 0;
};

// Starts the program and waits for its first window to be mapped and drawn into; then ends it
// and waits for the server to take its windows away, so the next start begins on a clean
// screen.
Start startOnce(const std::string& program, const std::vector<std::string>& arguments) {
  XServer& server = XServer::shared();
  Display* display = server.display();
  const std::string unused = "http://127.0.0.1:9";
  const std::map<std::string, std::string> environment = {
      {"DISPLAY", server.name()},
      {"QT_QPA_PLATFORM", "xcb"},
      {"VILMO_NAMING_SERVICE_URL", unused},
      {"RERORA_ANALYTICS_SERVICE_HOST", unused},
      {"RERORA_ALTERNATIVE_ANALYTICS_SERVICE_HOST", unused},
      {"RERORA_AD_SERVICES_HOST", unused},
      {"RERORA_AD_ATTRIBUTION_HOST", unused},
      {"RERORA_INSTALLATIONS_SERVICE_URL", unused},
      {"RERORA_SETTINGS_SERVICE_URL", unused},
      {"RERORA_TRANSPORT_KCT_UPLOAD_URL", unused},
      {"RERORA_TRANSPORT_FLL_UPLOAD_URL", unused},
      {"RERORA_TRANSPORT_CSH_UPLOAD_URL", unused}};

  const Clock::time_point begin = Clock::now();
  const Clock::time_point deadline = begin + kStartLimit;
  testing_support::RunningChild child(program, arguments, environment);
  pinToChosenProcessor(child.pid());
  std::set<Window> created;
  Window mapped = 0;
  Start start;
  for (;;) {
    const std::optional<XEvent> event = nextEvent(display, deadline);
    if (!event) throw std::runtime_error("no window drawn in time: " + child.output());
    const Clock::time_point now = Clock::now();
    if (event->type == CreateNotify) {
      created.insert(event->xcreatewindow.window);
      XDamageCreate(display, event->xcreatewindow.window, XDamageReportNonEmpty);
      XFlush(display);
    } else if (event->type == MapNotify && !mapped && created.count(event->xmap.window)) {
      mapped = event->xmap.window;
      start.mappedSeconds = std::chrono::duration<double>(now - begin).count();
    } else if (server.isDamage(*event) && mapped &&
               reinterpret_cast<const XDamageNotifyEvent&>(*event).drawable == mapped) {
      start.drawnSeconds = std::chrono::duration<double>(now - begin).count();
      break;
    }
  }
  // Held where it is before it is looked at: the start goes on after its first frame, and on a
  // busy machine a slower look would count more of it.
  child.sendSignal(SIGSTOP);
  start.peakKilobytes = peakResidentKilobytes(child.pid());
  start.cpuSeconds = cpuSeconds(child.pid());
  child.sendSignal(SIGKILL);
  child.waitForExit(10);
  const Clock::time_point cleared = Clock::now() + kStartLimit;
  for (;;) {
    const std::optional<XEvent> event = nextEvent(display, cleared);
    if (!event || (event->type == DestroyNotify && event->xdestroywindow.window == mapped)) break;
  }
  return start;
}

void measureStarts(benchmark::State& state, const std::string& program,
                   const std::vector<std::string>& arguments = {}) {
  testing_support::TemporaryHome home;
  try {
    // The first start of a home sets up its stores: what is measured is every start after.
    startOnce(program, arguments);
    double mapped = 0;
    double cpu = 0;
    long peak = 0;
    for (auto _ : state) {
      const Start start = startOnce(program, arguments);
      state.SetIterationTime(start.drawnSeconds);
      mapped += start.mappedSeconds;
      peak += start.peakKilobytes;
      cpu += start.cpuSeconds;
    }
    const double starts = static_cast<double>(state.iterations());
    state.counters["peak_rss_kB"] = static_cast<double>(peak) / starts;
    state.counters["mapped_us"] = mapped * 1e6 / starts;
    state.counters["child_cpu_us"] = cpu * 1e6 / starts;
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
  }
}

}  // namespace app_start_bench

namespace {

void StartToWindow_Project(benchmark::State& state) {
  app_start_bench::measureStarts(state, VILMO_EXECUTABLE);
}

void StartToWindow_Floor(benchmark::State& state) {
  app_start_bench::measureStarts(state, APP_START_FLOOR);
}

// The same start against a floor that also loads a font and draws a line of text and a menu
// bar, as the application's first screen must: what is left of the ratio is the application's.
void StartToTextWindow_Project(benchmark::State& state) {
  app_start_bench::measureStarts(state, VILMO_EXECUTABLE);
}

void StartToTextWindow_Floor(benchmark::State& state) {
  app_start_bench::measureStarts(state, APP_START_FLOOR, {"--text"});
}

}  // namespace

BENCHMARK(StartToWindow_Project)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(StartToWindow_Floor)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(StartToTextWindow_Project)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(StartToTextWindow_Floor)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) { return bench_support::runWithRatios(argc, argv); }
