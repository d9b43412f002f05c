// Table schema maintenance of the SQLite store: tables created from column lists, checked and
// extended on every open, and rebuilt with their rows when a column's type changes.

#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "analytics/data/database/APMSqliteStore.h"
#include "analytics/messages/tests/recording_monitor.h"
#include "tests/support/temp_home.h"

namespace {

using analytics_test::ScopedMonitor;
using platform::Dictionary;
using platform::ErrorPtr;
using platform::Value;

// These cases cover how the store creates, checks, extends and rebuilds tables from column lists,
// using a file in a temporary home. The fixture records the text of every statement the connection
// runs through a SQLite statement trace. The cases then check those exact texts together with the
// resulting columns, rows and errors. Cases clear the recorded list between phases, so later
// checks see only the statements run after the clear. Ensure calls take elementary columns, add-on
// columns and sometimes a map of column types that forces a rebuild when the stored type differs.
class APMSqliteStoreTableSchemaTest : public testing_support::TemporaryHomeTest {
 protected:
  // The trace is installed after the open, so statements the open itself runs are never recorded;
  // only work done by the cases appears in executed_.
  void SetUp() override {
    ErrorPtr error;
    store_ = APMSqliteStore::initWithDatabasePath((home_.path() / "schema.sql").string(), &error);
    ASSERT_TRUE(store_);
    // For SQLITE_TRACE_STMT the last callback argument is the statement's unexpanded text, with
    // its ? marks left in. The context pointer is executed_, so each statement run appends one
    // entry in order.
    sqlite3_trace_v2(
        store_->sqliteHandle(), SQLITE_TRACE_STMT,
        [](unsigned, void* context, void*, void* text) {
          static_cast<std::vector<std::string>*>(context)->emplace_back(
              static_cast<const char*>(text));
          return 0;
        },
        &executed_);
  }

  // Whole-text equality, so spacing and the trailing semicolon matter, as in "CREATE TABLE IF NOT
  // EXISTS t ( a INTEGER NOT NULL, b REAL);" with a space after the opening parenthesis.
  bool ran(const std::string& sql) const {
    return std::find(executed_.begin(), executed_.end(), sql) != executed_.end();
  }
  // Substring search, used to prove that no statement of a kind ran at all, such as any CREATE,
  // any ALTER, or anything naming a "_old" table.
  bool ranAnythingContaining(const std::string& part) const {
    for (const std::string& sql : executed_) {
      if (sql.find(part) != std::string::npos) return true;
    }
    return false;
  }
  // A missing table or a failed lookup yields an empty list, so a comparison with the expected
  // columns fails instead of dereferencing an empty optional.
  std::vector<std::string> columns(const std::string& table) {
    return store_->columnsForTableWithName(table, nullptr).value_or(std::vector<std::string>{});
  }

  // Declared before store_, so it is destroyed after the store, because members are destroyed in
  // reverse order.
  ScopedMonitor monitor_;
  std::unique_ptr<APMSqliteStore> store_;
  std::vector<std::string> executed_;
};

TEST_F(APMSqliteStoreTableSchemaTest, CreatesAMissingTableWithTheExactTextAndAddOnColumns) {
  ErrorPtr error;
  // The elementary columns go into the CREATE text; the add-on column c is added afterwards by
  // ALTER TABLE, which is why c is listed last.
  ASSERT_TRUE(store_->ensureTableWithName("t", {{"a", "INTEGER NOT NULL"}, {"b", "REAL"}},
                                          {{"c", "TEXT"}}, &error))
      << error->description();
  EXPECT_TRUE(ran("CREATE TABLE IF NOT EXISTS t ( a INTEGER NOT NULL, b REAL);"));
  EXPECT_TRUE(ran("ALTER TABLE t ADD COLUMN c TEXT"));
  EXPECT_EQ(columns("t"), (std::vector<std::string>{"a", "b", "c"}));

  // On the next open the table is only checked: nothing created, nothing added.
  executed_.clear();
  // The same lists a second time find the table complete, so the call only reads the schema.
  ASSERT_TRUE(store_->ensureTableWithName("t", {{"a", "INTEGER NOT NULL"}, {"b", "REAL"}},
                                          {{"c", "TEXT"}}, &error));
  EXPECT_FALSE(ranAnythingContaining("CREATE"));
  EXPECT_FALSE(ranAnythingContaining("ALTER"));

  // A later release adds a column: it arrives through ALTER TABLE, the rows stay.
  ASSERT_TRUE(store_->upsertRecord({{"a", 1}, {"b", 2.0}}, "t", nullptr));
  // Only d is new: c already exists, so only one ALTER is expected and the row written just before
  // stays.
  ASSERT_TRUE(store_->ensureTableWithName("t", {{"a", "INTEGER NOT NULL"}, {"b", "REAL"}},
                                          {{"c", "TEXT"}, {"d", "BLOB"}}, &error));
  EXPECT_TRUE(ran("ALTER TABLE t ADD COLUMN d BLOB"));
  EXPECT_EQ(columns("t"), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(store_->rowCountForTableWithName("t", nullptr), 1);
}

TEST_F(APMSqliteStoreTableSchemaTest, ValidatesTheColumnsATableHolds) {
  struct Case {
    const char* name;
    const char* create;
    bool valid;
    const char* message;
  };
  // Each case creates its table directly and then ensures it with a and b. An extra nullable
  // column is tolerated, an extra NOT NULL column is refused, and a missing required column is
  // refused. Both refusals use code 2.
  const std::vector<Case> cases = {
      {"extra nullable", "CREATE TABLE t1 (a INTEGER NOT NULL, b REAL, x TEXT)", true, nullptr},
      {"extra not null", "CREATE TABLE t2 (a INTEGER NOT NULL, b REAL, x TEXT NOT NULL)", false,
       "Table contains unknown non-optional columns"},
      {"missing required", "CREATE TABLE t3 (a INTEGER NOT NULL)", false,
       "Table is missing required columns"},
  };
  // Names t1, t2 and t3 in turn, matching the table in each case's CREATE text.
  int index = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string table = "t" + std::to_string(index++);
    ASSERT_TRUE(store_->executeSQL(c.create, nullptr));
    ErrorPtr error;
    EXPECT_EQ(
        store_->ensureTableWithName(table, {{"a", "INTEGER NOT NULL"}, {"b", "REAL"}}, {}, &error),
        c.valid);
    // The valid case has no message, so its error is not inspected.
    if (c.message) {
      ASSERT_TRUE(error);
      EXPECT_EQ(error->code(), 2);
      EXPECT_EQ(error->localizedDescription(), c.message);
    }
  }
  // A table with no columns to read gives no answer at all.
  EXPECT_EQ(store_->validateTableWithName("absent", {"a"}, {}, nullptr), std::nullopt);
}

// The "PRIMARY KEY" entry becomes a trailing clause in the CREATE text rather than a column, so
// the table reports only three columns.
TEST_F(APMSqliteStoreTableSchemaTest, APrimaryKeyEntryGoesIntoTheCreateTextButIsNoColumn) {
  const APMColumnInfo elementary = {{"app_id", "TEXT NOT NULL"},
                                    {"name", "TEXT NOT NULL"},
                                    {"count", "INTEGER NOT NULL"},
                                    {"PRIMARY KEY", "(app_id, name)"}};
  ErrorPtr error;
  // The third argument holds the add-on columns and the fourth the wanted types. count is wanted
  // as INTEGER, and it is stored as INTEGER, so there is no rebuild.
  ASSERT_TRUE(store_->ensureTableWithName("events", elementary, {}, {{"count", "INTEGER"}}, &error))
      << error->description();
  EXPECT_TRUE(ran("CREATE TABLE IF NOT EXISTS events ( app_id TEXT NOT NULL, name TEXT NOT NULL, "
                  "count INTEGER NOT NULL, PRIMARY KEY (app_id, name));"));
  // The stored types match the declared ones: nothing is rebuilt.
  EXPECT_FALSE(ranAnythingContaining("_old"));
  EXPECT_EQ(columns("events"), (std::vector<std::string>{"app_id", "name", "count"}));
}

TEST_F(APMSqliteStoreTableSchemaTest, AChangedTypeRebuildsTheTableKeepingRowsAndItsKey) {
  // The table as an older release left it: an integer timestamp, an add-on column appended by
  // ALTER TABLE, a nullable column nobody declares any more, and a two-column key.
  ASSERT_TRUE(store_->executeSQL(
      "CREATE TABLE raw (app_id TEXT NOT NULL, name TEXT NOT NULL, timestamp INTEGER NOT NULL, "
      "legacy TEXT, PRIMARY KEY (app_id, name))",
      nullptr));
  // extra exists only because of this ALTER, just as an add-on column would after an older open.
  ASSERT_TRUE(store_->executeSQL("ALTER TABLE raw ADD COLUMN extra BLOB", nullptr));
  // Three rows, e0 to e2, with timestamps 100 to 102.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(store_->upsertRecord({{"app_id", "app"},
                                      {"name", "e" + std::to_string(i)},
                                      {"timestamp", 100 + i},
                                      {"legacy", "old"},
                                      {"extra", platform::Data::fromString("x")}},
                                     "raw", nullptr));
  }
  const APMColumnInfo elementary = {{"app_id", "TEXT NOT NULL"},
                                    {"name", "TEXT NOT NULL"},
                                    {"timestamp", "INTEGER NOT NULL"},
                                    {"PRIMARY KEY", "(app_id, name)"}};
  const APMColumnInfo addOn = {{"extra", "BLOB"}};
  // Cleared so the sequence below holds only the statements of this ensure call.
  executed_.clear();
  ErrorPtr error;
  // The stored timestamp is INTEGER but REAL is wanted, which triggers the rebuild. The new CREATE
  // text takes "REAL NOT NULL" from this map, although the elementary list still says INTEGER NOT
  // NULL.
  ASSERT_TRUE(store_->ensureTableWithName("raw", elementary, addOn,
                                          {{"timestamp", "REAL NOT NULL"}}, &error))
      << error->description();

  // The rebuild runs inside one exclusive transaction: rename to raw_old, create from the declared
  // lists, copy, and drop the old table. The copy names only declared columns, so legacy is left
  // behind.
  EXPECT_TRUE(ran("BEGIN EXCLUSIVE TRANSACTION"));
  EXPECT_TRUE(ran("ALTER TABLE raw RENAME TO raw_old"));
  EXPECT_TRUE(ran("CREATE TABLE IF NOT EXISTS raw ( app_id TEXT NOT NULL, name TEXT NOT NULL, "
                  "timestamp REAL NOT NULL, PRIMARY KEY (app_id, name));"));
  EXPECT_TRUE(ran("INSERT INTO raw (app_id, name, timestamp, extra) SELECT app_id, name, "
                  "timestamp, extra FROM raw_old"));
  EXPECT_TRUE(ran("DROP TABLE raw_old"));
  EXPECT_TRUE(ran("END TRANSACTION"));

  const auto info = store_->columnInfoForTableWithName("raw", nullptr);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->at("timestamp"), "REAL");
  EXPECT_FALSE(info->contains("legacy"));
  EXPECT_EQ(store_->tableExists("raw_old", nullptr), std::optional<bool>(false));
  const auto rows = store_->recordsForQuery("SELECT * FROM raw ORDER BY name", {}, nullptr);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 3u);
  // Ordered by name, index 2 is e2. Its stored integer 102 comes back as 102.0 because the column
  // now has REAL affinity.
  EXPECT_EQ((*rows)[2]["timestamp"].asDouble(), 102.0);
  EXPECT_EQ((*rows)[2]["extra"], Value(platform::Data::fromString("x")));

  // The composite key survived: a row with the same key replaces, it does not add.
  ASSERT_TRUE(store_->upsertRecord({{"app_id", "app"}, {"name", "e0"}, {"timestamp", 1.5}}, "raw",
                                   nullptr));
  EXPECT_EQ(store_->rowCountForTableWithName("raw", nullptr), 3);

  // Now the stored types match: the next open rebuilds nothing.
  executed_.clear();
  // The stored type is now REAL, and that is taken as matching "REAL NOT NULL", so no rename to
  // _old happens.
  ASSERT_TRUE(store_->ensureTableWithName("raw", elementary, addOn,
                                          {{"timestamp", "REAL NOT NULL"}}, &error));
  EXPECT_FALSE(ranAnythingContaining("_old"));
}

TEST_F(APMSqliteStoreTableSchemaTest, AFailedRebuildIsRolledBackWhole) {
  ASSERT_TRUE(store_->executeSQL("CREATE TABLE t (a INTEGER NOT NULL, b INTEGER)", nullptr));
  // The only row has b NULL.
  ASSERT_TRUE(store_->upsertRecord({{"a", 1}, {"b", Value()}}, "t", nullptr));
  // b becomes NOT NULL, which the stored row cannot satisfy.
  ErrorPtr error;
  // The rebuild declares b REAL NOT NULL, so copying the NULL row fails. The whole transaction
  // rolls back, undoing the rename too, and the call reports code 3.
  EXPECT_FALSE(store_->ensureTableWithName("t", {{"a", "INTEGER NOT NULL"}, {"b", "INTEGER"}}, {},
                                           {{"b", "REAL NOT NULL"}}, &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), 3);
  EXPECT_EQ(error->localizedDescription(), "Transaction failed");
  EXPECT_TRUE(ran("ROLLBACK"));
  const auto info = store_->columnInfoForTableWithName("t", nullptr);
  ASSERT_TRUE(info);
  // The table keeps its old INTEGER type and its one row, and no t_old remains, which shows the
  // rename was undone as well.
  EXPECT_EQ(info->at("b"), "INTEGER");
  EXPECT_EQ(store_->tableExists("t_old", nullptr), std::optional<bool>(false));
  EXPECT_EQ(store_->rowCountForTableWithName("t", nullptr), 1);
}

TEST_F(APMSqliteStoreTableSchemaTest, TableHelpersRefuseBadNamesBeforeAnySQLRuns) {
  using Op = std::function<bool(ErrorPtr*)>;
  APMSqliteStore& s = *store_;
  // Each case breaks one argument rule: an empty name, the same name on both sides, empty column
  // info, or create text with no columns. The empty-list check below shows every refusal happens
  // before any statement is sent.
  const std::vector<std::pair<Op, const char*>> cases = {
      {[&](ErrorPtr* e) { return s.dropTableWithName("", e); },
       "Received empty table name for drop table"},
      {[&](ErrorPtr* e) { return s.renameTable("t", "t", e); },
       "Received duplicate name for rename table"},
      {[&](ErrorPtr* e) { return s.renameTable("", "u", e); },
       "Received empty old name for rename table"},
      {[&](ErrorPtr* e) { return s.copyContentsFromTable("t", "t", e); },
       "Received duplicate name for copy table"},
      {[&](ErrorPtr* e) { return s.copyContentsFromTable("t", "", e); },
       "Received empty destination name for copy table"},
      {[&](ErrorPtr* e) { return s.createEmptyTable("t", "t", e); },
       "Received duplicate name for create empty copy"},
      {[&](ErrorPtr* e) {
         return s.ensureTableWithName("", {{"a", "INTEGER"}}, {}, e);
       },
       "Received empty table name for ensure table"},
      {[&](ErrorPtr* e) { return s.ensureTableWithName("t", APMColumnInfo{}, {}, e); },
       "Received empty elementary column info for ensure table"},
      {[&](ErrorPtr* e) { return s.ensureTableWithName("t", "CREATE TABLE t (a)", {}, {}, e); },
       "Received no table columns for ensure table"},
      {[&](ErrorPtr* e) { return s.ensureSchemaOfTableWithName("t", {}, {}, e); },
       "Received empty column info for ensure table schema"},
  };
  for (const auto& [op, message] : cases) {
    ErrorPtr error;
    EXPECT_FALSE(op(&error)) << message;
    ASSERT_TRUE(error) << message;
    EXPECT_EQ(error->localizedDescription(), message);
  }
  EXPECT_TRUE(executed_.empty());

  ErrorPtr error;
  // This refusal comes after the emptiness checks because it must look the table up; it reports
  // code 2 instead of code 1.
  EXPECT_FALSE(s.ensureSchemaOfTableWithName("absent", {{"a", "INT"}}, {}, &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), 2);
  EXPECT_EQ(error->localizedDescription(), "Table does not exist for ensure table schema");

  // The helpers themselves, on real tables.
  ASSERT_TRUE(s.executeSQL("CREATE TABLE t (a INTEGER, b TEXT)", nullptr));
  ASSERT_TRUE(s.upsertRecord({{"a", 1}, {"b", "x"}}, "t", nullptr));
  // The argument order is new table first, then the source. "SELECT * ... WHERE false" copies the
  // column layout with no rows.
  ASSERT_TRUE(s.createEmptyTable("u", "t", nullptr));
  EXPECT_TRUE(ran("CREATE TABLE IF NOT EXISTS u AS SELECT * FROM t WHERE false"));
  EXPECT_EQ(columns("u"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s.rowCountForTableWithName("u", nullptr), 0);
  // Here the order is source first, then destination, so the one row of t lands in u.
  ASSERT_TRUE(s.copyContentsFromTable("t", "u", nullptr));
  EXPECT_EQ(s.rowCountForTableWithName("u", nullptr), 1);
  ASSERT_TRUE(s.renameTable("u", "v", nullptr));
  ASSERT_TRUE(s.dropTableWithName("v", nullptr));
  EXPECT_EQ(s.tableExists("v", nullptr), std::optional<bool>(false));
}

}  // namespace
