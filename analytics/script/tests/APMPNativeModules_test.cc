// "require" and its cache, the module provider, and the modules scripts reach through it: the
// platform, the settings store, the object provider and the logger with its monitor lines.
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "analytics/messages/tests/recording_monitor.h"
#include "analytics/script/APMPNativeFunctions.h"
#include "analytics/script/APMPObjectManager.h"
#include "analytics/script/APMPScriptEngine.h"
#include "analytics/script/tests/script_harness.h"

namespace apmp_native_modules_test {

using script_harness::Call;
using script_harness::Describe;
using script_harness::Let;
using script_harness::Method;
using script_harness::Num;
using script_harness::Op;
using script_harness::Row;
using script_harness::Str;

script_harness::Entity Require(std::string name) { return Call("require", {Str(std::move(name))}); }

// Each row gives a test name, the harness instructions to run and the expected description of the
// last value or of the error. Several rows share the name "require". The rows expect the
// following: getVersion answers "0" whether or not it gets arguments; calling the platform module
// yields undefined; a number name is read as its string, so 5 looks up "5", which is unregistered;
// the error of a failing argument (2) wins over the require's own; a property set on one require
// result is seen through the next, because both are the same cached value.
std::vector<Row> Rows() {
  // Two requires of one name compare as the same value, and a missing or second name fails with
  // error 9, which is what makes FailsWhenEvaluated fail below.
  return {
      {"require", {Method(Require("internal.platform"), "getVersion")}, "0"},
      {"require", {Method(Require("internal.platform"), "getVersion", {Num(7), Str("x")})}, "0"},
      {"require", {Require("internal.platform")}, "function internal.platform"},
      {"require: calling the platform",
       {Let("p", Require("internal.platform")), Call("p")},
       "undefined"},
      {"require: the same value twice",
       {Op("20", {Require("internal.platform"), Require("internal.platform")})},
       "true"},
      {"require: an unregistered name", {Require("internal.nothing")}, "undefined"},
      {"require: the name's string reading", {Call("require", {Num(5)})}, "undefined"},
      {"require: no name", {Call("require")}, "error 9"},
      {"require: two names", {Call("require", {Str("internal.platform"), Str("x")})}, "error 9"},
      {"require: an argument that fails",
       {Call("require", {Op("3", {Str("undeclared"), Num(1)})})},
       "error 2"},
      {"require: a property hung on a module stays",
       {Op("43", {Require("internal.platform"), Str("mark"), Num(3)}),
        Op("16", {Require("internal.platform"), Str("mark")})},
       "3"},
  };
}

// Records what the log functions hand their logger.
struct LoggedLine {
  // The level as the log function hands it over, already reduced to 32 bits: the cases below
  // expect 2.9 to give 2, -3.7 to give -3, NaN to give 0 and 1e12 to give 2147483647.
  std::int32_t level;
  std::u16string message;
  // The context strings after level and message, at most three: in the six-argument case the sixth
  // argument is not passed on.
  std::vector<std::u16string> context;
  // The silent and monitored flags depend on the route to "log": the module itself, or its silent
  // or unmonitored property.
  bool silent;
  bool monitored;
};

// Keeps every call in order. Tests clear the lines between cases, so index 0 is always the call
// under test.
class RecordingLogger : public APMPLoggerDelegate {
 public:
  void logWithLevel(std::int32_t level, const std::u16string& message,
                    const std::vector<std::u16string>& context, bool silent,
                    bool monitored) override {
    lines.push_back({level, message, context, silent, monitored});
  }
  std::vector<LoggedLine> lines;
};

// A module that is no script value.
class ForeignModule : public APMPModule {};

// A value whose every conversion fails (the bare root class).
APMPValue Unconvertible() { return std::make_shared<APMPRuntimeValue>(); }

// A statement that fails with runtime error 9 if it is ever evaluated.
APMPValue FailsWhenEvaluated() {
  // The statement is a require with no name, so evaluating it fails on the argument count. A
  // function that evaluates its arguments reports kAPMPErrorArgumentCount, and one that never
  // evaluates them returns normally, so a normal return shows the arguments went unevaluated.
  return std::make_shared<APMPStatementValue>(u"require", APMPValues{});
}

// Each test gets a fresh runtime. require caches per runtime, so nothing carries over between
// tests.
class NativeModulesTest : public ::testing::Test {
 protected:
  // Calls "require" as a program would, in a run scope.
  APMPValue require(const APMPValue& name, APMPError* error) {
    // Goes through the global "require" rather than the provider, so the require's cache is
    // exercised.
    return callGlobal(u"require", {name}, error);
  }
  APMPValue require(const std::string& name) {
    // The error is only checked here, and the module is returned whatever it is, so callers still
    // inspect its kind.
    APMPError error;
    APMPValue module = require(APMPString(APMPUTF16FromUTF8(name)), &error);
    EXPECT_FALSE(error) << "code " << error.code;
    return module;
  }
  APMPValue callGlobal(const std::u16string& name, const APMPValues& arguments, APMPError* error) {
    // The global scope is where the runtime installs "require"; the run scope is the one programs
    // execute in.
    const APMPValue function = runtime_.globalScope()->valueForName(name);
    EXPECT_EQ(function->kind(), APMPValueKind::Function);
    return static_cast<APMPFunctionValue&>(*function).invokeWithArguments(
        arguments, runtime_.getRunScope(), error);
  }
  // A method call on a value, as the method-call opcode makes it.
  APMPValue call(const APMPValue& receiver, const std::u16string& method,
                 const APMPValues& arguments, APMPError* error) {
    // Dispatches by name on the receiver itself. This is how "silent" and "unmonitored" are
    // reached as methods on the logger module.
    return receiver->applyWithName(method, arguments, runtime_.getRunScope(), error);
  }
  // Registers a creator that counts its runs.
  void registerCounted(const std::string& name, std::function<std::shared_ptr<APMPModule>()> make) {
    // Wraps the creator so creatorRuns_ counts every run. Registering again under the same name
    // replaces what the provider uses, as the tests below rely on.
    runtime_.setModuleCreator(
        [this, make = std::move(make)] {
          ++creatorRuns_;
          return make();
        },
        name);
  }

  APMPRuntime runtime_;
  // Shared by every creator registered through registerCounted, so tests that register several
  // reset it themselves.
  int creatorRuns_ = 0;
};

// A successful require is cached per name: the creator runs once for two requires, and both get
// the very same value.
TEST_F(NativeModulesTest, RequireRunsACreatorOncePerNameAndKeepsWhatItGave) {
  registerCounted("internal.test", [] { return std::make_shared<APMPRuntimePlatform>(); });
  const APMPValue first = require("internal.test");
  const APMPValue second = require("internal.test");
  ASSERT_EQ(first->kind(), APMPValueKind::Function);
  EXPECT_EQ(first.get(), second.get());
  EXPECT_EQ(creatorRuns_, 1);

  // The provider itself runs the creator at every lookup: the cache is the require's.
  APMPError error;
  // Going to the provider directly bypasses the cache: the creator runs again and gives a new
  // object.
  const APMPValue direct = runtime_.provider().moduleForName("internal.test", &error);
  EXPECT_FALSE(error);
  EXPECT_NE(direct.get(), first.get());
  EXPECT_EQ(creatorRuns_, 2);

  // What a creator registered later gives is not seen by the require that cached a value.
  registerCounted("internal.test", [] { return std::make_shared<APMPFunctionGetVersion>(); });
  // The require cache still answers with the first value, while the provider now uses the new
  // creator: "function getVersion".
  EXPECT_EQ(require("internal.test").get(), first.get());
  EXPECT_EQ(Describe(runtime_.provider().moduleForName("internal.test", &error)),
            "function getVersion");
}

// An unknown name is cached as unknown. After a creator is registered the require still answers
// undefined, and the creator never runs.
TEST_F(NativeModulesTest, AnUnknownNameYieldsUndefinedAndStaysUnknown) {
  EXPECT_EQ(require("internal.later")->kind(), APMPValueKind::Undefined);
  registerCounted("internal.later", [] { return std::make_shared<APMPRuntimePlatform>(); });
  EXPECT_EQ(require("internal.later")->kind(), APMPValueKind::Undefined);
  EXPECT_EQ(creatorRuns_, 0);

  APMPError error;
  // For an unregistered name the provider gives undefined and sets no error; the failure case is
  // only a creator that gives nothing usable.
  EXPECT_EQ(runtime_.provider().moduleForName("internal.none", &error)->kind(),
            APMPValueKind::Undefined);
  EXPECT_FALSE(error);
}

// A null module and a module that is no runtime value both end in kAPMPErrorModuleMissing with an
// undefined result. Such failures are not cached, so each attempt runs the creator again: the
// count after attempt 2 is 2.
TEST_F(NativeModulesTest, ACreatorThatMakesNothingUsableIsErrorFifteenAndIsAskedAgain) {
  const struct {
    const char* name;
    std::function<std::shared_ptr<APMPModule>()> make;
  } cases[] = {
      {"nothing", [] { return nullptr; }},
      {"no script value", [] { return std::make_shared<ForeignModule>(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // registerCounted shares one counter, so each case starts it from zero to compare it with the
    // attempt number.
    creatorRuns_ = 0;
    registerCounted(c.name, c.make);
    for (int attempt = 1; attempt <= 2; ++attempt) {
      APMPError error;
      EXPECT_EQ(require(APMPString(APMPUTF16FromUTF8(c.name)), &error)->kind(),
                APMPValueKind::Undefined);
      EXPECT_TRUE(error.isRuntime(kAPMPErrorModuleMissing));
      EXPECT_EQ(creatorRuns_, attempt);
    }
  }
}

// Two limits bound the cache of unknown names. A name longer than kMaxCachedNameLength is never
// kept, and once kMaxCachedNames unknown names are kept a further one is not. Names that were not
// kept get looked up again later; kept ones stay undefined.
TEST_F(NativeModulesTest, RequireKeepsNoMoreUnknownNamesThanItsBound) {
  // A name too long to keep, and then names beyond the bound: each stays unseen only while
  // it is kept, so a creator registered afterwards answers those that were not.
  const std::string longName(APMPRequire::kMaxCachedNameLength + 1, 'n');
  // One character over the length limit, so this miss is not remembered.
  EXPECT_EQ(require(longName)->kind(), APMPValueKind::Undefined);
  // These fill the cache of unknown names up to its bound; "unknown.0" is among those kept.
  for (std::size_t i = 0; i < APMPRequire::kMaxCachedNames; ++i)
    EXPECT_EQ(require("unknown." + std::to_string(i))->kind(), APMPValueKind::Undefined);
  // The cache is already full, so this miss is not remembered either.
  EXPECT_EQ(require("one.more")->kind(), APMPValueKind::Undefined);

  for (const std::string& name : {longName, std::string("one.more"), std::string("unknown.0")})
    runtime_.setModuleCreator([] { return std::make_shared<APMPRuntimePlatform>(); }, name);
  // Neither the long name nor "one.more" was kept, so the newly registered creator answers both.
  EXPECT_EQ(require(longName)->kind(), APMPValueKind::Function);
  EXPECT_EQ(require("one.more")->kind(), APMPValueKind::Function);
  // Kept as unknown before the creator existed, so it stays undefined.
  EXPECT_EQ(require("unknown.0")->kind(), APMPValueKind::Undefined);

  // A name the provider knows is kept even beyond the bound.
  EXPECT_EQ(require("one.more").get(), require("one.more").get());
}

// The weak pointers watch the platform module and its getVersion function without keeping them
// alive. They must survive collections while the runtime lives and expire once it is destroyed,
// even though both hold themselves.
TEST(NativeModulesLifetimeTest, ModulesLiveThroughCollectionsAndTheirCyclesDieWithTheRuntime) {
  std::weak_ptr<APMPRuntimeValue> platform;
  std::weak_ptr<APMPRuntimeValue> getVersion;
  {
    APMPRuntime runtime;
    APMPError error;
    // A reference into the global scope, valid only while runtime lives; it is used only inside
    // this block.
    auto& require =
        static_cast<APMPFunctionValue&>(*runtime.globalScope()->valueForName(u"require"));
    {
      const APMPValue module = require.invokeWithArguments({APMPString(u"internal.platform")},
                                                           runtime.getRunScope(), &error);
      ASSERT_FALSE(error);
      auto& function = static_cast<APMPFunctionValue&>(*module);
      const APMPValue version = function.valueForProperty(u"getVersion");
      // Cycles a program can make: a module holding itself, and one of its functions too.
      function.setValue(module, u"self");
      static_cast<APMPFunctionValue&>(*version).setValue(version, u"self");
      platform = module;
      getVersion = version;
    }
    // Reachable through the cache of "require", which the global scope holds, collection
    // after collection.
    for (int i = 0; i < 3; ++i) runtime.collectGarbage();
    ASSERT_FALSE(platform.expired());
    ASSERT_FALSE(getVersion.expired());
    const APMPValue again = require.invokeWithArguments({APMPString(u"internal.platform")},
                                                        runtime.getRunScope(), &error);
    // The cache hands back the original object, and its "self" property is still set.
    EXPECT_EQ(again.get(), platform.lock().get());
    EXPECT_EQ(Describe(static_cast<APMPFunctionValue&>(*again).valueForProperty(u"self")),
              "function internal.platform");
  }
  // Only the runtime's destruction can release the self cycles, so expiry here shows that teardown
  // breaks them.
  EXPECT_TRUE(platform.expired());
  EXPECT_TRUE(getVersion.expired());
}

// getValue takes a key and a default. The key is read as a string and passed to the lookup block.
// A found value becomes a script string; otherwise the default comes back as the very value given.
TEST_F(NativeModulesTest, GetValueAnswersWithTheStoredStringOrTheDefaultAsGiven) {
  std::vector<std::string> asked;
  runtime_.setModuleCreator(
      [&asked] {
        return std::make_shared<APMPScriptKeyValueStore>(
            u"internal.remoteConfig",
            [&asked](const std::string& key) -> std::optional<std::string> {
              asked.push_back(key);
              // A non-ASCII UTF-8 value, to check it survives conversion into the script's UTF-16
              // string.
              if (key == "custom.text") return "h\xc3\xa9llo";
              if (key == "12") return "twelve";
              return std::nullopt;
            });
      },
      "internal.remoteConfig");
  const APMPValue store = require("internal.remoteConfig");
  EXPECT_EQ(Describe(store), "function internal.remoteConfig");
  APMPError error;
  // Calling the store module itself yields undefined without evaluating its argument, since the
  // failing statement raises no error.
  EXPECT_EQ(static_cast<APMPFunctionValue&>(*store)
                .invokeWithArguments({FailsWhenEvaluated()}, runtime_.getRunScope(), &error)
                ->kind(),
            APMPValueKind::Undefined);
  EXPECT_FALSE(error);

  // An empty map from the object manager, used as a default that is neither a string nor a number.
  const APMPValue map = APMPObjectManager::mapValueWithScope(runtime_.globalScope());
  const struct {
    const char* name;
    APMPValues arguments;
    std::string expected;
  } cases[] = {
      {"stored", {APMPString(u"custom.text"), APMPString(u"none")}, "\"h\xc3\xa9llo\""},
      {"key read as a string", {APMPNumber(12), APMPNull()}, "\"twelve\""},
      {"absent: a string default", {APMPString(u"absent"), APMPString(u"none")}, "\"none\""},
      {"absent: a number default", {APMPString(u"absent"), APMPNumber(7)}, "7"},
      {"absent: null", {APMPString(u"absent"), APMPNull()}, "null"},
      {"absent: undefined", {APMPString(u"absent"), APMPUndefined()}, "undefined"},
      {"absent: a map", {APMPString(u"absent"), map}, "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const APMPValue value = call(store, u"getValue", c.arguments, &error);
    ASSERT_FALSE(error) << error.code;
    EXPECT_EQ(Describe(value), c.expected);
  }
  // The default is the very value given, not a copy.
  EXPECT_EQ(call(store, u"getValue", {APMPString(u"absent"), map}, &error).get(), map.get());
  // Each of the 8 successful calls asks the block once: the seven cases plus the identity check,
  // with the number key 12 arriving as "12".
  EXPECT_EQ(asked, (std::vector<std::string>{"custom.text", "12", "absent", "absent", "absent",
                                             "absent", "absent", "absent"}));

  // getValue needs exactly two arguments, and a key without a string reading fails with
  // kAPMPErrorNotString. A failing argument reports the argument-count error of the nested
  // require. In every failure the block is never asked.
  const struct {
    const char* name;
    APMPValues arguments;
    int code;
  } failures[] = {
      {"one argument", {APMPString(u"custom.text")}, kAPMPErrorArgumentCount},
      {"three arguments", {APMPString(u"a"), APMPNull(), APMPNull()}, kAPMPErrorArgumentCount},
      {"a key without a string", {Unconvertible(), APMPNull()}, kAPMPErrorNotString},
      {"an argument that fails", {FailsWhenEvaluated(), APMPNull()}, kAPMPErrorArgumentCount},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.name);
    asked.clear();
    APMPError failure;
    EXPECT_EQ(call(store, u"getValue", c.arguments, &failure)->kind(), APMPValueKind::Undefined);
    EXPECT_TRUE(failure.isRuntime(c.code)) << failure.code;
    EXPECT_TRUE(asked.empty());
  }
}

// Calling the object provider module runs its block on every call and turns the returned
// dictionary into a new script map. Arguments are ignored and never evaluated.
TEST_F(NativeModulesTest, TheObjectProviderHandsOutItsBlocksDictionaryUnasked) {
  int made = 0;
  runtime_.setModuleCreator(
      [&made] {
        return std::make_shared<APMPScriptObjectProvider>(u"internal.appMetadata", [&made] {
          ++made;
          platform::Dictionary metadata;
          metadata.set("platform", platform::Value("macos"));
          metadata.set("viz_version", platform::Value(std::int64_t{120000}));
          metadata.set("nested", platform::Value(platform::Array{platform::Value(true)}));
          return metadata;
        });
      },
      "internal.appMetadata");
  const APMPValue provider = require("internal.appMetadata");
  EXPECT_EQ(Describe(provider), "function internal.appMetadata");

  APMPError error;
  // The second require returns the cached provider, the same one as above.
  const APMPValue first = callGlobal(u"require", {APMPString(u"internal.appMetadata")}, &error);
  auto& function = static_cast<APMPFunctionValue&>(*first);
  // The arguments are not even evaluated.
  const APMPValue metadata =
      function.invokeWithArguments({FailsWhenEvaluated()}, runtime_.getRunScope(), &error);
  ASSERT_FALSE(error) << error.code;
  // Nested values convert too: the array inside the dictionary becomes a script array, and the
  // int64 becomes a number.
  EXPECT_EQ(Describe(metadata), "{platform:\"macos\",viz_version:120000,nested:[true]}");
  const APMPValue second = function.invokeWithArguments({}, runtime_.getRunScope(), &error);
  // Each call gives a fresh map and runs the block again, so made is 2 after the two calls.
  EXPECT_NE(second.get(), metadata.get());
  EXPECT_EQ(made, 2);

  // The maps are the collector's like any other.
  const std::size_t tracked = runtime_.objectManager().trackedObjectCount();
  function.invokeWithArguments({}, runtime_.getRunScope(), &error);
  EXPECT_EQ(runtime_.objectManager().trackedObjectCount(), tracked + 2);
}

// Installs a message logger over RecordingLogger and requires it once in SetUp, so every test
// starts with an empty record and a cached module_.
class LogFunctionsTest : public NativeModulesTest {
 protected:
  void SetUp() override {
    // The creator copies the shared logger_ pointer, so the module and the fixture see one
    // RecordingLogger.
    runtime_.setModuleCreator(
        [logger = logger_] { return std::make_shared<APMPScriptMessageLogger>(logger); },
        "internal.logger");
    module_ = require("internal.logger");
  }
  APMPValue property(const APMPValue& of, const std::u16string& name) {
    return static_cast<APMPFunctionValue&>(*of).valueForProperty(name);
  }

  // Initialized at construction, before SetUp runs, so the creator above captures a live pointer.
  const std::shared_ptr<RecordingLogger> logger_ = std::make_shared<RecordingLogger>();
  APMPValue module_;
};

// With one argument it is the message and the level is 4. With more, the first is the level and
// the second the message, and up to three more become context strings. The level is cut toward
// zero, read from a string when it is one, NaN gives 0, and values past 32 bits clamp to
// 2147483647.
TEST_F(LogFunctionsTest, ArgumentsBecomeLevelMessageAndContext) {
  const struct {
    const char* name;
    APMPValues arguments;
    std::int32_t level;
    std::u16string message;
    std::vector<std::u16string> context;
  } cases[] = {
      {"a message alone", {APMPString(u"hello")}, 4, u"hello", {}},
      {"a number as the message", {APMPNumber(2.5)}, 4, u"2.5", {}},
      {"level and message", {APMPNumber(6), APMPString(u"m")}, 6, u"m", {}},
      {"level truncated", {APMPNumber(2.9), APMPString(u"m")}, 2, u"m", {}},
      {"negative level truncated", {APMPNumber(-3.7), APMPString(u"m")}, -3, u"m", {}},
      {"level from a string", {APMPString(u"5"), APMPString(u"m")}, 5, u"m", {}},
      {"level NaN", {APMPNumber(NAN), APMPString(u"m")}, 0, u"m", {}},
      {"level beyond 32 bits", {APMPNumber(1e12), APMPString(u"m")}, 2147483647, u"m", {}},
      {"one context", {APMPNumber(3), APMPString(u"m"), APMPNumber(1)}, 3, u"m", {u"1"}},
      {"six arguments",
       {APMPNumber(6), APMPString(u"m"), APMPString(u"a"), APMPBoolean(true), APMPNull(),
        APMPString(u"dropped")},
       6,
       u"m",
       {u"a", u"true", u"null"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logger_->lines.clear();
    APMPError error;
    EXPECT_EQ(call(module_, u"log", c.arguments, &error)->kind(), APMPValueKind::Undefined);
    ASSERT_FALSE(error) << error.code;
    ASSERT_EQ(logger_->lines.size(), 1u);
    EXPECT_EQ(logger_->lines[0].level, c.level);
    EXPECT_EQ(logger_->lines[0].message, c.message);
    EXPECT_EQ(logger_->lines[0].context, c.context);
  }
}

// Each case fails with the expected code and logs nothing. Arguments are all evaluated before any
// logging, so even a sixth argument, which would be dropped anyway, still fails the call.
TEST_F(LogFunctionsTest, AFailingArgumentLogsNothing) {
  const struct {
    const char* name;
    APMPValues arguments;
    int code;
  } cases[] = {
      {"no argument", {}, kAPMPErrorArgumentCount},
      {"an argument that fails", {FailsWhenEvaluated()}, kAPMPErrorArgumentCount},
      {"a level without a number", {Unconvertible(), APMPString(u"m")}, kAPMPErrorNotNumber},
      {"a message without a string", {APMPNumber(4), Unconvertible()}, kAPMPErrorNotString},
      {"a context without a string",
       {APMPNumber(4), APMPString(u"m"), APMPString(u"a"), Unconvertible()},
       kAPMPErrorNotString},
      // Every argument is evaluated, even those that are never logged.
      {"a sixth argument that fails",
       {APMPNumber(4), APMPString(u"m"), APMPNull(), APMPNull(), APMPNull(), FailsWhenEvaluated()},
       kAPMPErrorArgumentCount},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    APMPError error;
    EXPECT_EQ(call(module_, u"log", c.arguments, &error)->kind(), APMPValueKind::Undefined);
    EXPECT_TRUE(error.isRuntime(c.code)) << error.code;
  }
  EXPECT_TRUE(logger_->lines.empty());
}

// Calling the module itself does nothing and evaluates no argument. Its "silent" and "unmonitored"
// properties are functions that also have "log".
TEST_F(LogFunctionsTest, EachWayToTheLogFunctionCarriesItsFlags) {
  APMPError error;
  EXPECT_EQ(static_cast<APMPFunctionValue&>(*module_)
                .invokeWithArguments({FailsWhenEvaluated()}, runtime_.getRunScope(), &error)
                ->kind(),
            APMPValueKind::Undefined);
  EXPECT_FALSE(error);

  const APMPValue silent = property(module_, u"silent");
  const APMPValue unmonitored = property(module_, u"unmonitored");
  // Calling either yields itself, so `logger.silent().log(...)` reads like the property.
  EXPECT_EQ(call(module_, u"silent", {FailsWhenEvaluated()}, &error).get(), silent.get());
  EXPECT_EQ(call(module_, u"unmonitored", {}, &error).get(), unmonitored.get());
  ASSERT_FALSE(error);

  const struct {
    const char* name;
    APMPValue receiver;
    bool silent;
    bool monitored;
  } cases[] = {
      {"log", module_, false, true},
      {"silent.log", silent, true, true},
      {"unmonitored.log", unmonitored, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logger_->lines.clear();
    call(c.receiver, u"log", {APMPNumber(6), APMPString(u"m")}, &error);
    ASSERT_FALSE(error);
    ASSERT_EQ(logger_->lines.size(), 1u);
    EXPECT_EQ(logger_->lines[0].silent, c.silent);
    EXPECT_EQ(logger_->lines[0].monitored, c.monitored);
  }
}

// Levels 2 and 3 map to 8 and 7 whatever the flags. For levels 5 and 6, silent gives 5 and 2;
// otherwise monitored gives 4 and 1 and unmonitored 3 and 0. Every other level, including 4, 0, 1,
// 7, -6 and 8, gives 6. For example, level 6, not silent, monitored gives 1.
TEST(PixieLoggerTest, ScriptLevelsMapToMonitorLevels) {
  const struct {
    std::int32_t level;
    bool silent;
    bool monitored;
    std::int64_t expected;
  } cases[] = {
      {2, false, false, 8}, {2, true, true, 8},  {3, false, true, 7}, {3, true, false, 7},
      {5, true, true, 5},   {5, true, false, 5}, {5, false, true, 4}, {5, false, false, 3},
      {6, true, true, 2},   {6, true, false, 2}, {6, false, true, 1}, {6, false, false, 0},
      {4, false, true, 6},  {0, false, true, 6}, {1, true, true, 6},  {7, false, false, 6},
      {-6, false, true, 6}, {8, true, false, 6},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(APMPScriptPixieLogger::monitorLevel(c.level, c.silent, c.monitored), c.expected)
        << "level " << c.level << " silent " << c.silent << " monitored " << c.monitored;
  }
}

// A program run with the engine's own logger modules, as a loaded configuration has them.
std::string RunWithLogger(const std::vector<script_harness::Entity>& instructions) {
  // Encodes the instructions and runs them from entity 0 with the engine's own logger module. It
  // returns the result's description, the error's description, or a marker when the program cannot
  // be encoded.
  auto program = script_harness::Program(instructions);
  if (!program) return "<program did not encode>";
  APMPScriptEngine engine;
  // Declared after engine, so it is destroyed first and the creator's reference to engine never
  // outlives it.
  APMPRuntime runtime;
  runtime.setModuleCreator([&engine] { return engine.makeMessageLogger(engine.makePixieLogger()); },
                           "internal.logger");
  APMPError error;
  const APMPValue result = runtime.executeStatements(APMPRuntimeEntitiesOf(*program, 0), &error);
  if (error) return script_harness::DescribeError(error);
  return Describe(result);
}

// Runs through the whole chain from a program to the monitor. The expected levels follow the table
// above: a lone message takes level 4 and gives 6, and level 6 gives 1, silent 2, unmonitored 0.
// The number context 2 arrives as the string "2", and the sixth argument "d" is dropped.
TEST(PixieLoggerTest, ProgramsLogToTheMonitorWithTheirCode) {
  using Line = analytics_test::RecordingMonitor::Line;
  const auto logger = [] { return Require("internal.logger"); };
  const struct {
    const char* name;
    script_harness::Entity call;
    std::int64_t level;
    std::string message;
    platform::Array contexts;
  } cases[] = {
      {"one argument", Method(logger(), "log", {Str("hello")}), 6, "hello", {}},
      {"level 6", Method(logger(), "log", {Num(6), Str("m")}), 1, "m", {}},
      {"level 6, silent",
       Method(Op("16", {logger(), Str("silent")}), "log", {Num(6), Str("m")}),
       2,
       "m",
       {}},
      {"level 6, unmonitored",
       Method(Method(logger(), "unmonitored"), "log", {Num(6), Str("m")}),
       0,
       "m",
       {}},
      {"six arguments",
       Method(logger(), "log", {Num(5), Str("m"), Str("a"), Num(2), Str("c"), Str("d")}),
       4,
       "m",
       {platform::Value("a"), platform::Value("2"), platform::Value("c")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Collects the monitor lines written in this scope only, so each case sees just its own line.
    analytics_test::ScopedMonitor monitor;
    EXPECT_EQ(RunWithLogger({c.call}), "undefined");
    const std::vector<Line> lines = monitor->lines();
    ASSERT_EQ(lines.size(), 1u);
    // Every script log line carries this one message code whatever its level.
    EXPECT_EQ(lines[0].messageCode, 24005);
    EXPECT_EQ(lines[0].level, c.level);
    EXPECT_EQ(lines[0].message, c.message);
    EXPECT_EQ(lines[0].contexts, c.contexts);
  }
}

// Each module the engine makes must also be a native function value, so "require" can hand it to
// programs.
TEST(ScriptEngineFactoryTest, MakesTheModulesAsScriptValues) {
  APMPScriptEngine engine;
  const auto store = engine.makeKeyValueStore("internal.remoteConfig", nullptr);
  const auto provider = engine.makeObjectProvider("internal.appMetadata", nullptr);
  const auto logger = engine.makeMessageLogger(engine.makePixieLogger());
  for (const std::shared_ptr<APMPModule>& module :
       {std::shared_ptr<APMPModule>(store), std::shared_ptr<APMPModule>(provider),
        std::shared_ptr<APMPModule>(logger)}) {
    ASSERT_TRUE(module);
    EXPECT_TRUE(std::dynamic_pointer_cast<APMPNativeFunctionValue>(module));
  }
  EXPECT_EQ(
      Describe(std::dynamic_pointer_cast<APMPRuntimeValue>(std::shared_ptr<APMPModule>(logger))),
      "function internal.logger");

  // Without blocks: nothing stored, and no object.
  APMPRuntime runtime;
  APMPError error;
  const auto storeValue =
      std::dynamic_pointer_cast<APMPRuntimeValue>(std::shared_ptr<APMPModule>(store));
  // A store without a lookup block finds nothing, so getValue returns the default, 1.
  EXPECT_EQ(Describe(storeValue->applyWithName(u"getValue", {APMPString(u"k"), APMPNumber(1)},
                                               runtime.getRunScope(), &error)),
            "1");
  const auto providerValue =
      std::dynamic_pointer_cast<APMPFunctionValue>(std::shared_ptr<APMPModule>(provider));
  // A provider without a block yields null rather than an empty map.
  EXPECT_EQ(Describe(providerValue->invokeWithArguments({}, runtime.getRunScope(), &error)),
            "null");
  EXPECT_FALSE(error);

  // A logger that cannot take a script's lines makes no logger module.
  class OtherLogger : public APMPixieLogger {};
  EXPECT_FALSE(engine.makeMessageLogger(std::make_shared<OtherLogger>()));
  EXPECT_FALSE(engine.makeMessageLogger(nullptr));
  EXPECT_TRUE(engine.makeEventEditing());
}

}  // namespace apmp_native_modules_test

namespace script_harness {

// Runs each row from Rows() as one case of the shared conformance suite.
INSTANTIATE_TEST_SUITE_P(NativeModules, ScriptConformanceTest,
                         ::testing::ValuesIn(apmp_native_modules_test::Rows()));

}  // namespace script_harness
