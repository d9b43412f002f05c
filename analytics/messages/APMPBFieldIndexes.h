// Field indexes (declaration positions, not tags) of the messages that the analytics data
// reads and writes field by field, so that every reader and writer names a field the same way.
#pragma once

#include <cstdint>

namespace APMPBEventFields {
// Event.
inline constexpr std::int32_t kEventParams = 0;
// Event's indexes run 0 to 3 without gaps, with the params at 0 ahead of the name.
inline constexpr std::int32_t kEventName = 1;
inline constexpr std::int32_t kEventTimestampMillis = 2;
inline constexpr std::int32_t kEventPreviousTimestampMillis = 3;
// EventParam.
inline constexpr std::int32_t kParamName = 0;
// EventParam restarts at 0 inside the same namespace, so kParamName and kEventParams both equal 0.
// Each constant is meaningful only against the message its group comment names.
inline constexpr std::int32_t kParamStringValue = 1;
inline constexpr std::int32_t kParamIntValue = 2;
inline constexpr std::int32_t kParamFloatValue = 3;
inline constexpr std::int32_t kParamDoubleValue = 4;
// Index 5 is a nested EventParam value, the last of the value kinds at indexes 1 to 5 that follow
// the name.
inline constexpr std::int32_t kParamParamValue = 5;
}  // namespace APMPBEventFields

namespace APMPBUserAttributeFields {
inline constexpr std::int32_t kSetTimestampMillis = 0;
inline constexpr std::int32_t kName = 1;
inline constexpr std::int32_t kStringValue = 2;
inline constexpr std::int32_t kIntValue = 3;
// Index 4 has no constant, so the double value is 5, not 4. Counting the constants above to derive
// it would address the wrong field.
inline constexpr std::int32_t kDoubleValue = 5;
}  // namespace APMPBUserAttributeFields

namespace APMPBMeasurementConfigFields {
// MeasurementConfig leaves indexes 2, 7 and 11 unnamed. Each named field keeps its declaration
// position, so the gaps must stay when fields are added here.
inline constexpr std::int32_t kVersion = 0;
inline constexpr std::int32_t kAppID = 1;
inline constexpr std::int32_t kSettings = 3;
inline constexpr std::int32_t kEventConfigs = 4;
inline constexpr std::int32_t kAudiences = 5;
inline constexpr std::int32_t kRiRurAppID = 6;
inline constexpr std::int32_t kPrograms = 8;
inline constexpr std::int32_t kDataControls = 9;
inline constexpr std::int32_t kUploadSubdomain = 10;
inline constexpr std::int32_t kConsentConfig = 12;
inline constexpr std::int32_t kPsmSetting = 13;
}  // namespace APMPBMeasurementConfigFields

namespace APMPBSettingFields {
// A Setting pairs its name at 0 with its value at 1.
inline constexpr std::int32_t kName = 0;
inline constexpr std::int32_t kValue = 1;
}  // namespace APMPBSettingFields

namespace APMPBEventConfigFields {
inline constexpr std::int32_t kName = 0;
inline constexpr std::int32_t kBlocklisted = 1;
inline constexpr std::int32_t kCustomConversion = 2;
inline constexpr std::int32_t kSamplingRate = 3;
}  // namespace APMPBEventConfigFields

namespace APMPBConsentConfigFields {
inline constexpr std::int32_t kDefaults = 0;
inline constexpr std::int32_t kDelegations = 1;
inline constexpr std::int32_t kCorePlatformServices = 2;
inline constexpr std::int32_t kDMARegion = 3;
inline constexpr std::int32_t kRegionalDefaults = 4;
}  // namespace APMPBConsentConfigFields

// The experiments' Snapshot.
namespace APMPBSnapshotFields {
inline constexpr std::int32_t kSDKName = 0;
inline constexpr std::int32_t kExperiments = 1;
}  // namespace APMPBSnapshotFields

// The audience definitions and what their evaluation stores.
namespace APMPBAudienceFields {
// Audience.
inline constexpr std::int32_t kAudienceID = 0;
inline constexpr std::int32_t kPropertyFilters = 1;
inline constexpr std::int32_t kEventFilters = 2;
}  // namespace APMPBAudienceFields

namespace APMPBEventFilterFields {
inline constexpr std::int32_t kFilterID = 0;
inline constexpr std::int32_t kEventName = 1;
inline constexpr std::int32_t kFilters = 2;
// EventFilter leaves index 3 unnamed and puts its dynamic, sequence and session-scoped flags at 5,
// 6 and 7. PropertyFilter places the same-named flags at 3, 4 and 5, so constants of one filter
// kind can't stand in for the other.
inline constexpr std::int32_t kEventCountFilter = 4;
inline constexpr std::int32_t kDynamic = 5;
inline constexpr std::int32_t kSequence = 6;
inline constexpr std::int32_t kSessionScoped = 7;
}  // namespace APMPBEventFilterFields

namespace APMPBPropertyFilterFields {
inline constexpr std::int32_t kFilterID = 0;
inline constexpr std::int32_t kPropertyName = 1;
// Index 2 here is kFilter, while in EventFilter index 2 is kFilters and the count filter sits at
// 4.
inline constexpr std::int32_t kFilter = 2;
inline constexpr std::int32_t kDynamic = 3;
inline constexpr std::int32_t kSequence = 4;
inline constexpr std::int32_t kSessionScoped = 5;
}  // namespace APMPBPropertyFilterFields

namespace APMPBFilterFields {
inline constexpr std::int32_t kStringFilter = 0;
inline constexpr std::int32_t kNumberFilter = 1;
inline constexpr std::int32_t kComplement = 2;
// The parameter name is the last Filter field, after the two filter kinds and the complement flag.
inline constexpr std::int32_t kParamName = 3;
}  // namespace APMPBFilterFields

namespace APMPBStringFilterFields {
inline constexpr std::int32_t kMatchType = 0;
inline constexpr std::int32_t kExpression = 1;
inline constexpr std::int32_t kCaseSensitive = 2;
// The single expression at 1 and the expression list at 3 are separate positions, with the
// case-sensitivity flag between them.
inline constexpr std::int32_t kExpressionList = 3;
}  // namespace APMPBStringFilterFields

namespace APMPBNumberFilterFields {
inline constexpr std::int32_t kComparisonType = 0;
inline constexpr std::int32_t kMatchAsFloat = 1;
inline constexpr std::int32_t kComparisonValue = 2;
// The single comparison value sits at 2, and the min and max bounds follow at 3 and 4.
inline constexpr std::int32_t kMinComparisonValue = 3;
inline constexpr std::int32_t kMaxComparisonValue = 4;
}  // namespace APMPBNumberFilterFields

namespace APMPBResultDataFields {
// ResultData.
inline constexpr std::int32_t kStatus = 0;
inline constexpr std::int32_t kResults = 1;
inline constexpr std::int32_t kDynamicFilterTimestamps = 2;
inline constexpr std::int32_t kSequenceFilterTimestamps = 3;
// DynamicFilterResultTimestamp.
inline constexpr std::int32_t kDynamicFilterID = 0;
// DynamicFilterResultTimestamp restarts at 0 inside the ResultData namespace, so kDynamicFilterID
// equals kStatus. The sequence and leaf groups below restart at 0 in the same way.
inline constexpr std::int32_t kDynamicTimestamp = 1;
// SequenceFilterResultTimestamp.
inline constexpr std::int32_t kSequenceFilterID = 0;
inline constexpr std::int32_t kSequenceEvalTimestamps = 1;
// AudienceLeafFilterResult.
inline constexpr std::int32_t kLeafAudienceID = 0;
inline constexpr std::int32_t kLeafCurrentResults = 1;
inline constexpr std::int32_t kLeafPreviousResults = 2;
inline constexpr std::int32_t kLeafNoPreviousResults = 3;
}  // namespace APMPBResultDataFields

// MeasurementBatch and MeasurementBundle; the comment gives the wire tag, which differs from
// the index from field 26 on.
namespace APMPBMeasurementBatchFields {
// MeasurementBatch names one field: index 0, wire tag 1.
inline constexpr std::int32_t kBundles = 0;  // 1
}  // namespace APMPBMeasurementBatchFields

namespace APMPBMeasurementBundleFields {
// For indexes 0 to 5 the wire tag is the index plus 1.
inline constexpr std::int32_t kProtocolVersion = 0;                     // 1
inline constexpr std::int32_t kEvents = 1;                              // 2
inline constexpr std::int32_t kUserAttributes = 2;                      // 3
inline constexpr std::int32_t kUploadTimestampMillis = 3;               // 4
inline constexpr std::int32_t kStartTimestampMillis = 4;                // 5
inline constexpr std::int32_t kEndTimestampMillis = 5;                  // 6
// Index 6 carries tag 26 and breaks that run. From index 7 through 19 the tag equals the index.
inline constexpr std::int32_t kPreviousBundleStartTimestampMillis = 6;  // 26
inline constexpr std::int32_t kPreviousBundleEndTimestampMillis = 7;    // 7
inline constexpr std::int32_t kPlatform = 8;                            // 8
inline constexpr std::int32_t kOSVersion = 9;                           // 9
inline constexpr std::int32_t kDeviceModel = 10;                        // 10
inline constexpr std::int32_t kUserDefaultLanguage = 11;                // 11
inline constexpr std::int32_t kTimeZoneOffsetMinutes = 12;              // 12
inline constexpr std::int32_t kInstallSource = 13;                      // 13
inline constexpr std::int32_t kAppID = 14;                              // 14
// The kFieldN names carry the wire tag, not the index; kField22, for example, is index 23.
inline constexpr std::int32_t kField15 = 15;                            // 15
inline constexpr std::int32_t kAppVersion = 16;                         // 16
inline constexpr std::int32_t kLibraryVersion = 17;                     // 17
inline constexpr std::int32_t kUploadLibraryVersion = 18;               // 18
inline constexpr std::int32_t kResettableDeviceID = 19;                 // 19
// Index 20 carries tag 27. From index 21 through 26 the tag is the index minus 1, so kBundleIndex
// at 24 is tag 23.
inline constexpr std::int32_t kVendorDeviceID = 20;                     // 27
inline constexpr std::int32_t kLimitedAdTracking = 21;                  // 20
inline constexpr std::int32_t kAppInstanceID = 22;                      // 21
inline constexpr std::int32_t kField22 = 23;                            // 22
inline constexpr std::int32_t kBundleIndex = 24;                        // 23
inline constexpr std::int32_t kMonitoringData = 25;                     // 24
inline constexpr std::int32_t kVIZAppID = 26;                           // 25
// From index 27 through 34 the tag is the index plus 1, so kConfigVersion at 34 is tag 35.
inline constexpr std::int32_t kField28 = 27;                            // 28
inline constexpr std::int32_t kAudienceEvaluationResults = 28;          // 29
inline constexpr std::int32_t kInstallationID = 29;                     // 30
inline constexpr std::int32_t kAppVersionMajor = 30;                    // 31
inline constexpr std::int32_t kAppVersionMinor = 31;                    // 32
inline constexpr std::int32_t kAppVersionRelease = 32;                  // 33
inline constexpr std::int32_t kField34 = 33;                            // 34
inline constexpr std::int32_t kConfigVersion = 34;                      // 35
// From index 35 on, the tags jump irregularly (39, 41, 45, 47, 50 and so on). No arithmetic maps
// an index to its tag here, so each tag must come from its trailing comment.
inline constexpr std::int32_t kRetryCount = 35;                         // 39
inline constexpr std::int32_t kRiRurAppID = 36;                         // 41
inline constexpr std::int32_t kExperimentIDs = 37;                      // 45
inline constexpr std::int32_t kChecksum = 38;                           // 47
inline constexpr std::int32_t kField50 = 39;                            // 50
inline constexpr std::int32_t kConsentSignals = 40;                     // 52
inline constexpr std::int32_t kAppleConsentStatus = 41;                 // 53
inline constexpr std::int32_t kField55 = 42;                            // 55
inline constexpr std::int32_t kSessionStitchingToken = 43;              // 63
inline constexpr std::int32_t kRedactedFields = 44;                     // 64
inline constexpr std::int32_t kEphemeralAppInstanceID = 45;             // 65
inline constexpr std::int32_t kField67 = 46;                            // 67
inline constexpr std::int32_t kConsentDiagnostics = 47;                 // 71
inline constexpr std::int32_t kDMARegion = 48;                          // 72
inline constexpr std::int32_t kCorePlatformServices = 49;               // 73
inline constexpr std::int32_t kField75 = 50;                            // 75
// Index 51 is the highest index named here, and tag 77 is the highest tag.
inline constexpr std::int32_t kField77 = 51;                            // 77
}  // namespace APMPBMeasurementBundleFields
