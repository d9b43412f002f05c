// The crash reporter's install identifier over its stored values as a damaged disk, another
// version or a hand edit may leave them (the install identifier, the installation identifier's
// hash and the legacy key, each of any kind and size or missing, and the defaults file a pipe, a
// folder or a loop of links, or blocked for the writes that follow), then asked for a few
// installation identifiers and tokens as the installations service may answer them: at once,
// with nothing, with an error, empty, of any length, or not before the wait gives up and only
// afterwards. ZIRCRSInstallIdentifierModel is made as at launch and driven through
// regenerateInstallIDIfNeededWithBlock and rotateZaruvikaInstallUUIDWithIID, on a manual clock so
// that a wait that gives up ends at once.
// Nothing crashes, hangs or fills memory; the install identifier is a UUID, the stored one exactly
// as stored when that is one, and the store holds it; it changes exactly when
// an identifier whose hash differs from a non-empty stored one comes, and then the hash is stored;
// failed and empty answers change nothing but the legacy key, which never survives a check unless
// empty; the block is called once with what had answered (the empty text for what had not); when
// nothing is in the way the defaults file holds what the store holds.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "crash/reports/identity/ZIRCRSInstallIdentifierModel.h"
#include "crash/reports/storage/ZIRCRSUserDefaults.h"
#include "fuzz/crash_defaults_fuzz.h"
#include "fuzz/fuzz_input.h"
#include "platform/clock.h"
#include "platform/crypto.h"
#include "platform/data.h"
#include "platform/error.h"
#include "platform/uuid.h"
#include "platform/value.h"

namespace {

using Model = ZIRCRSInstallIdentifierModel;
using fuzz::FuzzInput;
using platform::Value;

// At most this many checks for a change an input.
constexpr int kMostAnswers = 4;

// A few identifiers, so that one seen before comes again.
const char* const kIdentifiers[] = {"cGh1bmt5LWZpZC0x", "fid-two", "f"};

platform::ManualClock& manualClock() {
  static platform::ManualClock* const clock = [] {
    fuzz::isolateCrashDefaults("vilmo-fuzz-crash-install-identifier");
    auto made = std::make_shared<platform::ManualClock>();
    platform::Clock::install(made);
    return made.get();
  }();
  return *clock;
}

std::string sha256Hex(const std::string& text) {
  return platform::crypto::sha256(platform::Data::fromString(text)).hexString();
}

std::string uuidFrom(FuzzInput& in) {
  platform::UUID::Bytes bytes;
  for (auto& byte : bytes) byte = in.byte();
  return platform::UUID(bytes).string();
}

std::string lowered(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::string identifierFrom(FuzzInput& in) {
  const std::uint8_t which = in.byte();
  if (which < 3 * 64) return kIdentifiers[which % 3];
  return which % 2 == 0 ? in.shortText() : in.text(in.integer(2));
}

// The stored install identifier: one of ours, one of ours in lower case, 36 characters of any
// bytes, or anything.
Value storedInstallID(FuzzInput& in) {
  switch (in.byte() % 5) {
  case 0:
  case 1:
    return Value(uuidFrom(in));
  case 2:
    return Value(lowered(uuidFrom(in)));
  case 3:
    return Value(in.text(36));
  default:
    return fuzz::anyValue(in, 2);
  }
}

// The stored hash: that of an identifier that may come, empty, or anything.
Value storedHash(FuzzInput& in) {
  switch (in.byte() % 4) {
  case 0:
  case 1:
    return Value(sha256Hex(identifierFrom(in)));
  case 2:
    return Value("");
  default:
    return fuzz::anyValue(in, 2);
  }
}

platform::Dictionary storedValues(FuzzInput& in) {
  platform::Dictionary stored;
  const std::uint8_t which = in.byte();
  if (which & 1) stored.set(Model::kInstallUUIDKey, storedInstallID(in));
  if (which & 2) stored.set(Model::kInstallationIDHashKey, storedHash(in));
  if (which & 4) {
    stored.set(Model::kLegacyADIDKey, which & 8 ? Value("") : fuzz::anyValue(in, 2));
  }
  if (which & 16) stored.set(in.shortText(), fuzz::anyValue(in, 2));
  return stored;
}

// How the installations service answers one request.
enum class Timing { AtOnce, Late };

// Answers as the input chose; a late answer waits until the model's wait gave up, which the
// second request brings about by moving the clock past it.
class ScriptedInstallations : public ZIRCRSInstallationsSource {
 public:
  std::optional<std::string> identifier;
  platform::ErrorPtr identifierError;
  std::optional<std::string> token;
  Timing identifierTiming = Timing::AtOnce;
  Timing tokenTiming = Timing::AtOnce;

  void authTokenWithCompletion(ZIRInstallations::AuthTokenCompletion completion) override {
    heldToken_ = std::move(completion);
    if (tokenTiming == Timing::AtOnce) answerToken();
  }
  void installationIDWithCompletion(ZIRInstallations::IDCompletion completion) override {
    heldIdentifier_ = std::move(completion);
    if (identifierTiming == Timing::AtOnce) answerIdentifier();
    if (tokenTiming == Timing::Late || identifierTiming == Timing::Late) {
      manualClock().advance(Model::kInstallationsWaitSeconds);
    }
  }
  void answerLate() {
    if (heldToken_) answerToken();
    if (heldIdentifier_) answerIdentifier();
  }

 private:
  void answerToken() {
    const auto completion = std::exchange(heldToken_, nullptr);
    if (!token) return completion(nullptr, platform::makeError("com.ziruzada.installations", 1));
    completion(std::make_shared<ZIRInstallationsAuthTokenResult>(
                   *token, platform::Date::fromTimeIntervalSince1970(2e9)),
               nullptr);
  }
  void answerIdentifier() {
    const auto completion = std::exchange(heldIdentifier_, nullptr);
    completion(identifier, identifierError);
  }

  ZIRInstallations::AuthTokenCompletion heldToken_;
  ZIRInstallations::IDCompletion heldIdentifier_;
};

bool isUUID(const std::string& text) { return platform::UUID::fromString(text).has_value(); }

// Whether a check for a change with this answer must replace the install identifier: only an
// identifier whose hash differs from a non-empty stored one does.
bool mustRotate(const std::optional<std::string>& identifier, const platform::ErrorPtr& error) {
  if (error || !identifier || identifier->empty()) return false;
  const std::optional<std::string> hash =
      ZIRCRSUserDefaults::standardUserDefaults()->stringForKey(Model::kInstallationIDHashKey);
  return hash && !hash->empty() && *hash != sha256Hex(*identifier);
}

// After a check for a change with this identifier: the hash is stored when one came, the legacy
// key is gone unless empty, and the install identifier is ours and stored.
void checkAfterAnswer(const Model& model, const std::string& before, bool rotated,
                      const std::optional<std::string>& identifier,
                      const platform::ErrorPtr& error) {
  const auto store = ZIRCRSUserDefaults::standardUserDefaults();
  const std::string installID = model.installID();
  fuzz::fuzzCheck(isUUID(installID), "the install identifier is a UUID");
  fuzz::fuzzCheck((installID != before) == rotated,
                  "the install identifier changes exactly when it is replaced");
  fuzz::fuzzCheck(store->stringForKey(Model::kInstallUUIDKey) == installID,
                  "the store holds the install identifier");
  if (!error && identifier && !identifier->empty()) {
    fuzz::fuzzCheck(store->stringForKey(Model::kInstallationIDHashKey) == sha256Hex(*identifier),
                    "the hash of the identifier that came is stored");
  }
  const auto legacy = store->objectForKey(Model::kLegacyADIDKey);
  fuzz::fuzzCheck(!legacy || (legacy->asString() && legacy->asString()->empty()),
                  "only an empty legacy value survives a check");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  platform::ManualClock& clock = manualClock();
  FuzzInput in(data, size);
  const auto store = ZIRCRSUserDefaults::standardUserDefaults();
  const platform::Dictionary stored = storedValues(in);
  const fuzz::CrashDefaultsLaunch launch = fuzz::launchCrashDefaults(in, stored);

  const auto installations = std::make_shared<ScriptedInstallations>();
  Model model(std::static_pointer_cast<ZIRCRSInstallationsSource>(installations));
  const std::optional<std::string> storedID = [&]() -> std::optional<std::string> {
    const Value* found = launch.loaded.find(Model::kInstallUUIDKey);
    const std::string* text = found ? found->asString() : nullptr;
    if (text && platform::UUID::fromString(*text)) return *text;
    return std::nullopt;
  }();
  std::string installID = model.installID();
  fuzz::fuzzCheck(isUUID(installID), "the install identifier is a UUID");
  if (storedID) {
    fuzz::fuzzCheck(installID == *storedID, "a stored install identifier is kept as stored");
  }
  fuzz::fuzzCheck(store->stringForKey(Model::kInstallUUIDKey) == installID,
                  "the store holds the install identifier");

  for (int n = in.byte() % (kMostAnswers + 1); n > 0; --n) {
    const std::uint8_t how = in.byte();
    installations->identifier = how % 8 == 0   ? std::nullopt
                                : how % 8 == 1 ? std::optional<std::string>("")
                                               : identifierFrom(in);
    installations->identifierError =
        how % 8 == 2 ? platform::makeError("com.ziruzada.installations", 3) : nullptr;
    installations->token = how & 8 ? std::nullopt : std::optional<std::string>(in.shortText());
    installations->identifierTiming = how & 16 ? Timing::Late : Timing::AtOnce;
    installations->tokenTiming = how & 32 ? Timing::Late : Timing::AtOnce;
    const bool direct = how & 64;

    const bool replaces = mustRotate(installations->identifier, installations->identifierError);
    bool rotated = false;
    if (direct) {
      rotated = model.rotateZaruvikaInstallUUIDWithIID(installations->identifier,
                                                       installations->identifierError);
    } else {
      int calls = 0;
      std::optional<std::string> handedID;
      std::optional<std::string> handedToken;
      rotated = model.regenerateInstallIDIfNeededWithBlock(
          [&](const std::optional<std::string>& identifier,
              const std::optional<std::string>& token) {
            ++calls;
            handedID = identifier;
            handedToken = token;
          });
      fuzz::fuzzCheck(calls == 1, "the block is called once");
      const bool idLate = installations->identifierTiming == Timing::Late;
      const bool tokenLate = installations->tokenTiming == Timing::Late;
      fuzz::fuzzCheck(handedID ==
                          (idLate ? std::optional<std::string>("") : installations->identifier),
                      "the block is handed the identifier that answered, or the empty text");
      fuzz::fuzzCheck(handedToken ==
                          (tokenLate ? std::optional<std::string>("") : installations->token),
                      "the block is handed the token that answered, or the empty text");
      if (idLate) {
        fuzz::fuzzCheck(!rotated, "an identifier that did not answer replaces nothing in time");
        // It comes after all, into a holder nobody reads, and the check still happens.
        installations->answerLate();
        rotated = model.installID() != installID;
      } else {
        installations->answerLate();
      }
      // The wait's own deadline passes, so that it is not left behind.
      clock.advance(Model::kInstallationsWaitSeconds);
    }
    fuzz::fuzzCheck(rotated == replaces,
                    "an identifier whose hash differs from a stored one replaces the install "
                    "identifier, nothing else does");
    checkAfterAnswer(model, installID, rotated, installations->identifier,
                     installations->identifierError);
    installID = model.installID();
  }
  fuzz::checkCrashDefaultsOnDisk(
      launch, {Model::kInstallUUIDKey, Model::kInstallationIDHashKey, Model::kLegacyADIDKey});
  fuzz::endCrashDefaults();
  return 0;
}
