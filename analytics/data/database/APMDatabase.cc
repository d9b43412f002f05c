/*
 * Creates the combined database from a name and passes the stale-data sweep on to the raw-events
 * query family.
 */
#include "analytics/data/database/APMDatabase.h"

#include "analytics/data/configuration/APMPersistentDictionary.h"
#include "analytics/messages/APMServices.h"

std::shared_ptr<APMDatabase>
APMDatabase::initWithDatabaseName(const std::string& databaseName,
                                  std::shared_ptr<APMPersistedConfig> persistedConfig,
                                  platform::ErrorPtr* error) {
  if (!APMCheckCondition(!databaseName.empty(), error, 1, "Received empty database name in init")) {
    return nullptr;
  }
  std::shared_ptr<APMDatabase> database(new APMDatabase);
  // The persisted configuration is attached only after the store's resources are set up; a failed
  // setup returns null without it.
  if (!database->initializeDatabaseResourcesWithContext(
          "Init", APMApplicationSupportPath(databaseName), error)) {
    return nullptr;
  }
  database->setPersistedConfig(std::move(persistedConfig));
  return database;
}

bool APMDatabase::deleteStaleRawEventsDataOlderThanMaxAge(double maxAge,
                                                          platform::ErrorPtr* error) {
  // The qualified call goes straight to the raw-events implementation, bypassing virtual dispatch
  // so this override does not call itself.
  return APMDatabaseRawEvents::deleteStaleRawEventsDataOlderThanMaxAge(maxAge, error);
}
