/*
 * Builds a URL's text by appending, in call order, a base, plain or percent-escaped components and
 * name=value query pairs; the count of query pairs picks "?" or "&" as the separator. Nothing is
 * checked while appending; URL() validates the whole text at the end.
 */
#include "crash/reports/upload/ZIRCRSURLBuilder.h"

#include <string_view>

#include "crash/capture/ZIRCRSInternalLogging.h"
#include "platform/hex.h"
#include "platform/text.h"

namespace {

// The characters a URL's text may hold as they are (RFC 3986: unreserved, reserved and "%").
bool isURLCharacter(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  static constexpr std::string_view kPunctuation = "-._~:/?#[]@!$&'()*+,;=%";
  return kPunctuation.find(c) != std::string_view::npos;
}

// Non-empty, only URL characters, every "%" starting an escape, at most one fragment.
bool isValidURLText(const std::string& text) {
  if (text.empty()) return false;
  bool fragment = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!isURLCharacter(c)) return false;
    // A "%" needs two more characters that form a hex byte: in "a%2" the "%" is at 1 and 1 + 2 = 3
    // is not below the size 3, so the text is rejected.
    if (c == '%' &&
        (i + 2 >= text.size() || !platform::hex::decodeByte(text[i + 1], text[i + 2]))) {
      return false;
    }
    // A second "#" means a second fragment, so "x#a#b" is rejected.
    if (c == '#') {
      if (fragment) return false;
      fragment = true;
    }
  }
  return true;
}

}  // namespace

std::shared_ptr<ZIRCRSURLBuilder> ZIRCRSURLBuilder::URLWithBase(const std::string& base) {
  auto builder = std::make_shared<ZIRCRSURLBuilder>();
  builder->appendComponent(base);
  return builder;
}

std::string ZIRCRSURLBuilder::escapeString(const std::string& string) const {
  return platform::text::percentEncodedForURLQuery(string);
}

void ZIRCRSURLBuilder::appendComponent(const std::string& component) {
  if (component.empty()) {
    ZIRCRSConsoleError("URLBuilder parameter component must not be empty");
    return;
  }
  URLString_ += component;
}

void ZIRCRSURLBuilder::escapeAndAppendComponent(const std::string& component) {
  appendComponent(escapeString(component));
}

void ZIRCRSURLBuilder::appendValue(const platform::Value& value, const std::string& queryParam) {
  if (value.isNull()) return;
  // The separator goes in before the name, so a first value gives "?name=value" and the next one
  // "&name2=value2".
  URLString_ += queryParams_ == 0 ? "?" : "&";
  ++queryParams_;
  appendComponent(queryParam);
  URLString_ += "=";
  const std::string* text = value.asString();
  escapeAndAppendComponent(text ? *text : value.description());
}

std::optional<platform::URL> ZIRCRSURLBuilder::URL() const {
  // An empty text, a space or a lone "%" anywhere yields none rather than a URL.
  if (!isValidURLText(URLString_)) return std::nullopt;
  return URLString_;
}
