// One event evaluated against 10, 100 and 1000 audiences of 10 dynamic event filters each, as a
// bundle evaluates its events: the filters stored in a real database, inside the bundle's
// transaction and evaluation pass, with one timestamp cache. Every filter is evaluated at every
// event (dynamic filters are, also once true) and half of them are true, so every audience's
// result row changes at every event and is stored again. An iteration is 20 events, so its
// time in milliseconds times 50 is the microseconds per event.
//
// Against two floors written apart from the project, on the same definitions and values:
// - "_Floor" (definitions decoded once): what the product must do for each event, in the least
//   code: every filter compared as its definition says (an integer parameter against a
//   threshold parsed once; a string parameter prefix- or exact-matched under Unicode simple
//   case folding), each audience's bit words and dynamic times brought up to date, its result
//   row read once per bundle and, where it changed, encoded and stored again per event with a
//   prepared statement, in one exclusive transaction per bundle, in a database file of its own.
// - "_PlainStructs": the comparisons and bit words alone, on plain structs with thresholds
//   parsed once: no rows, no storage.
// And, at 100 audiences, "_OwnComparisons": the earlier reference, the project's own message
// comparisons called on the same values; it is not a floor, and is there for the ratio that was
// reported against it.
#include <sqlite3.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <benchmark/benchmark.h>

#include "analytics/audiences/audiences/APMAudience.h"
#include "analytics/audiences/audiences/APMAudienceComparisons.h"
#include "analytics/audiences/tests/audience_test_support.h"
#include "analytics/data/configuration/APMPersistedConfig.h"
#include "analytics/data/database/APMDatabase.h"
#include "analytics/data/model/APMValue.h"
#include "analytics/messages/APMServices.h"
#include "bench/ratio_reporter.h"
#include "tests/support/temp_home.h"

namespace {

constexpr int kFiltersPerAudience = 10;
// Events per timed iteration, all in one transaction as a bundle evaluates them.
constexpr int kEventsPerIteration = 20;
const char* const kEventName = "level_up";
constexpr double kFirstEventTime = 1700000000;

class SilentMonitor : public APMMonitorLogging {
 public:
  void logWithLevel(std::int64_t, std::int64_t, const std::optional<std::string>&,
                    const platform::Array&) override {}
  bool isDebugModeEnabled() const override { return false; }
};

// ---- The definitions, as data both sides are made from

// Filter f of every audience: even ones a number filter on "score" (greater than f * 10),
// odd ones a string filter on "level" (begins with or equals "gold", without case), so that
// both comparison paths and both outcomes are exercised.
struct FilterSpec {
  bool number;
  std::int32_t type;
  std::string value;
  const char* parameter;
};

FilterSpec specAt(int f) {
  using namespace audience_test;
  if (f % 2 == 0) return {true, kGreater, std::to_string(f * 10), "score"};
  return {false, f % 4 == 1 ? kBeginsWith : kExact, "gold", "level"};
}

constexpr std::int64_t kScore = 42;
const char* const kLevel = "golden";

// ---- The project

std::shared_ptr<APMPBFilter> parameterFilterAt(int f) {
  using namespace audience_test;
  const FilterSpec spec = specAt(f);
  if (spec.number) return parameterFilter(spec.parameter, numberFilter(spec.type, spec.value), {});
  return parameterFilter(spec.parameter, nullptr, stringFilter(spec.type, spec.value));
}

const platform::Dictionary& eventParameters() {
  static const auto* const parameters = new platform::Dictionary{
      {"score", platform::Value(APMValue::initWithInt64(kScore))},
      {"level", platform::Value(APMValue::initWithString(platform::Value(kLevel)))}};
  return *parameters;
}

struct Fixture {
  testing_support::TemporaryHome home;
  std::shared_ptr<APMDatabase> database;
  std::shared_ptr<APMAudience> audience;

  explicit Fixture(int audiences) {
    APMServicesSetMonitor(std::make_shared<SilentMonitor>());
    database = APMDatabase::initWithDatabaseName(
        "audience-bench.sql", APMPersistedConfig::initWithSuiteName("audience-bench"), nullptr);
    audience = APMAudience::initWithDatabase(database);
    // Stored as rows: a configuration holds at most 500 audiences.
    std::vector<APMEventFilterPtr> filters;
    for (int a = 0; a < audiences; ++a) {
      for (int f = 0; f < kFiltersPerAudience; ++f) {
        auto message = audience_test::eventFilter(f, kEventName, {parameterFilterAt(f)}, nullptr,
                                                  {.dynamic = true});
        auto filter = std::make_shared<APMEventFilter>();
        filter->audienceID = a;
        filter->filterID = f;
        filter->eventName = kEventName;
        filter->data = message->protoBuffer().value();
        filter->dynamic = true;
        filters.push_back(filter);
      }
    }
    database->performTransaction([&] { return database->updateEventFilters(filters, nullptr); });
  }
};

void EventEvaluated_Project(benchmark::State& state, int audiences) {
  Fixture fixture(audiences);
  double time = kFirstEventTime;
  const auto bundle = [&](int events) {
    fixture.database->performTransaction([&] {
      const APMAudience::EvaluationPass pass(fixture.audience);
      APMAudienceTimestampsCache cache;
      for (int i = 0; i < events; ++i)
        fixture.audience->evaluateFiltersForEventName(kEventName, eventParameters(), nullptr,
                                                      time += 1, &cache);
      return true;
    });
  };
  // The definitions are decoded at the first event after they change, once: the floors decode
  // theirs before they are timed too.
  bundle(1);
  for (auto _ : state) bundle(kEventsPerIteration);
}

void EventEvaluated_OwnComparisons(benchmark::State& state, int audiences) {
  std::vector<std::shared_ptr<APMPBFilter>> filters;
  for (int a = 0; a < audiences; ++a)
    for (int f = 0; f < kFiltersPerAudience; ++f) filters.push_back(parameterFilterAt(f));
  const auto score = APMValueOf(eventParameters()["score"]);
  const auto level = APMValueOf(eventParameters()["level"]);
  for (auto _ : state) {
    for (int i = 0; i < kEventsPerIteration; ++i) {
      for (std::size_t f = 0; f < filters.size(); ++f)
        benchmark::DoNotOptimize(
            APMEvaluateFilter(filters[f].get(), (f % 2 == 0 ? score : level).get()));
    }
  }
}

// ---- The floors

namespace bare {

// Text as Unicode simple case folding compares it: code points folded one by one.
std::u32string folded(std::string_view utf8) {
  std::u32string points;
  points.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    const auto byte = static_cast<unsigned char>(utf8[i]);
    if (byte < 0x80) {
      points.push_back(static_cast<char32_t>(byte >= 'A' && byte <= 'Z' ? byte + 32 : byte));
      ++i;
      continue;
    }
    UChar32 c = 0;
    const int length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
    c = byte & (0x3F >> (length - 1));
    for (int k = 1; k < length && i + static_cast<std::size_t>(k) < utf8.size(); ++k)
      c = (c << 6) | (static_cast<unsigned char>(utf8[i + static_cast<std::size_t>(k)]) & 0x3F);
    points.push_back(static_cast<char32_t>(u_foldCase(c, U_FOLD_CASE_DEFAULT)));
    i += static_cast<std::size_t>(length);
  }
  return points;
}

// A leaf filter decoded once: its audience, its parameter and its comparison.
struct Filter {
  std::int32_t audienceID;
  std::int32_t filterID;
  std::string parameter;
  bool number;
  std::int32_t type;
  std::int64_t threshold;
  std::u32string expression;
};

std::vector<Filter> filters(int audiences) {
  std::vector<Filter> result;
  for (int a = 0; a < audiences; ++a) {
    for (int f = 0; f < kFiltersPerAudience; ++f) {
      const FilterSpec spec = specAt(f);
      Filter filter{a, f, spec.parameter, spec.number, spec.type, 0, {}};
      if (spec.number) {
        filter.threshold = std::stoll(spec.value);
      } else {
        filter.expression = folded(spec.value);
      }
      result.push_back(std::move(filter));
    }
  }
  return result;
}

// The event's parameters, each string one folded once per event.
struct Parameter {
  std::variant<std::int64_t, std::u32string> value;
};
using Parameters = std::map<std::string, Parameter, std::less<>>;

Parameters eventParameters() { return {{"score", {kScore}}, {"level", {folded(kLevel)}}}; }

// Whether the filter holds for the parameters; none when it cannot be compared.
std::optional<bool> compare(const Filter& filter, const Parameters& parameters) {
  const auto found = parameters.find(filter.parameter);
  if (found == parameters.end()) return std::nullopt;
  using namespace audience_test;
  if (filter.number) {
    const auto* value = std::get_if<std::int64_t>(&found->second.value);
    if (value == nullptr) return std::nullopt;
    switch (filter.type) {
    case kLess:
      return *value < filter.threshold;
    case kGreater:
      return *value > filter.threshold;
    case kEqual:
      return *value == filter.threshold;
    default:
      return std::nullopt;
    }
  }
  const auto* text = std::get_if<std::u32string>(&found->second.value);
  if (text == nullptr) return std::nullopt;
  if (filter.type == kBeginsWith) return text->starts_with(filter.expression);
  return *text == filter.expression;
}

// One audience's result: its bit words and the times of its dynamic filters.
struct Result {
  std::vector<std::uint64_t> status;
  std::vector<std::uint64_t> results;
  std::vector<std::pair<std::int32_t, double>> times;  // by filter id

  // An event filter's result: true stays true, and a true one records its time.
  void set(std::int32_t filterID, bool value, double time) {
    const auto word = static_cast<std::size_t>(filterID / 64);
    if (status.size() <= word) {
      status.resize(word + 1);
      results.resize(word + 1);
    }
    const std::uint64_t bit = std::uint64_t{1} << (filterID % 64);
    status[word] |= bit;
    if (!value) return;
    results[word] |= bit;
    auto at = std::lower_bound(times.begin(), times.end(), filterID,
                               [](const auto& entry, std::int32_t id) { return entry.first < id; });
    if (at == times.end() || at->first != filterID) {
      times.insert(at, {filterID, time});
    } else if (time > at->second) {
      at->second = time;
    }
  }
};

void varint(std::string& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

// ResultData: status (1) and results (2) word by word, then each dynamic time (3) as a message
// of its filter id (1) and whole seconds (2).
std::string encoded(const Result& result) {
  std::string out;
  for (const std::uint64_t word : result.status) {
    out.push_back(0x08);
    varint(out, word);
  }
  for (const std::uint64_t word : result.results) {
    out.push_back(0x10);
    varint(out, word);
  }
  std::string entry;
  for (const auto& [filterID, time] : result.times) {
    entry.clear();
    entry.push_back(0x08);
    varint(entry, static_cast<std::uint64_t>(static_cast<std::int64_t>(filterID)));
    entry.push_back(0x10);
    varint(entry, static_cast<std::uint64_t>(static_cast<std::int64_t>(time)));
    out.push_back(0x1a);
    varint(out, entry.size());
    out += entry;
  }
  return out;
}

std::optional<std::uint64_t> readVarint(std::string_view& in) {
  std::uint64_t value = 0;
  for (int shift = 0; shift < 64 && !in.empty(); shift += 7) {
    const auto byte = static_cast<unsigned char>(in.front());
    in.remove_prefix(1);
    value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
    if (byte < 0x80) return value;
  }
  return std::nullopt;
}

Result decoded(std::string_view in) {
  Result result;
  while (!in.empty()) {
    const auto tag = readVarint(in);
    if (!tag) break;
    if (*tag == 0x08 || *tag == 0x10) {
      const auto word = readVarint(in);
      if (!word) break;
      (*tag == 0x08 ? result.status : result.results).push_back(*word);
    } else if (*tag == 0x1a) {
      const auto length = readVarint(in);
      if (!length || *length > in.size()) break;
      std::string_view entry = in.substr(0, *length);
      in.remove_prefix(*length);
      std::int32_t filterID = 0;
      double time = 0;
      while (!entry.empty()) {
        const auto field = readVarint(entry);
        const auto value = field ? readVarint(entry) : std::nullopt;
        if (!value) break;
        if (*field == 0x08) filterID = static_cast<std::int32_t>(*value);
        if (*field == 0x10) time = static_cast<double>(static_cast<std::int64_t>(*value));
      }
      result.times.emplace_back(filterID, time);
    } else {
      break;
    }
  }
  return result;
}

// A result row as the bundle has it: read once, then kept up to date.
struct Row {
  Result result;
  std::string stored;
  std::optional<std::string> previous;
};

class Store {
 public:
  explicit Store(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK ||
        sqlite3_exec(db_,
                     "CREATE TABLE IF NOT EXISTS audience_filter_values (audience_id INTEGER NOT "
                     "NULL PRIMARY KEY, current_results BLOB, previous_results BLOB)",
                     nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db_,
                           "SELECT current_results, previous_results FROM audience_filter_values "
                           "WHERE audience_id = ?",
                           -1, &read_, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db_,
                           "INSERT OR REPLACE INTO audience_filter_values (audience_id, "
                           "current_results, previous_results) VALUES (?, ?, ?)",
                           -1, &write_, nullptr) != SQLITE_OK) {
      failed_ = true;
    }
  }
  ~Store() {
    sqlite3_finalize(read_);
    sqlite3_finalize(write_);
    sqlite3_close(db_);
  }
  bool failed() const { return failed_; }

  bool begin() {
    return sqlite3_exec(db_, "BEGIN EXCLUSIVE TRANSACTION", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  bool end() {
    return sqlite3_exec(db_, "END TRANSACTION", nullptr, nullptr, nullptr) == SQLITE_OK;
  }

  Row read(std::int32_t audienceID) {
    Row row;
    sqlite3_bind_int64(read_, 1, audienceID);
    if (sqlite3_step(read_) == SQLITE_ROW) {
      const auto* bytes = static_cast<const char*>(sqlite3_column_blob(read_, 0));
      row.stored.assign(bytes != nullptr ? bytes : "",
                        static_cast<std::size_t>(sqlite3_column_bytes(read_, 0)));
      if (sqlite3_column_type(read_, 1) == SQLITE_BLOB) {
        row.previous.emplace(static_cast<const char*>(sqlite3_column_blob(read_, 1)),
                             static_cast<std::size_t>(sqlite3_column_bytes(read_, 1)));
      }
      row.result = decoded(row.stored);
    }
    sqlite3_reset(read_);
    return row;
  }

  bool write(std::int32_t audienceID, const Row& row) {
    sqlite3_bind_int64(write_, 1, audienceID);
    sqlite3_bind_blob(write_, 2, row.stored.data(), static_cast<int>(row.stored.size()),
                      SQLITE_STATIC);
    if (row.previous) {
      sqlite3_bind_blob(write_, 3, row.previous->data(), static_cast<int>(row.previous->size()),
                        SQLITE_STATIC);
    } else {
      sqlite3_bind_null(write_, 3);
    }
    const bool done = sqlite3_step(write_) == SQLITE_DONE;
    sqlite3_reset(write_);
    return done;
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* read_ = nullptr;
  sqlite3_stmt* write_ = nullptr;
  bool failed_ = false;
};

// The floor's encoding must be the product's: checked once, outside the timed work.
bool encodesAsTheProject() {
  Result result;
  result.set(0, true, 100.7);
  result.set(1, false, 101);
  result.set(2, true, 102.2);
  return encoded(result) ==
         audience_test::resultData({0b111}, {0b101}, {{0, 100}, {2, 102}}).toString();
}

}  // namespace bare

void EventEvaluated_Floor(benchmark::State& state, int audiences) {
  testing_support::TemporaryHome home;
  if (!bare::encodesAsTheProject()) {
    state.SkipWithError("the floor does not encode results as the project does");
    return;
  }
  bare::Store store((home.path() / "audience-floor.sql").string());
  if (store.failed()) {
    state.SkipWithError("the floor's database did not open");
    return;
  }
  const std::vector<bare::Filter> filters = bare::filters(audiences);
  double time = kFirstEventTime;
  for (auto _ : state) {
    if (!store.begin()) state.SkipWithError("no transaction");
    std::map<std::int32_t, bare::Row> rows;
    for (int i = 0; i < kEventsPerIteration; ++i) {
      time += 1;
      const bare::Parameters parameters = bare::eventParameters();
      std::vector<std::int32_t> touched;
      for (const bare::Filter& filter : filters) {
        auto at = rows.find(filter.audienceID);
        if (at == rows.end())
          at = rows.emplace(filter.audienceID, store.read(filter.audienceID)).first;
        const std::optional<bool> result = bare::compare(filter, parameters);
        if (!result) continue;
        at->second.result.set(filter.filterID, *result, time);
        if (touched.empty() || touched.back() != filter.audienceID)
          touched.push_back(filter.audienceID);
      }
      for (const std::int32_t audienceID : touched) {
        bare::Row& row = rows[audienceID];
        std::string bytes = bare::encoded(row.result);
        if (bytes == row.stored) continue;
        row.stored = std::move(bytes);
        if (!store.write(audienceID, row)) state.SkipWithError("the write failed");
      }
    }
    if (!store.end()) state.SkipWithError("no commit");
  }
}

void EventEvaluated_PlainStructs(benchmark::State& state, int audiences) {
  const std::vector<bare::Filter> filters = bare::filters(audiences);
  std::vector<bare::Result> results(static_cast<std::size_t>(audiences));
  double time = kFirstEventTime;
  for (auto _ : state) {
    for (int i = 0; i < kEventsPerIteration; ++i) {
      time += 1;
      const bare::Parameters parameters = bare::eventParameters();
      for (const bare::Filter& filter : filters) {
        const std::optional<bool> result = bare::compare(filter, parameters);
        if (result)
          results[static_cast<std::size_t>(filter.audienceID)].set(filter.filterID, *result, time);
      }
    }
    benchmark::DoNotOptimize(results.data());
  }
}

const bool kRegistered = [] {
  for (const int audiences : {10, 100, 1000}) {
    const std::string work = "EventEvaluated" + std::to_string(audiences);
    benchmark::RegisterBenchmark((work + "_Project").c_str(), EventEvaluated_Project, audiences)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((work + "_Floor").c_str(), EventEvaluated_Floor, audiences)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((work + "_PlainStructs").c_str(), EventEvaluated_PlainStructs,
                                 audiences)
        ->Unit(benchmark::kMillisecond);
    if (audiences == 100) {
      benchmark::RegisterBenchmark((work + "_OwnComparisons").c_str(),
                                   EventEvaluated_OwnComparisons, audiences)
          ->Unit(benchmark::kMillisecond);
    }
  }
  return true;
}();

}  // namespace

int main(int argc, char** argv) { return bench_support::runWithRatios(argc, argv); }
