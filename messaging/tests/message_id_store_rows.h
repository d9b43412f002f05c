// Reading what the message-id store wrote, from its file on a connection of the test's own.
#pragma once

#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

#include "messaging/rmq/ZIRMessagingRmqManager.h"

namespace messaging_testing {

// The identifiers of received messages the store holds, in the order stored, once the
// statements queued before are done.
inline std::vector<std::string>
storedMessageIDs(const std::shared_ptr<ZIRMessagingRmqManager>& rmq) {
  rmq->databaseOperationQueue()->sync([] {});
  std::vector<std::string> ids;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(rmq->pathForDatabase().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
      SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT rmq_id FROM s2dRmqIds_1 ORDER BY _id", -1, &statement,
                           nullptr) == SQLITE_OK) {
      while (sqlite3_step(statement) == SQLITE_ROW) {
        ids.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
      }
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return ids;
}

}  // namespace messaging_testing
