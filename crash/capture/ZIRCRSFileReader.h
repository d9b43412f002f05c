// The next launch's readers of record files and of their hex-encoded texts (not for the crash
// path). A record file's bytes come from disk: every reader is bounded.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/value.h"

// The objects of every complete line in file order, or, with a transform, each of its results
// that is not none. None when the path is absent or the file cannot be read as UTF-8 text
// (deleted when asked); lines that do not parse to an object are skipped, and so is a last line
// without its newline, which was cut short even where what is left parses. With a limit, the
// first that many of them: the lines after are not parsed, though the whole file is checked.
// A transform is handed each object to keep what it wants of it without a copy.
using ZIRCRSSectionTransform = std::function<std::optional<platform::Value>(platform::Value&&)>;
std::optional<std::vector<platform::Value>>
ZIRCRSFileReadSections(const char* path, bool deleteOnFailure,
                       const ZIRCRSSectionTransform& transform = nullptr,
                       std::size_t limit = SIZE_MAX);
// The member `key` of a section (or of any value within one) when it is an object that has it,
// else null; the mutable one lets a transform move the member out.
const platform::Value* ZIRCRSSectionMember(const platform::Value& section, std::string_view key);
platform::Value* ZIRCRSSectionMember(platform::Value& section, std::string_view key);
// The text of hex digits decoded up to the first non-hex character (a trailing odd digit is
// ignored) and the first NUL; none when those bytes are not UTF-8.
std::optional<std::string> ZIRCRSFileHexDecodeString(std::string_view text);
