/*
 * Tests for ZULSwizzler, which replaces the implementation a class gives a selector and reports
 * what a class currently has. The fixture builds a three-level class line through the object
 * runtime, and most tests swizzle the middle class and check which classes see the change. Other
 * tests check the lookup helpers on the class or instance side, refusals sent to the assertion
 * handler, and signature checks in the runtime. The last test covers listing an object's non-null
 * object ivars.
 */
#include "foundation/ZULSwizzler.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/error.h"
#include "platform/object_runtime.h"
#include "foundation/tests/recording_assertions.h"

namespace {

using platform::Class;
using platform::IMP;
using platform::Object;
using platform::ObjectPtr;
using platform::ObjectRuntime;

constexpr platform::Selector<std::string()> kGreeting{"greeting"};

struct Base : Object {
  std::string name = "base object";
};
struct Middle : Base {};
struct Leaf : Middle {};

using foundation_test::RecordingAssertions;

// Three classes in a line, the top one with a "greeting" instance method and a "count"
// class method.
class ZULSwizzlerTest : public ::testing::Test {
 protected:
  // Registration order matters: middle_ names base_ as its superclass and leaf_ names middle_. The
  // member declaration order, which sets initialisation order, matches this.
  ZULSwizzlerTest()
      : base_(ObjectRuntime::registerClass<Base>("SWZBase")),
        middle_(ObjectRuntime::registerClass<Middle>("SWZMiddle", &base_)),
        leaf_(ObjectRuntime::registerClass<Leaf>("SWZLeaf", &middle_)) {
    // Only base_ gets the methods, so middle_ and leaf_ see "greeting" and "count" only through
    // inheritance until a test swizzles them.
    base_.addMethod(kGreeting,
                    std::function<std::string(Object&)>([](Object&) { return "hello"; }));
    base_.addClassMethod<int()>("count", [] { return 1; });
  }

  // Dispatch goes through the runtime's method tables rather than C++ virtual calls, so it
  // reflects any swizzled implementation.
  static std::string greet(Object& object) { return ObjectRuntime::send(object, kGreeting); }

  Class& base_;
  Class& middle_;
  Class& leaf_;
};

TEST_F(ZULSwizzlerTest, ReplacingAnInheritedMethodChangesTheClassAndItsSubclassesOnly) {
  // Passing false looks up the instance method. middle_ has no method of its own, so its lookup
  // yields base_'s inherited IMP.
  const IMP original = ZULSwizzler::currentImplementationForClass(&base_, "greeting", false);
  ASSERT_TRUE(original);
  EXPECT_EQ(ZULSwizzler::currentImplementationForClass(&middle_, "greeting", false), original);

  // The replacement reads Base::name, so any of the three objects answers "swizzled base object".
  const IMP replacement = platform::makeImplementation(std::function<std::string(Object&)>(
      [](Object& self) { return "swizzled " + dynamic_cast<Base&>(self).name; }));
  // The new IMP is installed on middle_ alone. base_ keeps the original, and leaf_ picks up the
  // replacement by inheriting from middle_.
  ZULSwizzler::swizzleClass(&middle_, "greeting", false, replacement);

  Base base;
  Middle middle;
  Leaf leaf;
  EXPECT_EQ(greet(base), "hello");
  EXPECT_EQ(greet(middle), "swizzled base object");
  EXPECT_EQ(greet(leaf), "swizzled base object");
  EXPECT_EQ(ZULSwizzler::currentImplementationForClass(&base_, "greeting", false), original);
  EXPECT_EQ(ZULSwizzler::currentImplementationForClass(&middle_, "greeting", false), replacement);
  EXPECT_EQ(ZULSwizzler::currentImplementationForClass(&leaf_, "greeting", false), replacement);
}

TEST_F(ZULSwizzlerTest, ClassMethodsAreReplacedAndFoundOnlyWithTheFlag) {
  const IMP replacement = platform::makeImplementation(std::function<int()>([] { return 2; }));
  // The true flag targets the class-method side, where "count" lives.
  ZULSwizzler::swizzleClass(&middle_, "count", true, replacement);
  EXPECT_EQ(middle_.classMethod<int()>("count")(), 2);
  EXPECT_EQ(leaf_.classMethod<int()>("count")(), 2);
  EXPECT_EQ(base_.classMethod<int()>("count")(), 1);
  EXPECT_EQ(ZULSwizzler::currentImplementationForClass(&leaf_, "count", true), replacement);

  struct Case {
    const char* selector;
    const Class* cls;
    bool isClassSelector;
    bool exists;
  };
  // The flag must match the method's side: an instance method is not found with true, and a class
  // method is not found with false. A null selector or a null class also answers false.
  const Case cases[] = {
      {"greeting", &leaf_, false, true},   {"greeting", &leaf_, true, false},
      {"count", &leaf_, true, true},       {"count", &base_, false, false},
      {"missing", &base_, false, false},   {nullptr, &base_, false, false},
      {"greeting", nullptr, false, false},
  };
  for (const Case& c : cases) {
    // The streamed text names the failing case, printing NULL and Nil for null pointers.
    EXPECT_EQ(ZULSwizzler::selectorExistsInClass(c.selector, c.cls, c.isClassSelector), c.exists)
        << (c.selector ? c.selector : "NULL") << " " << (c.cls ? c.cls->name() : "Nil") << " "
        << c.isClassSelector;
  }
}

TEST_F(ZULSwizzlerTest, RefusalsGoToTheAssertionHandlerAndChangeNothing) {
  // A declared method without implementation hides the inherited one.
  middle_.addMethod("hollow", nullptr);
  // Leaf lookups of "hollow" stop at middle_'s null declaration, so base_'s implementation is
  // never reached.
  base_.addMethod("hollow", platform::makeImplementation(
                                std::function<std::string(Object&)>([](Object&) { return ""; })));
  const IMP replacement = platform::makeImplementation(
      std::function<std::string(Object&)>([](Object&) { return "swizzled"; }));

  struct Case {
    const char* label;
    std::function<void()> call;
    std::string description;
  };
  // Each refusal must produce exactly one description. Messages about a missing method name the
  // class and the selector. Asking for an instance method with the class flag counts as a missing
  // method.
  const Case cases[] = {
      {"swizzle NULL selector",
       [&] { ZULSwizzler::swizzleClass(&middle_, nullptr, false, replacement); },
       "The selector cannot be NULL"},
      {"swizzle Nil class",
       [&] { ZULSwizzler::swizzleClass(nullptr, "greeting", false, replacement); },
       "The class cannot be Nil"},
      {"swizzle missing method",
       [&] { ZULSwizzler::swizzleClass(&middle_, "missing", false, replacement); },
       "You're attempting to swizzle a method that doesn't exist. (SWZMiddle, missing)"},
      {"swizzle instance method as class method",
       [&] { ZULSwizzler::swizzleClass(&middle_, "greeting", true, replacement); },
       "You're attempting to swizzle a method that doesn't exist. (SWZMiddle, greeting)"},
      {"look up NULL selector",
       [&] { EXPECT_FALSE(ZULSwizzler::currentImplementationForClass(&middle_, nullptr, false)); },
       "The selector cannot be NULL"},
      {"look up Nil class",
       [&] {
         EXPECT_FALSE(ZULSwizzler::currentImplementationForClass(nullptr, "greeting", false));
       },
       "The class cannot be Nil"},
      {"look up missing method",
       [&] { EXPECT_FALSE(ZULSwizzler::currentImplementationForClass(&leaf_, "missing", true)); },
       "The Method for this class/selector combo doesn't exist (SWZLeaf, missing)."},
      {"look up method without implementation",
       [&] { EXPECT_FALSE(ZULSwizzler::currentImplementationForClass(&leaf_, "hollow", false)); },
       "The IMP for this class/selector combo doesn't exist (SWZLeaf, hollow)."},
  };
  for (const Case& c : cases) {
    // A fresh recorder per iteration keeps each case's descriptions separate from the others.
    RecordingAssertions assertions;
    c.call();
    EXPECT_EQ(assertions.descriptions(), std::vector<std::string>{c.description}) << c.label;
  }
  Middle middle;
  // None of the refused calls altered middle_: it still answers with base_'s "hello".
  EXPECT_EQ(greet(middle), "hello");
  EXPECT_FALSE(middle_.respondsToSelector("greeting"));

  // The default handler throws; the queue is free again afterwards.
  EXPECT_THROW(ZULSwizzler::swizzleClass(&middle_, "missing", false, replacement),
               platform::Exception);
  // A valid swizzle right after the thrown refusal still succeeds.
  ZULSwizzler::swizzleClass(&middle_, "greeting", false, replacement);
  EXPECT_EQ(greet(middle), "swizzled");
}

TEST_F(ZULSwizzlerTest, AnImplementationOfAnotherSignatureIsRefusedByTheRuntime) {
  // The stored method returns a string, but this IMP returns an int.
  const IMP wrong =
      platform::makeImplementation(std::function<int(Object&)>([](Object&) { return 7; }));
  try {
    ZULSwizzler::swizzleClass(&middle_, "greeting", false, wrong);
    ADD_FAILURE() << "no exception";
  } catch (const platform::Exception& exception) {
    // The runtime refuses the mismatched IMP with this exception name, and middle_ keeps
    // inheriting the original.
    EXPECT_EQ(exception.name(), "NSInvalidArgumentException");
  }
  Middle middle;
  EXPECT_EQ(greet(middle), "hello");
}

// The fields cover each listing rule: a null object field, a non-object field, and a field
// registered on the superclass.
struct Holder : Object {
  ObjectPtr first;
  ObjectPtr empty;
  int number = 3;
  ObjectPtr second;
  ObjectPtr inherited;
};
struct HolderChild : Holder {};

TEST(ZULSwizzlerIvarTest, ListsTheOwnClassesNonNullObjectFieldsInOrder) {
  Class& holderClass = ObjectRuntime::registerClass<Holder>("SWZHolder");
  Class& childClass = ObjectRuntime::registerClass<HolderChild>("SWZHolderChild", &holderClass);
  // Builds an ivar getter that reads one ObjectPtr member through a cast to Holder.
  const auto field = [](ObjectPtr Holder::*member) {
    return [member](const Object& o) { return dynamic_cast<const Holder&>(o).*member; };
  };
  // This ivar is registered on the superclass, so it is left out even though it is non-null.
  holderClass.addIvar({"inherited", "@", field(&Holder::inherited)});
  childClass.addIvar({"first", "@", field(&Holder::first)});
  childClass.addIvar({"empty", "@", field(&Holder::empty)});
  // The "i" type marks a non-object ivar, and it has no getter, so it is skipped.
  childClass.addIvar({"number", "i", {}});
  // A class-qualified object type still counts as an object ivar.
  childClass.addIvar({"second", "@\"Holder\"", field(&Holder::second)});

  HolderChild object;
  object.first = std::make_shared<Object>();
  object.second = std::make_shared<Object>();
  object.inherited = std::make_shared<Object>();
  // The result keeps the registration order, first then second. "empty" drops out as null,
  // "number" as a non-object, and "inherited" as belonging to the superclass.
  EXPECT_EQ(ZULSwizzler::ivarObjectsForObject(object),
            (std::vector<ObjectPtr>{object.first, object.second}));
  // An object whose class has no ivars yields an empty list.
  EXPECT_TRUE(ZULSwizzler::ivarObjectsForObject(Object()).empty());
}

}  // namespace
