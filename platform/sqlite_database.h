// SQLiteDatabase: the one opener of every SQLite file we keep, which treats the file found on
// disk as hostile, since its schema is code that runs inside our own statements.
//
// The connection runs in defensive mode with an untrusted schema, views off, SQLite limits
// sized for our own statements, and a progress handler that interrupts any one run of a
// statement after a fixed amount of work. Before any other statement, the objects in
// sqlite_master are compared with what the owner declares:
//
// - only tables, the indexes SQLite makes for their keys ("sqlite_autoindex_...") and the
//   indexes the owner declares, each with its CREATE INDEX text as we write it (tokens
//   compared, case and spacing aside); no view, trigger, virtual table or other index;
// - each table's CREATE text is read token by token and must be of the plain form we write:
//   "CREATE TABLE name (column declaration, ..., [table constraint])", nothing after the
//   closing parenthesis, no comments or quoted names. A declaration is made only of type
//   words, NOT NULL, PRIMARY KEY [ASC|DESC] [AUTOINCREMENT], UNIQUE and DEFAULT with a
//   literal, so no CHECK, COLLATE, REFERENCES, generated column or expression can pass;
// - with a declared schema, each table must be one the owner names and each of its columns
//   one of that table's, declared exactly as some release wrote it (tokens compared, case and
//   spacing aside), and each table constraint one the owner lists. A file may hold less than
//   declared, tables, columns or indexes missing (older releases wrote fewer; the owner adds
//   them), never more or other;
// - the column list SQLite itself reports for each table (table_xinfo, hidden columns
//   included) must be the one read from the text, so the two readings cannot differ.
//
// A file that fails this, or that SQLite finds damaged or too large for the bounds while it
// is read, is set aside (renamed with its -journal, -wal and -shm files to "<name>.damaged-
// <UTC time>", never replacing a file) and a new empty file is opened in its place, with one
// log line. So is whatever no database of ours can be: a folder, a pipe, a device, and a link,
// dangling or not, since what it names lies outside our folder (SQLite is asked never to
// follow one, and a link at a journal's name is set aside too). A file that cannot be used for
// a reason that passes (another process holds its lock past the busy timeout, no permission to
// read or write it, an I/O error) is left as it is and the open fails, with one log line naming
// the path and the cause. A missing file is created 0600.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct sqlite3;

namespace platform {

// One table a store may find in its file.
struct SQLiteTableShape {
  struct Column {
    std::string name;
    // Every declaration the column has been written with, as in a CREATE or ALTER TABLE
    // text ("TEXT NOT NULL", "BLOB NOT NULL DEFAULT x''"); "" for a column without a type.
    std::vector<std::string> declarations;
  };
  std::string name;
  std::vector<Column> columns;
  // Table constraints as written after the columns, e.g. "PRIMARY KEY (a, b)".
  std::vector<std::string> constraints;
  // The indexes the owner keeps on the table, as their CREATE texts ("CREATE INDEX name ON
  // table (column)"): a plain form, whose name and columns say all SQLite builds from it.
  std::vector<std::string> indexes{};
};

// What a store keeps in its file. A store whose owner declares no tables (the generic
// analytics store when no owner gives it one) accepts tables of any name and columns, still
// only in the plain form.
struct SQLiteSchema {
  std::vector<SQLiteTableShape> tables;
  bool anyPlainTable = false;
};

// Where a store's lines about its file go; the system log's warning level when empty.
using SQLiteLog = std::function<void(const std::string&)>;

// How long a statement waits for another process's lock by default: long enough for any
// write of ours or a short look with another program, short enough that a store held for
// longer is given up on for the run without holding up the start for long.
inline constexpr int kSQLiteBusyTimeoutMilliseconds = 3000;

struct SQLiteOpenOptions {
  // Flags of sqlite3_open_v2; 0 means read-write and create. SQLITE_OPEN_NOFOLLOW is always
  // added.
  int flags = 0;
  SQLiteSchema schema;
  // How long a statement waits for another process's lock, the schema read included; 0: not
  // at all. Once a quit has been asked for (platform::Termination), no statement waits: it
  // fails busy at once, so that no wait for a lock holds up the quit.
  int busyTimeoutMilliseconds = kSQLiteBusyTimeoutMilliseconds;
  // Receives the one line written when a file is set aside, cannot be, or is left as it is.
  SQLiteLog log;
  // The owner keeps the file as a write-ahead log, with one connection in the process. Where
  // the home is held by its claim (its storage keeps no locks), SQLite locks with a folder
  // beside the file ("<file>.lock") instead of the locks the storage cannot give, and the log's
  // shared index needs those: such a connection then holds the file for its whole life
  // (exclusive locking), keeping the index in its own memory.
  bool writeAheadLog = false;
};

// The files SQLite keeps beside a database while it is in use: whoever removes a database
// removes these too, or a new file of that name would take them for its own.
inline constexpr const char* kSQLiteCompanionSuffixes[] = {"-journal", "-wal", "-shm"};

// Virtual-machine steps one run of a statement may take before it is interrupted: far more
// than any statement of ours needs on the largest files we keep (a second or two of work).
inline constexpr std::int64_t kSQLiteStatementStepBudget = 50'000'000;
// Bytes SQLite may allocate beyond what it already uses, process-wide, while a file is
// checked.
inline constexpr std::int64_t kSQLiteValidationHeapAllowance = 64 << 20;

// Opens the file as described above. SQLITE_OK with the connection in *handle, or an SQLite
// result code; as with sqlite3_open_v2, *handle may then still hold a connection whose error
// message tells more, which the caller closes with sqlite3_close.
// A connection opened read-write that SQLite could open only for reading (no permission to
// write the file) fails with SQLITE_READONLY. Where the home is held by its claim, the lock
// folder SQLite keeps beside the file instead of its locks is removed the first time the process
// opens the file, when one stands there: a copy killed within a transaction left it, and no other
// copy uses the home.
int openSQLiteDatabase(const std::string& path, const SQLiteOpenOptions& options, sqlite3** handle);

// Whether a failure says nothing about what the file holds, and passes: another connection's
// lock, no permission, a file open for reading only, an I/O error, a full disk. Such a file is
// left as it is. Any other failure of our own statements on a file we checked tells of damage
// (not a database, corrupt, tables of another shape), after which a store sets the file aside.
bool isPassingSQLiteFailure(int rc);

// Sets the file aside with its companions as the opener does, after damage a store found itself
// (a failed integrity check), in one line: "SQLite file <path> is damaged (<why>); set aside
// as <new path>", or "... and cannot be set aside: <why not>". The store's connection must be
// closed. False when the file is still at the path.
bool setAsideDamagedSQLiteFile(const std::string& path, const std::string& why,
                               const SQLiteLog& log);

// Says in one line that the file stays as it is and unused for now, and why: "SQLite file <path>
// is left as it is (<cause>)", the cause read from the result code and the system's error
// number ("busy: another process holds its lock", "no permission: Permission denied",
// "read-only: no permission to write it", or SQLite's own words).
void sayLeftAsItIs(const std::string& path, int rc, int systemErrno, const SQLiteLog& log);

// Bounds what SQLite may allocate in the whole process while a file read from disk is
// checked (the schema comparison and an integrity check): the allowance above the memory in
// use when the first scope began. Scopes may overlap across threads; the bound is lifted
// when the last one ends.
class SQLiteValidationScope {
 public:
  SQLiteValidationScope();
  ~SQLiteValidationScope();
  SQLiteValidationScope(const SQLiteValidationScope&) = delete;
  SQLiteValidationScope& operator=(const SQLiteValidationScope&) = delete;
};

}  // namespace platform
