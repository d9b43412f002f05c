#include "platform/keyed_archive.h"

#include <algorithm>
#include <limits>
#include <map>
#include <mutex>
#include <vector>

#include "platform/binary_plist.h"
#include "platform/plist.h"
#include "platform/plist_internal.h"

namespace platform {

namespace {

constexpr const char* kNullObject = "$null";
constexpr const char* kClassKey = "$class";
constexpr const char* kClassNameKey = "$classname";
constexpr const char* kClassesKey = "$classes";
constexpr const char* kRootKey = "root";
constexpr const char* kArchiverName = "NSKeyedArchiver";
constexpr std::int64_t kArchiveVersion = 100000;
constexpr const char* kInitWithCoderSelector = "initWithCoder:";
// Deep enough for any record this program writes, shallow enough that hostile data cannot
// exhaust the stack.
constexpr int kMaxDepth = 256;

Value uid(std::uint64_t index) { return Value(Dictionary{{plist::kUIDKey, Value(index)}}); }

std::optional<std::uint64_t> uidIndex(const Value& value) {
  const Dictionary* dictionary = value.asDictionary();
  if (!dictionary || dictionary->size() != 1) return std::nullopt;
  const Value* index = dictionary->find(plist::kUIDKey);
  return index ? index->asUInt() : std::nullopt;
}

ErrorPtr coderError(std::int64_t code, std::string reason, ErrorPtr underlying = nullptr) {
  return makeError(kCocoaErrorDomain, code, Dictionary{{kLocalizedFailureReasonErrorKey, reason}},
                   std::move(underlying));
}

// Archives written elsewhere name the mutable kinds; allowing the immutable class allows them.
std::string_view immutableClassName(std::string_view name) {
  if (name == "NSMutableArray") return kArrayClassName;
  if (name == "NSMutableDictionary") return kDictionaryClassName;
  if (name == "NSMutableData") return kDataClassName;
  if (name == "NSMutableString") return kStringClassName;
  return name;
}

std::string describe(const ClassSet& classes) {
  std::string text;
  for (const auto& name : classes) {
    if (!text.empty()) text += ", ";
    text += name;
  }
  return text;
}

// Lambdas differ in type; plain functions of one type differ by address.
bool sameDecoder(const InitWithCoder& a, const InitWithCoder& b) {
  using Function = SecureCodingPtr (*)(KeyedUnarchiver&);
  if (a.target_type() != b.target_type()) return false;
  const Function* f = a.target<Function>();
  return !f || *f == *b.target<Function>();
}

}  // namespace

const char* classNameOf(const Value& value) {
  switch (value.type()) {
  case Value::Type::Null:
    return kNullClassName;
  case Value::Type::Bool:
  case Value::Type::Int:
  case Value::Type::UInt:
  case Value::Type::Double:
    return kNumberClassName;
  case Value::Type::String:
    return kStringClassName;
  case Value::Type::Data:
    return kDataClassName;
  case Value::Type::Date:
    return kDateClassName;
  case Value::Type::Array:
    return kArrayClassName;
  case Value::Type::Dictionary:
    return kDictionaryClassName;
  case Value::Type::Object:
    return value.asObject()->className();
  }
  return kNullClassName;
}

bool registerSecureCodingClass(std::string_view className, InitWithCoder initWithCoder) {
  // Checking for a decoder and adding one must be one step.
  static std::mutex* const mutex = new std::mutex;
  std::lock_guard lock(*mutex);
  Class& registered = ObjectRuntime::registerClass(className);
  if (const auto existing =
          registered.classMethod<SecureCodingPtr(KeyedUnarchiver&)>(kInitWithCoderSelector)) {
    if (!sameDecoder(existing, initWithCoder)) return false;
  } else {
    registered.addClassMethod<SecureCodingPtr(KeyedUnarchiver&)>(kInitWithCoderSelector,
                                                                 std::move(initWithCoder));
  }
  registered.addProtocol(kSecureCodingProtocolName);
  return true;
}

const Value* valueOf(const std::optional<ArchivedObject>& object) {
  return object ? std::get_if<Value>(&*object) : nullptr;
}

// ---------------------------------------------------------------------------------------
// Archiving

struct KeyedArchiver::Impl {
  explicit Impl(const ClassNameMap& names) : classNames(names) {}

  const ClassNameMap& classNames;
  Array objects{Value(kNullObject)};
  std::map<std::string, std::uint64_t, std::less<>> classes;
  std::vector<Dictionary*> records;  // fields of the records being encoded, innermost last
  ErrorPtr error;
  int depth = 0;

  std::uint64_t reserve() {
    objects.emplace_back();
    return objects.size() - 1;
  }

  Value classReference(std::string_view registeredName) {
    const auto mapped = classNames.find(registeredName);
    const std::string_view name = mapped != classNames.end() ? mapped->second : registeredName;
    if (auto found = classes.find(name); found != classes.end()) return uid(found->second);
    const std::uint64_t index = reserve();
    objects[index] = Dictionary{{kClassNameKey, std::string(name)},
                                {kClassesKey, Array{std::string(name), "NSObject"}}};
    classes.emplace(std::string(name), index);
    return uid(index);
  }

  // `owned`, when given, is the object's Value and may be moved from.
  Value encode(const ArchivedObject& object, KeyedArchiver& archiver, Value* owned = nullptr) {
    if (const Value* value = std::get_if<Value>(&object)) return encode(*value, archiver, owned);
    return nested([&] { return encodeRecord(std::get<SecureCodingPtr>(object), archiver); });
  }

  // A value held by an array or dictionary is encoded where it lies, not copied into an
  // ArchivedObject first.
  Value encode(const Value& value, KeyedArchiver& archiver, Value* owned = nullptr) {
    return nested([&] { return encodeValue(value, archiver, owned); });
  }

  template <typename Encode> Value nested(Encode encodeOne) {
    if (error) return uid(0);
    if (++depth > kMaxDepth) {
      error = coderError(kCoderInvalidValueError, "The object is nested too deeply to archive.");
      --depth;
      return uid(0);
    }
    Value reference = encodeOne();
    --depth;
    return reference;
  }

  Value encodeValue(const Value& value, KeyedArchiver& archiver, Value* owned) {
    switch (value.type()) {
    case Value::Type::Bool:
    case Value::Type::Int:
    case Value::Type::UInt:
    case Value::Type::Double:
    case Value::Type::String:
    case Value::Type::Data: {
      const std::uint64_t index = reserve();
      if (owned) {
        objects[index] = std::move(*owned);
      } else {
        objects[index] = value;
      }
      return uid(index);
    }
    case Value::Type::Object:
      error = coderError(kCoderInvalidValueError, std::string("Objects of class ") +
                                                      value.asObject()->className() +
                                                      " cannot be archived.");
      return uid(0);
    case Value::Type::Null:
    case Value::Type::Date:
    case Value::Type::Array:
    case Value::Type::Dictionary:
      break;
    }
    const std::uint64_t index = reserve();
    Dictionary fields;
    if (const auto date = value.asDate()) {
      fields.set("NS.time", date->timeIntervalSinceReferenceDate());
    } else if (const Array* array = value.asArray()) {
      Array references;
      for (const Value& element : *array) references.push_back(encode(element, archiver));
      fields.set("NS.objects", std::move(references));
    } else if (const Dictionary* dictionary = value.asDictionary()) {
      Array keys;
      Array references;
      for (const auto& [key, element] : *dictionary) {
        Value keyValue(key);
        keys.push_back(encode(keyValue, archiver, &keyValue));
        references.push_back(encode(element, archiver));
      }
      fields.set("NS.keys", std::move(keys));
      fields.set("NS.objects", std::move(references));
    }
    fields.set(kClassKey, classReference(classNameOf(value)));
    objects[index] = std::move(fields);
    return uid(index);
  }

  Value encodeRecord(const SecureCodingPtr& record, KeyedArchiver& archiver) {
    if (!record) return uid(0);
    const std::string name = record->archiveClassName();
    const Class* registered = ObjectRuntime::classNamed(name);
    if (!registered || !registered->conformsToProtocol(kSecureCodingProtocolName)) {
      error = coderError(kCoderInvalidValueError,
                         "Class '" + name + "' is not registered for secure coding.");
      return uid(0);
    }
    const std::uint64_t index = reserve();
    Dictionary fields;
    records.push_back(&fields);
    record->encodeWithCoder(archiver);
    records.pop_back();
    fields.set(kClassKey, classReference(name));
    objects[index] = std::move(fields);
    return uid(index);
  }

  void setField(std::string_view key, Value value) {
    if (records.empty()) return;
    records.back()->set(std::string(key), std::move(value));
  }
};

KeyedArchiver::~KeyedArchiver() = default;

std::optional<Data> KeyedArchiver::archivedData(const ArchivedObject& root, ErrorPtr* error) {
  return archivedData(root, ClassNameMap(), error);
}

std::optional<Data> KeyedArchiver::archivedData(const ArchivedObject& root,
                                                const ClassNameMap& classNames, ErrorPtr* error) {
  Impl impl(classNames);
  KeyedArchiver archiver(impl);
  Value rootReference = impl.encode(root, archiver);
  ErrorPtr writeError;
  std::optional<Data> data;
  if (!impl.error) {
    // Set one by one: an initializer list's entries are const, so building from one would
    // copy every object (a report's data among them) once more.
    Dictionary top;
    top.set(kRootKey, std::move(rootReference));
    Dictionary archive;
    archive.reserve(4);
    archive.set("$version", kArchiveVersion);
    archive.set("$archiver", kArchiverName);
    archive.set("$top", std::move(top));
    archive.set("$objects", std::move(impl.objects));
    data = plist::write(Value(std::move(archive)), plist::Format::Binary, &writeError);
    if (!data) {
      impl.error = coderError(kCoderInvalidValueError,
                              "The object holds a value an archive cannot store.", writeError);
    }
  }
  if (impl.error) {
    if (error) *error = impl.error;
    return std::nullopt;
  }
  return data;
}

void KeyedArchiver::encodeObject(std::string_view key, const ArchivedObject& object) {
  impl_.setField(key, impl_.encode(object, *this));
}

void KeyedArchiver::encodeObject(std::string_view key, ArchivedObject&& object) {
  impl_.setField(key, impl_.encode(object, *this, std::get_if<Value>(&object)));
}

void KeyedArchiver::encodeInt64(std::string_view key, std::int64_t value) {
  impl_.setField(key, Value(value));
}

void KeyedArchiver::encodeBool(std::string_view key, bool value) {
  impl_.setField(key, Value(value));
}

void KeyedArchiver::encodeDouble(std::string_view key, double value) {
  impl_.setField(key, Value(value));
}

// ---------------------------------------------------------------------------------------
// Unarchiving

namespace {

// The archive's objects as the parser's Value tree: any property list it reads.
class ValueObjects {
 public:
  using Ref = const Value*;

  explicit ValueObjects(const Array& objects) : objects_(objects) {}

  std::size_t size() const { return objects_.size(); }
  Ref at(std::size_t index) const { return &objects_[index]; }

  static bool isDictionary(Ref object) { return object->isDictionary(); }
  static bool isArray(Ref object) { return object->isArray(); }
  static bool isDate(Ref object) { return object->isDate(); }
  static bool isNumber(Ref object) { return object->isNumber(); }
  static std::optional<Ref> find(Ref dictionary, std::string_view key) {
    const Dictionary* fields = dictionary->asDictionary();
    const Value* found = fields ? fields->find(key) : nullptr;
    return found ? std::optional<Ref>(found) : std::nullopt;
  }
  template <typename Visit> static void eachField(Ref dictionary, Visit&& visit) {
    if (const Dictionary* fields = dictionary->asDictionary()) {
      for (const auto& [key, value] : *fields) visit(std::string_view(key), &value);
    }
  }
  static std::size_t elementCount(Ref array) {
    const Array* elements = array->asArray();
    return elements ? elements->size() : 0;
  }
  static Ref element(Ref array, std::size_t i) { return &(*array->asArray())[i]; }
  static std::optional<std::uint64_t> uidIndex(Ref object) { return platform::uidIndex(*object); }
  static std::optional<std::string_view> string(Ref object) {
    const std::string* text = object->asString();
    return text ? std::optional<std::string_view>(*text) : std::nullopt;
  }
  static const Value& value(Ref object) { return *object; }

 private:
  const Array& objects_;
};

// The archive's objects read where they lie in a plain binary list (see
// plist::BinaryPropertyListView), giving what ValueObjects gives for the same bytes
// without building the tree: a UID object stands for its {"CF$UID": n} dictionary, which has
// no field the decoder asks for.
class ViewObjects {
 public:
  using Ref = std::uint64_t;
  using Kind = plist::BinaryPropertyListView::Kind;

  ViewObjects(plist::BinaryPropertyListView& view, Ref objects) : view_(view), objects_(objects) {}

  std::size_t size() const { return view_.count(objects_); }
  Ref at(std::size_t index) const { return view_.element(objects_, index); }

  bool isDictionary(Ref object) const {
    return view_.kind(object) == Kind::Dictionary || view_.kind(object) == Kind::UID;
  }
  bool isArray(Ref object) const { return view_.kind(object) == Kind::Array; }
  bool isDate(Ref object) const { return view_.kind(object) == Kind::Date; }
  bool isNumber(Ref object) const {
    const Kind kind = view_.kind(object);
    return kind == Kind::Boolean || kind == Kind::Integer || kind == Kind::Real;
  }
  std::optional<Ref> find(Ref dictionary, std::string_view key) const {
    return view_.find(dictionary, key);
  }
  template <typename Visit> void eachField(Ref dictionary, Visit&& visit) const {
    if (view_.kind(dictionary) != Kind::Dictionary) return;
    const std::size_t count = view_.count(dictionary);
    for (std::size_t i = 0; i < count; ++i)
      visit(view_.key(dictionary, i), view_.element(dictionary, i));
  }
  std::size_t elementCount(Ref array) const { return isArray(array) ? view_.count(array) : 0; }
  Ref element(Ref array, std::size_t i) const { return view_.element(array, i); }
  std::optional<std::uint64_t> uidIndex(Ref object) const {
    return view_.kind(object) == Kind::UID ? std::optional(view_.uid(object)) : std::nullopt;
  }
  std::optional<std::string_view> string(Ref object) const {
    return view_.kind(object) == Kind::String ? std::optional(view_.string(object)) : std::nullopt;
  }
  Value value(Ref object) const { return view_.value(object); }

 private:
  plist::BinaryPropertyListView& view_;
  Ref objects_;
};

}  // namespace

// What a record's initWithCoder reads through, whichever way the archive's objects are held.
struct KeyedUnarchiver::Impl {
  virtual ~Impl() = default;
  virtual bool containsField(std::string_view key) const = 0;
  virtual std::optional<ArchivedObject>
  decodeField(std::string_view key, const ClassSet& allowedClasses, KeyedUnarchiver& coder) = 0;
  // The field's value when it is a number.
  virtual std::optional<Value> numberField(std::string_view key) const = 0;
};

namespace {

// The class names an object was allowed as. Nearly every object has one, held without an
// allocation; a value collection gathers those of its elements. The names are views of the
// archive's own class entries, of the name map or of constants, all of which outlive the
// reading.
class AllowedAs {
 public:
  void add(std::string_view name) {
    if (contains(name)) return;
    if (!hasFirst_) {
      first_ = name;
      hasFirst_ = true;
    } else {
      rest_.push_back(name);
    }
  }
  template <typename Predicate> bool all(Predicate&& allowed) const {
    if (!hasFirst_) return true;
    if (!allowed(first_)) return false;
    for (const std::string_view name : rest_) {
      if (!allowed(name)) return false;
    }
    return true;
  }

 private:
  bool contains(std::string_view name) const {
    return hasFirst_ &&
           (first_ == name || std::find(rest_.begin(), rest_.end(), name) != rest_.end());
  }
  std::string_view first_;
  bool hasFirst_ = false;
  std::vector<std::string_view> rest_;
};

template <typename Objects> class Decoder final : public KeyedUnarchiver::Impl {
 public:
  using Ref = typename Objects::Ref;

  Decoder(const Objects& objects, const ClassNameMap& names)
      : objects_(objects), classNames(names), slots(objects.size()) {}

  bool containsField(std::string_view key) const override { return field(key).has_value(); }

  std::optional<ArchivedObject> decodeField(std::string_view key, const ClassSet& allowedClasses,
                                            KeyedUnarchiver& coder) override {
    const auto reference = field(key);
    if (!reference) return std::nullopt;
    Decoded object;
    if (!decode(*reference, allowedClasses, coder, object)) return std::nullopt;
    return std::move(object.object);
  }

  std::optional<Value> numberField(std::string_view key) const override {
    const auto value = field(key);
    if (!value || !objects_.isNumber(*value)) return std::nullopt;
    return Value(objects_.value(*value));
  }

  // The root object into `root` (none for nil); false when decoding failed, with `error`.
  bool decodeRoot(Ref reference, const ClassSet& allowed, KeyedUnarchiver& coder,
                  std::optional<ArchivedObject>& root) {
    countReferences(reference);
    measureValues();
    Decoded object;
    if (!decode(reference, allowed, coder, object) || error) return false;
    root = std::move(object.object);
    return true;
  }

  ErrorPtr error;

 private:
  // What one reference decodes to: none for nil. A value collection's elements are counted in
  // its size, and the classes they were allowed as are kept with it, so that reusing it where
  // other classes are allowed checks them again.
  struct Decoded {
    std::optional<ArchivedObject> object;
    std::uint64_t size = 1;
    AllowedAs classes;
  };

  // What the decoder keeps for each archived object, in one table sized before decoding.
  struct Slot {
    // Each object is decoded once; a later reference takes it from here. A value is kept only
    // while references to it remain (`referencesLeft`, counted from the archive); a record (a
    // pointer) or nil is kept to the end, so that every reference gives the same record.
    std::unique_ptr<Decoded> decoded;
    // How many values the object decodes to as a value (itself and all a collection holds,
    // shared elements counted at every reference), up to just past the budget: decoding it
    // charges at least that much, so a collection that would go past the budget is refused
    // before it is built.
    std::uint64_t valueSize = 1;
    std::uint32_t referencesLeft = 0;
    bool inProgress = false;  // guards against reference cycles
    std::uint8_t walk = 0;    // the state of measureValues' walk
  };

  const Objects& objects_;
  const ClassNameMap& classNames;
  std::vector<Ref> records;  // fields of the records being decoded
  std::vector<Slot> slots;
  std::uint64_t budget = kMaxArchiveObjects;
  int depth = 0;

  void fail(std::string reason) {
    if (!error) error = coderError(kCoderReadCorruptError, std::move(reason));
  }

  bool allows(const ClassSet& allowed, std::string_view name) {
    if (allowed.contains(name) || allowed.contains(immutableClassName(name))) return true;
    fail("The archive holds an object of class '" + std::string(name) +
         "', which is not among the allowed classes (" + describe(allowed) + ").");
    return false;
  }

  // Counts objects made (copies of a shared value included) against the archive's budget,
  // before they are made.
  bool charge(std::uint64_t objectsMade) {
    if (objectsMade > budget) {
      fail("The archive decodes to more than " + std::to_string(kMaxArchiveObjects) + " objects.");
      return false;
    }
    budget -= objectsMade;
    return true;
  }

  // How many times each object is referred to: the root, record fields and the elements of
  // collections (class references are read apart).
  void countReferences(Ref root) {
    auto count = [&](Ref value) {
      const auto index = objects_.uidIndex(value);
      if (index && *index < slots.size() &&
          slots[*index].referencesLeft < std::numeric_limits<std::uint32_t>::max()) {
        ++slots[*index].referencesLeft;
      }
    };
    count(root);
    for (std::size_t i = 0; i < slots.size(); ++i) {
      objects_.eachField(objects_.at(i), [&](std::string_view key, Ref value) {
        if (key == kClassKey) return;
        count(value);
        const std::size_t elements = objects_.elementCount(value);
        for (std::size_t e = 0; e < elements; ++e) count(objects_.element(value, e));
      });
    }
  }

  // The class entry's name for an object's fields, when it has one.
  std::optional<std::string_view> classEntryName(Ref fields) const {
    const auto reference = objects_.find(fields, kClassKey);
    const auto index = reference ? objects_.uidIndex(*reference) : std::nullopt;
    if (!index || *index >= slots.size()) return std::nullopt;
    const Ref entry = objects_.at(static_cast<std::size_t>(*index));
    const auto name =
        objects_.isDictionary(entry) ? objects_.find(entry, kClassNameKey) : std::nullopt;
    return name ? objects_.string(*name) : std::nullopt;
  }

  // The collection class an object decodes as (NSArray or NSDictionary), or empty.
  std::string_view collectionKind(Ref stored) const {
    if (!objects_.isDictionary(stored)) return {};
    const auto name = classEntryName(stored);
    if (!name) return {};
    std::string_view kind = *name;
    if (const auto mapped = classNames.find(kind); mapped != classNames.end()) {
      kind = mapped->second;
    }
    kind = immutableClassName(kind);
    return kind == kArrayClassName || kind == kDictionaryClassName ? kind : std::string_view();
  }

  // Fills the value sizes in one walk over the objects, each visited once, without recursing. A
  // reference that loops back counts nothing (decoding refuses it).
  void measureValues() {
    const std::uint64_t limit = kMaxArchiveObjects + 1;
    const std::size_t count = slots.size();
    enum : std::uint8_t { kUnseen, kOpen, kDone };
    auto state = [this](std::size_t index) -> std::uint8_t& { return slots[index].walk; };
    // A collection's references: its keys (for a dictionary), then its values.
    struct Visit {
      std::size_t index;
      std::optional<Ref> lists[2];
      std::size_t list = 0;
      std::size_t next = 0;
      std::uint64_t sum = 1;
    };
    std::vector<Visit> stack;
    auto open = [&](std::size_t index) {
      const Ref stored = objects_.at(index);
      const std::string_view kind = collectionKind(stored);
      if (kind.empty()) {
        state(index) = kDone;
        return;
      }
      state(index) = kOpen;
      stack.push_back(
          {index,
           {kind == kDictionaryClassName ? objects_.find(stored, "NS.keys") : std::nullopt,
            objects_.find(stored, "NS.objects")}});
    };
    for (std::size_t start = 0; start < count; ++start) {
      if (state(start) != kUnseen) continue;
      open(start);
      while (!stack.empty()) {
        Visit& visit = stack.back();
        std::optional<Ref> reference;
        while (visit.list < 2 && !reference) {
          const std::optional<Ref>& list = visit.lists[visit.list];
          if (list && visit.next < objects_.elementCount(*list)) {
            reference = objects_.element(*list, visit.next++);
          } else {
            ++visit.list;
            visit.next = 0;
          }
        }
        if (!reference) {
          const std::size_t index = visit.index;
          const std::uint64_t sum = visit.sum;
          stack.pop_back();
          state(index) = kDone;
          slots[index].valueSize = sum;
          if (!stack.empty()) stack.back().sum = std::min(limit, stack.back().sum + sum);
          continue;
        }
        const auto child = objects_.uidIndex(*reference);
        if (!child || *child >= count || *child == 0) {
          visit.sum = std::min(limit, visit.sum + 1);
        } else if (state(*child) == kDone) {
          visit.sum = std::min(limit, visit.sum + slots[*child].valueSize);
        } else if (state(*child) == kUnseen) {
          open(static_cast<std::size_t>(*child));
          if (state(*child) == kDone) stack.back().sum = std::min(limit, stack.back().sum + 1);
        }
      }
    }
  }

  bool decode(Ref reference, const ClassSet& allowed, KeyedUnarchiver& coder, Decoded& out) {
    out = Decoded();
    if (error) return false;
    const auto index = objects_.uidIndex(reference);
    if (!index || *index >= slots.size()) {
      fail("The archive holds a reference to no object.");
      return false;
    }
    if (*index == 0) return true;
    Slot& slot = slots[*index];
    if (auto& kept = slot.decoded) {
      if (!kept->classes.all([&](std::string_view name) { return allows(allowed, name); })) {
        return false;
      }
      if (!charge(kept->size)) return false;
      const bool isValue = kept->object && std::holds_alternative<Value>(*kept->object);
      if (slot.referencesLeft > 0) --slot.referencesLeft;
      if (slot.referencesLeft == 0 && isValue) {
        out = std::move(*kept);
        kept.reset();
      } else {
        out = *kept;
      }
      return true;
    }
    if (slot.inProgress || depth >= kMaxDepth) {
      fail("The archive's objects refer to each other in a loop or nest too deeply.");
      return false;
    }
    // Decoding it charges at least its value size: what would go past the budget fails now.
    if (slot.valueSize > budget) return charge(slot.valueSize);
    if (!charge(1)) return false;
    slot.inProgress = true;
    ++depth;
    const bool decodedOne =
        decodeAt(objects_.at(static_cast<std::size_t>(*index)), allowed, coder, out);
    --depth;
    slot.inProgress = false;
    if (!decodedOne || error) return false;
    // Kept for the references still to come; a value's copy counts as the objects it holds.
    if (slot.referencesLeft > 0) --slot.referencesLeft;
    const bool isValue = out.object && std::holds_alternative<Value>(*out.object);
    if (!isValue || slot.referencesLeft > 0) {
      if (isValue && !charge(out.size)) return false;
      slot.decoded = std::make_unique<Decoded>(out);
    }
    return true;
  }

  bool decodeAt(Ref stored, const ClassSet& allowed, KeyedUnarchiver& coder, Decoded& out) {
    if (!objects_.isDictionary(stored)) {
      if (objects_.isArray(stored) || objects_.isDate(stored)) {
        fail("The archive holds an object without a class.");
        return false;
      }
      Value value(objects_.value(stored));
      const char* name = classNameOf(value);
      if (!allows(allowed, name)) return false;
      out.classes.add(name);
      out.object = ArchivedObject(std::move(value));
      return true;
    }
    auto name = classEntryName(stored);
    if (!name) {
      fail("The archive holds an object without a class.");
      return false;
    }
    if (const auto mapped = classNames.find(*name); mapped != classNames.end()) {
      name = mapped->second;
    }
    if (!allows(allowed, *name)) return false;
    out.classes.add(*name);
    const std::string_view kind = immutableClassName(*name);
    if (kind == kNullClassName) {
      out.object = ArchivedObject(Value(nullptr));
      return true;
    }
    if (kind == kDateClassName) {
      const auto time = objects_.find(stored, "NS.time");
      if (!time || !objects_.isNumber(*time)) {
        fail("The archive holds a date without a time.");
        return false;
      }
      const double seconds = Value(objects_.value(*time)).doubleValue();
      out.object = ArchivedObject(Value(Date::fromTimeIntervalSinceReferenceDate(seconds)));
      return true;
    }
    if (kind == kArrayClassName) return decodeArray(stored, allowed, coder, out);
    if (kind == kDictionaryClassName) return decodeDictionary(stored, allowed, coder, out);
    return decodeRecord(*name, stored, coder, out);
  }

  std::optional<Ref> references(Ref fields, std::string_view key) {
    const auto found = objects_.find(fields, key);
    if (found && objects_.isArray(*found)) return found;
    fail("The archive holds a collection without its " + std::string(key) + ".");
    return std::nullopt;
  }

  // Only values go into a value collection; a record or nil inside one cannot be held. The
  // element's size and classes are added to the collection's.
  std::optional<Value> decodeElement(Ref reference, const ClassSet& allowed, KeyedUnarchiver& coder,
                                     Decoded& collection) {
    Decoded element;
    if (!decode(reference, allowed, coder, element)) return std::nullopt;
    collection.size += element.size;
    element.classes.all([&](std::string_view name) {
      collection.classes.add(name);
      return true;
    });
    // Collections cannot hold nil: taking it as null would read an archive whose rewrite (null
    // as NSNull) the same reader then refuses.
    if (!element.object) {
      fail("The archive holds nil inside a collection.");
      return std::nullopt;
    }
    if (Value* value = std::get_if<Value>(&*element.object)) return std::move(*value);
    fail("The archive holds a record inside a collection, which this reader cannot hold.");
    return std::nullopt;
  }

  bool decodeArray(Ref fields, const ClassSet& allowed, KeyedUnarchiver& coder, Decoded& out) {
    const auto elements = references(fields, "NS.objects");
    if (!elements) return false;
    const std::size_t count = objects_.elementCount(*elements);
    Array array;
    array.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      auto element = decodeElement(objects_.element(*elements, i), allowed, coder, out);
      if (!element) return false;
      array.push_back(std::move(*element));
    }
    out.object = ArchivedObject(Value(std::move(array)));
    return true;
  }

  bool decodeDictionary(Ref fields, const ClassSet& allowed, KeyedUnarchiver& coder, Decoded& out) {
    const auto keys = references(fields, "NS.keys");
    const auto values = keys ? references(fields, "NS.objects") : std::nullopt;
    if (!values) return false;
    const std::size_t count = objects_.elementCount(*keys);
    if (count != objects_.elementCount(*values)) {
      fail("The archive holds a dictionary whose keys and values do not pair up.");
      return false;
    }
    Dictionary dictionary;
    for (std::size_t i = 0; i < count; ++i) {
      auto key = decodeElement(objects_.element(*keys, i), allowed, coder, out);
      if (!key) return false;
      if (!key->isString()) {
        fail("The archive holds a dictionary key that is not a string.");
        return false;
      }
      auto value = decodeElement(objects_.element(*values, i), allowed, coder, out);
      if (!value) return false;
      dictionary.set(*key->asString(), std::move(*value));
    }
    out.object = ArchivedObject(Value(std::move(dictionary)));
    return true;
  }

  bool decodeRecord(std::string_view name, Ref fields, KeyedUnarchiver& coder, Decoded& out) {
    const Class* registered = ObjectRuntime::classNamed(name);
    auto initWithCoder =
        registered && registered->conformsToProtocol(kSecureCodingProtocolName)
            ? registered->classMethod<SecureCodingPtr(KeyedUnarchiver&)>(kInitWithCoderSelector)
            : nullptr;
    if (!initWithCoder) {
      fail("The archive holds an object of class '" + std::string(name) +
           "', which cannot be decoded.");
      return false;
    }
    records.push_back(fields);
    SecureCodingPtr record = initWithCoder(coder);
    records.pop_back();
    if (error) return false;
    // A decoder that yields none makes the reference nil.
    if (record) out.object = ArchivedObject(std::move(record));
    return true;
  }

  std::optional<Ref> field(std::string_view key) const {
    return records.empty() ? std::nullopt : objects_.find(records.back(), key);
  }
};

}  // namespace

KeyedUnarchiver::~KeyedUnarchiver() = default;

std::optional<ArchivedObject> KeyedUnarchiver::unarchivedObject(const ClassSet& allowedClasses,
                                                                const Data& data, ErrorPtr* error) {
  return unarchivedObject(allowedClasses, data, ClassNameMap(), error);
}

std::optional<ArchivedObject> KeyedUnarchiver::unarchivedObject(const ClassSet& allowedClasses,
                                                                const Data& data,
                                                                const ClassNameMap& classNames,
                                                                ErrorPtr* error) {
  auto report = [&](ErrorPtr failure) -> std::optional<ArchivedObject> {
    if (error) *error = std::move(failure);
    return std::nullopt;
  };
  if (data.empty()) {
    return report(coderError(kCoderReadCorruptError, "The archive data is empty."));
  }
  std::optional<ArchivedObject> root;
  // A binary archive is read where it lies when it is plain (as every archive this program
  // writes in ASCII is), which skips building the whole tree; anything else, refusals
  // included, goes through the parsed tree, which decides what is read and how it fails.
  if (data.size() <= std::numeric_limits<std::uint32_t>::max() &&
      plist::isBinaryPropertyList(data.bytes(), data.size())) {
    auto view = plist::BinaryPropertyListView::open(data.bytes(), data.size());
    if (view) {
      using Kind = plist::BinaryPropertyListView::Kind;
      const std::uint64_t document = view->top();
      const auto listed = view->find(document, "$objects");
      const auto top = view->find(document, "$top");
      const auto reference =
          top && view->kind(*top) == Kind::Dictionary ? view->find(*top, kRootKey) : std::nullopt;
      const auto archiver = view->find(document, "$archiver");
      if (!listed || view->kind(*listed) != Kind::Array || view->count(*listed) == 0 ||
          !reference || !archiver || view->kind(*archiver) != Kind::String ||
          view->string(*archiver) != kArchiverName) {
        return report(coderError(kCoderReadCorruptError, "The data is not a keyed archive."));
      }
      const ViewObjects objects(*view, *listed);
      Decoder<ViewObjects> decoder(objects, classNames);
      KeyedUnarchiver coder(decoder);
      if (!decoder.decodeRoot(*reference, allowedClasses, coder, root)) {
        return report(decoder.error);
      }
      return root;
    }
  }
  ErrorPtr parseError;
  const auto document = plist::parse(data, &parseError);
  const Dictionary* archive = document ? document->asDictionary() : nullptr;
  const Value* listed = archive ? archive->find("$objects") : nullptr;
  const Array* objects = listed ? listed->asArray() : nullptr;
  const Value* top = archive ? archive->find("$top") : nullptr;
  const Value* reference =
      top && top->isDictionary() ? top->asDictionary()->find(kRootKey) : nullptr;
  const Value* archiver = archive ? archive->find("$archiver") : nullptr;
  if (!objects || objects->empty() || !reference || !archiver ||
      *archiver != Value(kArchiverName)) {
    return report(
        coderError(kCoderReadCorruptError, "The data is not a keyed archive.", parseError));
  }
  const ValueObjects stored(*objects);
  Decoder<ValueObjects> decoder(stored, classNames);
  KeyedUnarchiver coder(decoder);
  if (!decoder.decodeRoot(reference, allowedClasses, coder, root)) return report(decoder.error);
  return root;
}

bool KeyedUnarchiver::containsValueForKey(std::string_view key) const {
  return impl_.containsField(key);
}

std::optional<ArchivedObject> KeyedUnarchiver::decodeObject(std::string_view key,
                                                            const ClassSet& allowedClasses) {
  return impl_.decodeField(key, allowedClasses, *this);
}

std::optional<std::string> KeyedUnarchiver::decodeString(std::string_view key) {
  // Made once, as records read their fields through here for every archive; never destroyed,
  // as a queue may still decode while the process exits.
  static const auto* const strings = new ClassSet{kStringClassName};
  const auto object = decodeObject(key, *strings);
  const Value* value = valueOf(object);
  return value && value->isString() ? std::optional(*value->asString()) : std::nullopt;
}

std::optional<Date> KeyedUnarchiver::decodeDate(std::string_view key) {
  static const auto* const dates = new ClassSet{kDateClassName};
  const auto object = decodeObject(key, *dates);
  const Value* value = valueOf(object);
  return value ? value->asDate() : std::nullopt;
}

std::int64_t KeyedUnarchiver::decodeInt64(std::string_view key) const {
  const auto value = impl_.numberField(key);
  return value ? value->integerValue() : 0;
}

bool KeyedUnarchiver::decodeBool(std::string_view key) const {
  const auto value = impl_.numberField(key);
  return value && value->boolValue();
}

double KeyedUnarchiver::decodeDouble(std::string_view key) const {
  const auto value = impl_.numberField(key);
  return value ? value->doubleValue() : 0;
}

}  // namespace platform
