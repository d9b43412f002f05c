/*
 * Adds a downloaded image to a notification's content and hands the content to the extension's
 * handler. populateNotificationContent stores the content and handler under the mutex and checks
 * the payload's image value with imageURLFromPayloadValue. A valid address goes to
 * loadAttachmentForURL, which writes the body to a uniquely named temporary file. It then renames
 * the file with the extension fileExtensionForResponse takes from suggestedFilenameForResponse or
 * the MIME type, and passes it to attachmentWithIdentifier, which requires size, extension and
 * leading bytes to agree. A notification counter keeps a late image out of a newer notification's
 * kept content, and deliverNotification hands whatever is kept to the kept handler.
 */
#include "messaging/extension/ZIRMessagingExtensionHelper.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <system_error>
#include <utility>

#include "messaging/common/ZIRMessagingLogger.h"
#include "platform/files.h"
#include "platform/text.h"
#include "platform/uuid.h"

namespace {

// Log codes of the image path: 20000 for a refused address, 20001 for a failed download or write,
// 20002 for a failed rename, 20003 for a refused attachment.
constexpr std::int64_t kInvalidImageURLCode = 20000;
constexpr std::int64_t kImageDownloadFailedCode = 20001;
constexpr std::int64_t kImageMoveFailedCode = 20002;
constexpr std::int64_t kAttachmentFailedCode = 20003;

constexpr const char* kPayloadOptionsKey = "zcm_options";
constexpr const char* kPayloadImageKey = "image";

// An extension made only of ASCII letters and digits, with its dot; "" for anything else,
// which could otherwise step out of the download's folder ("/../") or name nothing.
std::string plainExtension(std::string_view word) {
  // For example "png" gives ".png", while "" (a name ending in a dot) or a 17-character word gives
  // "".
  if (word.empty() || word.size() > ZIRMessagingExtensionHelper::kMaximumExtensionLength) {
    return "";
  }
  const bool plain = std::all_of(word.begin(), word.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
  return plain ? "." + std::string(word) : "";
}

// The last "/"-separated part, ignoring a trailing "/".
std::string_view lastPathComponent(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // A backslash also separates, so both "dir/b.png" and "dir\b.png" give "b.png", and a name from
  // a header or URL keeps no directory part.
  const std::size_t slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The "filename" parameter of a Content-Disposition field ("attachment; filename=\"a.png\""),
// with or without quotes; none without one.
std::optional<std::string> dispositionFilename(std::string_view field) {
  static constexpr std::string_view kName = "filename";
  // ASCII case folding keeps every byte where it was, so positions hold in both.
  const std::string folded = platform::text::asciiLowercased(field);
  // Trace for "attachment; filename=\"a.png\"": the match is at 12, after a space; the cursor
  // passes '=' and lands on the quote, so "a.png" is returned.
  for (std::size_t found = folded.find(kName); found != std::string::npos;
       found = folded.find(kName, found + 1)) {
    // Only a parameter of its own: not "filename*" (the encoded form), not "xfilename".
    if (found > 0 && field[found - 1] != ';' && field[found - 1] != ' ' &&
        field[found - 1] != '\t') {
      // A match glued to a preceding character is skipped, and the search resumes one byte further
      // on.
      continue;
    }
    std::size_t cursor = found + kName.size();
    while (cursor < field.size() && (field[cursor] == ' ' || field[cursor] == '\t')) ++cursor;
    // In "filename*=…" a '*' follows the name, so the encoded form is never read here.
    if (cursor >= field.size() || field[cursor] != '=') continue;
    ++cursor;
    while (cursor < field.size() && (field[cursor] == ' ' || field[cursor] == '\t')) ++cursor;
    if (cursor < field.size() && field[cursor] == '"') {
      const std::size_t close = field.find('"', cursor + 1);
      // An unclosed quote gives none rather than the rest of the field.
      if (close == std::string_view::npos) return std::nullopt;
      return std::string(field.substr(cursor + 1, close - cursor - 1));
    }
    // An unquoted value runs to the next ';' or the end, with trailing blanks trimmed:
    // "filename=a.png ; size=3" gives "a.png".
    const std::size_t end = field.find(';', cursor);
    std::string_view value =
        field.substr(cursor, end == std::string_view::npos ? std::string_view::npos : end - cursor);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    return std::string(value);
  }
  return std::nullopt;
}

// The path of an absolute http(s) URL, without its query and fragment.
std::string_view urlPath(std::string_view url) {
  const std::size_t scheme = url.find("://");
  // Without "://" there is no path to take a name from.
  if (scheme == std::string_view::npos) return "";
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("?#"));
  const std::size_t slash = rest.find('/');
  return slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
}

enum class ImageKind { None, PNG, JPEG, GIF };

// The comparison ignores case, so ".JPG" and ".jpeg" are both JPEG.
ImageKind kindOfExtension(const std::filesystem::path& file) {
  const std::string extension = platform::text::asciiLowercased(file.extension().string());
  if (extension == ".png") return ImageKind::PNG;
  if (extension == ".jpg" || extension == ".jpeg") return ImageKind::JPEG;
  if (extension == ".gif") return ImageKind::GIF;
  return ImageKind::None;
}

// Compares the leading bytes with the PNG (8), JPEG (3) and GIF (6) signatures; input shorter than
// a signature never matches it.
ImageKind kindOfBytes(const unsigned char* bytes, std::size_t length) {
  static constexpr unsigned char kPNG[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  static constexpr unsigned char kJPEG[] = {0xff, 0xd8, 0xff};
  if (length >= sizeof kPNG && std::memcmp(bytes, kPNG, sizeof kPNG) == 0) return ImageKind::PNG;
  if (length >= sizeof kJPEG && std::memcmp(bytes, kJPEG, sizeof kJPEG) == 0) {
    return ImageKind::JPEG;
  }
  if (length >= 6 &&
      (std::memcmp(bytes, "GIF87a", 6) == 0 || std::memcmp(bytes, "GIF89a", 6) == 0)) {
    return ImageKind::GIF;
  }
  return ImageKind::None;
}

platform::ErrorPtr attachmentError(std::int64_t code, const std::string& reason) {
  return platform::makeError(kZIRMessagingAttachmentErrorDomain, code,
                             {{platform::kLocalizedDescriptionKey, reason}});
}

// A null error is shown as "(null)" so the log lines always have text.
std::string errorDescription(const platform::ErrorPtr& error) {
  return error ? error->description() : std::string("(null)");
}

}  // namespace

void ZIRMessagingExtensionHelper::populateNotificationContent(
    ZIRMessagingMutableNotificationContent content, ContentHandler contentHandler) {
  // The number is taken under the same lock that stores this content, so it identifies exactly
  // this notification; pre-increment makes the first one 1.
  std::uint64_t notification = 0;
  {
    std::lock_guard lock(mutex_);
    contentHandler_ = contentHandler;
    bestAttemptContent_ = content;
    notification = ++notifications_;
  }
  // The handler and content of this notification travel with it: one helper serves the whole
  // process, and the next notification may replace the kept ones before the image is in.
  const auto deliver = [](const ContentHandler& handler,
                          const ZIRMessagingMutableNotificationContent& content) {
    if (handler) handler(content);
  };
  const platform::Value image = content.userInfo[kPayloadOptionsKey][kPayloadImageKey];
  // A null image value means there is nothing to load: the content goes out unchanged.
  if (image.isNull()) {
    deliver(contentHandler, content);
    return;
  }
  const std::optional<platform::URL> url = imageURLFromPayloadValue(image);
  if (!url) {
    ZIRMessagingLoggerError(kInvalidImageURLCode, "The Image URL provided is invalid %@.",
                            {image.description()});
    deliver(contentHandler, content);
    return;
  }
  // The completion holds the helper alive until the download ends, even if every other reference
  // is dropped.
  const auto self = shared_from_this();
  // The content is moved into the completion, so the handler later receives this notification's
  // copy and not bestAttemptContent_.
  loadAttachmentForURL(*url, [self, notification, deliver, handler = std::move(contentHandler),
                              content = std::move(content)](
                                 std::optional<ZIRMessagingNotificationAttachment> attachment,
                                 platform::ErrorPtr) mutable {
    if (attachment) {
      content.attachments = {std::move(*attachment)};
      std::lock_guard lock(self->mutex_);
      // Example: notification 1 is still loading when notification 2 arrives; the counter is then
      // 2 ≠ 1, so the image goes only into notification 1's own copy.
      if (self->notifications_ == notification) {
        self->bestAttemptContent_.attachments = content.attachments;
      }
    }
    // The handler runs with or without an attachment; the error is ignored here because the
    // download path has already logged it.
    deliver(handler, content);
  });
}

std::optional<platform::URL>
ZIRMessagingExtensionHelper::imageURLFromPayloadValue(const platform::Value& value) {
  // Only an address on the network may name the image: a file: URL would show a file of the
  // device's own, and a data: or other scheme is nothing the download may fetch.
  const std::string* text = value.asString();
  if (!text) return std::nullopt;
  // A URL holds no blank or control byte; a NUL would also end the text the parser sees
  // before the one the download is given.
  if (std::any_of(text->begin(), text->end(),
                  [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; })) {
    return std::nullopt;
  }
  // Text without an origin according to platform::urlOrigin is refused; the text itself is
  // returned, not a rebuilt form.
  if (!platform::urlOrigin(*text)) return std::nullopt;
  return *text;
}

void ZIRMessagingExtensionHelper::loadAttachmentForURL(const platform::URL& url,
                                                       AttachmentHandler completionHandler) {
  // Every download gets its own session with these limits; finishTasksAndInvalidate lets the task
  // finish and then ends the session.
  platform::URLSessionConfiguration configuration;
  configuration.maximumResponseBodyLength = kMaximumImageBytes;
  configuration.timeoutIntervalForResource = kImageDownloadSeconds;
  const auto session = platform::URLSession::create(configuration);
  auto task = session->dataTask(
      platform::URLRequest(url),
      [url, completionHandler = std::move(completionHandler)](
          std::optional<platform::Data> data, std::optional<platform::HTTPURLResponse> response,
          platform::ErrorPtr error) {
        // The downloaded file, as the platform's download leaves it in the temporary folder.
        const std::filesystem::path downloaded =
            platform::temporaryDirectory() / ("zcm-image-" + platform::UUID::random().string());
        // An absent body is written as an empty file, which the attachment check later refuses. A
        // failed write that sets no error still gets code 1, so failure never reaches the handler
        // without an error.
        if (!error &&
            !platform::writeFileAtomically(downloaded, data.value_or(platform::Data()), &error) &&
            !error) {
          error = attachmentError(1, "The downloaded image could not be kept");
        }
        if (error) {
          ZIRMessagingLoggerError(kImageDownloadFailedCode,
                                  "Failed to download image given URL %@, error: %@\n",
                                  {url, errorDescription(error)});
          completionHandler(std::nullopt, error);
          return;
        }
        // The extension is appended to the whole temporary name, such as zcm-image-<uuid>.png.
        // With no extension the attachment check refuses the file with code 3.
        const std::filesystem::path moved =
            downloaded.string() +
            fileExtensionForResponse(response.value_or(platform::HTTPURLResponse{}));
        if (!platform::moveItem(downloaded, moved, &error)) {
          ZIRMessagingLoggerError(kImageMoveFailedCode,
                                  "Failed to move the image file to local location: %@, error: "
                                  "%@\n",
                                  {moved.string(), errorDescription(error)});
          // The downloaded file is removed on this failure, so no file is left behind.
          platform::removeItem(downloaded);
          completionHandler(std::nullopt, error);
          return;
        }
        // The identifier is empty; only the checked file path matters.
        auto attachment = attachmentWithIdentifier("", moved, &error);
        if (error) {
          ZIRMessagingLoggerError(kAttachmentFailedCode,
                                  "Failed to create attachment with URL %@, error: %@\n",
                                  {moved.string(), errorDescription(error)});
        }
        // A file no attachment refers to is nobody's: it goes.
        if (!attachment) platform::removeItem(moved);
        completionHandler(std::move(attachment), error);
      });
  task->resume();
  session->finishTasksAndInvalidate();
}

std::string ZIRMessagingExtensionHelper::suggestedFilenameForResponse(
    const platform::HTTPURLResponse& response) {
  if (const auto field = response.valueForHeaderField("Content-Disposition")) {
    if (const auto name = dispositionFilename(*field)) {
      // Directory parts are dropped, so "../../x.png" from the header gives "x.png".
      const std::string_view last = lastPathComponent(*name);
      if (!last.empty()) return std::string(last);
    }
  }
  const std::string_view last = lastPathComponent(urlPath(response.url));
  if (!last.empty()) return std::string(last);
  // "Unknown" has no dot, so fileExtensionForResponse then falls back to the MIME type.
  return "Unknown";
}

std::string
ZIRMessagingExtensionHelper::fileExtensionForResponse(const platform::HTTPURLResponse& response) {
  const std::string suggested = suggestedFilenameForResponse(response);
  const std::size_t dot = suggested.find_last_of('.');
  // A dot at position 0, as in ".png", is not taken as an extension; "pic.tar.gz" gives ".gz".
  if (dot != std::string::npos && dot > 0) {
    const std::string extension = plainExtension(std::string_view(suggested).substr(dot + 1));
    if (!extension.empty()) return extension;
  }
  static constexpr std::string_view kImagePrefix = "image/";
  const std::string mimeType = response.mimeType.value_or("");
  const std::size_t image = mimeType.find(kImagePrefix);
  // A MIME type without "image/" gives no extension at all.
  if (image == std::string::npos) return "";
  std::string replaced = mimeType;
  for (std::size_t at = replaced.find(kImagePrefix); at != std::string::npos;
       at = replaced.find(kImagePrefix, at + 1)) {
    // Each "image/" becomes ".": "image/jpeg" gives ".jpeg". "text/image/png" becomes "text.png"
    // and fails the leading-dot test, and "image/svg+xml" fails the letters-and-digits test.
    replaced.replace(at, kImagePrefix.size(), ".");
  }
  if (replaced.empty() || replaced.front() != '.') return "";
  return plainExtension(std::string_view(replaced).substr(1));
}

std::optional<ZIRMessagingNotificationAttachment>
ZIRMessagingExtensionHelper::attachmentWithIdentifier(std::string identifier,
                                                      const std::filesystem::path& file,
                                                      platform::ErrorPtr* error) {
  // Sets the error only when the caller passed a place for it, and always returns none.
  const auto fail = [&](std::int64_t code, const std::string& reason) {
    if (error) *error = attachmentError(code, reason);
    return std::nullopt;
  };
  std::error_code code;
  // symlink_status does not follow links, so a link, even to an image, counts as not a regular
  // file.
  const auto status = std::filesystem::symlink_status(file, code);
  if (code || !std::filesystem::is_regular_file(status)) {
    return fail(1, "The attachment file is missing or not a regular file");
  }
  const auto size = std::filesystem::file_size(file, code);
  if (code) return fail(1, "The attachment file cannot be read");
  // The size is checked before anything is read.
  if (size > kMaximumImageBytes) return fail(2, "The attachment file is too large");
  const ImageKind named = kindOfExtension(file);
  if (named == ImageKind::None) return fail(3, "The attachment file is not of a supported type");
  std::array<unsigned char, 8> head{};
  std::ifstream stream(file, std::ios::binary);
  if (!stream) return fail(1, "The attachment file cannot be read");
  // Eight bytes cover the longest signature; a shorter file gives a smaller gcount, which
  // kindOfBytes takes into account.
  stream.read(reinterpret_cast<char*>(head.data()), head.size());
  // The content must match the name: a PNG named .jpg is refused, and so are unrecognised bytes.
  if (kindOfBytes(head.data(), static_cast<std::size_t>(stream.gcount())) != named) {
    return fail(3, "The attachment file's contents do not match its type");
  }
  // Cleared on success so a stale error is not left; loadAttachmentForURL decides whether to log
  // by reading this value.
  if (error) *error = nullptr;
  return ZIRMessagingNotificationAttachment{std::move(identifier), file};
}

void ZIRMessagingExtensionHelper::deliverNotification() {
  ContentHandler handler;
  ZIRMessagingMutableNotificationContent content;
  {
    std::lock_guard lock(mutex_);
    if (!contentHandler_) return;
    // Copies are taken and the handler runs outside the lock, so a handler that calls back into
    // the helper cannot deadlock on the non-recursive mutex.
    handler = contentHandler_;
    content = bestAttemptContent_;
  }
  handler(content);
}

ZIRMessagingMutableNotificationContent ZIRMessagingExtensionHelper::bestAttemptContent() const {
  std::lock_guard lock(mutex_);
  return bestAttemptContent_;
}

std::string
ZIRMessagingExtensionHelper::bundleIdentifierByRemovingLastPartFrom(std::string_view bundleID) {
  const std::size_t dot = bundleID.find_last_of('.');
  // With no dot the result is ""; "a.b." gives "a.b".
  if (dot == std::string_view::npos) return "";
  return std::string(bundleID.substr(0, dot));
}
