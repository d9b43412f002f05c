// A configuration document of any bytes, as the service may send it, whose audiences are
// handed to the audience evaluator over a temporary analytics database (every other input
// inside the caller's transaction). The update never fails on a healthy database, and every
// filter it leaves stored decodes, carries the names and ID of its row, and belongs to an
// audience that passes the definition check again.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "analytics/audiences/audiences/APMAudience.h"
#include "analytics/data/configuration/APMPersistedConfig.h"
#include "analytics/data/configuration/APMRemoteConfig.h"
#include "analytics/data/database/APMDatabase.h"
#include "analytics/data/seams/APMDataServices.h"
#include "analytics/messages/APMPBFieldIndexes.h"
#include "analytics/messages/APMPBMessageRuntime.h"
#include "fuzz/fuzz_folder.h"
#include "fuzz/fuzz_input.h"
#include "platform/files.h"

namespace {

// The configuration's repeated `audiences` field.
constexpr std::int32_t kAudiencesIndex = 5;

// Points every home variable at a temporary folder before the persisted configuration and database
// are made, so both live there. Called once, through the static evaluator.
std::shared_ptr<APMAudience> makeAudience() {
  const std::string folder = fuzz::temporaryFolder("vilmo-fuzz-audience-definitions").string();
  for (const char* variable : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) {
    setenv(variable, folder.c_str(), 1);
  }
  const auto persisted = APMPersistedConfig::initWithSuiteName("fuzz-audience-definitions");
  fuzz::fuzzCheck(persisted != nullptr, "the persisted configuration is made");
  platform::ErrorPtr error;
  auto database =
      APMDatabase::initWithDatabaseName("rerora-app-measurement.sql", persisted, &error);
  fuzz::fuzzCheck(database != nullptr, "the database is made");
  return APMAudience::initWithDatabase(database);
}

std::vector<platform::Dictionary> rows(APMDatabase& database, const std::string& query) {
  platform::ErrorPtr error;
  // A failed query fails the run; the empty fallback only keeps the return well formed.
  auto records = database.sqliteStore()->recordsForQuery(query, {}, &error);
  fuzz::fuzzCheck(records.has_value(), "the stored filters can be read");
  return records.value_or(std::vector<platform::Dictionary>{});
}

template <typename Message>
std::shared_ptr<Message> storedMessage(const platform::Dictionary& row) {
  // The row's "data" column must hold a blob that decodes as Message.
  const platform::Data* data = row["data"].asData();
  fuzz::fuzzCheck(data != nullptr, "a stored filter has its message");
  auto message = Message::initWithBuffer(data);
  fuzz::fuzzCheck(message != nullptr, "a stored filter's message decodes");
  return message;
}

// Every stored filter, regrouped into its audience, passes the check that let it in.
void checkStoredFilters(APMDatabase& database) {
  std::map<std::int32_t, NanoObjectArray> eventFilters;
  std::map<std::int32_t, NanoObjectArray> propertyFilters;
  for (const auto& row : rows(database, "SELECT * FROM event_filters")) {
    auto message = storedMessage<APMPBEventFilter>(row);
    // The row's filter_id and event_name columns must match the decoded message; a message without
    // a name is compared as "".
    fuzz::fuzzCheck(
        nano_get_int32(message.get(), APMPBEventFilterFields::kFilterID) ==
                row["filter_id"].intValue() &&
            row["event_name"] ==
                platform::Value(nano_get_string(message.get(), APMPBEventFilterFields::kEventName)
                                    .value_or("")),
        "an event filter row holds its message's ID and name");
    // Filters are grouped by their audience_id column so each audience can be rebuilt.
    eventFilters[row["audience_id"].intValue()].emplace_back(NanoMessagePtr(message));
  }
  for (const auto& row : rows(database, "SELECT * FROM property_filters")) {
    auto message = storedMessage<APMPBPropertyFilter>(row);
    fuzz::fuzzCheck(
        nano_get_int32(message.get(), APMPBPropertyFilterFields::kFilterID) ==
                row["filter_id"].intValue() &&
            row["property_name"] ==
                platform::Value(
                    nano_get_string(message.get(), APMPBPropertyFilterFields::kPropertyName)
                        .value_or("")),
        "a property filter row holds its message's ID and name");
    propertyFilters[row["audience_id"].intValue()].emplace_back(NanoMessagePtr(message));
  }
  std::set<std::int32_t> audienceIDs;
  for (const auto& [id, filters] : eventFilters) audienceIDs.insert(id);
  for (const auto& [id, filters] : propertyFilters) audienceIDs.insert(id);
  // The audience set is the union of both maps' keys. operator[] below gives an empty array to an
  // audience that has only one kind of filter.
  for (std::int32_t id : audienceIDs) {
    // A fresh message holding only the audience ID and the stored filters, checked with an empty
    // second argument.
    auto audience = APMPBAudience::initWithMessageInfo(nullptr);
    nano_set_int32(audience.get(), APMPBAudienceFields::kAudienceID, id);
    nano_set_array(audience.get(), APMPBAudienceFields::kEventFilters, &eventFilters[id]);
    nano_set_array(audience.get(), APMPBAudienceFields::kPropertyFilters, &propertyFilters[id]);
    platform::ErrorPtr error;
    fuzz::fuzzCheck(APMValidateAudience(audience.get(), {}, &error),
                    "a stored audience passes the definition check");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::shared_ptr<APMAudience> evaluator = makeAudience();
  const platform::Data bytes = fuzz::dataOf(data, size);
  // Bytes that do not decode as a configuration are skipped.
  const auto config = APMPBMeasurementConfig::initWithBuffer(&bytes);
  if (!config) return 0;
  std::vector<std::shared_ptr<APMPBAudience>> audiences;
  for (const auto& object :
       nano_get_array(config.get(), kAudiencesIndex, &APMPBAudience::messageClass())
           .value_or(NanoObjectArray{})) {
    // Only elements that are messages and cast to APMPBAudience are kept; other elements are
    // dropped.
    if (const auto* message = std::get_if<NanoMessagePtr>(&object)) {
      if (auto audience = std::dynamic_pointer_cast<APMPBAudience>(*message))
        audiences.push_back(audience);
    }
  }
  APMDatabase& database = *evaluator->database();
  // The parity of the length picks the path. A 10-byte input runs the update inside a caller's
  // transaction, and a 9-byte input runs it on its own.
  if (size % 2 == 0) {
    bool updated = false;
    fuzz::fuzzCheck(database.performTransaction([&] {
      // The lambda returns the update's result, so the transaction commits only when the update
      // succeeded; both the commit and the result are checked.
      updated = evaluator->updateAudiences(audiences);
      return updated;
    }),
                    "the update commits inside the caller's transaction");
    fuzz::fuzzCheck(updated, "the update succeeds inside a transaction");
  } else {
    fuzz::fuzzCheck(evaluator->updateAudiences(audiences), "the update succeeds");
  }
  // The database lives for the whole process, so the check covers whatever the tables hold after
  // this update.
  checkStoredFilters(database);
  return 0;
}
