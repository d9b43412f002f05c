#include "platform/regex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using platform::RegularExpression;

TEST(RegexTest, SearchesAnywhereInTheTextInEitherCaseMode) {
  struct Case {
    const char* pattern;
    bool caseInsensitive;
    const char* text;
    bool matches;
  };
  const Case cases[] = {
      {"^ab", true, "ABc", true},
      {"^ab", false, "ABc", false},
      {"b", false, "abc", true},
      {"c$", false, "abc", true},
      {"^b", false, "abc", false},
      {"äb", true, "xÄB", true},
      {"^.$", false, "\xF0\x9F\x98\x80", true},
      {"", false, "", true},
      {"[0-9]{3}", false, "ab12", false},
  };
  for (const Case& c : cases) {
    auto expression = RegularExpression::make(c.pattern, c.caseInsensitive);
    ASSERT_NE(expression, nullptr) << c.pattern;
    EXPECT_EQ(expression->hasMatch(c.text), c.matches) << c.pattern << " / " << c.text;
  }
}

TEST(RegexTest, RefusesPatternsThatDoNotCompileOrAreTooLong) {
  for (const std::string& pattern : {std::string("("), std::string("a{2,1}"), std::string("[z-a]"),
                                     std::string(RegularExpression::kMaxPatternLength + 1, 'a')}) {
    platform::ErrorPtr error;
    EXPECT_EQ(RegularExpression::make(pattern, false, &error), nullptr) << pattern;
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->domain(), platform::kCocoaErrorDomain);
    EXPECT_EQ(error->code(), 2048);
  }
  EXPECT_NE(RegularExpression::make(std::string(RegularExpression::kMaxPatternLength, 'a'), false),
            nullptr);
}

TEST(RegexTest, CatastrophicBacktrackingGivesUpInsteadOfHanging) {
  auto expression = RegularExpression::make("(a+)+$", false);
  ASSERT_NE(expression, nullptr);
  EXPECT_EQ(expression->hasMatch(std::string(64, 'a') + "b"), std::nullopt);
  // Deep recursion runs out of backtracking stack rather than the thread's.
  auto nested = RegularExpression::make("(a|b)*c", false);
  ASSERT_NE(nested, nullptr);
  EXPECT_NE(nested->hasMatch(std::string(2000000, 'a')), true);
}

TEST(RegexTest, FirstMatchInUTF16TextCountsCodeUnits) {
  struct Case {
    const char* pattern;
    std::u16string text;
    bool found;
    std::size_t location;
    std::size_t length;
  };
  const Case cases[] = {
      {"[0-9]+", u"a1b22", true, 1, 1},
      {"[0-9]{2}", u"a1b22", true, 3, 2},
      {"z", u"a1b22", false, 0, 0},
      // A surrogate pair is two units before the match and one character to the pattern.
      {"b.", u"\U0001F600b\U0001F600", true, 2, 3},
      // A lone surrogate is searched past, not refused.
      {"x", std::u16string(u"a") + char16_t(0xD800) + u"x", true, 2, 1},
      {"x*", u"abc", true, 0, 0},
      {"$", u"abc", true, 3, 0},
      {"^$", u"", true, 0, 0},
  };
  for (const Case& c : cases) {
    auto expression = RegularExpression::make(c.pattern, false);
    ASSERT_NE(expression, nullptr) << c.pattern;
    const auto match = expression->firstMatch(c.text);
    ASSERT_TRUE(match.has_value()) << c.pattern;
    EXPECT_EQ(match->found, c.found) << c.pattern;
    if (!c.found) continue;
    EXPECT_EQ(match->location, c.location) << c.pattern;
    EXPECT_EQ(match->length, c.length) << c.pattern;
  }
}

TEST(RegexTest, FirstMatchGivesUpOnCatastrophicBacktracking) {
  auto expression = RegularExpression::make("(a+)+$", false);
  ASSERT_NE(expression, nullptr);
  // Appended rather than concatenated: g++ 12's optimiser warns of an out-of-bounds copy it
  // cannot rule out in the concatenation of a string and a literal.
  std::u16string subject(64, u'a');
  subject.push_back(u'b');
  EXPECT_EQ(expression->firstMatch(subject), std::nullopt);
}

// A caller that runs many searches bounds their sum: each search is held to the time units it
// is given and tells how many it spent.
TEST(RegexTest, ABoundedSearchStopsAtItsAllowanceAndTellsWhatItSpent) {
  auto backtracking = RegularExpression::make("^(a|a)*$", false);
  ASSERT_NE(backtracking, nullptr);
  // Each more "a" doubles the paths tried: fourteen take a few time units and then fail.
  const std::string costly = std::string(14, 'a') + "b";
  const std::string hopeless = std::string(40, 'a') + "b";
  struct Case {
    const char* what;
    const std::string& text;
    std::int32_t allowance;
    std::optional<bool> found;
    bool ranOutOfTime;
  };
  const Case cases[] = {
      {"finishes within its allowance", costly, RegularExpression::kTimeLimit, false, false},
      {"stops at a small allowance", hopeless, 3, std::nullopt, true},
      {"an allowance of none is one unit", hopeless, 0, std::nullopt, true},
      {"never more than the own limit", hopeless, 1000, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto search = backtracking->hasMatchWithin(c.text, c.allowance);
    EXPECT_EQ(search.found, c.found);
    EXPECT_EQ(search.ranOutOfTime, c.ranOutOfTime);
    if (c.ranOutOfTime) {
      EXPECT_EQ(search.timeUnitsUsed, std::clamp(c.allowance, 1, RegularExpression::kTimeLimit));
    } else {
      EXPECT_GT(search.timeUnitsUsed, 0);
      EXPECT_LT(search.timeUnitsUsed, RegularExpression::kTimeLimit);
    }
  }
  // The same search as the first, allowed less than it needs.
  const auto needed = backtracking->hasMatchWithin(costly, RegularExpression::kTimeLimit);
  const auto cut = backtracking->hasMatchWithin(costly, needed.timeUnitsUsed - 1);
  EXPECT_EQ(cut.found, std::nullopt);
  EXPECT_TRUE(cut.ranOutOfTime);
  EXPECT_EQ(cut.timeUnitsUsed, needed.timeUnitsUsed - 1);

  auto quick = RegularExpression::make("b+c", true);
  ASSERT_NE(quick, nullptr);
  const auto found = quick->hasMatchWithin("aaBBC", 1);
  EXPECT_EQ(found.found, true);
  EXPECT_EQ(found.timeUnitsUsed, 0);
  EXPECT_FALSE(found.ranOutOfTime);
  // Out of stack is not out of time.
  auto nested = RegularExpression::make("(a|b)*c", false);
  ASSERT_NE(nested, nullptr);
  const auto deep =
      nested->hasMatchWithin(std::string(2000000, 'a'), RegularExpression::kTimeLimit);
  EXPECT_EQ(deep.found, std::nullopt);
  EXPECT_FALSE(deep.ranOutOfTime);
}

TEST(RegexTest, OneExpressionSearchesFromSeveralThreads) {
  auto expression = RegularExpression::make("b+c", true);
  ASSERT_NE(expression, nullptr);
  std::vector<std::thread> threads;
  std::vector<int> found(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const std::string text = std::string(static_cast<std::size_t>(i), 'a') + "BBC";
        if (expression->hasMatch(text) == true) ++found[static_cast<std::size_t>(t)];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(found, std::vector<int>(4, 200));
}

}  // namespace
