// ZIRServiceHosts: the host names, addresses and API key of the SDK's remote services, which are
// configuration (the bundle's Info.plist, overridable by an environment variable).
#pragma once

#include <string>

struct ZIRServiceHosts {
  static constexpr const char* kAnalyticsServiceHostKey = "ReroraAnalyticsServiceHost";
  static constexpr const char* kAnalyticsServiceHostEnvironment = "RERORA_ANALYTICS_SERVICE_HOST";
  // Used when neither gives one: a name that never resolves.
  static constexpr const char* kDefaultAnalyticsServiceHost = "analytics.rerora.invalid";
  // The analytics uploads go here instead while the app-data consent status asks for it.
  static constexpr const char* kAlternativeAnalyticsServiceHostKey =
      "ReroraAlternativeAnalyticsServiceHost";
  static constexpr const char* kAlternativeAnalyticsServiceHostEnvironment =
      "RERORA_ALTERNATIVE_ANALYTICS_SERVICE_HOST";
  static constexpr const char* kDefaultAlternativeAnalyticsServiceHost =
      "analytics-alternative.rerora.invalid";

  // The ad services: the deferred deep-link lookup, and the attribution endpoint that takes
  // the attribution token. Written as the analytics host is.
  static constexpr const char* kAdServicesHostKey = "ReroraAdServicesHost";
  static constexpr const char* kAdServicesHostEnvironment = "RERORA_AD_SERVICES_HOST";
  static constexpr const char* kDefaultAdServicesHost = "adservices.rerora.invalid";
  static constexpr const char* kAdAttributionHostKey = "ReroraAdAttributionHost";
  static constexpr const char* kAdAttributionHostEnvironment = "RERORA_AD_ATTRIBUTION_HOST";
  static constexpr const char* kDefaultAdAttributionHost = "adattribution.rerora.invalid";

  static constexpr const char* kInstallationsServiceURLKey = "ReroraInstallationsServiceURL";
  static constexpr const char* kInstallationsServiceURLEnvironment =
      "RERORA_INSTALLATIONS_SERVICE_URL";
  // Used when neither gives one: an address whose host never resolves.
  static constexpr const char* kDefaultInstallationsServiceURL =
      "https://installations.rerora.invalid";

  // The settings service, which the session tracker and the crash reporter ask for their
  // settings, each at a path of its own under this address.
  static constexpr const char* kSettingsServiceURLKey = "ReroraSettingsServiceURL";
  static constexpr const char* kSettingsServiceURLEnvironment = "RERORA_SETTINGS_SERVICE_URL";
  // Used when neither gives one: an address whose host never resolves.
  static constexpr const char* kDefaultSettingsServiceURL = "https://settings.rerora.invalid";

  // The push-messaging client's device check-in service ("/checkin" is appended) and its token
  // service ("/register" is appended).
  static constexpr const char* kMessagingCheckinServiceURLKey = "ReroraMessagingCheckinServiceURL";
  static constexpr const char* kMessagingCheckinServiceURLEnvironment =
      "RERORA_MESSAGING_CHECKIN_SERVICE_URL";
  static constexpr const char* kDefaultMessagingCheckinServiceURL =
      "https://checkin.rerora.invalid";
  static constexpr const char* kMessagingTokenServiceURLKey = "ReroraMessagingTokenServiceURL";
  static constexpr const char* kMessagingTokenServiceURLEnvironment =
      "RERORA_MESSAGING_TOKEN_SERVICE_URL";
  static constexpr const char* kDefaultMessagingTokenServiceURL = "https://tokens.rerora.invalid";
  // Its topic service ("/iid/register" is appended).
  static constexpr const char* kMessagingTopicServiceURLKey = "ReroraMessagingTopicServiceURL";
  static constexpr const char* kMessagingTopicServiceURLEnvironment =
      "RERORA_MESSAGING_TOPIC_SERVICE_URL";
  static constexpr const char* kDefaultMessagingTopicServiceURL = "https://topics.rerora.invalid";

  // The event collection service takes each upload target's batches at an address of its own.
  static constexpr const char* kKCTUploadURLKey = "ReroraTransportKCTUploadURL";
  static constexpr const char* kKCTUploadURLEnvironment = "RERORA_TRANSPORT_KCT_UPLOAD_URL";
  static constexpr const char* kDefaultKCTUploadURL = "https://collection.rerora.invalid/v1/kct";
  static constexpr const char* kFLLUploadURLKey = "ReroraTransportFLLUploadURL";
  static constexpr const char* kFLLUploadURLEnvironment = "RERORA_TRANSPORT_FLL_UPLOAD_URL";
  static constexpr const char* kDefaultFLLUploadURL = "https://collection.rerora.invalid/v1/fll";
  static constexpr const char* kCSHUploadURLKey = "ReroraTransportCSHUploadURL";
  static constexpr const char* kCSHUploadURLEnvironment = "RERORA_TRANSPORT_CSH_UPLOAD_URL";
  static constexpr const char* kDefaultCSHUploadURL = "https://collection.rerora.invalid/v1/csh";

  // The API key the collection service expects with the uploads of targets 1001 to 1003.
  static constexpr const char* kTransportAPIKeyKey = "ReroraTransportAPIKey";
  static constexpr const char* kTransportAPIKeyEnvironment = "RERORA_TRANSPORT_API_KEY";
  // Used when neither gives one: a placeholder of a real key's length (39 characters).
  static constexpr const char* kDefaultTransportAPIKey = "transport-api-key-placeholder-000000000";

  // As configured: a bare host name, or an address with "http://" or "https://".
  static std::string analyticsServiceHost();
  static std::string alternativeAnalyticsServiceHost();
  static std::string adServicesHost();
  static std::string adAttributionHost();
  // Scheme, host and port of a configured analytics host, without a trailing "/": an address
  // that starts with "http://" or "https://" keeps its scheme, host and port (anything after
  // them is dropped); a bare host name gets "https://". A non-empty sub-domain goes before
  // the host, joined by a dot.
  static std::string analyticsServiceBaseURL(const std::string& configuredHost,
                                             const std::string& subdomain = "");
  // The host name alone (no scheme, port or path), which the reachability watch is given.
  static std::string hostNameOf(const std::string& configuredHost);
  // Scheme and host (and port) without a trailing "/"; the request paths are appended.
  static std::string installationsServiceURL();
  static std::string settingsServiceURL();
  static std::string messagingCheckinServiceURL();
  static std::string messagingTokenServiceURL();
  static std::string messagingTopicServiceURL();
  // Full upload addresses of targets 1000 (KCT), 1001 (FLL) and 1002 (CSH).
  static std::string kctUploadURL();
  static std::string fllUploadURL();
  static std::string cshUploadURL();
  static std::string transportAPIKey();
};
