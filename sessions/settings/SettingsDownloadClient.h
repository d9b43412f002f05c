// SettingsDownloadClient: what the remote settings layer asks of a download, and the one way a
// settings answer's bytes become settings; SettingsDownloaderError says why there are none.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <variant>

#include "platform/data.h"
#include "platform/value.h"

class SettingsDownloaderError {
 public:
  enum class Case { URLError, URLSessionError, JSONParseError, InstallationIDError };

  SettingsDownloaderError(Case errorCase, std::string text)
      : case_(errorCase), text_(std::move(text)) {}

  Case errorCase() const { return case_; }
  const std::string& text() const { return text_; }
  // "URLError", "URLSessionError", "JSONParseError" or "InstallationIDError".
  std::string caseName() const;
  // The case's name with its text: URLError("Invalid URL").
  std::string description() const;

  friend bool operator==(const SettingsDownloaderError&, const SettingsDownloaderError&) = default;

 private:
  Case case_;
  std::string text_;
};

// The settings (the answer's JSON object), or why there are none.
using SettingsDownloadResult = std::variant<platform::Dictionary, SettingsDownloaderError>;

class SettingsDownloadClient {
 public:
  using Completion = std::function<void(const SettingsDownloadResult& result)>;

  virtual ~SettingsDownloadClient() = default;
  // Runs the completion exactly once, on whatever thread the outcome is known.
  virtual void download(Completion completion) = 0;
};

// The answer is kept in the user defaults and read at every session: answers beyond these
// bounds were not meant for us and are refused before they are parsed or stored. A real answer
// is a few nested objects of a few kilobytes.
inline constexpr std::size_t kSettingsAnswerMaximumLength = 256 * 1024;
// Arrays and objects, the top-level object being depth 1.
inline constexpr std::size_t kSettingsAnswerMaximumDepth = 16;
// Values of every kind in all, containers included.
inline constexpr std::size_t kSettingsAnswerMaximumValues = 10'000;

// An answer's body as settings, whatever the status code: its JSON object, or JSONParseError
// for anything else: not JSON, an array or a scalar, or an answer beyond the bounds above.
// What the settings cache could not keep (a null, text or a key with NUL: the user defaults
// refuse them) is left out wherever it stands, as if the service had not sent it.
SettingsDownloadResult settingsFromAnswer(const platform::Data& body);
