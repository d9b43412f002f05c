// Runs SQL on a connection beside the code under test, to set up or damage a database, and
// counts what a connection compiles.
#pragma once

#include <sqlite3.h>

#include <string>

#include <gtest/gtest.h>

namespace analytics_test {

inline testing::AssertionResult executedSQL(sqlite3* db, const std::string& sql) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
  const std::string why = message ? message : "";
  sqlite3_free(message);
  if (rc == SQLITE_OK) return testing::AssertionSuccess();
  return testing::AssertionFailure() << sql << ": " << why;
}

// Counts what a connection compiles while it lives: SQLite asks the authorizer only while it
// prepares a statement, or prepares a kept one again (after a schema change, or once the
// authorizer is set). Made and read on the connection's thread.
class CompileCounter {
 public:
  explicit CompileCounter(sqlite3* db) : db_(db) {
    sqlite3_set_authorizer(
        db_,
        [](void* count, int, const char*, const char*, const char*, const char*) {
          ++*static_cast<int*>(count);
          return SQLITE_OK;
        },
        &count_);
  }
  ~CompileCounter() { sqlite3_set_authorizer(db_, nullptr, nullptr); }
  CompileCounter(const CompileCounter&) = delete;
  CompileCounter& operator=(const CompileCounter&) = delete;
  int count() const { return count_; }

 private:
  sqlite3* db_;
  int count_ = 0;
};

}  // namespace analytics_test
