// ZIRMessagingRmqManager: the message-id store. It keeps the identifiers of received messages,
// the silent-push records of the de-duplicator and the outgoing sequence number in one SQLite
// file, "<name>.sqlite" in the messaging sub-directory of Application Support, so that a
// message already seen is known across launches.
//
// Every statement runs on the store's one serial queue: writes are queued, the two reads
// (loadRmqId, querySyncMessageWithRmqID) wait for it, so a read sees every write queued before
// it; neither read may be called from that queue's own tasks through another store. Failures
// are logged and answered with false or none; nothing is retried. When the file cannot be
// opened, or a table cannot be created (the handle is then closed and the file removed), the
// store has no database for the rest of its life: every call logs and answers false or none.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "messaging/rmq/ZIRMessagingPersistentSyncMessage.h"
#include "platform/data.h"
#include "platform/dispatch.h"
#include "platform/value.h"

struct sqlite3;
struct sqlite3_stmt;

inline constexpr const char* kZIRMessagingRmqDatabaseQueueLabel =
    "com.rerora.ziruzada.messaging.database.rmq";
// Table names.
inline constexpr const char* kZIRMessagingTableOutgoingRmqMessages = "outgoingRmqMessages";
inline constexpr const char* kZIRMessagingTableLastRmqId = "lastrmqid";
inline constexpr const char* kZIRMessagingTableS2dRmqIds = "s2dRmqIds_1";
inline constexpr const char* kZIRMessagingTableOldS2dRmqIds = "s2dRmqIds";
inline constexpr const char* kZIRMessagingTableIncomingSyncMessages = "incomingSyncMessages";
// Identifiers bound per deletion statement.
inline constexpr std::size_t kZIRMessagingRmqDeleteChunkSize = 100;

class ZIRMessagingRmqManager {
 public:
  // Queues the opening of "<databaseName>.sqlite" (creating or upgrading its tables); the
  // sequence number is -1 until loadRmqId.
  static std::shared_ptr<ZIRMessagingRmqManager>
  initWithDatabaseName(const std::string& databaseName);
  explicit ZIRMessagingRmqManager(const std::string& databaseName);
  // Waits for the queued statements, then closes the handle.
  ~ZIRMessagingRmqManager();
  ZIRMessagingRmqManager(const ZIRMessagingRmqManager&) = delete;
  ZIRMessagingRmqManager& operator=(const ZIRMessagingRmqManager&) = delete;

  static std::string pathForDatabaseWithName(const std::string& databaseName);
  std::string pathForDatabase() const;
  const std::string& databaseName() const { return databaseName_; }

  // ---- Outgoing sequence number
  // Loads the highest stored number + 1 once (1 with empty tables); waits for the queue.
  void loadRmqId();
  std::int64_t rmqId() const { return rmqId_; }
  // rmqId + 1, kept.
  std::int64_t nextRmqId();
  void saveLastOutgoingRmqId(std::int64_t rmqId);
  // On the store's queue only (refused elsewhere, the main thread above all).
  bool saveMessageWithRmqId(std::int64_t rmqId, std::int8_t tag, const platform::Data& data);

  // ---- Received message identifiers
  void saveS2dMessageWithRmqId(const std::string& rmqId);
  // Deletes the rows whose rmq_id is one of the identifiers, at most 100 per statement; text
  // for "s2dRmqIds_1" and "incomingSyncMessages", numbers for the other tables.
  void deleteMessagesFromTable(const std::string& tableName,
                               const std::vector<std::string>& rmqIds);

  // ---- Silent-push records
  // Stores the identifier as received through the push service (apns_recv 1, mcs_recv 0).
  void saveSyncMessageWithRmqID(const std::string& rmqID, std::int64_t expirationTime);
  // The stored record (the last row when several match), or none; waits for the queue.
  std::shared_ptr<ZIRMessagingPersistentSyncMessage>
  querySyncMessageWithRmqID(const std::string& rmqID);
  void updateSyncMessageViaAPNSWithRmqID(const std::string& rmqID);
  // On the store's queue only: sets the flag column ("apns_recv" or "mcs_recv").
  bool updateSyncMessageWithRmqID(const std::string& rmqID, const std::string& column, bool value);
  // Deletes the records expired before now and those received through both channels.
  void deleteExpiredOrFinishedSyncMessages();

  // ---- File and tables
  // Closes the handle, then removes the file with its journals.
  void removeDatabase();
  // On the store's queue only (refused elsewhere, the main thread above all). The command's first
  // placeholder gets "", the second the table's name.
  bool createTableWithName(const std::string& tableName, const std::string& command);
  bool dropTableWithName(const std::string& tableName);
  // Adds "s2dRmqIds_1" and drops the older "s2dRmqIds".
  void updateDBWithStringRmqID();

  // ---- Errors (on the store's queue)
  std::string lastErrorMessage() const;
  int lastErrorCode() const;
  void logError() const;
  void logErrorAndFinalizeStatement(sqlite3_stmt* statement) const;

  // The queue every statement runs on.
  const platform::QueuePtr& databaseOperationQueue() const { return databaseOperationQueue_; }
  // The open connection, null when there is none; for diagnostics (statement tracing) only,
  // used on the store's queue.
  sqlite3* database() const { return database_; }

 private:
  void openDatabase();
  bool openDatabaseOnQueue();
  void closeDatabase();
  // After a table could not be made: closes the database, setting a damaged file aside and
  // leaving any other as it is, with one line.
  void giveUpDatabase();
  // Adds the index the silent-push look-up uses where the file lacks it. A failure is
  // logged and the store goes on without it.
  bool createSyncMessagesIndex();
  bool loadInitialOutgoingPersistentId();
  std::int64_t queryHighestRmqId();
  std::int64_t queryLastRmqId();
  std::int64_t queryLargestRmqIdInTable(const char* tableName);
  bool deleteChunk(const std::string& tableName, const std::vector<std::string>& rmqIds,
                   std::size_t begin, std::size_t end, int* deleted);
  bool hasDatabase() const;

  sqlite3* database_ = nullptr;
  // querySyncMessageWithRmqID's statement, prepared at its first use and finalised with the
  // handle; on the store's queue only.
  sqlite3_stmt* querySyncMessageStatement_ = nullptr;
  platform::QueuePtr databaseOperationQueue_;
  std::string databaseName_;
  // Outgoing messages waiting for an acknowledgement: never filled by this client.
  platform::Dictionary outstandingMessages_;
  std::int64_t rmqId_ = -1;
};
