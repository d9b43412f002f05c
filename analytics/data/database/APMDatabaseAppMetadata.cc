/*
 * Reads and writes the single app metadata row, keyed by row id 1, through the shared store.
 * Bundle and daily-count objects pass through the record converters and a keyed update. The
 * measurement configuration is stored as its encoded buffer together with the time it was written.
 * It is read back by direct queries that take the first row of the table. The fallback day for
 * daily counts uses the persisted configuration's midnight offset, or 0 when there is no
 * configuration.
 */
#include "analytics/data/database/APMDatabaseAppMetadata.h"

#include "analytics/data/configuration/APMPersistedConfig.h"
#include "analytics/messages/APMPBMessageRuntime.h"
#include "analytics/messages/APMServices.h"
#include "platform/date.h"

using platform::Dictionary;
using platform::ErrorPtr;
using platform::Value;

namespace {

// Field index of `app_id` (tag 2) in the measurement configuration.
constexpr std::int32_t kMeasurementConfigAppIDIndex = 1;

}  // namespace

std::shared_ptr<APMAppMetadata> APMDatabaseAppMetadata::queryAppMetadata(ErrorPtr* error) {
  // If several rows carry the key, only the first is used; no row gives null.
  auto rows = dataTypesFromTableWithName<APMAppMetadata>(
      kAPMAppMetadataTable, kAPMAppMetadataRowIDColumn, Value(kAPMAppMetadataRowID), error,
      APMAppMetadataFromRecord);
  if (!rows || rows->empty()) return nullptr;
  return rows->front();
}

bool APMDatabaseAppMetadata::updateAppMetadata(const APMAppMetadata* appMetadata, ErrorPtr* error) {
  auto record = APMAppMetadataRecord(appMetadata, error);
  if (!record) return false;
  return updateDataType(record, kAPMAppMetadataTable, kAPMAppMetadataRowIDColumn,
                        Value(kAPMAppMetadataRowID), error);
}

std::shared_ptr<APMDailyCounts> APMDatabaseAppMetadata::dailyCounts(ErrorPtr* error) {
  // The current day is computed on each call and used only when the stored row holds no day
  // number.
  const double midnightOffset = persistedConfig() ? persistedConfig()->midnightOffset() : 0;
  const std::int32_t currentDay =
      APMDayNumber(platform::Date::now().timeIntervalSince1970(), midnightOffset);
  auto rows = dataTypesFromTableWithName<APMDailyCounts>(
      kAPMAppMetadataTable, kAPMAppMetadataRowIDColumn, Value(kAPMAppMetadataRowID), error,
      [currentDay](const Dictionary& record, ErrorPtr* recordError) {
        return APMDailyCountsFromRecord(record, currentDay, recordError);
      });
  if (!rows || rows->empty()) return nullptr;
  return rows->front();
}

bool APMDatabaseAppMetadata::updateDailyCounts(const APMDailyCounts* dailyCounts, ErrorPtr* error) {
  auto record = APMDailyCountsRecord(dailyCounts, error);
  if (!record) return false;
  return updateDataType(record, kAPMAppMetadataTable, kAPMAppMetadataRowIDColumn,
                        Value(kAPMAppMetadataRowID), error);
}

bool APMDatabaseAppMetadata::updateRemoteConfig(const APMPBMeasurementConfig* measurementConfig,
                                                ErrorPtr* error) {
  std::optional<platform::Data> data;
  // A null configuration leaves data empty, so it fails the same check as an empty buffer.
  if (measurementConfig != nullptr) data = measurementConfig->protoBuffer();
  if (!APMCheckCondition(data && data->length() > 0, error, 1, "Invalid measurement config data")) {
    return false;
  }
  // The app id is read from the message itself; a configuration without one is refused before
  // anything is written.
  const auto appID = nano_get_string(measurementConfig, kMeasurementConfigAppIDIndex);
  if (!APMCheckCondition(appID && !appID->empty(), error, 1,
                         "Missing Rerora app ID in measurement configuration")) {
    return false;
  }
  // The record names only the buffer and the current time, so the bundle and daily count columns
  // are not part of it.
  const Dictionary record{
      {"remote_config_data", std::move(*data)},
      {"remote_config_timestamp", platform::Date::now().timeIntervalSince1970()},
  };
  return updateDataType(record, kAPMAppMetadataTable, kAPMAppMetadataRowIDColumn,
                        Value(kAPMAppMetadataRowID), error);
}

bool APMDatabaseAppMetadata::updateRemoteConfigSuccessfulTimestamp(double timestamp,
                                                                   ErrorPtr* error) {
  // Only the timestamp is written, which marks the stored configuration as confirmed without
  // rewriting its data.
  const Dictionary record{{"remote_config_timestamp", timestamp}};
  return updateDataType(record, kAPMAppMetadataTable, kAPMAppMetadataRowIDColumn,
                        Value(kAPMAppMetadataRowID), error);
}

std::shared_ptr<APMPBMeasurementConfig>
APMDatabaseAppMetadata::queryMeasurementConfigWithError(ErrorPtr* error) {
  if (!APMCheckCondition(sqliteStore() != nullptr, error, 2, "Database not open")) return nullptr;
  // This queries the table without the row key, taking whichever row comes first.
  auto rows = sqliteStore()->recordsForQuery("SELECT remote_config_data FROM app_metadata LIMIT 1",
                                             {}, error);
  if (!rows || rows->empty()) return nullptr;
  const platform::Data* data = rows->front()["remote_config_data"].asData();
  // A missing, non-blob or empty column means nothing is stored yet, giving null with no error
  // set.
  if (data == nullptr || data->length() == 0) return nullptr;
  auto measurementConfig = APMPBMeasurementConfig::initWithBuffer(data);
  if (!measurementConfig) {
    APMSetError(error, 2, "Remote config data is corrupted");
    return nullptr;
  }
  return measurementConfig;
}

std::optional<Value> APMDatabaseAppMetadata::lastRemoteConfigUpdateTimestamp(ErrorPtr* error) {
  if (!APMCheckCondition(sqliteStore() != nullptr, error, 2, "Database not open")) {
    return std::nullopt;
  }
  // The result comes straight from the store's number query, including how that query reports a
  // null column.
  return sqliteStore()->numberForQuery("SELECT remote_config_timestamp FROM app_metadata LIMIT 1",
                                       {}, error);
}
