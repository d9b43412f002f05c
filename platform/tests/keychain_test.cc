/*
 * Drives the keychain item calls SecItemAdd, SecItemCopyMatching, SecItemUpdate and SecItemDelete
 * against a SQLite store kept under the application support folder, with each test run in a fresh
 * temporary home. Helpers build a generic-password identity from service and account, copy a
 * dictionary with one key set, and read an item's data, turning any status other than success into
 * nullopt. Beyond status codes and matching rules, the tests place things at the store's path: an
 * older schema, SQL that never finishes, non-database bytes, pipes, links and unreadable folders.
 * They check whether the store is set aside or left alone, and that one log line names the place.
 * Further tests cover file modes, the file changing between calls, many threads, and a forked
 * child.
 */
#include "platform/keychain.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/system_log.h"
#include "tests/support/file_privilege.h"
#include "tests/support/temp_home.h"

namespace platform {
namespace {

// Builds an item identity from class, service and account. The access group is left out, so a
// query built from this alone does not restrict by group.
Dictionary password(const std::string& service, const std::string& account) {
  return Dictionary{{kSecClass, kSecClassGenericPassword},
                    {kSecAttrService, service},
                    {kSecAttrAccount, account}};
}

// Takes the dictionary by value, so the caller's copy stays unchanged. This lets one base query be
// extended differently in each call.
Dictionary with(Dictionary dictionary, const char* key, Value value) {
  dictionary.set(key, std::move(value));
  return dictionary;
}

// Adds kSecReturnData so the result holds the item's data. Any status other than errSecSuccess
// becomes nullopt, so callers cannot tell "not found" from another failure here.
std::optional<Value> readData(const Dictionary& query) {
  std::optional<Value> result;
  OSStatus status = SecItemCopyMatching(with(query, kSecReturnData, true), &result);
  return status == errSecSuccess ? result : std::nullopt;
}

// home_ lives for each whole test; its path is also used to place files outside the keychain
// folder.
class KeychainTest : public ::testing::Test {
 protected:
  testing_support::TemporaryHome home_;
};

// On an absent item, each of copy, delete and update reports errSecItemNotFound. A second add with
// the same identity reports errSecDuplicateItem and keeps the first data.
TEST_F(KeychainTest, AddReadUpdateDeleteWithStatusCodes) {
  Dictionary query = password("svc", "acct");
  EXPECT_EQ(SecItemCopyMatching(with(query, kSecReturnData, true), nullptr), errSecItemNotFound);
  EXPECT_EQ(SecItemDelete(query), errSecItemNotFound);
  EXPECT_EQ(SecItemUpdate(query, {{kSecValueData, Data::fromString("x")}}), errSecItemNotFound);

  EXPECT_EQ(SecItemAdd(with(with(query, kSecValueData, Data::fromString("one")), kSecAttrAccessible,
                            kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly)),
            errSecSuccess);
  EXPECT_EQ(SecItemAdd(with(query, kSecValueData, Data::fromString("two"))), errSecDuplicateItem);
  EXPECT_EQ(readData(query), Value(Data::fromString("one")));

  EXPECT_EQ(SecItemUpdate(query, {{kSecValueData, Data::fromString("two")}}), errSecSuccess);
  std::optional<Value> attributes;
  // Asking for attributes and data together returns one dictionary, with the data under
  // kSecValueData beside the attributes.
  ASSERT_EQ(SecItemCopyMatching(with(with(query, kSecReturnAttributes, true), kSecReturnData, true),
                                &attributes),
            errSecSuccess);
  EXPECT_EQ((*attributes)[kSecValueData], Value(Data::fromString("two")));
  // An update changes only what it names: the protection class recorded at add stays.
  EXPECT_EQ((*attributes)[kSecAttrAccessible],
            Value(kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly));

  EXPECT_EQ(SecItemDelete(query), errSecSuccess);
  EXPECT_EQ(readData(query), std::nullopt);
}

// The four items differ in just one of service, account or access group, so each must be reachable
// on its own by its full identity.
TEST_F(KeychainTest, ItemsAreScopedByServiceAccountAndAccessGroup) {
  struct Case {
    const char* service;
    const char* account;
    const char* group;
    const char* data;
  } cases[] = {
      {"s1", "a", "", "1"}, {"s2", "a", "", "2"}, {"s1", "b", "", "3"}, {"s1", "a", "g", "4"}};
  for (const Case& c : cases) {
    Dictionary item = with(password(c.service, c.account), kSecValueData, Data::fromString(c.data));
    // Items without a group are added without the key, while the reads below pass empty text for
    // the group and must still find them.
    if (*c.group) item.set(kSecAttrAccessGroup, c.group);
    ASSERT_EQ(SecItemAdd(item), errSecSuccess) << c.data;
  }
  for (const Case& c : cases) {
    Dictionary query = with(password(c.service, c.account), kSecAttrAccessGroup, c.group);
    EXPECT_EQ(readData(query), Value(Data::fromString(c.data))) << c.data;
  }
  // Left-out attributes are wildcards; match-all returns every item, match-one the oldest.
  std::optional<Value> all;
  ASSERT_EQ(SecItemCopyMatching({{kSecClass, kSecClassGenericPassword},
                                 {kSecAttrService, "s1"},
                                 {kSecReturnData, true},
                                 {kSecMatchLimit, kSecMatchLimitAll}},
                                &all),
            errSecSuccess);
  // Items come back in insertion order. Items 1, 3 and 4 share service s1, and item 2 belongs to
  // s2.
  EXPECT_EQ(*all,
            Value(Array{Data::fromString("1"), Data::fromString("3"), Data::fromString("4")}));
  // Only the account is given, so items 1, 2 and 4 match, and the oldest one, item 1, is returned.
  EXPECT_EQ(readData({{kSecClass, kSecClassGenericPassword}, {kSecAttrAccount, "a"}}),
            Value(Data::fromString("1")));

  // Deleting within the group leaves the other items alone.
  EXPECT_EQ(SecItemDelete({{kSecClass, kSecClassGenericPassword}, {kSecAttrAccessGroup, "g"}}),
            errSecSuccess);
  EXPECT_EQ(readData(with(password("s1", "a"), kSecAttrAccessGroup, "g")), std::nullopt);
  EXPECT_EQ(readData(password("s1", "a")), Value(Data::fromString("1")));
  // An update that would give two items one identity is refused.
  EXPECT_EQ(SecItemUpdate(password("s2", "a"), {{kSecAttrService, "s1"}}), errSecDuplicateItem);
}

// A key item takes its identity from the application tag rather than from service and account, so
// a second key with the same tag is a duplicate.
TEST_F(KeychainTest, KeyItemsAreIdentifiedByApplicationTag) {
  Dictionary key{{kSecClass, kSecClassKey}, {kSecAttrApplicationTag, Data::fromString("tag")}};
  EXPECT_EQ(SecItemAdd(with(key, kSecValueData, Data::fromString("k"))), errSecSuccess);
  EXPECT_EQ(SecItemAdd(with(key, kSecValueData, Data::fromString("k2"))), errSecDuplicateItem);
  EXPECT_EQ(readData(key), Value(Data::fromString("k")));
  // A generic password is another class of item.
  EXPECT_EQ(readData({{kSecClass, kSecClassGenericPassword}}), std::nullopt);
}

TEST_F(KeychainTest, KeyItemsAreFoundAndDeletedByClassTagAndKeyType) {
  // A key pair as the legacy identifier keeps it: tags given as text, as that code does.
  const Dictionary publicKey{{kSecClass, kSecClassKey},
                             {kSecAttrApplicationTag, "com.example.keypair.public-app"},
                             {kSecAttrKeyType, kSecAttrKeyTypeRSA}};
  // The two keys share class and key type and differ only in tag, so each one is found by its tag.
  const Dictionary privateKey{{kSecClass, kSecClassKey},
                              {kSecAttrApplicationTag, "com.example.keypair.private-app"},
                              {kSecAttrKeyType, kSecAttrKeyTypeRSA}};
  ASSERT_EQ(SecItemAdd(with(publicKey, kSecValueData, Data::fromString("pub"))), errSecSuccess);
  ASSERT_EQ(SecItemAdd(with(privateKey, kSecValueData, Data::fromString("priv"))), errSecSuccess);

  EXPECT_EQ(readData(publicKey), Value(Data::fromString("pub")));
  // A different key type excludes the item even though the tag matches.
  EXPECT_EQ(readData(with(publicKey, kSecAttrKeyType, "ec")), std::nullopt);
  std::optional<Value> attributes;
  ASSERT_EQ(SecItemCopyMatching(with(privateKey, kSecReturnAttributes, true), &attributes),
            errSecSuccess);
  EXPECT_EQ((*attributes)[kSecAttrKeyType], Value(kSecAttrKeyTypeRSA));
  // A tag given as text is stored as bytes: the attributes return it as Data holding the same
  // bytes.
  EXPECT_EQ((*attributes)[kSecAttrApplicationTag],
            Value(Data::fromString("com.example.keypair.private-app")));

  EXPECT_EQ(SecItemDelete(with(publicKey, kSecAttrKeyType, "ec")), errSecItemNotFound);
  EXPECT_EQ(SecItemDelete(publicKey), errSecSuccess);
  // A second delete finds nothing, and the other key of the pair is untouched.
  EXPECT_EQ(SecItemDelete(publicKey), errSecItemNotFound);
  EXPECT_EQ(readData(privateKey), Value(Data::fromString("priv")));
}

// Both attributes hold bytes. Given as text, they are stored as the text's bytes, so a query with
// the text or with Data of the same bytes finds the item. The service differs for each attribute,
// and each round deletes its item, so the rounds do not collide.
TEST_F(KeychainTest, ByteAttributesGivenAsTextMatchTheSameBytes) {
  for (const char* attribute : {kSecAttrGeneric, kSecAttrApplicationTag}) {
    SCOPED_TRACE(attribute);
    const Dictionary item{{kSecClass, kSecClassGenericPassword},
                          {kSecAttrService, attribute},
                          {attribute, "com.example.tokens"}};
    ASSERT_EQ(SecItemAdd(with(item, kSecValueData, Data::fromString("d"))), errSecSuccess);
    const Dictionary asBytes = with(item, attribute, Data::fromString("com.example.tokens"));
    EXPECT_EQ(readData(asBytes), Value(Data::fromString("d")));
    EXPECT_EQ(readData(item), Value(Data::fromString("d")));
    EXPECT_EQ(readData(with(item, attribute, "com.example.other")), std::nullopt);
    EXPECT_EQ(SecItemDelete(asBytes), errSecSuccess);
  }
}

// Builds an items table without a key_type column, with one key row in it. The first call on the
// store must read that row and add the missing column.
TEST_F(KeychainTest, AStoreMadeBeforeTheKeyTypeOpensAndGainsIt) {
  const auto folder = applicationSupportDirectory() / "Keychain";
  std::filesystem::create_directories(folder);
  const std::string file = (folder / "keychain.db").string();
  // Lists the items table's column names over a separate connection. A multiset is used so that a
  // column added twice would count as 2.
  auto columnsOf = [&] {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, "PRAGMA table_info(items)", -1, &statement, nullptr);
    std::multiset<std::string> columns;
    while (sqlite3_step(statement) == SQLITE_ROW) {
      columns.insert(reinterpret_cast<const char*>(sqlite3_column_text(statement, 1)));
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return columns;
  };
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE items (id INTEGER PRIMARY KEY AUTOINCREMENT, "
                           "class TEXT NOT NULL, service TEXT NOT NULL, account TEXT NOT NULL, "
                           "access_group TEXT NOT NULL, generic BLOB NOT NULL, "
                           "application_tag BLOB NOT NULL, accessible TEXT NOT NULL, "
                           "data BLOB NOT NULL);"
                           "INSERT INTO items (class, service, account, access_group, generic, "
                           "application_tag, accessible, data) VALUES ('key', '', '', '', x'', "
                           "x'6f6c64', 'whenUnlocked', x'4b');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  const Dictionary oldKey{{kSecClass, kSecClassKey}, {kSecAttrApplicationTag, "old"}};
  // A read is enough to add the column for good.
  EXPECT_EQ(readData(oldKey), Value(Data::fromString("K")));
  EXPECT_EQ(columnsOf().count("key_type"), 1u);
  // The old row gets an empty key type: a query with an empty key type matches it, and a query for
  // RSA does not.
  EXPECT_EQ(readData(with(oldKey, kSecAttrKeyType, "")), Value(Data::fromString("K")));
  EXPECT_EQ(readData(with(oldKey, kSecAttrKeyType, kSecAttrKeyTypeRSA)), std::nullopt);

  const Dictionary newKey{{kSecClass, kSecClassKey},
                          {kSecAttrApplicationTag, "new"},
                          {kSecAttrKeyType, kSecAttrKeyTypeRSA},
                          {kSecValueData, Data::fromString("N")}};
  ASSERT_EQ(SecItemAdd(newKey), errSecSuccess);
  std::optional<Value> rsaKeys;
  ASSERT_EQ(SecItemCopyMatching({{kSecClass, kSecClassKey},
                                 {kSecAttrKeyType, kSecAttrKeyTypeRSA},
                                 {kSecReturnData, true},
                                 {kSecMatchLimit, kSecMatchLimitAll}},
                                &rsaKeys),
            errSecSuccess);
  EXPECT_EQ(*rsaKeys, Value(Array{Data::fromString("N")}));
  // The count is checked again after an add, so a later open must not add the column a second
  // time.
  EXPECT_EQ(columnsOf().count("key_type"), 1u);
}

TEST_F(KeychainTest, APlantedStoreIsSetAsideAndTheKeychainStartsAfresh) {
  // Each would run inside the item calls: a view in place of the items that never ends, a
  // trigger on them, and bytes that are no database at all.
  const std::string endless =
      "(WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT max(x) FROM c)";
  const std::string columns = "'genericPassword' AS class, 'svc' AS service, 'acct' AS account, "
                              "'' AS access_group, x'' AS generic, x'' AS application_tag, "
                              "'' AS accessible, '' AS key_type, x'00' AS data";
  // A path beside the home folder rather than inside it, used as a link target outside the
  // keychain folder.
  const auto outside = home_.path().parent_path() / (home_.path().filename().string() + "-out");
  struct Case {
    const char* label;
    std::string sql;
    std::string bytes;
    // Plants what is no file at all, in place of the SQL or the bytes.
    std::function<void(const std::string&)> place;
  };
  // Each case sets only one of sql, bytes or place. The loop tries place first, then bytes, and
  // otherwise runs the SQL on a newly created database.
  const Case cases[] = {
      {"endless view", "CREATE VIEW items AS SELECT " + endless + " AS id, " + columns, "", {}},
      {"trigger",
       "CREATE TABLE items (id INTEGER PRIMARY KEY AUTOINCREMENT, class TEXT NOT NULL, "
       "data BLOB NOT NULL); CREATE TRIGGER t BEFORE INSERT ON items BEGIN SELECT " +
           endless + "; END;",
       "",
       {}},
      {"not a database", "", std::string(4096, '\x5a'), {}},
      {"a folder", "", "",
       [](const std::string& file) { std::filesystem::create_directories(file + "/inside"); }},
      {"a pipe", "", "",
       [](const std::string& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
      {"a loop of links", "", "",
       [](const std::string& file) { std::filesystem::create_symlink(file, file); }},
      // What a link names lies outside our folder, whether it is there or not.
      {"a link to nothing", "", "",
       [&](const std::string& file) { std::filesystem::create_symlink(outside, file); }},
      {"a link to a file", "", "",
       [&](const std::string& file) {
         std::ofstream(outside) << "outside";
         std::filesystem::create_symlink(outside, file);
       }},
  };
  const auto folder = applicationSupportDirectory() / "Keychain";
  // Each round starts with an empty keychain folder and no outside file, so set-aside copies from
  // earlier rounds are never counted.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove(outside);
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    const std::string file = (folder / "keychain.db").string();
    if (c.place) {
      c.place(file);
    } else if (!c.bytes.empty()) {
      std::ofstream(file, std::ios::binary) << c.bytes;
    } else {
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
      ASSERT_EQ(sqlite3_exec(db, c.sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
      sqlite3_close(db);
    }

    // The first read finds nothing, and exactly one keychain.db.damaged- entry must appear: the
    // planted store is moved aside, not read.
    EXPECT_EQ(readData(password("svc", "acct")), std::nullopt);
    std::size_t setAside = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      setAside += entry.path().filename().string().starts_with("keychain.db.damaged-") ? 1 : 0;
    }
    EXPECT_EQ(setAside, 1u);
    // A new store is started in its place, and it accepts and returns items as usual.
    ASSERT_EQ(SecItemAdd(with(password("svc", "acct"), kSecValueData, Data::fromString("v"))),
              errSecSuccess);
    EXPECT_EQ(readData(password("svc", "acct")), Value(Data::fromString("v")));
    // Writes must not go through a link: an outside file that existed still holds its own text.
    if (std::filesystem::exists(outside)) {
      std::ifstream written(outside);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), "outside");
    } else {
      EXPECT_FALSE(std::filesystem::is_symlink(outside));
    }
  }
  std::filesystem::remove(outside);
}

// Each query is malformed: no class, an unknown class, an unknown key, generic given as a number,
// or key type given as Data. Add, copy and delete all answer errSecParam.
TEST_F(KeychainTest, MalformedQueriesAreParameterErrors) {
  const Dictionary queries[] = {
      {{kSecAttrService, "s"}},
      {{kSecClass, "other"}},
      {{kSecClass, kSecClassGenericPassword}, {"unknown", 1}},
      {{kSecClass, kSecClassGenericPassword}, {kSecAttrGeneric, 1}},
      {{kSecClass, kSecClassKey}, {kSecAttrKeyType, Data::fromString("rsa")}},
  };
  for (const Dictionary& query : queries) {
    EXPECT_EQ(SecItemAdd(query), errSecParam);
    EXPECT_EQ(SecItemCopyMatching(query, nullptr), errSecParam);
    EXPECT_EQ(SecItemDelete(query), errSecParam);
  }
}

// After one add, the folder must have mode 0700 and the database 0600.
TEST_F(KeychainTest, StoreIsPrivateToTheUser) {
  ASSERT_EQ(SecItemAdd(with(password("s", "a"), kSecValueData, Data::fromString("x"))),
            errSecSuccess);
  struct stat folder {};
  ASSERT_EQ(::stat((applicationSupportDirectory() / "Keychain").c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  // The log and index beside the file hold items too.
  for (const char* name : {"keychain.db", "keychain.db-wal", "keychain.db-shm"}) {
    struct stat file {};
    const auto path = applicationSupportDirectory() / "Keychain" / name;
    // The -wal and -shm files are checked only if they exist, but the database file itself must
    // exist.
    if (std::string_view(name) != "keychain.db" && ::stat(path.c_str(), &file) != 0) continue;
    ASSERT_EQ(::stat(path.c_str(), &file), 0) << name;
    EXPECT_EQ(file.st_mode & 0777, 0600u) << name;
  }
}

// Something that is not a folder where the keychain's folder belongs failed every item call
// without a word naming the place (and a link to a folder carried the items out of the user's
// folders): it is set aside once, with one line naming it, and the items are stored.
TEST_F(KeychainTest, SomethingThatIsNotAFolderAtTheKeychainFolderIsSetAsideOnce) {
  const auto folder = applicationSupportDirectory() / "Keychain";
  const auto elsewhere = home_.path() / "elsewhere";
  // Three things that are not a folder: a regular file, a link to a real folder elsewhere, and a
  // link to nothing.
  const std::pair<const char*, std::function<void(const std::filesystem::path&)>> kinds[] = {
      {"a file", [](const std::filesystem::path& at) { std::ofstream(at) << "in the way"; }},
      {"a link to a folder",
       [&](const std::filesystem::path& at) {
         std::filesystem::create_directory_symlink(elsewhere, at);
       }},
      {"a link to nothing",
       [&](const std::filesystem::path& at) {
         std::filesystem::create_symlink(elsewhere / "gone", at);
       }},
  };
  int round = 0;
  for (const auto& [kind, make] : kinds) {
    SCOPED_TRACE(kind);
    // Each round uses its own account, so items from an earlier round cannot satisfy this round's
    // read.
    const std::string account = "a" + std::to_string(++round);
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder.parent_path());
    std::filesystem::create_directories(elsewhere);
    make(folder);
    std::vector<std::string> lines;
    std::mutex mutex;
    // Lines are appended under a mutex, so the vector is never written by two callers at once.
    SystemLog::setCaptureSink([&](const SystemLog::Entry& entry) {
      std::lock_guard lock(mutex);
      lines.push_back(entry.message);
    });
    // Two adds and a read happen here, but the set-aside and its log line must happen only once.
    EXPECT_EQ(SecItemAdd(with(password("s", account), kSecValueData, Data::fromString("x"))),
              errSecSuccess);
    EXPECT_EQ(SecItemAdd(with(password("s", account + "b"), kSecValueData, Data::fromString("y"))),
              errSecSuccess);
    EXPECT_EQ(readData(password("s", account)), Value(Data::fromString("x")));
    SystemLog::setCaptureSink(nullptr);
    // symlink_status does not follow links, so a link to a folder cannot pass. The path must now
    // be a real folder with mode 0700, and the link's target must be left empty.
    EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::symlink_status(folder)));
    EXPECT_EQ(std::filesystem::status(folder).permissions(), std::filesystem::perms(0700));
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
    // Exactly one line is logged, naming the path and the name it was moved to.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("Keychain folder " + folder.string() + " was "), std::string::npos)
        << lines[0];
    EXPECT_NE(lines[0].find("set aside as " + folder.string() + ".damaged-"), std::string::npos)
        << lines[0];
    std::filesystem::remove_all(elsewhere);
  }
}

// A keychain folder that cannot be entered (its owner took its mode away) failed the calls
// without a word, or was opened up again: it is named once, and neither the folder nor what it
// holds is changed.
TEST_F(KeychainTest, AKeychainFolderThatCannotBeEnteredIsNamedOnceAndLeftAsItIs) {
  const auto folder = applicationSupportDirectory() / "Keychain";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "keychain.db") << "the user's own";
  // Mode none keeps any process without special privilege from entering the folder.
  std::filesystem::permissions(folder, std::filesystem::perms::none);
  std::vector<std::string> lines;
  std::mutex mutex;
  SystemLog::setCaptureSink([&](const SystemLog::Entry& entry) {
    std::lock_guard lock(mutex);
    lines.push_back(entry.message);
  });
  {
    // Root enters whatever the mode says; not while this lives.
    testing_support::WithoutFileReadPrivilege asOthers;
    // Only failure is required of the add, not a particular status, and the read must find
    // nothing.
    EXPECT_NE(SecItemAdd(with(password("s", "a"), kSecValueData, Data::fromString("x"))),
              errSecSuccess);
    EXPECT_EQ(readData(password("s", "a")), std::nullopt);
  }
  SystemLog::setCaptureSink(nullptr);
  // The mode is checked before it is restored, proving the calls did not change it. It is then
  // restored so the file inside can be read back.
  EXPECT_EQ(std::filesystem::status(folder).permissions(), std::filesystem::perms::none);
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
  // A single line names the folder, the reason, and that nothing is stored until the next launch.
  EXPECT_EQ(lines, std::vector<std::string>{"Keychain folder " + folder.string() +
                                            " cannot be entered (Permission denied): items are "
                                            "neither read from it nor kept in it until the next "
                                            "launch"});
  std::ifstream kept(folder / "keychain.db");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "the user's own");
  // The folder still holds only the one file, so nothing was set aside or created in it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1);
}

namespace keychain_test {

// The store file's path inside the keychain folder under applicationSupportDirectory.
std::filesystem::path keychainFile() {
  return applicationSupportDirectory() / "Keychain" / "keychain.db";
}

// Runs the statements on a connection of the test's own, as another process would.
void execOnFile(const std::filesystem::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
      << sqlite3_errmsg(db);
  sqlite3_close(db);
}

// Counts entries in the keychain folder whose names begin with keychain.db.damaged-, the name a
// set-aside store gets.
std::size_t setAsideCount() {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(keychainFile().parent_path())) {
    count += entry.path().filename().string().starts_with("keychain.db.damaged-") ? 1 : 0;
  }
  return count;
}

}  // namespace keychain_test

// The process keeps its connection open between calls; each call must still see the file
// that is at the path now, checked as any file found on disk.
TEST_F(KeychainTest, CallsFollowTheFileAtThePathAfterItChanged) {
  using keychain_test::keychainFile;
  // This first add creates the store and opens the connection that the process keeps between
  // calls.
  ASSERT_EQ(SecItemAdd(with(password("svc", "old"), kSecValueData, Data::fromString("1"))),
            errSecSuccess);

  // Replaced by another file with an item of its own, moved in over the open one.
  const auto replacement = keychainFile().parent_path() / "replacement.db";
  // The replacement has every column the store expects, with defaults, so the insert can name only
  // some of them.
  keychain_test::execOnFile(
      replacement,
      "CREATE TABLE items (id INTEGER PRIMARY KEY AUTOINCREMENT, class TEXT NOT NULL, "
      "service TEXT NOT NULL DEFAULT '', account TEXT NOT NULL DEFAULT '', "
      "access_group TEXT NOT NULL DEFAULT '', generic BLOB NOT NULL DEFAULT x'', "
      "application_tag BLOB NOT NULL DEFAULT x'', accessible TEXT NOT NULL DEFAULT '', "
      "key_type TEXT NOT NULL DEFAULT '', data BLOB NOT NULL);"
      "INSERT INTO items (class, service, account, data) "
      "VALUES ('genericPassword', 'svc', 'new', x'32');");
  // rename swaps the file while the old connection may still be open. The next calls must see the
  // new file's item and not the old one.
  std::filesystem::rename(replacement, keychainFile());
  EXPECT_EQ(readData(password("svc", "old")), std::nullopt);
  EXPECT_EQ(readData(password("svc", "new")), Value(Data::fromString("2")));
  ASSERT_EQ(SecItemAdd(with(password("svc", "added"), kSecValueData, Data::fromString("3"))),
            errSecSuccess);

  // Removed: a new empty store.
  std::filesystem::remove_all(keychainFile().parent_path());
  // After the whole folder is removed, the read finds nothing and the add creates a new folder and
  // store.
  EXPECT_EQ(readData(password("svc", "new")), std::nullopt);
  ASSERT_EQ(SecItemAdd(with(password("svc", "again"), kSecValueData, Data::fromString("4"))),
            errSecSuccess);

  // A trigger planted in place by another writer runs in no call: the file is checked again
  // and set aside.
  keychain_test::execOnFile(keychainFile(), "CREATE TRIGGER planted BEFORE DELETE ON items BEGIN "
                                            "SELECT RAISE(ABORT, 'planted'); END;");
  // The store now carrying the trigger is set aside once, before any call runs on it. That is why
  // the delete at the end succeeds instead of being aborted.
  EXPECT_EQ(readData(password("svc", "again")), std::nullopt);
  EXPECT_EQ(keychain_test::setAsideCount(), 1u);
  ASSERT_EQ(SecItemAdd(with(password("svc", "after"), kSecValueData, Data::fromString("5"))),
            errSecSuccess);
  EXPECT_EQ(SecItemDelete(password("svc", "after")), errSecSuccess);
}

// Four threads each add, update and read back ten items under a service of their own. Each thread
// counts failures only in its own slot, so the counters need no lock.
TEST_F(KeychainTest, CallsFromManyThreadsShareTheFile) {
  constexpr int kThreads = 4;
  constexpr int kItems = 10;
  std::vector<std::thread> threads;
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < kItems; ++i) {
        const Dictionary item = password("svc" + std::to_string(t), std::to_string(i));
        const Data data = Data::fromString(std::to_string(t * 100 + i));
        if (SecItemAdd(with(item, kSecValueData, data)) != errSecSuccess ||
            SecItemUpdate(item, {{kSecValueData, data}}) != errSecSuccess ||
            readData(item) != Value(data)) {
          ++failures[t];
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
  std::optional<Value> all;
  ASSERT_EQ(SecItemCopyMatching({{kSecClass, kSecClassGenericPassword},
                                 {kSecReturnData, true},
                                 {kSecMatchLimit, kSecMatchLimitAll}},
                                &all),
            errSecSuccess);
  // All forty items are present at the end, so no item was lost among the concurrent writes.
  EXPECT_EQ(all->asArray()->size(), static_cast<std::size_t>(kThreads * kItems));
}

// A child of fork must not use the connection its parent holds: its own calls open another.
TEST_F(KeychainTest, AForkedChildUsesAConnectionOfItsOwn) {
  ASSERT_EQ(SecItemAdd(with(password("svc", "parent"), kSecValueData, Data::fromString("p"))),
            errSecSuccess);
  // The parent adds first, so its connection is already open when the fork happens.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child reads the parent's item and adds one of its own, reporting the result through its
  // exit status. _exit leaves without running the test framework's exit handling.
  if (child == 0) {
    const bool ok = readData(password("svc", "parent")) == Value(Data::fromString("p")) &&
                    SecItemAdd(with(password("svc", "child"), kSecValueData,
                                    Data::fromString("c"))) == errSecSuccess;
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The parent sees the child's item, and its own connection still works for an update and a read
  // afterwards.
  EXPECT_EQ(readData(password("svc", "child")), Value(Data::fromString("c")));
  EXPECT_EQ(SecItemUpdate(password("svc", "parent"), {{kSecValueData, Data::fromString("q")}}),
            errSecSuccess);
  EXPECT_EQ(readData(password("svc", "parent")), Value(Data::fromString("q")));
}

}  // namespace
}  // namespace platform
