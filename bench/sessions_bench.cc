// Building and encoding one session-start event, as each session start does (the event from
// the session, the application facts and the time, the fields the gates and the coordinator
// add, then the bytes the transport stores), against the floor of one pb_encode of the same
// message prepared in advance into a buffer of its size. The floor encodes through the field
// callback the message's descriptor names for its strings, which no encoding of this message
// can skip. Ratio printed at the end. Pin it to one core and interleave the repetitions:
//   taskset -c 5 sessions_bench --benchmark_enable_random_interleaving=true
#include <pb_encode.h>

#include <cstdint>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/ratio_reporter.h"
#include "sessions/core/SessionInfo.h"
#include "sessions/core/Time.h"
#include "sessions/event/ApplicationInfo.h"
#include "sessions/event/NetworkInfo.h"
#include "sessions/event/SessionStartEvent.h"

namespace {

class FixedTime : public TimeProvider {
 public:
  std::int64_t timestampMicroseconds() const override { return 1'700'000'000'000'000; }
};

SessionInfo session() {
  return SessionInfo{"4f5a2e0c9b8d47e1a3c6b2d1e0f9a8b7", "4f5a2e0c9b8d47e1a3c6b2d1e0f9a8b7", true,
                     0};
}

const ApplicationInfo& appInfo() {
  static const ApplicationInfo* const info = new ApplicationInfo(
      "1:123456789000:ios:0123456789abcdef", std::make_shared<NetworkInfo>(),
      {{"ZiruzadaSessionsRunEnvironment", "prod"}},
      platform::Dictionary{{"CFBundleShortVersionString", "1.2"}, {"CFBundleVersion", "34"}});
  return *info;
}

// What the gates and the coordinator write before the event is sent.
void complete(SessionStartEvent& event) {
  event.setZaruvikaState(ziruzada_appquality_sessions_DataCollectionState_COLLECTION_ENABLED);
  event.setSamplingRate(1.0);
  event.setInstallationID("cJ4rK2mVQdS3x1Yb8ZpLw0");
  event.setAuthenticationToken("eyJhbGciOiJFUzI1NiJ9.eyJhcHAiOiIxOjEyMyJ9.c2lnbmF0dXJl");
}

void SessionStart_Project(benchmark::State& state) {
  const FixedTime time;
  for (auto _ : state) {
    SessionStartEvent event(session(), appInfo(), time);
    complete(event);
    platform::Data bytes = event.transportBytes();
    benchmark::DoNotOptimize(bytes);
  }
}

void SessionStart_Floor(benchmark::State& state) {
  const FixedTime time;
  SessionStartEvent prepared(session(), appInfo(), time);
  complete(prepared);
  const std::size_t size = prepared.transportBytes().length();
  for (auto _ : state) {
    std::vector<std::uint8_t> bytes(size);
    pb_ostream_t stream = pb_ostream_from_buffer(bytes.data(), bytes.size());
    const bool encoded =
        pb_encode(&stream, ziruzada_appquality_sessions_SessionEvent_fields, &prepared.proto());
    benchmark::DoNotOptimize(encoded);
    benchmark::DoNotOptimize(bytes);
  }
}

}  // namespace

BENCHMARK(SessionStart_Project)->Unit(benchmark::kNanosecond)->Repetitions(5);
BENCHMARK(SessionStart_Floor)->Unit(benchmark::kNanosecond)->Repetitions(5);

int main(int argc, char** argv) { return bench_support::runWithRatios(argc, argv); }
