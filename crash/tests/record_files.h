// What the recorder wrote, read back for the tests: a file's bytes, its sections and their names,
// a hex member as the text it stands for, the messages of a log file and the merged entries of a
// report's key-value store.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "crash/capture/ZIRCRSFileReader.h"
#include "crash/capture/ZIRCRSUserLoggingKV.h"
#include "platform/value.h"

namespace crash_test {

// The file's bytes as they are; empty when it cannot be read.
inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// The file's lines that read as objects, in file order; none when it cannot be read.
inline std::vector<platform::Value> sectionsOf(const std::filesystem::path& path) {
  return ZIRCRSFileReadSections(path.c_str(), false).value_or(std::vector<platform::Value>{});
}

// The one member name of each section; "?" for a section that does not hold exactly one.
inline std::vector<std::string> namesOf(const std::vector<platform::Value>& sections) {
  std::vector<std::string> names;
  for (const platform::Value& section : sections) {
    const platform::Dictionary* object = section.asDictionary();
    names.push_back(object != nullptr && object->keys().size() == 1 ? object->keys().front() : "?");
  }
  return names;
}

// "(absent)" for a member that is not text, "(bad hex)" for one that does not decode.
inline std::string hexText(const platform::Value& value) {
  const std::string* hex = value.asString();
  return hex == nullptr ? "(absent)" : ZIRCRSFileHexDecodeString(*hex).value_or("(bad hex)");
}

// The "msg" of each "log" section, decoded, in file order.
inline std::vector<std::string> loggedMessages(const std::filesystem::path& logFile) {
  std::vector<std::string> messages;
  for (const platform::Value& section :
       ZIRCRSFileReadSections(logFile.c_str(), false).value_or(std::vector<platform::Value>{})) {
    messages.push_back(hexText(section["log"]["msg"]));
  }
  return messages;
}

// The store named by the prefix ("internal", "user") of the report, its incremental file merged
// into its compacted one, keys and values decoded.
inline platform::Dictionary keysIn(const std::filesystem::path& report, const char* prefix) {
  const std::string incremental =
      (report / (std::string(prefix) + "_incremental_kv.clsrecord")).string();
  const std::string compacted =
      (report / (std::string(prefix) + "_compacted_kv.clsrecord")).string();
  ZIRCRSUserLoggingKVStorage storage{incremental.c_str(), compacted.c_str(), 0, 0};
  return ZIRCRSUserLoggingGetCompactedKVEntries(&storage, true).value_or(platform::Dictionary{});
}

}  // namespace crash_test
