// Assembles a URL's text piece by piece: the base, path components, escaped components and
// query parameters (the settings request is built with it).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/url_session.h"
#include "platform/value.h"

class ZIRCRSURLBuilder {
 public:
  // A builder whose text starts with the base (appended as a component).
  static std::shared_ptr<ZIRCRSURLBuilder> URLWithBase(const std::string& base);
  ZIRCRSURLBuilder() = default;

  // Percent-encodes what a URL query may not hold as it is; "/", "?", "&", "=", "+" stay.
  std::string escapeString(const std::string& string) const;
  // Appends the component as it is; an empty one appends nothing and is logged.
  void appendComponent(const std::string& component);
  void escapeAndAppendComponent(const std::string& component);
  // "?" before the first parameter, "&" before every later one, then name "=" escaped value (a
  // string as it is, anything else as its description). A null value adds nothing.
  void appendValue(const platform::Value& value, const std::string& queryParam);

  // The text as a URL; none when it is not one.
  std::optional<platform::URL> URL() const;

  const std::string& URLString() const { return URLString_; }
  void setURLString(std::string URLString) { URLString_ = std::move(URLString); }
  std::size_t queryParams() const { return queryParams_; }
  void setQueryParams(std::size_t queryParams) { queryParams_ = queryParams; }

 private:
  std::string URLString_;
  std::size_t queryParams_ = 0;
};
