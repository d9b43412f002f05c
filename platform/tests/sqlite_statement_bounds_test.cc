// The bound on one run of a statement, with statements prepared and finalized one after the
// other as most stores do. Run in a plain build: there the allocator hands a finalized
// statement's memory to the next one at once, which is what the bound must not be fooled by
// (the sanitizers hold freed memory back, so addresses never repeat under them).
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "platform/sqlite_database.h"
#include "tests/support/temp_home.h"

namespace platform {
namespace {

class SQLiteStatementBoundsTest : public testing_support::TemporaryHomeTest {
 protected:
  ~SQLiteStatementBoundsTest() override {
    if (db_) sqlite3_close(db_);
  }
  sqlite3* db_ = nullptr;
};

TEST_F(SQLiteStatementBoundsTest, StatementsPreparedAgainAreBoundedEachOnItsOwn) {
  ASSERT_EQ(openSQLiteDatabase((home_.path() / "store.db").string(), SQLiteOpenOptions{}, &db_),
            SQLITE_OK);
  // Each run is a few million steps, well within the bound; together they go far past it.
  const char* sql = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
                    "LIMIT 300000) SELECT count(*) FROM c";
  std::int64_t steps = 0;
  std::set<sqlite3_stmt*> seen;
  int runs = 0;
  int reused = 0;
  while (steps <= 2 * kSQLiteStatementStepBudget) {
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr), SQLITE_OK);
    if (!seen.insert(statement).second) ++reused;
    ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW)
        << "run " << runs << " after " << steps << " steps: " << sqlite3_errmsg(db_);
    EXPECT_EQ(sqlite3_column_int64(statement, 0), 300000);
    steps += sqlite3_stmt_status(statement, SQLITE_STMTSTATUS_VM_STEP, 0);
    sqlite3_finalize(statement);
    ++runs;
  }
  // Without repeated addresses this case would show nothing.
  EXPECT_GT(reused, 0) << "the allocator gave every statement new memory";

  // One run past the bound is still stopped after all that.
  sqlite3_stmt* endless = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db_,
                               "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
                               "SELECT count(*) FROM c",
                               -1, &endless, nullptr),
            SQLITE_OK);
  EXPECT_EQ(sqlite3_step(endless), SQLITE_INTERRUPT);
  sqlite3_finalize(endless);
}

}  // namespace
}  // namespace platform
