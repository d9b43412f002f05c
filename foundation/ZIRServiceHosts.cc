/*
 * Reads the SDK's service hosts, addresses and API key from the main bundle's configuration, with
 * a built-in default for each. It also turns a configured analytics host into a base address or a
 * bare host name. Hosts, upload addresses and the key come back as configured, while service base
 * addresses lose their trailing slashes. The split accepts a bare name or an http or https address
 * and keeps only scheme, host and port.
 */
#include "foundation/ZIRServiceHosts.h"

#include <cctype>
#include <string_view>

#include "platform/bundle.h"

namespace {

// value_or replaces only a missing value, so a key configured as an empty string comes back empty,
// not as the fallback.
std::string configured(const char* key, const char* environment, const char* fallback) {
  return platform::Bundle::main().configurationValue(key, environment).value_or(fallback);
}

// The request paths begin with "/": "http://host/" must not give "http://host//v1/...".
std::string baseAddress(const char* key, const char* environment, const char* fallback) {
  std::string url = platform::Bundle::main().configurationValue(key, environment).value_or("");
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url.empty() ? fallback : url;
}

// The pieces split pulls out of a configured host; scheme, "://", host and port rejoined give the
// base address.
struct SplitAddress {
  std::string scheme;  // "http" or "https"
  std::string host;
  std::string port;  // with its ":", or empty
};

// Only the text side is lowered, so the prefix must be written in lower case; the cast to unsigned
// char keeps tolower defined for bytes above 127.
bool startsWithNoCase(const std::string& text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

SplitAddress split(const std::string& configured) {
  // Without a recognised scheme, the whole string is host material and the scheme stays https.
  SplitAddress address{"https", "", ""};
  std::string rest = configured;
  // Neither prefix begins the other, so at most one branch applies; 7 and 8 are their lengths.
  if (startsWithNoCase(rest, "http://")) {
    address.scheme = "http";
    rest.erase(0, 7);
  } else if (startsWithNoCase(rest, "https://")) {
    rest.erase(0, 8);
  }
  // Path, query and fragment are cut at the first "/", "?" or "#"; with none of them,
  // find_first_of gives npos and substr keeps everything.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // A bracketed IPv6 literal holds colons of its own.
  const std::size_t close = rest.rfind(']');
  const std::size_t colon = rest.rfind(':');
  // A colon counts as the port separator only after the last "]": "[::1]:8443" gives host "[::1]"
  // and port ":8443", while "[::1]" alone keeps its colons in the host.
  if (colon != std::string::npos && (close == std::string::npos || colon > close)) {
    address.port = rest.substr(colon);
    rest.erase(colon);
  }
  address.host = rest;
  return address;
}

}  // namespace

std::string ZIRServiceHosts::analyticsServiceBaseURL(const std::string& configuredHost,
                                                     const std::string& subdomain) {
  const auto address = split(configuredHost);
  const std::string host = subdomain.empty() ? address.host : subdomain + "." + address.host;
  return address.scheme + "://" + host + address.port;
}

std::string ZIRServiceHosts::hostNameOf(const std::string& configuredHost) {
  return split(configuredHost).host;
}

std::string ZIRServiceHosts::analyticsServiceHost() {
  return configured(kAnalyticsServiceHostKey, kAnalyticsServiceHostEnvironment,
                    kDefaultAnalyticsServiceHost);
}

std::string ZIRServiceHosts::adServicesHost() {
  return configured(kAdServicesHostKey, kAdServicesHostEnvironment, kDefaultAdServicesHost);
}

std::string ZIRServiceHosts::adAttributionHost() {
  return configured(kAdAttributionHostKey, kAdAttributionHostEnvironment,
                    kDefaultAdAttributionHost);
}

std::string ZIRServiceHosts::alternativeAnalyticsServiceHost() {
  return configured(kAlternativeAnalyticsServiceHostKey,
                    kAlternativeAnalyticsServiceHostEnvironment,
                    kDefaultAlternativeAnalyticsServiceHost);
}

std::string ZIRServiceHosts::installationsServiceURL() {
  return baseAddress(kInstallationsServiceURLKey, kInstallationsServiceURLEnvironment,
                     kDefaultInstallationsServiceURL);
}

std::string ZIRServiceHosts::settingsServiceURL() {
  return baseAddress(kSettingsServiceURLKey, kSettingsServiceURLEnvironment,
                     kDefaultSettingsServiceURL);
}

std::string ZIRServiceHosts::messagingCheckinServiceURL() {
  return baseAddress(kMessagingCheckinServiceURLKey, kMessagingCheckinServiceURLEnvironment,
                     kDefaultMessagingCheckinServiceURL);
}

std::string ZIRServiceHosts::messagingTokenServiceURL() {
  return baseAddress(kMessagingTokenServiceURLKey, kMessagingTokenServiceURLEnvironment,
                     kDefaultMessagingTokenServiceURL);
}

std::string ZIRServiceHosts::messagingTopicServiceURL() {
  return baseAddress(kMessagingTopicServiceURLKey, kMessagingTopicServiceURLEnvironment,
                     kDefaultMessagingTopicServiceURL);
}

// Upload addresses keep their paths and are taken as configured, with any trailing slash left in
// place.
std::string ZIRServiceHosts::kctUploadURL() {
  return configured(kKCTUploadURLKey, kKCTUploadURLEnvironment, kDefaultKCTUploadURL);
}

std::string ZIRServiceHosts::fllUploadURL() {
  return configured(kFLLUploadURLKey, kFLLUploadURLEnvironment, kDefaultFLLUploadURL);
}

std::string ZIRServiceHosts::cshUploadURL() {
  return configured(kCSHUploadURLKey, kCSHUploadURLEnvironment, kDefaultCSHUploadURL);
}

std::string ZIRServiceHosts::transportAPIKey() {
  return configured(kTransportAPIKeyKey, kTransportAPIKeyEnvironment, kDefaultTransportAPIKey);
}
