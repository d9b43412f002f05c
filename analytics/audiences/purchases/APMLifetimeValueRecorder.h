// APMLifetimeValueRecorder: keeps, per currency, the running total the user has spent as the
// internal user property "_ltv_" + currency code, in millionths of the currency unit. Purchase
// events add to the total, refunds subtract from it. Stateless; runs on the worker queue with
// the analytics database.
#pragma once

#include <memory>

class APMDatabaseUserAttributes;
class APMEvent;

class APMLifetimeValueRecorder {
 public:
  // True when the event needed nothing, was recorded, or was skipped for an invalid currency
  // or value; false for an amount out of the 64-bit range or a database failure.
  static bool recordLifetimeValueToDatabase(APMDatabaseUserAttributes& database,
                                            const APMEvent& event);
  // "_iap" or an e-commerce purchase event.
  static bool isPurchaseEvent(const APMEvent& event);
  // "ecommerce_purchase", "purchase" or "refund".
  static bool isEcommercePurchaseEvent(const APMEvent& event);
};
