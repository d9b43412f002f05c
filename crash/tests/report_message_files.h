// The files a crash report message carries, for tests that watch a report leave the program:
// read with no more of the wire format than that needs (the payload's files, each file's name
// and contents), refusing anything that is not a well-formed message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace crash_testing {

// One field of a message: its number, and its bytes when length-delimited.
struct ReportWireField {
  std::uint32_t number = 0;
  std::uint32_t wireType = 0;
  // The value of a varint field.
  std::uint64_t varint = 0;
  std::string_view bytes;
};

inline std::optional<std::vector<ReportWireField>> readReportMessage(std::string_view message) {
  std::vector<ReportWireField> fields;
  std::size_t at = 0;
  const auto varint = [&](std::uint64_t& value) {
    value = 0;
    for (int shift = 0; at < message.size() && shift < 64; shift += 7) {
      const auto byte = static_cast<std::uint8_t>(message[at++]);
      value |= std::uint64_t{byte & 0x7fu} << shift;
      if ((byte & 0x80u) == 0) return true;
    }
    return false;
  };
  while (at < message.size()) {
    std::uint64_t key = 0;
    if (!varint(key)) return std::nullopt;
    ReportWireField field;
    field.number = static_cast<std::uint32_t>(key >> 3);
    field.wireType = static_cast<std::uint32_t>(key & 7);
    std::uint64_t value = 0;
    switch (field.wireType) {
    case 0:
      if (!varint(value)) return std::nullopt;
      field.varint = value;
      break;
    case 1:
    case 5: {
      const std::size_t width = field.wireType == 1 ? 8 : 4;
      if (message.size() - at < width) return std::nullopt;
      at += width;
      break;
    }
    case 2:
      if (!varint(value) || value > message.size() - at) return std::nullopt;
      field.bytes = message.substr(at, value);
      at += value;
      break;
    default:
      return std::nullopt;
    }
    fields.push_back(field);
  }
  return fields;
}

// One file of a report's payload, viewing the bytes of the message it was read from.
struct ReportFile {
  std::string_view name;
  std::string_view contents;
};

// The payload's (field 10) files, each with its name (field 1) and contents (field 2), in order;
// none for bytes that are not a report message.
inline std::optional<std::vector<ReportFile>> reportFiles(std::string_view message) {
  const auto fields = readReportMessage(message);
  if (!fields) return std::nullopt;
  std::vector<ReportFile> found;
  for (const ReportWireField& field : *fields) {
    if (field.number != 10 || field.wireType != 2) continue;
    const auto files = readReportMessage(field.bytes);
    if (!files) return std::nullopt;
    for (const ReportWireField& entry : *files) {
      if (entry.number != 1 || entry.wireType != 2) continue;
      const auto parts = readReportMessage(entry.bytes);
      if (!parts) return std::nullopt;
      ReportFile file;
      for (const ReportWireField& part : *parts) {
        if (part.wireType != 2) continue;
        if (part.number == 1) file.name = part.bytes;
        if (part.number == 2) file.contents = part.bytes;
      }
      found.push_back(file);
    }
  }
  return found;
}

// The payload's file names, in order; none for bytes that are not a report message.
inline std::optional<std::vector<std::string>> reportFileNames(std::string_view message) {
  const auto files = reportFiles(message);
  if (!files) return std::nullopt;
  std::vector<std::string> names;
  for (const ReportFile& file : *files) names.emplace_back(file.name);
  return names;
}

}  // namespace crash_testing
