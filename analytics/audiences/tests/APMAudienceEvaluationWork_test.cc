// The bound on evaluation work over a real database: regular expressions compiled once per
// configuration, patterns that ran out of their own limits left alone afterwards, and the
// allowances of one evaluation and of one bundle's pass, past which filters stay unevaluated.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "analytics/audiences/audiences/APMAudience.h"
#include "analytics/audiences/tests/audience_test_support.h"
#include "analytics/data/configuration/APMPersistedConfig.h"
#include "analytics/data/database/APMDatabase.h"
#include "analytics/data/model/APMValue.h"
#include "analytics/messages/tests/recording_monitor.h"
#include "platform/regex.h"
#include "tests/support/temp_home.h"

namespace evaluation_work_test {
namespace {

using namespace audience_test;
using platform::Dictionary;
using platform::Value;
using Work = APMAudienceEvaluationWork;
using AudiencePtr = std::shared_ptr<APMPBAudience>;

const char* const kEventName = "level_up";
// Every "a" more doubles the paths that the patterns below try before they fail on the "b".
const std::string kHostileValue = std::string(40, 'a') + "b";

// A pattern that backtracks until its search gives up on kHostileValue; `variant` makes each
// one a different pattern.
std::string hostilePattern(int variant) { return "^(a|a)*$|" + std::to_string(variant); }

// Dynamic filters are evaluated at every event, also once true.
std::shared_ptr<APMPBEventFilter> regexFilter(std::int32_t filterID, const std::string& pattern,
                                              std::optional<bool> caseSensitive = {},
                                              Flags flags = {}) {
  return eventFilter(filterID, std::string(kEventName),
                     {parameterFilter("v", nullptr, stringFilter(kRegex, pattern, caseSensitive))},
                     nullptr, flags);
}
constexpr Flags kDynamic{.dynamic = true};

// The largest definitions the default limits allow: 100 audiences of 10 filters, each with its
// own hostile pattern, except the very first filter and the very last, which match at once.
std::vector<AudiencePtr> hostileAudiences() {
  std::vector<AudiencePtr> audiences;
  for (int a = 0; a < 100; ++a) {
    std::vector<std::shared_ptr<APMPBEventFilter>> filters;
    for (int f = 0; f < 10; ++f) {
      const bool benign = (a == 0 && f == 0) || (a == 99 && f == 9);
      filters.push_back(regexFilter(f, benign ? "^a" : hostilePattern(a * 10 + f)));
    }
    audiences.push_back(audience(a + 1, filters));
  }
  return audiences;
}

class APMAudienceEvaluationWorkTest : public testing_support::TemporaryHomeTest {
 protected:
  void SetUp() override {
    platform::ErrorPtr error;
    database_ = APMDatabase::initWithDatabaseName(
        "measurement.sql", APMPersistedConfig::initWithSuiteName("audience-work"), &error);
    ASSERT_TRUE(database_) << (error ? error->description() : "");
    audience_ = APMAudience::initWithDatabase(database_);
    ASSERT_TRUE(audience_);
  }

  void define(const std::vector<AudiencePtr>& audiences) {
    ASSERT_TRUE(audience_->updateAudiences(audiences));
  }

  bool evaluate(const std::string& value, double time = 100) {
    const Dictionary parameters{{"v", Value(APMValue::initWithString(Value(value)))}};
    return audience_->evaluateFiltersForEventName(kEventName, parameters, nullptr, time, nullptr);
  }

  // Whether the filter's evaluated bit is set in the audience's stored results.
  bool evaluated(std::int32_t audienceID, std::int32_t filterID) {
    const auto row = database_->filterResultForAudienceID(audienceID, nullptr);
    if (row == nullptr || row->currentResults.empty()) return false;
    const auto data = APMPBResultData::initWithBuffer(&row->currentResults);
    const auto status = nano_get_array(data.get(), APMPBResultDataFields::kStatus, nullptr);
    return status && !status->empty() &&
           (std::get<Value>(status->front()).unsignedLongLongValue() >> filterID & 1) != 0;
  }

  std::size_t count(std::int64_t code) const {
    std::size_t lines = 0;
    for (const auto& line : monitor_->lines()) lines += line.messageCode == code ? 1 : 0;
    return lines;
  }

  analytics_test::ScopedMonitor monitor_;
  std::shared_ptr<APMDatabase> database_;
  std::shared_ptr<APMAudience> audience_;
};

// Compiling a pattern used to happen inside the validity check of every comparison.
TEST_F(APMAudienceEvaluationWorkTest, EachPatternIsCompiledOncePerConfiguration) {
  // One pattern in two audiences, and the same text in the other case mode, which is another
  // expression.
  define({audience(1, {regexFilter(0, "^gold", {}, kDynamic)}),
          audience(2, {regexFilter(0, "^gold", {}, kDynamic),
                       regexFilter(1, "^gold", true, kDynamic)})});
  ASSERT_TRUE(evaluate("Golden"));
  ASSERT_TRUE(evaluate("Golden", 101));
  EXPECT_EQ(audience_->workCounts().searches, 6);
  EXPECT_EQ(audience_->workCounts().compilations, 2);
  // The results are those of the uncached comparisons.
  EXPECT_TRUE(APMAudience::isFilterResultTrueForFilterID(
      database_->filterResultForAudienceID(1, nullptr).get(), 0));
  const auto second = database_->filterResultForAudienceID(2, nullptr);
  EXPECT_TRUE(APMAudience::isFilterResultTrueForFilterID(second.get(), 0));
  EXPECT_TRUE(evaluated(2, 1));
  EXPECT_FALSE(APMAudience::isFilterResultTrueForFilterID(second.get(), 1));

  // New definitions, even the same ones, start over; so does a reset of the stored data.
  define({audience(1, {regexFilter(0, "^gold", {}, kDynamic)})});
  ASSERT_TRUE(evaluate("Golden", 102));
  ASSERT_TRUE(evaluate("Golden", 103));
  EXPECT_EQ(audience_->workCounts().compilations, 3);
  audience_->discardCompiledDefinitions();
  ASSERT_TRUE(evaluate("Golden", 104));
  EXPECT_EQ(audience_->workCounts().compilations, 4);
}

// The check of new definitions compiles each of their patterns, once; evaluation finds them
// compiled. Checking and first use used to compile each pattern twice.
TEST_F(APMAudienceEvaluationWorkTest, APatternIsCompiledOnceWhenItsDefinitionsAreChecked) {
  define({audience(
              1, {regexFilter(0, "^gold", {}, kDynamic), regexFilter(1, "^gold", true, kDynamic)}),
          audience(2, {regexFilter(0, "^gold", {}, kDynamic)})});
  EXPECT_EQ(audience_->workCounts().compilations, 2);
  ASSERT_TRUE(evaluate("Golden"));
  EXPECT_EQ(audience_->workCounts().compilations, 2);
  EXPECT_EQ(audience_->workCounts().searches, 3);
}

TEST_F(APMAudienceEvaluationWorkTest, APatternThatRanOutOfItsLimitsIsNotSearchedAgain) {
  define({audience(1, {regexFilter(0, hostilePattern(0)), regexFilter(1, "b$", {}, kDynamic)}),
          audience(2, {regexFilter(0, hostilePattern(0))})});
  ASSERT_TRUE(evaluate(kHostileValue));
  // The second audience's filter has the same pattern: it is not searched, and neither is
  // either of them at the next event. The other filter is evaluated each time.
  ASSERT_TRUE(evaluate(kHostileValue, 101));
  EXPECT_EQ(audience_->workCounts().searches, 3);
  EXPECT_EQ(count(9009), 1u);
  EXPECT_FALSE(evaluated(1, 0));
  EXPECT_TRUE(evaluated(1, 1));
  EXPECT_FALSE(evaluated(2, 0));
  EXPECT_EQ(database_->filterResultForAudienceID(2, nullptr), nullptr);

  // Under new definitions the pattern gets one more try.
  define({audience(1, {regexFilter(0, hostilePattern(0))})});
  ASSERT_TRUE(evaluate(kHostileValue, 102));
  ASSERT_TRUE(evaluate(kHostileValue, 103));
  EXPECT_EQ(audience_->workCounts().searches, 4);
}

// The largest definitions the default limits allow, each pattern different, used to cost a
// full search per filter: a thousand for every event.
TEST_F(APMAudienceEvaluationWorkTest, AnEvaluationAndAPassStopAtTheirAllowances) {
  define(hostileAudiences());
  // What a search that runs out of its own time costs, and what a call can spend past its
  // allowance: one time unit, and the compilation of the pattern it was on.
  const std::int64_t fullSearch =
      platform::RegularExpression::kTimeLimit * Work::kUnitsPerRegexTimeUnit;
  const std::int64_t overshoot = Work::kUnitsPerRegexTimeUnit + 8;

  ASSERT_TRUE(evaluate(kHostileValue));
  const auto one = audience_->workCounts();
  EXPECT_LE(one.units, Work::kUnitsPerEvaluation + overshoot);
  EXPECT_GT(one.units, Work::kUnitsPerEvaluation - fullSearch);
  EXPECT_LE(one.searches, Work::kUnitsPerEvaluation / fullSearch + 2);
  EXPECT_EQ(count(6044), 1u);
  // The first filter was evaluated before the allowance ran out, the last one was not.
  EXPECT_TRUE(evaluated(1, 0));
  EXPECT_FALSE(evaluated(100, 9));

  // A pass's own allowance, smaller than a bundle's so that a dozen events reach it.
  constexpr std::int64_t kPassAllowance = 10 * Work::kUnitsPerEvaluation;
  {
    const APMAudience::EvaluationPass pass(audience_, kPassAllowance);
    for (int event = 0; event < 12; ++event) ASSERT_TRUE(evaluate(kHostileValue, 101 + event));
  }
  const auto passed = audience_->workCounts();
  EXPECT_LE(passed.units - one.units, kPassAllowance + overshoot);
  EXPECT_GT(passed.units - one.units, kPassAllowance - fullSearch);
  EXPECT_LE(passed.searches - one.searches, kPassAllowance / fullSearch + 12);
  // One line for the pass, however many of its evaluations stopped.
  EXPECT_EQ(count(6044), 2u);
  EXPECT_FALSE(evaluated(100, 9));

  // After the pass, an evaluation has its own allowance again.
  ASSERT_TRUE(evaluate(kHostileValue, 200));
  EXPECT_GT(audience_->workCounts().units - passed.units, Work::kUnitsPerEvaluation - fullSearch);
}

}  // namespace
}  // namespace evaluation_work_test
