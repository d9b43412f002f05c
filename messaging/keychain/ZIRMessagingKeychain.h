// ZIRMessagingKeychain: the one way the push-messaging client reaches the keychain. Every call
// runs on one serial queue, so a removal queued before an addition happens first and a read
// sees every change queued before it.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "platform/data.h"
#include "platform/dispatch.h"
#include "platform/error.h"
#include "platform/value.h"

// The domain of keychain errors; the code is the keychain's status.
inline constexpr const char* kZIRMessagingKeychainErrorDomain = "com.rerora.iid";

class ZIRMessagingKeychain {
 public:
  using Handler = std::function<void(platform::ErrorPtr error)>;

  static constexpr const char* kQueueLabel = "com.rerora.ZiruzadaInstanceID.Keychain";

  // The process-wide instance, made on first use.
  static ZIRMessagingKeychain& sharedInstance();

  // The data the keychain copies for the query, read synchronously on the queue; none (and
  // debug 43000 logged) when the keychain answers a failing status.
  std::optional<platform::Data> itemWithQuery(const platform::Dictionary& query);
  // Queues the deletion of the matching items. The handler, when given, runs once on the
  // main queue: none when something was deleted or nothing matched, else an error of
  // kZIRMessagingKeychainErrorDomain with the status.
  void removeItemWithQuery(platform::Dictionary query, Handler handler);
  // Queues the addition of the item (the query holds its data). The handler, when given,
  // runs once on the main queue with none or the error of the failing status.
  void addItemWithQuery(platform::Dictionary query, Handler handler);
  // Queues, as one step, the deletion of the items matching removeQuery and, when that
  // succeeds (or nothing matched) and addQuery is given, the addition of addQuery's item. The
  // handler runs once on the main queue with the first failure or none. One step, so that
  // two replacements of one item in a row cannot interleave into a duplicate.
  void replaceItemWithQuery(platform::Dictionary removeQuery,
                            std::optional<platform::Dictionary> addQuery, Handler handler);

  const platform::QueuePtr& keychainOperationQueue() const { return keychainOperationQueue_; }

 private:
  ZIRMessagingKeychain();

  platform::QueuePtr keychainOperationQueue_;
};
