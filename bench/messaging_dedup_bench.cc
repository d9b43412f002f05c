// The de-duplication query of a silent push with 1,000, 10,000 and 100,000 silent-push
// records stored, against one prepared SELECT on an indexed column of a plain SQLite table
// holding the same identifiers with the same columns.
//   Query<n>: querySyncMessageWithRmqID for a stored identifier (on the store's queue: its
//   kept statement bound, stepped and reset, the record built).
//   DuplicatePush<n>: didReceiveAPNSSyncMessage for a stored identifier that already has its
//   push flag, so nothing is written: the query and the answer.
// The floor keeps its statement prepared, binds the identifier, steps and reads the row's four
// columns, and resets.
#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/ratio_reporter.h"
#include "messaging/common/ZIRMessagingDirectories.h"
#include "messaging/rmq/ZIRMessagingRmqManager.h"
#include "messaging/rmq/ZIRMessagingSyncMessageManager.h"
#include "tests/support/temp_home.h"

namespace {

constexpr int kSizes[] = {1'000, 10'000, 100'000};
constexpr std::int64_t kExpiry = 4'000'000'000;

std::string identifier(int index) { return "0:1700000000%" + std::to_string(index) + "abcdef"; }

// The identifier of the n-th look-up: spread over the whole table.
int lookup(std::int64_t n, int stored) { return static_cast<int>((n * 7919) % stored); }

void execOrDie(sqlite3* db, const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    std::fprintf(stderr, "%s: %s\n", sql, error ? error : "");
    std::abort();
  }
}

// The same rows written straight into a table, in one transaction.
void fill(sqlite3* db, const char* table, int stored) {
  execOrDie(db, "BEGIN");
  sqlite3_stmt* insert = nullptr;
  const std::string sql = std::string("INSERT INTO ") + table +
                          " (rmq_id, expiration_ts, apns_recv, mcs_recv) VALUES (?, ?, 1, 0)";
  sqlite3_prepare_v2(db, sql.c_str(), -1, &insert, nullptr);
  for (int i = 0; i < stored; ++i) {
    const std::string id = identifier(i);
    sqlite3_bind_text(insert, 1, id.c_str(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert, 2, kExpiry);
    if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  execOrDie(db, "COMMIT");
}

// One store and one floor table holding the same `stored` rows.
struct Tables {
  std::shared_ptr<ZIRMessagingRmqManager> store;
  std::unique_ptr<ZIRMessagingSyncMessageManager> syncMessages;
  sqlite3* floorDatabase = nullptr;
  sqlite3_stmt* floorQuery = nullptr;
  int stored = 0;

  Tables(const std::filesystem::path& home, int rows) : stored(rows) {
    const std::string name = "rmq" + std::to_string(rows);
    // The store makes its file, tables and index, then the rows go in directly.
    ZIRMessagingRmqManager::initWithDatabaseName(name).reset();
    sqlite3* db = nullptr;
    sqlite3_open(ZIRMessagingRmqManager::pathForDatabaseWithName(name).c_str(), &db);
    fill(db, "incomingSyncMessages", rows);
    sqlite3_close(db);
    store = ZIRMessagingRmqManager::initWithDatabaseName(name);
    syncMessages = std::make_unique<ZIRMessagingSyncMessageManager>(store);

    const std::string floorPath = (home / ("floor" + std::to_string(rows) + ".sqlite")).string();
    sqlite3_open(floorPath.c_str(), &floorDatabase);
    execOrDie(floorDatabase, "CREATE TABLE sync (_id INTEGER PRIMARY KEY, rmq_id TEXT, "
                             "expiration_ts INTEGER, apns_recv INTEGER, mcs_recv INTEGER)");
    execOrDie(floorDatabase, "CREATE INDEX sync_rmq_id ON sync (rmq_id)");
    fill(floorDatabase, "sync", rows);
    sqlite3_prepare_v2(floorDatabase,
                       "SELECT rmq_id, expiration_ts, apns_recv, mcs_recv FROM sync WHERE "
                       "rmq_id = ?",
                       -1, &floorQuery, nullptr);
  }
};

struct Fixture {
  testing_support::TemporaryHome home;
  std::map<int, std::unique_ptr<Tables>> bySize;

  Fixture() {
    home.useBundle({});
    ZIRMessagingDirectories::setupFileManagerSubDirectory();
  }
  Tables& tables(int rows) {
    auto& made = bySize[rows];
    if (!made) made = std::make_unique<Tables>(home.path(), rows);
    return *made;
  }
};

Tables& tables(int rows) {
  static Fixture* const instance = new Fixture();
  return instance->tables(rows);
}

void QueryProject(benchmark::State& state, int rows) {
  Tables& t = tables(rows);
  auto& store = *t.store;
  std::int64_t n = 0;
  for (auto _ : state) {
    auto found = store.querySyncMessageWithRmqID(identifier(lookup(n++, t.stored)));
    if (!found) state.SkipWithError("a stored identifier was not found");
    benchmark::DoNotOptimize(found);
  }
}

void DuplicatePushProject(benchmark::State& state, int rows) {
  Tables& t = tables(rows);
  auto& syncMessages = *t.syncMessages;
  std::int64_t n = 0;
  for (auto _ : state) {
    platform::Dictionary message;
    message.set(kZIRMessagingSyncMessageIDKey, identifier(lookup(n++, t.stored)));
    const bool duplicate = syncMessages.didReceiveAPNSSyncMessage(message);
    if (!duplicate) state.SkipWithError("a stored identifier was taken for new");
    benchmark::DoNotOptimize(duplicate);
  }
}

void IndexedSelect(benchmark::State& state, int rows) {
  Tables& t = tables(rows);
  sqlite3_stmt* query = t.floorQuery;
  std::int64_t n = 0;
  for (auto _ : state) {
    const std::string id = identifier(lookup(n++, t.stored));
    sqlite3_bind_text(query, 1, id.c_str(), static_cast<int>(id.size()), SQLITE_STATIC);
    bool found = false;
    std::string rmqID;
    std::int64_t expiry = 0;
    bool apns = false, mcs = false;
    while (sqlite3_step(query) == SQLITE_ROW) {
      rmqID.assign(reinterpret_cast<const char*>(sqlite3_column_text(query, 0)),
                   static_cast<std::size_t>(sqlite3_column_bytes(query, 0)));
      expiry = sqlite3_column_int64(query, 1);
      apns = sqlite3_column_int64(query, 2) != 0;
      mcs = sqlite3_column_int64(query, 3) != 0;
      found = true;
    }
    sqlite3_reset(query);
    if (!found) state.SkipWithError("a stored identifier was not found");
    benchmark::DoNotOptimize(rmqID);
    benchmark::DoNotOptimize(expiry);
    benchmark::DoNotOptimize(apns);
    benchmark::DoNotOptimize(mcs);
  }
}

// "<work><rows>_Project" beside "<work><rows>_Floor", so that each size gets its own ratio.
void registerAll() {
  for (const int rows : kSizes) {
    const std::string size = std::to_string(rows);
    benchmark::RegisterBenchmark(("Query" + size + "_Project").c_str(), QueryProject, rows)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("Query" + size + "_Floor").c_str(), IndexedSelect, rows)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("DuplicatePush" + size + "_Project").c_str(),
                                 DuplicatePushProject, rows)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("DuplicatePush" + size + "_Floor").c_str(), IndexedSelect, rows)
        ->UseRealTime();
  }
}

}  // namespace

int main(int argc, char** argv) {
  registerAll();
  return bench_support::runWithRatios(argc, argv);
}
