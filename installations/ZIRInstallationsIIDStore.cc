/*
 * Reads the legacy instance identifier and deletes it together with its marker file and keychain
 * key pair. The identifier counts as present only when the marker property list has the
 * creation-time key and the keychain returns the public key's data; it is then hashed, trimmed and
 * Base64-encoded. Both keychain keys are found by a tag built from a prefix and the main bundle
 * identifier. The marker's folder is prepared before the marker is read or rewritten.
 */
#include "installations/ZIRInstallationsIIDStore.h"

#include "installations/ZIRInstallationsErrors.h"
#include "platform/base64.h"
#include "platform/bundle.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/keychain.h"
#include "platform/plist.h"
#include "platform/set_aside.h"

using platform::Data;
using platform::Dictionary;
using platform::ErrorPtr;

namespace {

// The first 8 of SHA-1's 20 digest bytes, which give 11 characters once encoded without padding.
constexpr std::size_t kIIDByteCount = 8;
// The marker holds a creation time and little else.
constexpr std::size_t kMaxMarkerLength = std::size_t{64} << 10;

// CFBundleIdentifier as the bundle states it. The platform's bundleIdentifier() falls back to
// the executable's name, which is no identifier any legacy key was tagged with.
std::optional<std::string> mainBundleIdentifier() {
  const std::string* identifier =
      platform::Bundle::main().objectForInfoDictionaryKey("CFBundleIdentifier").asString();
  // An empty identifier counts as none, so a tag is never the bare prefix, which would match keys
  // of any app.
  if (!identifier || identifier->empty()) return std::nullopt;
  return *identifier;
}

}  // namespace

std::optional<std::string> ZIRInstallationsIIDStore::existingIIDValue() const {
  // The marker is checked first, so the keychain is not queried when there is no marker.
  if (!hasPlistIIDFlag()) return std::nullopt;
  const auto publicKeyData = IIDPublicKeyData();
  if (!publicKeyData) return std::nullopt;
  return IIDWithPublicKeyData(*publicKeyData);
}

std::string ZIRInstallationsIIDStore::IIDWithPublicKeyData(const Data& publicKeyData) const {
  Data digest = sha1WithData(publicKeyData);
  std::uint8_t* bytes = digest.mutableBytes();
  // Keeps the low four bits and forces the high four to 0111: a first byte of 0xAB becomes 0x7B.
  bytes[0] = 0x70 | (bytes[0] & 0x0F);
  // Copies only the first kIIDByteCount bytes of the digest.
  return base64URLEncodedStringWithData(Data(bytes, kIIDByteCount));
}

Data ZIRInstallationsIIDStore::sha1WithData(const Data& data) const {
  return platform::crypto::sha1(data);
}

std::string ZIRInstallationsIIDStore::base64URLEncodedStringWithData(const Data& data) const {
  return platform::base64::encode(data, platform::base64::Alphabet::URLSafe, false);
}

std::optional<Data> ZIRInstallationsIIDStore::IIDPublicKeyData() const {
  const auto tag = keychainKeyTagWithPrefix(ZIRInstallationsIIDKeyPairPublicTagPrefix);
  if (!tag) return std::nullopt;
  std::optional<platform::Value> result;
  if (platform::SecItemCopyMatching(keyPairQueryWithTag(*tag, true), &result) !=
      platform::errSecSuccess) {
    return std::nullopt;
  }
  const Data* data = result ? result->asData() : nullptr;
  // A successful query whose result is not data still counts as no key.
  return data ? std::optional(*data) : std::nullopt;
}

bool ZIRInstallationsIIDStore::deleteIID(ErrorPtr* error) const {
  return deleteKeychainKeyWithTagPrefix(ZIRInstallationsIIDKeyPairPublicTagPrefix, error) &&
         deleteKeychainKeyWithTagPrefix(ZIRInstallationsIIDKeyPairPrivateTagPrefix, error);
}

bool ZIRInstallationsIIDStore::deleteKeychainKeyWithTagPrefix(const std::string& tagPrefix,
                                                              ErrorPtr* error) const {
  const auto tag = keychainKeyTagWithPrefix(tagPrefix);
  if (!tag) return true;
  // Built without "return data", since a deletion needs no result.
  const platform::OSStatus status = platform::SecItemDelete(keyPairQueryWithTag(*tag, false));
  if (status == platform::errSecSuccess || status == platform::errSecItemNotFound) return true;
  // Only the failing call writes the error; the caller's error is left alone on success.
  if (error) *error = ZIRInstallationsErrorUtil::keychainErrorWithFunction("SecItemDelete", status);
  return false;
}

Dictionary ZIRInstallationsIIDStore::keyPairQueryWithTag(const std::string& tag,
                                                         bool returnData) const {
  Dictionary query;
  query.set(platform::kSecClass, platform::kSecClassKey);
  query.set(platform::kSecAttrApplicationTag, Data::fromString(tag));
  query.set(platform::kSecAttrKeyType, platform::kSecAttrKeyTypeRSA);
  if (returnData) query.set(platform::kSecReturnData, true);
  return query;
}

std::optional<std::string>
ZIRInstallationsIIDStore::keychainKeyTagWithPrefix(const std::string& prefix) const {
  const auto identifier = mainBundleIdentifier();
  if (!identifier) return std::nullopt;
  return prefix + *identifier;
}

bool ZIRInstallationsIIDStore::deleteIIDFlagFromPlist(ErrorPtr* error) const {
  const std::filesystem::path path = plistPath();
  // Runs before the file is checked, so anything set aside by makeFolder is never read as the
  // marker.
  if (!makeFolder(error)) return false;
  if (!platform::fileExists(path)) return true;
  // Read failures go to a local error, so an unreadable marker does not fail the deletion.
  ErrorPtr readError;
  auto marker = platform::plist::readDictionaryFile(path.string(), kMaxMarkerLength, &readError);
  if (!marker) {
    // Unreadable as a dictionary, it cannot say there is an identifier; leave it as it is.
    return true;
  }
  // Only the marker key is removed and the other entries are kept; the file is rewritten as XML
  // even if the key was absent.
  marker->erase(ZIRInstallationsIIDCreationTimePlistKey);
  return platform::plist::writeFile(platform::Value(std::move(*marker)), path.string(),
                                    platform::plist::Format::XML, error);
}

bool ZIRInstallationsIIDStore::hasPlistIIDFlag() const {
  const std::filesystem::path path = plistPath();
  // Errors from makeFolder are dropped; a folder that cannot be made means no marker.
  if (!makeFolder(nullptr) || !platform::fileExists(path)) return false;
  const auto marker = platform::plist::readDictionaryFile(path.string(), kMaxMarkerLength);
  return marker && marker->contains(ZIRInstallationsIIDCreationTimePlistKey);
}

bool ZIRInstallationsIIDStore::makeFolder(ErrorPtr* error) const {
  return platform::makeStoreFolder("Instance-ID folder", plistPath().parent_path(), error);
}

std::filesystem::path ZIRInstallationsIIDStore::plistPath() const {
  // Computed on each call, from wherever Application Support currently points.
  return platform::applicationSupportDirectory() / "Rerora" / "ZiruzadaInstanceID" /
         "com.rerora.iid-keypair.plist";
}
