#include "platform/keychain.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "platform/set_aside.h"
#include "platform/sqlite_database.h"
#include "platform/system_log.h"

namespace platform {
namespace {

// The attributes stored in their own columns; every one is a match key of queries.
struct Column {
  const char* key;
  const char* name;
  bool isData;
};
// A column added after the first release is added to older files when they are opened.
constexpr std::array<Column, 7> kColumns{{
    {kSecAttrService, "service", false},
    {kSecAttrAccount, "account", false},
    {kSecAttrAccessGroup, "access_group", false},
    {kSecAttrGeneric, "generic", true},
    {kSecAttrApplicationTag, "application_tag", true},
    {kSecAttrAccessible, "accessible", false},
    {kSecAttrKeyType, "key_type", false},
}};

struct Item {
  std::int64_t id = 0;
  std::string itemClass;
  std::array<std::string, kColumns.size()> fields;  // data columns hold their bytes
  Data data;
};

struct Query {
  std::optional<std::string> itemClass;
  std::array<std::optional<std::string>, kColumns.size()> fields;
  std::optional<Data> data;
  bool returnData = false;
  bool returnAttributes = false;
  bool matchAll = false;
};

std::string fieldText(const Value& value, bool isData, bool* ok) {
  if (const std::string* text = value.asString()) return *text;
  if (isData) {
    if (const Data* data = value.asData()) return data->toString();
  }
  *ok = false;
  return {};
}

// Reads a dictionary into a query; `allowData` admits kSecValueData, `allowControls` the
// return and limit keys, `allowClass` kSecClass.
bool parse(const Dictionary& dictionary, Query* query, bool allowData, bool allowControls,
           bool allowClass) {
  bool ok = true;
  for (const auto& [key, value] : dictionary) {
    if (key == kSecClass && allowClass) {
      const std::string* text = value.asString();
      if (!text || (*text != kSecClassGenericPassword && *text != kSecClassKey)) return false;
      query->itemClass = *text;
    } else if (key == kSecValueData && allowData) {
      const Data* data = value.asData();
      if (!data) return false;
      query->data = *data;
    } else if (key == kSecReturnData && allowControls && value.isNumber()) {
      query->returnData = value.boolValue();
    } else if (key == kSecReturnAttributes && allowControls && value.isNumber()) {
      query->returnAttributes = value.boolValue();
    } else if (key == kSecMatchLimit && allowControls && value.isString()) {
      if (*value.asString() == kSecMatchLimitAll) {
        query->matchAll = true;
      } else if (*value.asString() != kSecMatchLimitOne) {
        return false;
      }
    } else if (key == kSecUseDataProtectionKeychain) {
      continue;
    } else {
      std::size_t i = 0;
      while (i < kColumns.size() && key != kColumns[i].key) ++i;
      if (i == kColumns.size()) return false;
      query->fields[i] = fieldText(value, kColumns[i].isData, &ok);
      if (!ok) return false;
    }
  }
  return true;
}

Dictionary attributesOf(const Item& item, bool withData) {
  Dictionary attributes;
  attributes.set(kSecClass, item.itemClass);
  for (std::size_t i = 0; i < kColumns.size(); ++i) {
    if (kColumns[i].isData) {
      attributes.set(kColumns[i].key, Data::fromString(item.fields[i]));
    } else {
      attributes.set(kColumns[i].key, item.fields[i]);
    }
  }
  if (withData) attributes.set(kSecValueData, item.data);
  return attributes;
}

std::size_t indexOf(const char* key) {
  std::size_t i = 0;
  while (std::string_view(kColumns[i].key) != key) ++i;
  return i;
}

// Two items with equal identities cannot both be stored.
std::vector<std::string> identityOf(const Item& item) {
  std::vector<std::string> identity{item.itemClass, item.fields[indexOf(kSecAttrAccessGroup)]};
  if (item.itemClass == kSecClassKey) {
    identity.push_back(item.fields[indexOf(kSecAttrApplicationTag)]);
  } else {
    identity.push_back(item.fields[indexOf(kSecAttrService)]);
    identity.push_back(item.fields[indexOf(kSecAttrAccount)]);
  }
  return identity;
}

// The keychain file's schema, the same for every connection.
std::string columnType(const Column& column) {
  return column.isData ? " BLOB NOT NULL DEFAULT x''" : " TEXT NOT NULL DEFAULT ''";
}

// Every form of the file: the first release declared the attribute columns without a
// default, and AUTOINCREMENT brings SQLite's own table of keys.
SQLiteSchema keychainSchema() {
  SQLiteTableShape items{"items",
                         {{"id", {"INTEGER PRIMARY KEY AUTOINCREMENT"}},
                          {"class", {"TEXT NOT NULL"}},
                          {"data", {"BLOB NOT NULL"}}},
                         {}};
  for (const Column& column : kColumns) {
    items.columns.push_back(
        {column.name, {columnType(column), column.isData ? "BLOB NOT NULL" : "TEXT NOT NULL"}});
  }
  return SQLiteSchema{{std::move(items), {"sqlite_sequence", {{"name", {""}}, {"seq", {""}}}, {}}},
                      false};
}

bool exec(sqlite3* db, const std::string& sql) {
  return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

sqlite3_stmt* prepare(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) return nullptr;
  return statement;
}

std::string columnBytes(sqlite3_stmt* statement, int index) {
  const void* bytes = sqlite3_column_blob(statement, index);
  int length = sqlite3_column_bytes(statement, index);
  return bytes ? std::string(static_cast<const char*>(bytes), length) : std::string();
}

std::optional<int> pragmaValue(sqlite3* db, const char* sql) {
  sqlite3_stmt* statement = prepare(db, sql);
  if (!statement) return std::nullopt;
  std::optional<int> value;
  if (sqlite3_step(statement) == SQLITE_ROW) value = sqlite3_column_int(statement, 0);
  sqlite3_finalize(statement);
  return value;
}

std::optional<int> schemaVersion(sqlite3* db) { return pragmaValue(db, "PRAGMA schema_version"); }

// The process's one connection to the keychain file, kept open across calls: opening checks
// the whole schema and a write then syncs once instead of a dozen times. Calls take turns on
// the mutex, so one connection serves every store and thread; other processes wait on the
// file's lock.
//
// The connection is opened afresh, and the file checked again, whenever it may no longer be
// the file the opener checked: the home (so the path) changed, the file at the path is
// another one (replaced, removed or set aside by someone else), the schema changed since
// (another writer), or the process is a fork's child, which must not use its parent's
// connection. Otherwise it stays open until the process ends, and its log with it: the next
// open reads the log back.
class Connection {
 public:
  static Connection& shared() {
    // Never destroyed: a call on another thread may still run while the process exits.
    static Connection* const connection = new Connection;
    return *connection;
  }

  std::mutex& mutex() { return mutex_; }

  // The open connection to the current home's file; nullptr when it cannot be opened (the
  // next call tries again). Called with the mutex held.
  sqlite3* current() {
    const std::filesystem::path folder = applicationSupportDirectory() / "Keychain";
    const std::string path = (folder / "keychain.db").string();
    if (db_ && ::getpid() != pid_) {
      // A fork's child leaves its parent's connection alone: closing it here would release
      // locks the parent holds on the same file.
      db_ = nullptr;
    }
    if (db_ && hasMoved()) {
      closeMoved();
    } else if (db_ && path != path_) {
      close();
    }
    if (!db_ && path != leftOff_) open(folder, path);
    return db_;
  }

  // Whether the schema is still the one checked at open; else the connection is dropped.
  // Called in a transaction, so that no other writer changes it before the call ends.
  bool schemaIsChecked() {
    if (schemaVersion(db_) == schemaVersion_) return true;
    close();
    return false;
  }

 private:
  void open(const std::filesystem::path& folder, const std::string& path) {
    ErrorPtr error;
    if (!makeStoreFolder("Keychain folder", folder, &error)) {
      // Every call tries again; the line is said once for the folder.
      if (unmadeFolderSaid_ != folder) {
        SystemLog::write(SystemLog::Warning, "Keychain folder " + folder.string() +
                                                 " cannot be made: " + error->description());
        unmadeFolderSaid_ = folder;
      }
      return;
    }
    // A folder whose owner took its mode away stays as it is, and so does whatever it holds:
    // the keychain is off until the next launch, so that the line is said once.
    struct stat inside {};
    if (::lstat(path.c_str(), &inside) != 0 && errno == EACCES) {
      SystemLog::write(SystemLog::Warning, "Keychain folder " + folder.string() +
                                               " cannot be entered (" + std::strerror(EACCES) +
                                               "): items are neither read from it nor kept in "
                                               "it until the next launch");
      leftOff_ = path;
      return;
    }
    ::chmod(folder.c_str(), 0700);
    // The opener makes a new file 0600 and sets aside whatever no database can be (a folder,
    // a pipe) before anything here opens the path.
    SQLiteOpenOptions options;
    options.schema = keychainSchema();
    options.busyTimeoutMilliseconds = 5000;
    options.writeAheadLog = true;
    sqlite3* db = nullptr;
    if (openSQLiteDatabase(path, options, &db) != SQLITE_OK) {
      // The opener said why in one line; a file busy or forbidden past the wait stays as it is
      // and unused until the next launch, so that no call waits for it or says so again.
      sqlite3_close(db);
      leftOff_ = path;
      return;
    }
    // An existing file is ours alone too, whatever an older release left.
    ::chmod(path.c_str(), 0600);
    std::string create = "CREATE TABLE IF NOT EXISTS items (id INTEGER PRIMARY KEY AUTOINCREMENT, "
                         "class TEXT NOT NULL";
    for (const Column& column : kColumns) {
      create += std::string(", ") + column.name + columnType(column);
    }
    create += ", data BLOB NOT NULL)";
    // In write-ahead mode with full sync a commit is one sync of the log, and readers of other
    // processes do not wait for writers.
    std::optional<int> version;
    if ((pragmaValue(db, "PRAGMA page_count") == 0 && !makeNewFile(db, path, create)) ||
        !exec(db, "PRAGMA journal_mode=WAL") || !exec(db, "PRAGMA synchronous=FULL") ||
        !exec(db, create) || !addMissingColumns(db) || !(version = schemaVersion(db))) {
      sqlite3_close(db);
      return;
    }
    db_ = db;
    path_ = path;
    pid_ = ::getpid();
    schemaVersion_ = *version;
    log_ = identityOf(path + "-wal");
  }

  // A new file holds nothing to lose: its table is made without a sync at each step, and the
  // file synced once, whole, before any item is written to the log.
  static bool makeNewFile(sqlite3* db, const std::string& path, const std::string& create) {
    if (!exec(db, "PRAGMA synchronous=OFF") || !exec(db, "PRAGMA journal_mode=WAL") ||
        !exec(db, create) || !exec(db, "PRAGMA wal_checkpoint(TRUNCATE)")) {
      return false;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    const bool synced = ::fdatasync(fd) == 0;
    ::close(fd);
    return synced;
  }

  static std::optional<std::pair<dev_t, ino_t>> identityOf(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
    return std::pair{info.st_dev, info.st_ino};
  }

  bool hasMoved() {
    int moved = 0;
    return sqlite3_file_control(db_, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK ||
           moved != 0;
  }

  void close() {
    sqlite3_close(db_);
    db_ = nullptr;
  }

  // The file went from the path while open. Closing as usual would delete the log at the
  // path by its name, which may by now be the new file's (whoever set ours aside took the
  // log along). A log still at the path that is ours would instead be read as the new file's
  // on its next open: its pages go into our own file first, and it is left empty.
  void closeMoved() {
    const auto log = identityOf(path_ + "-wal");
    if (log && log == log_) exec(db_, "PRAGMA wal_checkpoint(TRUNCATE)");
    sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    close();
  }

  static std::vector<std::string> missingColumns(sqlite3* db) {
    std::vector<std::string> missing;
    for (const Column& column : kColumns) missing.emplace_back(column.name);
    sqlite3_stmt* statement = prepare(db, "PRAGMA table_info(items)");
    if (!statement) return missing;
    while (sqlite3_step(statement) == SQLITE_ROW) {
      std::erase(missing, columnBytes(statement, 1));
    }
    sqlite3_finalize(statement);
    return missing;
  }

  // In a transaction of its own, and by one process when several open an old file together.
  static bool addMissingColumns(sqlite3* db) {
    if (missingColumns(db).empty()) return true;
    if (!exec(db, "BEGIN IMMEDIATE")) return false;
    for (const std::string& name : missingColumns(db)) {
      const Column& column = *std::find_if(kColumns.begin(), kColumns.end(),
                                           [&](const Column& c) { return name == c.name; });
      if (!exec(db, "ALTER TABLE items ADD COLUMN " + name + columnType(column))) {
        exec(db, "ROLLBACK");
        return false;
      }
    }
    return exec(db, "COMMIT");
  }

  std::mutex mutex_;
  // Guarded by mutex_.
  sqlite3* db_ = nullptr;
  std::string path_;
  pid_t pid_ = 0;
  int schemaVersion_ = 0;
  // The log file this connection writes, as found at open.
  std::optional<std::pair<dev_t, ino_t>> log_;
  // The file the opener could not open in this run, left as it is.
  std::string leftOff_;
  // The folder whose failed making was last said.
  std::filesystem::path unmadeFolderSaid_;
};

// One call's transaction on the shared connection, rolled back unless committed. A call that
// only reads takes no write lock.
class Store {
 public:
  explicit Store(bool writes) : lock_(Connection::shared().mutex()) {
    Connection& connection = Connection::shared();
    // A schema found changed is checked again by a fresh open, once.
    for (int attempt = 0; attempt < 2 && !ok_; ++attempt) {
      db_ = connection.current();
      if (!db_ || !exec(db_, writes ? "BEGIN IMMEDIATE" : "BEGIN")) return;
      ok_ = connection.schemaIsChecked();
      if (!ok_) db_ = nullptr;  // the transaction went with the connection
    }
  }
  ~Store() {
    if (ok_ && !committed_) exec(db_, "ROLLBACK");
  }
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  bool ok() const { return ok_; }
  bool commit() {
    committed_ = exec(db_, "COMMIT");
    return committed_;
  }

  // With firstOnly, the oldest match alone is read.
  bool select(const Query& query, std::vector<Item>* items, bool firstOnly = false) {
    std::string sql = "SELECT id, class";
    for (const Column& column : kColumns) sql += std::string(", ") + column.name;
    sql += ", data FROM items WHERE 1";
    if (query.itemClass) sql += " AND class = ?";
    for (std::size_t i = 0; i < kColumns.size(); ++i) {
      if (query.fields[i]) sql += std::string(" AND ") + kColumns[i].name + " = ?";
    }
    sql += firstOnly ? " ORDER BY id LIMIT 1" : " ORDER BY id";
    sqlite3_stmt* statement = prepare(db_, sql);
    if (!statement) return false;
    int index = 1;
    if (query.itemClass) bindText(statement, index++, *query.itemClass, false);
    for (std::size_t i = 0; i < kColumns.size(); ++i) {
      if (query.fields[i]) bindText(statement, index++, *query.fields[i], kColumns[i].isData);
    }
    int step;
    while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
      Item item;
      item.id = sqlite3_column_int64(statement, 0);
      item.itemClass = columnBytes(statement, 1);
      for (std::size_t i = 0; i < kColumns.size(); ++i) {
        item.fields[i] = columnBytes(statement, static_cast<int>(i) + 2);
      }
      std::string data = columnBytes(statement, static_cast<int>(kColumns.size()) + 2);
      item.data = Data::fromString(data);
      items->push_back(std::move(item));
    }
    sqlite3_finalize(statement);
    return step == SQLITE_DONE;
  }

  // Inserts when the id is 0, else rewrites the row.
  bool write(const Item& item) {
    std::string sql = item.id == 0 ? "INSERT INTO items (class" : "UPDATE items SET class = ?";
    for (const Column& column : kColumns) {
      sql +=
          item.id == 0 ? std::string(", ") + column.name : std::string(", ") + column.name + " = ?";
    }
    if (item.id == 0) {
      sql += ", data) VALUES (?";
      for (std::size_t i = 0; i <= kColumns.size(); ++i) sql += ", ?";
      sql += ")";
    } else {
      sql += ", data = ? WHERE id = ?";
    }
    sqlite3_stmt* statement = prepare(db_, sql);
    if (!statement) return false;
    bindText(statement, 1, item.itemClass, false);
    for (std::size_t i = 0; i < kColumns.size(); ++i) {
      bindText(statement, static_cast<int>(i) + 2, item.fields[i], kColumns[i].isData);
    }
    int next = static_cast<int>(kColumns.size()) + 2;
    bindText(statement, next, item.data.toString(), true);
    if (item.id != 0) sqlite3_bind_int64(statement, next + 1, item.id);
    bool done = sqlite3_step(statement) == SQLITE_DONE;
    sqlite3_finalize(statement);
    return done;
  }

  bool remove(std::int64_t id) {
    sqlite3_stmt* statement = prepare(db_, "DELETE FROM items WHERE id = ?");
    if (!statement) return false;
    sqlite3_bind_int64(statement, 1, id);
    bool done = sqlite3_step(statement) == SQLITE_DONE;
    sqlite3_finalize(statement);
    return done;
  }

 private:
  static void bindText(sqlite3_stmt* statement, int index, const std::string& text, bool blob) {
    if (blob) {
      sqlite3_bind_blob(statement, index, text.data(), static_cast<int>(text.size()),
                        SQLITE_TRANSIENT);
    } else {
      sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()),
                        SQLITE_TRANSIENT);
    }
  }

  std::lock_guard<std::mutex> lock_;
  sqlite3* db_ = nullptr;
  bool ok_ = false;
  bool committed_ = false;
};

}  // namespace

OSStatus SecItemAdd(const Dictionary& attributes, std::optional<Value>* result) {
  Query query;
  if (!parse(attributes, &query, true, false, true) || !query.itemClass) return errSecParam;
  Item item;
  item.itemClass = *query.itemClass;
  for (std::size_t i = 0; i < kColumns.size(); ++i) {
    if (query.fields[i]) item.fields[i] = *query.fields[i];
  }
  std::size_t accessible = indexOf(kSecAttrAccessible);
  if (!query.fields[accessible]) item.fields[accessible] = kSecAttrAccessibleWhenUnlocked;
  item.data = query.data.value_or(Data());

  Store store(true);
  if (!store.ok()) return errSecIO;
  Query same;
  same.itemClass = item.itemClass;
  std::vector<Item> existing;
  if (!store.select(same, &existing)) return errSecIO;
  for (const Item& other : existing) {
    if (identityOf(other) == identityOf(item)) return errSecDuplicateItem;
  }
  if (!store.write(item) || !store.commit()) return errSecIO;
  if (result) *result = Value(attributesOf(item, false));
  return errSecSuccess;
}

OSStatus SecItemCopyMatching(const Dictionary& query, std::optional<Value>* result) {
  Query parsed;
  if (!parse(query, &parsed, false, true, true) || !parsed.itemClass) return errSecParam;
  Store store(false);
  std::vector<Item> items;
  if (!store.ok() || !store.select(parsed, &items, !parsed.matchAll)) return errSecIO;
  if (items.empty()) return errSecItemNotFound;
  if (result) {
    Array answers;
    for (const Item& item : items) {
      if (parsed.returnAttributes) {
        answers.emplace_back(attributesOf(item, parsed.returnData));
      } else if (parsed.returnData) {
        answers.emplace_back(item.data);
      }
    }
    if (!parsed.returnAttributes && !parsed.returnData) {
      result->reset();
    } else if (parsed.matchAll) {
      *result = Value(std::move(answers));
    } else {
      *result = std::move(answers.front());
    }
  }
  return errSecSuccess;
}

OSStatus SecItemUpdate(const Dictionary& query, const Dictionary& attributesToUpdate) {
  Query parsed;
  Query update;
  if (!parse(query, &parsed, false, false, true) || !parsed.itemClass ||
      !parse(attributesToUpdate, &update, true, false, false)) {
    return errSecParam;
  }
  Store store(true);
  std::vector<Item> matched;
  if (!store.ok() || !store.select(parsed, &matched)) return errSecIO;
  if (matched.empty()) return errSecItemNotFound;
  Query sameClass;
  sameClass.itemClass = parsed.itemClass;
  std::vector<Item> all;
  if (!store.select(sameClass, &all)) return errSecIO;
  for (Item& item : matched) {
    for (std::size_t i = 0; i < kColumns.size(); ++i) {
      if (update.fields[i]) item.fields[i] = *update.fields[i];
    }
    if (update.data) item.data = *update.data;
  }
  // The store after the change must still hold one item per identity.
  for (Item& item : all) {
    for (const Item& changed : matched) {
      if (changed.id == item.id) item = changed;
    }
  }
  for (std::size_t a = 0; a < all.size(); ++a) {
    for (std::size_t b = a + 1; b < all.size(); ++b) {
      if (identityOf(all[a]) == identityOf(all[b])) return errSecDuplicateItem;
    }
  }
  for (const Item& item : matched) {
    if (!store.write(item)) return errSecIO;
  }
  return store.commit() ? errSecSuccess : errSecIO;
}

OSStatus SecItemDelete(const Dictionary& query) {
  Query parsed;
  if (!parse(query, &parsed, false, false, true) || !parsed.itemClass) return errSecParam;
  Store store(true);
  std::vector<Item> matched;
  if (!store.ok() || !store.select(parsed, &matched)) return errSecIO;
  if (matched.empty()) return errSecItemNotFound;
  for (const Item& item : matched) {
    if (!store.remove(item.id)) return errSecIO;
  }
  return store.commit() ? errSecSuccess : errSecIO;
}

}  // namespace platform
