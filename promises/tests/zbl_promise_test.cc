/*
 * Exercises ZBLObject's kind queries, equality and descriptions, then ZBLPromise's settling,
 * observing, chaining, dispatch-group accounting, default queue, argument checks and concurrency.
 * Most promise tests build pending or settled promises, attach observers or chained handlers on
 * the main queue or on serial and concurrent queues, and then drain or pump the run loop before
 * checking the outcome. The dispatch group is checked with wait(0): it is empty exactly when no
 * promise is pending and no delivery is still queued. The concurrent tests race settling against
 * registration and check that each callback runs once with the winning outcome.
 */
#include "promises/zbl_promise.h"

#include <atomic>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/dispatch.h"
#include "platform/run_loop.h"
#include "promises/tests/promise_test_support.h"
#include "promises/zbl_object.h"

namespace {

using promise_testing::PromiseTest;
using promise_testing::RecordedAssertions;
using promise_testing::settled;
using promise_testing::testError;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using testing_support::pumpMainQueueUntil;

// A record with no description(), so ZBLObject describes it by its type name and address. It is
// also the type the kind table reads back with is<> and as<>.
struct PlainRecord {
  int id = 0;
};

// A record whose description() ZBLObject prints in place of the address form. No object in the
// kind table holds one, so is<DescribedRecord> must be false for every row.
struct DescribedRecord {
  std::string description() const { return "record 7"; }
};

// --- ZBLObject -------------------------------------------------------------------------

static_assert(!std::is_constructible_v<ZBLObject, int*>, "a raw pointer is not a Boolean");
// A C string is accepted and becomes a value object, which the "different strings" equality case
// relies on.
static_assert(std::is_constructible_v<ZBLObject, const char*>);

// Each row names what an object was built from and which queries must answer yes; every other
// query must answer no, and the matching as-accessor must be null. nullptr and an empty shared_ptr
// both count as nil, while ZBLObject::null() is a non-nil value placeholder.
TEST(ZBLObjectTest, HoldsEachKindAndReadsOnlyThatKindBack) {
  auto record = std::make_shared<PlainRecord>(PlainRecord{3});
  auto promise = ZBLPromise::resolvedWith(1);
  platform::ErrorPtr error = testError(1);
  struct Case {
    const char* name;
    ZBLObject object;
    // The value flag is true for both the number and the placeholder, so isValue alone cannot tell
    // them apart; only isNullPlaceholder can.
    bool nil, value, placeholder, isError, isPromise, list, isRecord;
  } cases[] = {
      {"nil", ZBLObject(), true, false, false, false, false, false, false},
      {"nullptr", nullptr, true, false, false, false, false, false, false},
      {"null shared_ptr", std::shared_ptr<PlainRecord>(), true, false, false, false, false, false,
       false},
      {"number", 42, false, true, false, false, false, false, false},
      {"placeholder", ZBLObject::null(), false, true, true, false, false, false, false},
      {"error", error, false, false, false, true, false, false, false},
      {"promise", promise, false, false, false, false, true, false, false},
      {"list", ZBLObjectList{1, ZBLObject::null()}, false, false, false, false, false, true, false},
      {"record", record, false, false, false, false, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.object.isNil(), c.nil);
    EXPECT_EQ(c.object.isValue(), c.value);
    EXPECT_EQ(c.object.asValue() != nullptr, c.value);
    EXPECT_EQ(c.object.isNullPlaceholder(), c.placeholder);
    EXPECT_EQ(c.object.isError(), c.isError);
    EXPECT_EQ(c.object.asError() != nullptr, c.isError);
    EXPECT_EQ(c.object.isPromise(), c.isPromise);
    EXPECT_EQ(c.object.asPromise() != nullptr, c.isPromise);
    EXPECT_EQ(c.object.asList() != nullptr, c.list);
    EXPECT_EQ(c.object.is<PlainRecord>(), c.isRecord);
    EXPECT_EQ(c.object.as<PlainRecord>() != nullptr, c.isRecord);
    EXPECT_FALSE(c.object.is<DescribedRecord>());
  }
  // EXPECT_EQ on shared_ptrs compares identity, so the accessors must hand back the same object
  // that went in.
  EXPECT_EQ(ZBLObject(record).as<PlainRecord>(), record);
  EXPECT_EQ(ZBLObject(promise).asPromise(), promise);
  EXPECT_EQ(ZBLObject(error).asError(), error);
  EXPECT_EQ(ZBLObject(42).asValue()->asInt(), 42);
}

// An error subclass still counts as an error, and asError reaches its code 9 through the base
// type.
TEST(ZBLObjectTest, AnErrorOfADerivedTypeIsAnError) {
  struct SpecialError : platform::Error {
    SpecialError() : platform::Error("test.special", 9) {}
  };
  ZBLObject object(std::make_shared<SpecialError>());
  ASSERT_TRUE(object.isError());
  EXPECT_EQ(object.asError()->code(), 9);
}

// Equality compares contents. The number 1 equals true across numeric kinds. Errors compare by
// domain, code and user info. Lists compare element by element, and records compare by identity,
// so two fresh PlainRecords with equal fields differ.
TEST(ZBLObjectTest, EqualityIsThatOfThePlatformObjects) {
  auto record = std::make_shared<PlainRecord>();
  // Same domain and code as testError(1); only the user info differs, so this pair isolates that
  // one field.
  auto withInfo = platform::makeError("test.promises", 1, {{"key", "value"}});
  const struct {
    const char* name;
    ZBLObject a, b;
    bool equal;
  } cases[] = {
      {"nil and nil", ZBLObject(), ZBLObject(), true},
      {"nil and placeholder", ZBLObject(), ZBLObject::null(), false},
      {"numbers across kinds", 1, true, true},
      {"different strings", "a", "b", false},
      {"errors with the same domain and code", testError(1), testError(1), true},
      {"errors with different user info", testError(1), withInfo, false},
      {"lists element by element", ZBLObjectList{1, "a"}, ZBLObjectList{1, "a"}, true},
      {"lists of different lengths", ZBLObjectList{1}, ZBLObjectList{1, 2}, false},
      {"the same record", record, record, true},
      {"two records", record, std::make_shared<PlainRecord>(), false},
      {"a value and a list", 1, ZBLObjectList{1}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal) << c.name;
  }
}

// Nil prints "(null)" but a placeholder inside a list prints "<null>". A non-empty list puts each
// element on its own indented line, separated by commas; an empty list prints "()".
TEST(ZBLObjectTest, DescribesEachKind) {
  EXPECT_EQ(ZBLObject().description(), "(null)");
  EXPECT_EQ(ZBLObject(42).description(), "42");
  EXPECT_EQ(ZBLObject(ZBLObjectList{1, ZBLObject::null()}).description(),
            "(\n    1,\n    <null>\n)");
  EXPECT_EQ(ZBLObject(ZBLObjectList{}).description(), "()");
  EXPECT_EQ(ZBLObject(std::make_shared<DescribedRecord>()).description(), "record 7");
  // With no description() of its own, a record prints as its type name and a hex address in angle
  // brackets.
  EXPECT_THAT(ZBLObject(std::make_shared<PlainRecord>()).description(),
              MatchesRegex("<.*PlainRecord: 0x[0-9a-f]+>"));
  EXPECT_THAT(ZBLObject(testError(3)).description(), HasSubstr("Code=3"));
}

// --- Settling --------------------------------------------------------------------------

class ZBLPromiseTest : public PromiseTest {};

// Each case settles a fresh pending promise. Only the first settle counts, because settle returns
// once the state is no longer pending, and fulfilling with an error becomes a rejection. The
// single observer must run exactly once, later, never inside the settling call.
TEST_F(ZBLPromiseTest, SettlesOnceWithTheFirstOutcome) {
  const struct {
    const char* name;
    std::function<void(ZBLPromise&)> settle;
    bool fulfilled;
    ZBLObject value;
    platform::ErrorPtr error;
  } cases[] = {
      {"fulfil", [](ZBLPromise& p) { p.fulfill(1); }, true, 1, nullptr},
      {"fulfil with nil", [](ZBLPromise& p) { p.fulfill(nullptr); }, true, ZBLObject(), nullptr},
      {"fulfil with an error rejects", [](ZBLPromise& p) { p.fulfill(testError(1)); }, false,
       ZBLObject(), testError(1)},
      {"reject", [](ZBLPromise& p) { p.reject(testError(2)); }, false, ZBLObject(), testError(2)},
      {"fulfil twice",
       [](ZBLPromise& p) {
         p.fulfill(1);
         p.fulfill(2);
       },
       true, 1, nullptr},
      {"reject after fulfil",
       [](ZBLPromise& p) {
         p.fulfill(1);
         p.reject(testError(1));
       },
       true, 1, nullptr},
      {"fulfil after reject",
       [](ZBLPromise& p) {
         p.reject(testError(1));
         p.fulfill(1);
       },
       false, ZBLObject(), testError(1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto promise = ZBLPromise::pendingPromise();
    std::vector<std::string> calls;
    promise->observeOnQueue(
        platform::Queue::main(),
        [&](const ZBLObject& value) { calls.push_back("fulfil " + value.description()); },
        [&](const platform::ErrorPtr& error) {
          calls.push_back("reject " + std::to_string(error->code()));
        });
    c.settle(*promise);
    // settle only hands the delivery to the main queue, which runs it when the run loop is pumped,
    // so nothing can have been recorded yet.
    EXPECT_TRUE(calls.empty()) << "called inside the settling call";
    ASSERT_TRUE(promise_testing::promiseActivityFinished());
    EXPECT_FALSE(promise->isPending());
    EXPECT_EQ(promise->isFulfilled(), c.fulfilled);
    EXPECT_EQ(promise->isRejected(), !c.fulfilled);
    EXPECT_EQ(promise->value(), c.value);
    EXPECT_TRUE(ZBLErrorsEqual(promise->error(), c.error));
    ASSERT_EQ(calls.size(), 1u);
    // The one recorded call matches the winning outcome; for example, "fulfil twice" records
    // "fulfil 1" and never "fulfil 2".
    EXPECT_EQ(calls[0], c.fulfilled ? "fulfil " + c.value.description()
                                    : "reject " + std::to_string(c.error->code()));
  }
}

// resolvedWith builds an already-settled promise that never enters the group. Once the only two
// pending promises are gone, one destroyed and one fulfilled with no observers, the group is
// empty.
TEST_F(ZBLPromiseTest, ResolvedWithMakesASettledPromiseOutsideTheGroup) {
  auto pendingElsewhere = ZBLPromise::pendingPromise();
  auto inner = ZBLPromise::pendingPromise();
  auto nilValue = ZBLPromise::resolvedWith(nullptr);
  auto rejected = ZBLPromise::resolvedWith(testError(4));
  auto holdingPromise = ZBLPromise::resolvedWith(inner);
  // A pending promise's destructor leaves the group; without this reset the wait(0) below would
  // fail.
  pendingElsewhere.reset();
  inner->fulfill(1);
  EXPECT_TRUE(ZBLPromise::dispatchGroup().wait(0)) << "settled promises are not in the group";

  EXPECT_TRUE(nilValue->isFulfilled());
  EXPECT_TRUE(nilValue->value().isNil());
  EXPECT_TRUE(rejected->isRejected());
  EXPECT_EQ(rejected->error()->code(), 4);
  // resolvedWith rejects only for an error object; a promise is stored as a plain value, so this
  // is fulfilled even though inner was still pending at the time.
  EXPECT_TRUE(holdingPromise->isFulfilled()) << "a promise value is held, not adopted";
  EXPECT_EQ(holdingPromise->value().asPromise(), inner);
}

// Per queue, callbacks must run in registration order, and that holds whether they were registered
// before or after settling. Each callback also checks that it runs on its own queue.
TEST_F(ZBLPromiseTest, ObserversRunOnceInRegistrationOrderOnTheirQueues) {
  auto serial = platform::Queue::serial("test.observers");
  auto promise = ZBLPromise::pendingPromise();
  std::mutex mutex;
  std::vector<std::string> order;
  auto observe = [&](const platform::QueuePtr& queue, std::string name) {
    promise->observeOnQueue(
        queue,
        [&, queue, name](const ZBLObject&) {
          EXPECT_TRUE(queue->isCurrent()) << name;
          std::lock_guard lock(mutex);
          order.push_back(name);
        },
        [](const platform::ErrorPtr&) { ADD_FAILURE() << "rejected"; });
  };
  observe(platform::Queue::main(), "main 1");
  observe(serial, "serial 1");
  observe(platform::Queue::main(), "main 2");
  observe(serial, "serial 2");
  promise->fulfill(1);
  // Registered after settling, so addObserver delivers at once with the stored outcome instead of
  // keeping an observer record.
  observe(platform::Queue::main(), "main 3 after settling");
  observe(serial, "serial 3 after settling");
  {
    std::lock_guard lock(mutex);
    // Main-queue callbacks need the run loop, so only serial-queue callbacks can have run yet. Any
    // number of them may have, including none.
    EXPECT_THAT(order, Each(StartsWith("serial"))) << "main-queue callbacks wait for the run loop";
  }
  ASSERT_TRUE(promise_testing::promiseActivityFinished());

  std::vector<std::string> onMain, onSerial;
  // The results are split by queue because nothing orders callbacks across the two queues.
  for (const std::string& name : order)
    (name.starts_with("main") ? onMain : onSerial).push_back(name);
  EXPECT_THAT(onMain, ElementsAre("main 1", "main 2", "main 3 after settling"));
  EXPECT_THAT(onSerial, ElementsAre("serial 1", "serial 2", "serial 3 after settling"));
}

// Each case chains onto an already-settled source and checks the chained outcome. A missing
// handler passes the input on unchanged, as in 1 → 1. A returned value fulfils, as in 1 → 2. A
// returned error object rejects, because fulfill turns errors into rejections. A returned promise
// is observed and its outcome adopted.
TEST_F(ZBLPromiseTest, ChainSettlesFromTheHandlersResolution) {
  enum class Source { Fulfilled, Rejected };
  const struct {
    const char* name;
    Source source;
    ZBLPromise::ChainedFulfill onFulfill;
    ZBLPromise::ChainedReject onReject;
    ZBLObject value;
    platform::ErrorPtr error;
  } cases[] = {
      {"plain value fulfils", Source::Fulfilled,
       [](const ZBLObject& v) { return ZBLObject(v.asValue()->integerValue() + 1); }, nullptr, 2,
       nullptr},
      {"error rejects", Source::Fulfilled, [](const ZBLObject&) { return ZBLObject(testError(5)); },
       nullptr, ZBLObject(), testError(5)},
      {"no fulfil handler passes the value", Source::Fulfilled, nullptr, nullptr, 1, nullptr},
      {"no reject handler passes the error", Source::Rejected,
       [](const ZBLObject&) { return ZBLObject(99); }, nullptr, ZBLObject(), testError(1)},
      {"reject handler recovers with a value", Source::Rejected, nullptr,
       [](const platform::ErrorPtr&) { return ZBLObject("recovered"); }, "recovered", nullptr},
      {"settled promise is adopted", Source::Fulfilled,
       [](const ZBLObject&) { return ZBLObject(ZBLPromise::resolvedWith(7)); }, nullptr, 7,
       nullptr},
      {"rejected promise is adopted", Source::Rejected, nullptr,
       [](const platform::ErrorPtr&) { return ZBLObject(ZBLPromise::resolvedWith(testError(6))); },
       ZBLObject(), testError(6)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = c.source == Source::Fulfilled ? ZBLPromise::resolvedWith(1)
                                                : ZBLPromise::resolvedWith(testError(1));
    // The receiver is settled, so chainOnQueue posts the hop at once rather than registering an
    // observer.
    auto chained = source->chainOnQueue(platform::Queue::main(), c.onFulfill, c.onReject);
    ASSERT_TRUE(settled(chained));
    EXPECT_EQ(chained->value(), c.value);
    EXPECT_TRUE(ZBLErrorsEqual(chained->error(), c.error));
  }
}

// Only the promise the handler returned is adopted. Its value is not unwrapped again, so when
// inner is fulfilled with innermost, chained takes innermost itself as its value.
TEST_F(ZBLPromiseTest, ChainAdoptsAPendingPromiseOneLevelDeep) {
  auto inner = ZBLPromise::pendingPromise();
  bool handled = false;
  auto chained = ZBLPromise::resolvedWith(1)->chainOnQueue(
      platform::Queue::main(),
      [&](const ZBLObject&) {
        handled = true;
        return ZBLObject(inner);
      },
      nullptr);
  // Pumps until the handler has run, then drains the queued work. chained must still be pending
  // because inner has not settled.
  ASSERT_TRUE(pumpMainQueueUntil([&] { return handled; }));
  platform::RunLoop::drain();
  EXPECT_TRUE(chained->isPending()) << "waits for the returned promise";

  auto innermost = ZBLPromise::resolvedWith(3);
  // This reaches chained through the observer that resolve registered on inner, which fulfils
  // chained with the object as given.
  inner->fulfill(innermost);
  ASSERT_TRUE(settled(chained));
  EXPECT_EQ(chained->value().asPromise(), innermost) << "the promise value is not unwrapped";
}

// Held objects live only while the promise is pending. settle swaps them out and releases them
// after unlocking, and a settled promise drops any object added later.
TEST_F(ZBLPromiseTest, HoldsPendingObjectsUntilItSettles) {
  auto promise = ZBLPromise::pendingPromise();
  auto held = std::make_shared<PlainRecord>();
  std::weak_ptr<PlainRecord> watch = held;
  promise->addPendingObject(std::move(held));
  EXPECT_FALSE(watch.expired());
  promise->fulfill(1);
  EXPECT_TRUE(watch.expired()) << "released at settlement";

  auto late = std::make_shared<PlainRecord>();
  std::weak_ptr<PlainRecord> lateWatch = late;
  promise->addPendingObject(std::move(late));
  EXPECT_TRUE(lateWatch.expired()) << "a settled promise holds nothing";
}

// The promise entered the group when it was made. Its destructor leaves the group while still
// pending and drops the observers without delivering to them, so draining the run loop calls
// nothing.
TEST_F(ZBLPromiseTest, APendingPromiseDestroyedLeavesTheGroupWithoutCallingObservers) {
  auto& group = ZBLPromise::dispatchGroup();
  ASSERT_TRUE(group.wait(0));
  auto promise = ZBLPromise::pendingPromise();
  bool called = false;
  promise->observeOnQueue(
      platform::Queue::main(), [&](const ZBLObject&) { called = true; },
      [&](const platform::ErrorPtr&) { called = true; });
  EXPECT_FALSE(group.wait(0));
  promise.reset();
  EXPECT_TRUE(group.wait(0));
  platform::RunLoop::drain();
  EXPECT_FALSE(called);
}

// Each link is held by the observer of the one before it; letting go of the head must not
// take one level of stack per link.
TEST_F(ZBLPromiseTest, DroppingALongPendingChainDoesNotExhaustTheStack) {
  auto head = ZBLPromise::pendingPromise();
  std::weak_ptr<ZBLPromise> tail;
  {
    ZBLPromisePtr link = head;
    // Twenty thousand links, each chained promise owned by the observer record of the link before
    // it. release's thread-local queue turns the cascade of destructions into a loop, so the stack
    // does not grow per link.
    for (int i = 0; i < 20'000; ++i)
      link = link->then([](const ZBLObject& value) { return value; });
    tail = link;
  }
  EXPECT_FALSE(tail.expired());
  head.reset();
  // The whole chain must already be freed by the time reset returns.
  EXPECT_TRUE(tail.expired());
}

// Each delivery enters the group before the promise leaves it. The group therefore stays non-empty
// after fulfill until the queued main-queue callback has run on drain.
TEST_F(ZBLPromiseTest, TheGroupHoldsDeliveriesUntilTheyHaveRun) {
  auto& group = ZBLPromise::dispatchGroup();
  auto promise = ZBLPromise::pendingPromise();
  promise->observeOnQueue(
      platform::Queue::main(), [](const ZBLObject&) {}, [](const platform::ErrorPtr&) {});
  promise->fulfill(1);
  EXPECT_FALSE(group.wait(0)) << "the delivery is still queued";
  platform::RunLoop::drain();
  EXPECT_TRUE(group.wait(0));
}

// The state is read through isFulfilled and isRejected, then formatted with the address. A nil
// value prints "(null)" and a rejection prints the error's own description.
TEST_F(ZBLPromiseTest, DescribesItsState) {
  auto pending = ZBLPromise::pendingPromise();
  EXPECT_THAT(pending->description(), MatchesRegex("<ZBLPromise 0x[0-9a-f]+> Pending"));
  EXPECT_THAT(ZBLPromise::resolvedWith(42)->description(),
              MatchesRegex("<ZBLPromise 0x[0-9a-f]+> Fulfilled: 42"));
  EXPECT_THAT(ZBLPromise::resolvedWith(nullptr)->description(), HasSubstr("> Fulfilled: (null)"));
  EXPECT_THAT(ZBLPromise::resolvedWith(testError(3))->description(),
              HasSubstr("> Rejected: Error Domain=test.promises Code=3"));
}

TEST_F(ZBLPromiseTest, ThePlainFormsUseTheDefaultQueue) {
  EXPECT_EQ(ZBLPromise::defaultDispatchQueue(), platform::Queue::main());
  auto serial = platform::Queue::serial("test.default");
  ZBLPromise::setDefaultDispatchQueue(serial);
  std::atomic<bool> onSerial{false};
  // then without a queue uses the default queue, here the serial one. The receiver is already
  // settled, so the hop is posted to serial at once.
  auto chained = ZBLPromise::resolvedWith(1)->then([&](const ZBLObject& value) {
    onSerial = serial->isCurrent();
    return value;
  });
  // Restored before waiting so that later code sees the main queue; the hop already posted to
  // serial is unaffected.
  ZBLPromise::setDefaultDispatchQueue(platform::Queue::main());
  ASSERT_TRUE(settled(chained));
  EXPECT_TRUE(onSerial);
}

// With RecordedAssertions, failed checks are recorded and the call returns without effect.
// observeOnQueue reports all three null arguments. chainOnQueue reports only the queue, since its
// handlers are optional, and returns a new pending promise. reject(nullptr) records "Invalid error
// type." and still throws.
TEST_F(ZBLPromiseTest, FailedArgumentChecksReportAndChangeNothing) {
  RecordedAssertions assertions;
  auto promise = ZBLPromise::pendingPromise();
  promise->observeOnQueue(nullptr, nullptr, nullptr);
  promise->addPendingObject(nullptr);
  EXPECT_TRUE(promise->chainOnQueue(nullptr, nullptr, nullptr)->isPending());
  ZBLPromise::setDefaultDispatchQueue(nullptr);
  EXPECT_THROW(promise->reject(nullptr), platform::Exception);
  EXPECT_THAT(assertions.descriptions(),
              ElementsAre("Invalid parameter not satisfying: queue",
                          "Invalid parameter not satisfying: onFulfill",
                          "Invalid parameter not satisfying: onReject",
                          "Invalid parameter not satisfying: object",
                          "Invalid parameter not satisfying: queue",
                          "Invalid parameter not satisfying: queue", "Invalid error type."));
  EXPECT_TRUE(promise->isPending());
  // A rejected null queue leaves the default as it was.
  EXPECT_EQ(ZBLPromise::defaultDispatchQueue(), platform::Queue::main());
}

// Without a recording handler, a failed check raises platform::Exception carrying the same
// description as its reason, and the promise stays pending.
TEST_F(ZBLPromiseTest, TheDefaultAssertionHandlerRaises) {
  auto promise = ZBLPromise::pendingPromise();
  try {
    promise->observeOnQueue(
        nullptr, [](const ZBLObject&) {}, [](const platform::ErrorPtr&) {});
    // Reached only if the failed check did not raise.
    FAIL() << "no exception";
  } catch (const platform::Exception& exception) {
    EXPECT_EQ(exception.reason(), "Invalid parameter not satisfying: queue");
  }
  EXPECT_THROW(promise->reject(nullptr), platform::Exception);
  EXPECT_TRUE(promise->isPending());
}

// Many threads settling and observing one promise at once: one outcome wins, and every
// observer runs exactly once with it.
TEST_F(ZBLPromiseTest, ConcurrentSettlingAndObservingIsSafe) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 50;
  auto queue = platform::Queue::concurrent("test.concurrent");
  for (int round = 0; round < kRounds; ++round) {
    auto promise = ZBLPromise::pendingPromise();
    std::atomic<int> calls{0};
    std::atomic<int> sawWinner{0};
    // The latch releases all eight threads together so that registration and settling overlap.
    // Even-numbered threads fulfil and odd-numbered threads reject.
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        promise->observeOnQueue(
            queue,
            [&](const ZBLObject& value) {
              ++calls;
              // The delivered value must equal what the promise reports afterwards, showing every
              // observer saw the single winning outcome rather than its own thread's attempt.
              if (promise->value() == value) ++sawWinner;
            },
            [&](const platform::ErrorPtr& error) {
              ++calls;
              if (promise->error() == error) ++sawWinner;
            });
        if (i % 2 == 0) {
          promise->fulfill(i);
        } else {
          promise->reject(testError(i));
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    ASSERT_TRUE(promise_testing::promiseActivityFinished());
    // Eight observers, each called exactly once, whether it was registered before or after the
    // winning settle.
    EXPECT_EQ(calls, kThreads);
    EXPECT_EQ(sawWinner, kThreads);
  }
}

// Chained hops registered from many threads while the receiver settles, some before and
// some after: each handler runs once, on its queue, with the receiver's value, and each
// chained promise settles from its own handler's resolution; on each queue the hops run in
// the order each thread registered them.
TEST_F(ZBLPromiseTest, ConcurrentChainedHopsRunOnceInOrderWithTheirResolutions) {
  constexpr int kThreads = 4;
  constexpr int kHops = 50;
  auto receiver = ZBLPromise::pendingPromise();
  // The main thread also waits on the latch, so fulfil races with the other threads'
  // registrations.
  std::latch start(kThreads + 1);
  std::vector<std::vector<ZBLPromisePtr>> chained(kThreads);
  std::vector<std::vector<int>> ran(kThreads);
  std::vector<platform::QueuePtr> queues;
  for (int t = 0; t < kThreads; ++t) {
    queues.push_back(platform::Queue::serial("test.hops." + std::to_string(t)));
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int hop = 0; hop < kHops; ++hop) {
        chained[t].push_back(receiver->then(queues[t], [&, t, hop](const ZBLObject& value) {
          EXPECT_TRUE(queues[t]->isCurrent());
          // Each ran vector is written only by hops on queues[t].
          ran[t].push_back(hop);
          // Encodes the receiver value, the thread and the hop; for example, receiver 7, thread 2
          // and hop 5 give 7*1000 + 200 + 5 = 7205.
          return ZBLObject(value.asValue()->integerValue() * 1000 + t * 100 + hop);
        }));
      }
    });
  }
  start.arrive_and_wait();
  receiver->fulfill(7);
  for (std::thread& thread : threads) thread.join();
  ASSERT_TRUE(promise_testing::promiseActivityFinished());
  for (int t = 0; t < kThreads; ++t) {
    std::vector<int> expected(kHops);
    for (int hop = 0; hop < kHops; ++hop) {
      expected[hop] = hop;
      ASSERT_TRUE(chained[t][hop]->isFulfilled());
      EXPECT_EQ(chained[t][hop]->value(), ZBLObject(7000 + t * 100 + hop));
    }
    // On each queue, hops run in the order their thread registered them. This holds across hops
    // queued as observers before the fulfil and hops posted at once after it.
    EXPECT_EQ(ran[t], expected) << "thread " << t;
  }
}

}  // namespace
