/*
 * Routes all of the messaging client's keychain access through one serial queue. Reads block their
 * caller with a synchronous block. Removals, additions and replacements are queued asynchronously
 * and report to an optional handler posted to the main queue. A deletion that finds nothing counts
 * as success. Failures are logged under local message codes and returned as errors whose code is
 * the keychain status.
 */
#include "messaging/keychain/ZIRMessagingKeychain.h"

#include "messaging/common/ZIRMessagingLogger.h"
#include "platform/keychain.h"

namespace {

// Codes of log messages only; returned errors carry the keychain status instead.
constexpr std::int64_t kCodeNotFound = 43000;
constexpr std::int64_t kCodeAddFailed = 43001;
constexpr std::int64_t kCodeDeleteFailed = 43002;

platform::ErrorPtr keychainError(platform::OSStatus status) {
  return platform::makeError(kZIRMessagingKeychainErrorDomain, status);
}

// Runs on the keychain queue. A missing item is what a deletion wants.
platform::ErrorPtr deleteItems(const platform::Dictionary& query) {
  const platform::OSStatus status = platform::SecItemDelete(query);
  // Accepting not-found is what lets a replacement of an item that was never stored go on to add
  // it.
  if (status == platform::errSecSuccess || status == platform::errSecItemNotFound) return nullptr;
  ZIRMessagingLoggerDebug(kCodeDeleteFailed,
                          "Couldn't delete item from Keychain OSStatus: %d with the keychain "
                          "query %@",
                          {status, platform::Value(query)});
  return keychainError(status);
}

// Runs on the keychain queue.
platform::ErrorPtr addItem(const platform::Dictionary& query) {
  const platform::OSStatus status = platform::SecItemAdd(query);
  if (status == platform::errSecSuccess) return nullptr;
  ZIRMessagingLoggerWarning(kCodeAddFailed, "Couldn't add item to Keychain OSStatus: %d", {status});
  return keychainError(status);
}

void answerOnMain(const ZIRMessagingKeychain::Handler& handler, platform::ErrorPtr error) {
  if (!handler) return;
  platform::Queue::main()->async([handler, error = std::move(error)] { handler(error); });
}

}  // namespace

ZIRMessagingKeychain::ZIRMessagingKeychain()
    : keychainOperationQueue_(platform::Queue::serial(kQueueLabel)) {}

ZIRMessagingKeychain& ZIRMessagingKeychain::sharedInstance() {
  // Allocated once and never deleted, so its queue stays usable through process exit; the local
  // static makes concurrent first calls build a single instance.
  static ZIRMessagingKeychain* const shared = new ZIRMessagingKeychain;
  return *shared;
}

std::optional<platform::Data>
ZIRMessagingKeychain::itemWithQuery(const platform::Dictionary& query) {
  std::optional<platform::Data> item;
  // The synchronous block waits for every block queued before it, so a read after setData sees
  // that write. Calling it from a block already running on this queue would wait on itself.
  keychainOperationQueue_->sync([&] {
    std::optional<platform::Value> result;
    const platform::OSStatus status = platform::SecItemCopyMatching(query, &result);
    if (status != platform::errSecSuccess) {
      ZIRMessagingLoggerDebug(kCodeNotFound,
                              "Info is not found in Keychain. OSStatus: %d. Keychain query: %@",
                              {status, platform::Value(query)});
      return;
    }
    // A success whose result holds no data leaves the answer empty without logging.
    if (result && result->asData() != nullptr) item = *result->asData();
  });
  return item;
}

void ZIRMessagingKeychain::removeItemWithQuery(platform::Dictionary query, Handler handler) {
  keychainOperationQueue_->async([query = std::move(query), handler = std::move(handler)] {
    // The deletion runs on the keychain queue, and only the answer hops to the main queue.
    answerOnMain(handler, deleteItems(query));
  });
}

void ZIRMessagingKeychain::addItemWithQuery(platform::Dictionary query, Handler handler) {
  keychainOperationQueue_->async([query = std::move(query), handler = std::move(handler)] {
    answerOnMain(handler, addItem(query));
  });
}

void ZIRMessagingKeychain::replaceItemWithQuery(platform::Dictionary removeQuery,
                                                std::optional<platform::Dictionary> addQuery,
                                                Handler handler) {
  keychainOperationQueue_->async([removeQuery = std::move(removeQuery),
                                  addQuery = std::move(addQuery), handler = std::move(handler)] {
    platform::ErrorPtr error = deleteItems(removeQuery);
    // When the deletion fails, the addition is skipped and the handler gets the deletion's error.
    if (!error && addQuery) error = addItem(*addQuery);
    answerOnMain(handler, std::move(error));
  });
}
