// The stored audience filters in the form evaluation uses: each event or property filter row
// with its message decoded once into tests (APMEventFilterTest, APMPropertyFilterTest), by the
// name it tests. The evaluator keeps them while the stored definitions stay the same, which
// APMAudienceTableStamps tells it: evaluating an event then reads and decodes no filter row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "analytics/audiences/audiences/APMAudienceComparisons.h"
#include "analytics/data/database/APMDatabaseAudienceFilters.h"
#include "analytics/data/model/APMValue.h"
#include "analytics/messages/APMPBMessages.h"
#include "platform/error.h"
#include "platform/value.h"

class APMAudienceEvaluationWork;
class APMDatabase;
class APMEventAggregates;
class APMSqliteStore;
class APMUserAttribute;

// An event's parameters as its filters take them: each value converted once per evaluation,
// where every filter that names it used to convert it again.
class APMEventParameterValues {
 public:
  explicit APMEventParameterValues(const platform::Dictionary& parameters)
      : parameters_(parameters) {}

  const platform::Dictionary& dictionary() const { return parameters_; }
  // The named parameter's value; null when the event lacks it or has none a filter can take
  // (which the conversion logs, each time it is asked).
  const APMValue* value(const std::string& name);

 private:
  const platform::Dictionary& parameters_;
  std::vector<std::pair<std::string, APMValuePtr>> values_;
};

// An EventFilter message read once: its name, count filter and parameter filters.
class APMEventFilterTest {
 public:
  // A null filter is one that is never evaluated.
  explicit APMEventFilterTest(std::shared_ptr<const APMPBEventFilter> filter);

  // APMEvaluateEventFilter's result.
  std::optional<bool> evaluate(const std::string& eventName,
                               APMEventParameterValues& eventParameters,
                               const APMEventAggregates* eventAggregates,
                               APMAudienceEvaluationWork* work) const;

 private:
  std::shared_ptr<const APMPBEventFilter> filter_;
  std::optional<std::string> eventName_;
  bool sessionScoped_ = false;
  // Present when the message has a count filter.
  std::optional<APMNumberFilterTest> countFilter_;
  std::vector<APMFilterTest> parameterFilters_;
};

// A PropertyFilter message read once: its name and its filter.
class APMPropertyFilterTest {
 public:
  explicit APMPropertyFilterTest(std::shared_ptr<const APMPBPropertyFilter> filter);

  // APMEvaluatePropertyFilter's result.
  std::optional<bool> evaluate(const APMUserAttribute* userProperty,
                               APMAudienceEvaluationWork* work) const;

 private:
  std::shared_ptr<const APMPBPropertyFilter> filter_;
  std::optional<std::string> propertyName_;
  // Present when the message has its filter.
  std::optional<APMFilterTest> condition_;
};

// A stored filter row and its decoded message; no test when the row's data is empty or does
// not decode.
struct APMStoredEventFilter {
  APMEventFilterPtr row;
  std::optional<APMEventFilterTest> test;

  explicit APMStoredEventFilter(APMEventFilterPtr storedRow);
};
struct APMStoredPropertyFilter {
  APMPropertyFilterPtr row;
  std::optional<APMPropertyFilterTest> test;

  explicit APMStoredPropertyFilter(APMPropertyFilterPtr storedRow);
};

// The stored filters of one kind that test one name, in row order.
template <typename Stored> using APMStoredFilterList = std::shared_ptr<const std::vector<Stored>>;

// Every stored filter of one kind, decoded, by the name it tests.
template <typename Stored> class APMStoredFilterSet {
 public:
  // What a set may hold, in stored bytes plus a fixed share per row: above what any
  // configuration the fetch accepts can store (its whole message is at most a megabyte, and
  // the remote settings allow at most 50,000 filters), and a bound on what a damaged file
  // makes the evaluator keep. Decoded, a set takes about what evaluating one event took when
  // every event decoded the filters of its name. A larger table is decoded per evaluation,
  // for the name evaluated only.
  static constexpr std::size_t kMaxBytes = 8 * 1024 * 1024;
  static constexpr std::size_t kBytesPerRow = 64;

  // The whole table; none (with the error) when it cannot be read, and a null set when it
  // is larger than the bound.
  static std::optional<std::shared_ptr<const APMStoredFilterSet>> load(APMDatabase& database,
                                                                       platform::ErrorPtr* error);
  // The filters of the name, in row order; an empty list for a name without any.
  APMStoredFilterList<Stored> filtersForName(const std::string& name) const;

 private:
  std::unordered_map<std::string, APMStoredFilterList<Stored>> filtersByName_;
};
using APMStoredEventFilterSet = APMStoredFilterSet<APMStoredEventFilter>;
using APMStoredPropertyFilterSet = APMStoredFilterSet<APMStoredPropertyFilter>;

// The filters of one name read from the database and decoded for one evaluation; none (with
// the error) when the read failed.
std::optional<APMStoredFilterList<APMStoredEventFilter>>
APMReadStoredEventFilters(APMDatabase& database, const std::string& eventName,
                          platform::ErrorPtr* error);
std::optional<APMStoredFilterList<APMStoredPropertyFilter>>
APMReadStoredPropertyFilters(APMDatabase& database, const std::string& propertyName,
                             platform::ErrorPtr* error);

// Whether the stored filters of one database connection changed since an earlier reading.
// Temporary triggers on the connection renew a stamp at every write of the filter tables, so
// a write that rolls back takes its stamp with it and an earlier stamp never comes back; the
// file's data version moves when another connection commits. Nothing of this is written to
// the file.
struct APMAudienceTableStamps {
  std::int64_t definitions = 0;
  std::int64_t dataVersion = 0;
  // Whether every trigger is in place; without them (a filter table dropped, or the triggers
  // never made) nothing read from the filter tables may be kept.
  bool filtersWatched = false;

  // Sets the triggers up where they are missing (renewing the stamp, since what they missed
  // is unknown); none when the connection cannot tell.
  static std::optional<APMAudienceTableStamps> read(APMSqliteStore* store);
};
