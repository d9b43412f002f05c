/*
 * Sends usage analytics events and lists the events the application knows. Each event is logged
 * through DAVOdazarado::logEventWithName with a dictionary that starts from the common parameters:
 * the locale's country, the OS and app versions, a random UUID made on each call, the device type
 * and a timestamp. The caller's non-array parameters are then set over them. Screen names for
 * rename and reorg steps come from the step number less a fixed offset, written out exactly. The
 * catalogue pairs each event name with the parameter keys it carries.
 */
#include "vilmo/UsageEvents.h"

#include <algorithm>

#include "analytics/engine/front/DAVOdazarado.h"
#include "platform/bundle.h"
#include "platform/date.h"
#include "platform/locale.h"
#include "platform/process_info.h"
#include "platform/uuid.h"

namespace {

// The exact decimal of step - offset, also where the difference leaves the 64-bit range.
std::string stepDifference(std::int64_t step, std::int64_t offset) {
  // Widened to 128 bits so the subtraction cannot overflow, as with the lowest 64-bit step less
  // 1000.
  __int128 difference = static_cast<__int128>(step) - offset;
  bool negative = difference < 0;
  // The negation is taken as unsigned, where it is well defined.
  unsigned __int128 magnitude = negative ? -static_cast<unsigned __int128>(difference) : difference;
  std::string digits;
  // A do-while, so a difference of zero still yields "0".
  do {
    digits.push_back(static_cast<char>('0' + static_cast<int>(magnitude % 10)));
    magnitude /= 10;
  } while (magnitude != 0);
  if (negative) digits.push_back('-');
  // Digits are pushed lowest first, so they are reversed: -2 is pushed as "2-" and returns "-2".
  std::reverse(digits.begin(), digits.end());
  return digits;
}

}  // namespace

// Returns the last non-empty part between underscores: "en_US" gives "US", "en_US_" also gives
// "US", "en" gives "en", and "" gives kUnknown.
std::string countryFromLocaleIdentifier(const std::string& identifier) {
  std::string last;
  std::size_t start = 0;
  // The `<=` lets the part after the last underscore be read; start passes the size only after
  // that.
  while (start <= identifier.size()) {
    std::size_t end = identifier.find('_', start);
    if (end == std::string::npos) end = identifier.size();
    if (end > start) last = identifier.substr(start, end - start);
    start = end + 1;
  }
  return last.empty() ? usage_event::kUnknown : last;
}

std::string renameScreenName(std::int64_t step) {
  // Step 1002 gives "rename_step_2"; steps below 1000 give a minus sign, such as "rename_step_-5".
  return "rename_step_" + stepDifference(step, 1000);
}

std::string reorgScreenName(std::int64_t step) {
  return "reorg_step_" + stepDifference(step, 2000);
}

platform::Dictionary commonEventParameters() {
  const platform::Value& version =
      platform::Bundle::main().objectForInfoDictionaryKey("CFBundleShortVersionString");
  return {
      {usage_event::kCountry, countryFromLocaleIdentifier(platform::Locale::currentIdentifier())},
      {usage_event::kOSVersion,
       platform::ProcessInfo::processInfo().operatingSystemVersionString()},
      {usage_event::kAppVersion,
       version.isString() ? *version.asString() : std::string(usage_event::kUnknown)},
      {usage_event::kDeviceID, platform::UUID::random().string()},
      {usage_event::kDeviceType, usage_event::kDeviceTypeMac},
  };
}

void logUsageEvent(const std::string& name, const platform::Dictionary& parameters) {
  double timestamp = platform::Date::now().timeIntervalSince1970();
  platform::Dictionary merged = commonEventParameters();
  merged.set(usage_event::kTimestamp, timestamp);
  for (const auto& [key, value] : parameters) {
    // Event parameters are scalars; analytics has no form for a list.
    if (value.isArray()) continue;
    merged.set(key, value);
  }
  DAVOdazarado::logEventWithName(name, merged);
}

namespace usage_event {
namespace {

const CatalogueEntry kCatalogue[] = {
    {kAppLaunch, {}},
    {kAppClose, {kTotalRunTime, kTotalActiveTime}},
    {kSettingsStart, {kScreenName}},
    {kSettingsStart, {kScreenName, kRenameFileCount}},
    {kSettingsApply, {kFilenameLanguage, kNamingConvention, kPresetSelection}},
    {kSidebarAutoFolderClick, {kScreenName}},
    {kFileRenameEntranceClick, {kScreenName}},
    {kDropFiles, {kScreenName, kDropFileTotalCount, kDropFileAcceptedCount, kAllFileSupported}},
    {kDropFileClear, {kScreenName}},
    {kRenameRetry, {kScreenName}},
    {kRenameEditFileName, {kScreenName}},
    {kRenamePreviewClear, {kScreenName}},
    {kFeedbackGivenInApp, {kFeedbackType, kScreenName}},
    {kFeedbackGivenCommented, {kScreenName}},
    {kRenameGoBack, {kScreenName}},
    {kRenamePreviewApply, {kScreenName, kRenamePreviewApplyFileCount}},
    {kRenameFinishRevoke, {kScreenName}},
    {kRenameFinishRevokeAll, {kScreenName, kRenameFinishRevokeAllFileCount}},
    {kRenameFinishRenameAgain, {kScreenName}},
    {kFeedbackGiven, {kSatisfaction}, false},
    {kDropFolder, {kScreenName, kLoadSubFolderCount, kLoadFileTotalCount}},
    {kDropFolderReselect, {kScreenName}},
    {kOrganizeStart, {kScreenName}},
    {kOrganizePendingEnd, {kScreenName, kFolderCreated}},
    {kReorganizeClick, {kScreenName}},
    {kOrganizeApply, {kScreenName}},
    {kOrganizeAgain, {kScreenName}},
};

}  // namespace

// Spans the static catalogue, so the view stays valid for the whole run.
std::span<const CatalogueEntry> catalogue() { return kCatalogue; }

}  // namespace usage_event
