// NetworkInfo: the utility layer's network probes as the session tracker reads them for the
// Performance subscriber's network fields.
#pragma once

#include <cstdint>
#include <string>

class NetworkInfoProtocol {
 public:
  virtual ~NetworkInfoProtocol() = default;
  // -1 when no network type is known.
  virtual std::int32_t networkType() const = 0;
  // The radio technology; "" when there is none.
  virtual std::string mobileSubtype() const = 0;
};

// Stateless: each read asks ZULNetworkInfo afresh.
class NetworkInfo : public NetworkInfoProtocol {
 public:
  std::int32_t networkType() const override;
  std::string mobileSubtype() const override;
};
