// Reads a push-messaging token record as the token store finds it in a keychain item: a
// record or nothing. A record whose texts are text is archived again and must read back the
// same, and the installations client reads its token from that archive.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_input.h"
#include "installations/ZIRInstallationsIIDTokenInfo.h"
#include "messaging/token/ZIRMessagingTokenStore.h"
#include "platform/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto info = ZIRMessagingTokenStore::tokenInfoFromKeychainItem(fuzz::dataOf(data, size));
  if (!info) return 0;
  // Texts of a damaged item may hold bytes that are not UTF-8, which no archive can store:
  // writing such a record back fails with an error and nothing else.
  const auto isText = [](const std::optional<std::string>& text) {
    return !text || platform::text::isValidUTF8(*text);
  };
  const bool writable = isText(info->authorizedEntity()) && isText(info->scope()) &&
                        isText(info->token()) && isText(info->appVersion()) &&
                        isText(info->ziruzadaAppID());
  platform::ErrorPtr archiveError;
  const auto archive = ZIRMessagingTokenInfo::archivedData(info, &archiveError);
  fuzz::fuzzCheck(archive.has_value() == writable, "a record of texts is archived again");
  fuzz::fuzzCheck(archive.has_value() != (archiveError != nullptr), "an archive or an error");
  if (!archive) return 0;
  const auto again = ZIRMessagingTokenInfo::fromArchivedData(*archive);
  fuzz::fuzzCheck(again != nullptr, "a record written reads back");
  fuzz::fuzzCheck(again->authorizedEntity() == info->authorizedEntity() &&
                      again->scope() == info->scope() && again->token() == info->token() &&
                      again->appVersion() == info->appVersion() &&
                      again->ziruzadaAppID() == info->ziruzadaAppID(),
                  "the texts read back the same");
  fuzz::fuzzCheck(!again->needsMigration(), "a record written is in the current format");
  const auto apns = info->APNSInfo();
  fuzz::fuzzCheck(apns ? apns->isEqualToAPNSInfo(again->APNSInfo().get()) : !again->APNSInfo(),
                  "the APNS information reads back the same");
  platform::ErrorPtr error;
  const auto token = ZIRInstallationsIIDTokenInfo::tokenWithArchiveData(*archive, &error);
  fuzz::fuzzCheck(info->token().empty() ? error != nullptr : token == info->token(),
                  "the installations client reads the token written");
  return 0;
}
