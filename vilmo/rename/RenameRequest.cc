/*
 * Builds the JSON POST that asks the naming service for a new file name, sends it, and checks the
 * answer before passing a name on. makeRenameRequest reads the file's content. It sends a picture
 * as base64 along with its path, and any other content as UTF-8 text, together with the language
 * and an optional custom format. send runs the request on the shared session, and
 * handleRenameResponse turns the reply into a name, or into nullopt, for the completion.
 * requestNewNames spreads this over many files with a dispatch group, and requestNewNameForRow
 * ties each result to a view row through a ticket.
 */
#include "vilmo/rename/RenameRequest.h"

#include <utility>

#include "platform/base64.h"
#include "platform/dispatch.h"
#include "platform/json.h"
#include "platform/locale.h"
#include "platform/text.h"
#include "platform/value.h"
#include "vilmo/AppConfiguration.h"
#include "vilmo/ContentView/ContentView.h"
#include "vilmo/rename/FileContent.h"
#include "vilmo/rename/RenameActions.h"

namespace {

constexpr char kImageKind[] = "image";
constexpr char kLegacyLanguage[] = "Legacy";

// Removes at most one underscore: "__a" becomes "_a", and "" stays "".
std::string droppingLeadingUnderscore(std::string text) {
  if (!text.empty() && text.front() == '_') text.erase(0, 1);
  return text;
}

// The completion is moved into the task's handler, so handleRenameResponse calls it once the task
// finishes; the task starts only at resume.
void send(platform::URLRequest request, NameCompletion completion) {
  auto task = platform::URLSession::sharedSession()->dataTask(
      std::move(request),
      [completion = std::move(completion)](
          std::optional<platform::Data> data, std::optional<platform::HTTPURLResponse> response,
          platform::ErrorPtr error) { handleRenameResponse(data, response, error, completion); });
  task->resume();
}

}  // namespace

std::string preferredLocalization() {
  const std::string identifier = platform::Locale::currentIdentifier();
  // Keeps the part before the first underscore, so "fr_CA" gives "fr"; an identifier with no
  // underscore is used whole, and an empty one falls back to "en".
  const std::string language = identifier.substr(0, identifier.find('_'));
  return language.empty() ? "en" : language;
}

std::string resolveFilenameLanguage(const std::string& selectedLanguage) {
  // Any choice other than "Default" passes through unchanged; "Default" maps the locale's language
  // to one of four names, with English for any code not listed, so "ja" gives "English".
  if (selectedLanguage != "Default") return selectedLanguage;
  const std::string code = preferredLocalization();
  if (code == "zh") return "Chinese";
  if (code == "fr") return "French";
  if (code == "de") return "German";
  return "English";
}

std::optional<platform::URLRequest> makeRenameRequest(const std::filesystem::path& url,
                                                      const std::optional<std::string>& format,
                                                      const std::string& language) {
  std::optional<FileContent> content = extractFileContent(url);
  // A file whose content cannot be extracted gets no request.
  if (!content) return std::nullopt;
  const std::string encoded = platform::base64::encode(content->data);

  platform::Dictionary body{{"file_type", content->kind}, {"language", language}};
  // Only the image kind sends the base64 bytes and the path; every other kind sends its raw bytes
  // as text, and content that is not valid UTF-8 ends with nullopt, since the body carries it as a
  // JSON string.
  if (content->kind == kImageKind) {
    body.set("image", encoded);
    body.set("image_path", url.string());
  } else {
    std::string text = content->data.toString();
    if (!platform::text::isValidUTF8(text)) return std::nullopt;
    body.set("text", std::move(text));
  }
  if (format) body.set("custom_format", droppingLeadingUnderscore(*format));
  // The "Legacy" choice sends no language field at all.
  if (language == kLegacyLanguage) body.erase("language");

  const std::optional<std::string> base = AppConfiguration::namingServiceBaseURL();
  // Without a configured base URL there is nowhere to send the request.
  if (!base) return std::nullopt;
  // The endpoint path is joined to the base by plain string concatenation.
  platform::URLRequest request(*base + kRenameEndpointPath);
  request.timeoutInterval = kRenameRequestTimeoutSeconds;
  request.httpMethod = "POST";
  request.setValue("application/json", "Content-Type");
  // A body that cannot be written (a path that is not UTF-8) leaves the request without
  // one; the service then answers with an error, and the row shows it.
  if (std::optional<platform::Data> json = platform::json::writeData(body)) {
    request.body = std::move(*json);
  }
  return request;
}

void requestNewName(const std::filesystem::path& url, const std::optional<std::string>& format,
                    const std::string& language, NameCompletion completion) {
  std::optional<platform::URLRequest> request = makeRenameRequest(url, format, language);
  // When no request can be built, the completion runs at once on the caller's thread rather than
  // from the session.
  if (!request) {
    completion(std::nullopt);
    return;
  }
  send(std::move(*request), std::move(completion));
}

void requestNewNames(const std::vector<std::filesystem::path>& urls, const std::string& format,
                     const std::string& language, PerFileCompletion perFile,
                     std::function<void()> finished) {
  // Each file enters the group before its request starts and leaves after its per-file callback,
  // so finished is posted to the main queue only after every file's callback has run.
  platform::Group group;
  // All request handlers share one per-file callback rather than each holding its own.
  auto shared = std::make_shared<const PerFileCompletion>(std::move(perFile));
  for (const std::filesystem::path& url : urls) {
    group.enter();
    requestNewName(url, format, language,
                   [group, shared, url](std::optional<std::string> name) mutable {
                     (*shared)(url.filename().string(), name.value_or(kErrorRenamingName), url);
                     group.leave();
                   });
  }
  group.notify(platform::Queue::main(), std::move(finished));
}

void requestNewNameForRow(const std::filesystem::path& url,
                          const std::optional<std::string>& format, const std::string& language,
                          const std::shared_ptr<ContentView>& view, std::size_t index) {
  // The ticket records the batch the view is on when the request starts, along with the row index
  // and path, for deliverRenameResult to match the answer against.
  RowTicket ticket{view->renameBatch(), index, url};
  // Only a weak reference is held, so a pending request does not keep the view alive.
  std::weak_ptr<ContentView> weakView = view;
  requestNewName(url, format, language,
                 [weakView, ticket = std::move(ticket)](std::optional<std::string> name) {
                   deliverRenameResult(std::move(name), weakView, ticket);
                 });
}

void handleRenameResponse(const std::optional<platform::Data>& data,
                          const std::optional<platform::HTTPURLResponse>& response,
                          const platform::ErrorPtr& error, const NameCompletion& completion) {
  // A transport error, a missing body or response, or any status other than 200 is a failure; a
  // 201 counts as one too.
  if (error || !data || !response || response->statusCode != 200) {
    completion(std::nullopt);
    return;
  }
  const std::optional<platform::Value> answer = platform::json::parse(*data);
  const platform::Dictionary* fields = answer ? answer->asDictionary() : nullptr;
  if (!fields) {
    completion(std::nullopt);
    return;
  }
  // Every value in the answer must be a string, not just filename: {"filename":"a","score":1} is
  // rejected as a whole.
  for (const auto& [key, value] : *fields) {
    if (!value.isString()) {
      completion(std::nullopt);
      return;
    }
  }
  const std::string* filename = fields->findString("filename");
  if (!filename) {
    completion(std::nullopt);
    return;
  }
  std::string name = droppingLeadingUnderscore(*filename);
  // One underscore is trimmed at each end: "_report_" becomes "report", and "__x__" becomes "_x_".
  if (!name.empty() && name.back() == '_') name.pop_back();
  // A placeholder would leave the row looking as if it still waited, and a name no file can
  // have would be applied as nothing: either is no name, which the row shows as a failure.
  if (isPlaceholderName(name) || !isValidFileName(name)) {
    completion(std::nullopt);
    return;
  }
  completion(std::move(name));
}
