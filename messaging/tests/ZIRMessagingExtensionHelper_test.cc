// The extension helper: the image a payload names is fetched from a loopback service only over
// http or https, bounded in size and checked before it is attached, and the content reaches the
// handler once either way; the delivery event goes through the real event transport to a
// loopback collection service, whose batches show the event's fields in order. The transport's
// singletons are fixed once per process, so every case runs in a process of its own.
#include "messaging/extension/ZIRMessagingExtensionHelper.h"

#include <pb_decode.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "ReroraDataTransport/RDTCORLibrary/RDTCOREvent.h"
#include "ReroraDataTransport/RDTCORLibrary/RDTCORFlatFileStorage.h"
#include "ReroraDataTransport/RDTCORLibrary/RDTCORLifecycle.h"
#include "ReroraDataTransport/RDTCORLibrary/RDTCORMetricsController.h"
#include "ReroraDataTransport/RDTCORLibrary/RDTCORPlatform.h"
#include "ReroraDataTransport/RDTCORLibrary/RDTCORUploadCoordinator.h"
#include "ReroraDataTransport/RDTCORLibrary/RDTKCTUploader.h"
#include "ReroraDataTransport/RDTCORLibrary/tests/KCTTestMessages.h"
#include "ReroraDataTransport/RDTCORLibrary/tests/RDTCORRegistrarTestFakes.h"
#include "foundation/ZIRServiceHosts.h"
#include "foundation/tests/log_capture.h"
#include "messaging/extension/ZIRMessagingMetricsLog.h"
#include "platform/files.h"
#include "platform/run_loop.h"
#include "promises/zbl_promise.h"
#include "tests/support/fake_collection_service.h"
#include "tests/support/fake_service.h"
#include "tests/support/main_queue.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/temp_home.h"

namespace messaging_extension_helper_test {

using platform::Dictionary;
using testing_support::FakeCollectionService;
using testing_support::FakeService;
using testing_support::ScopedEnvironment;

const std::string kPNG = std::string("\x89PNG\r\n\x1a\n", 8) + "rest of a small image";
const std::string kJPEG = std::string("\xff\xd8\xff\xe0", 4) + "rest of a small image";
const std::string kGIF = "GIF89a rest of a small image";

// The helper's content handler as a test sees it: every call, in order.
struct Delivered {
  std::mutex mutex;
  std::vector<ZIRMessagingMutableNotificationContent> contents;
  std::size_t count() {
    std::lock_guard lock(mutex);
    return contents.size();
  }
};

ZIRMessagingMutableNotificationContent contentWith(Dictionary userInfo) {
  ZIRMessagingMutableNotificationContent content;
  content.title = "Title";
  content.body = "Body";
  content.userInfo = std::move(userInfo);
  return content;
}

Dictionary imagePayload(platform::Value image) {
  return Dictionary{{"zcm_options", Dictionary{{"image", std::move(image)}}}};
}

class ExtensionHelperTest : public testing_support::TemporaryHomeTest {
 protected:
  void SetUp() override {
    home_.useBundle({});
    std::filesystem::create_directories(home_.path() / "tmp");
  }

  // Populates a fresh helper and waits (pumping the main queue) for the handler.
  std::shared_ptr<Delivered> populate(Dictionary userInfo) {
    auto delivered = std::make_shared<Delivered>();
    helper_->populateNotificationContent(
        contentWith(std::move(userInfo)),
        [delivered](const ZIRMessagingMutableNotificationContent& content) {
          std::lock_guard lock(delivered->mutex);
          delivered->contents.push_back(content);
        });
    EXPECT_TRUE(testing_support::pumpMainQueueUntil([&] { return delivered->count() > 0; }, 30));
    return delivered;
  }

  std::vector<std::filesystem::path> temporaryFiles() const {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(home_.path() / "tmp")) {
      files.push_back(entry.path());
    }
    return files;
  }

  // Downloads land in the test's home.
  ScopedEnvironment tmpdir_{"TMPDIR", (home_.path() / "tmp").string()};
  std::shared_ptr<ZIRMessagingExtensionHelper> helper_ =
      std::make_shared<ZIRMessagingExtensionHelper>();
  FakeService images_;
};

// Nothing to fetch, or an address the helper must not fetch: the content goes to the handler
// before populate returns, exactly as it came; a refused address is logged with 20000.
TEST_F(ExtensionHelperTest, ContentWithoutAFetchableImageIsDeliveredUnchangedAtOnce) {
  struct Case {
    const char* label;
    Dictionary userInfo;
    bool logged;
  };
  const std::string onTheService = images_.baseURL() + "/pic.png";
  images_.on("GET", "/pic.png", {.headers = {{"Content-Type", "image/png"}}, .body = kPNG});
  const std::vector<Case> cases = {
      {"no options", Dictionary{{"rcm.message_id", "m1"}}, false},
      {"options without an image", Dictionary{{"zcm_options", Dictionary{}}}, false},
      {"a null image", imagePayload(nullptr), false},
      {"a number", imagePayload(7), true},
      {"a file on the device", imagePayload("file:///etc/passwd"), true},
      {"inline data", imagePayload("data:image/png;base64,iVBORw0KGgo="), true},
      {"another scheme", imagePayload("ftp://127.0.0.1/pic.png"), true},
      {"the right path under another scheme", imagePayload("gopher" + onTheService.substr(4)),
       true},
      {"no scheme at all", imagePayload("127.0.0.1/pic.png"), true},
      {"not an address", imagePayload("an image, please"), true},
  };
  for (const Case& c : cases) {
    LogCapture capture;
    auto delivered = std::make_shared<Delivered>();
    helper_->populateNotificationContent(
        contentWith(c.userInfo),
        [delivered](const ZIRMessagingMutableNotificationContent& content) {
          std::lock_guard lock(delivered->mutex);
          delivered->contents.push_back(content);
        });
    ASSERT_EQ(delivered->count(), 1u) << c.label;
    const auto& content = delivered->contents[0];
    EXPECT_EQ(content.title, "Title") << c.label;
    EXPECT_EQ(content.body, "Body") << c.label;
    EXPECT_EQ(platform::Value(content.userInfo), platform::Value(c.userInfo)) << c.label;
    EXPECT_TRUE(content.attachments.empty()) << c.label;
    EXPECT_EQ(capture.contains("[I-ZCM020000] The Image URL provided is invalid"), c.logged)
        << c.label;
  }
  EXPECT_TRUE(images_.requests().empty());
  EXPECT_TRUE(temporaryFiles().empty());
}

// An image over http is fetched, kept under the extension its response names and attached;
// one the helper cannot use leaves the content as it was, with the step's code logged and no
// file left behind.
TEST_F(ExtensionHelperTest, AFetchedImageIsAttachedOnlyWhenItIsOne) {
  struct Case {
    const char* label;
    std::string path;
    FakeService::Response response;
    std::optional<std::string> extension;  // attached, with this extension
    const char* loggedCode;
  };
  const std::vector<Case> cases = {
      {"a png named by its path",
       "/pic.png",
       {.headers = {{"Content-Type", "application/octet-stream"}}, .body = kPNG},
       ".png",
       nullptr},
      {"a jpeg named by its type",
       "/image",
       {.headers = {{"Content-Type", "image/jpeg"}}, .body = kJPEG},
       ".jpeg",
       nullptr},
      {"a gif named by the disposition",
       "/download",
       {.headers = {{"Content-Type", "text/plain"},
                    {"Content-Disposition", "attachment; filename=\"spin.gif\""}},
        .body = kGIF},
       ".gif",
       nullptr},
      {"a page where an image was promised",
       "/pic.png",
       {.headers = {{"Content-Type", "image/png"}}, .body = "<html>no image here</html>"},
       std::nullopt,
       "[I-ZCM020003] Failed to create attachment"},
      // Without an extension the file would be moved onto itself, which the move refuses.
      {"no extension to tell the type",
       "/image",
       {.headers = {{"Content-Type", "text/plain"}}, .body = kPNG},
       std::nullopt,
       "[I-ZCM020002] Failed to move the image file"},
      {"a type that leads out of the folder",
       "/image",
       {.headers = {{"Content-Type", "image/../../escaped"}}, .body = kPNG},
       std::nullopt,
       "[I-ZCM020002] Failed to move the image file"},
      {"a jpeg under a png name",
       "/pic.png",
       {.headers = {{"Content-Type", "image/png"}}, .body = kJPEG},
       std::nullopt,
       "[I-ZCM020003] Failed to create attachment"},
      {"one byte over the bound",
       "/big.png",
       {.headers = {{"Content-Type", "image/png"}},
        .body = kPNG + std::string(
                           ZIRMessagingExtensionHelper::kMaximumImageBytes + 1 - kPNG.size(), 'x')},
       std::nullopt,
       "[I-ZCM020001] Failed to download image given URL"},
      {"a dropped connection",
       "/gone.png",
       {.dropConnection = true},
       std::nullopt,
       "[I-ZCM020001] Failed to download image given URL"},
  };
  for (const Case& c : cases) {
    LogCapture capture;
    FakeService service;
    service.on("GET", c.path, c.response);
    const std::string url = service.baseURL() + c.path;
    const auto delivered = populate(imagePayload(url));
    ASSERT_EQ(delivered->count(), 1u) << c.label;
    const auto& content = delivered->contents[0];
    EXPECT_EQ(platform::Value(content.userInfo), platform::Value(imagePayload(url))) << c.label;
    if (c.extension) {
      ASSERT_EQ(content.attachments.size(), 1u) << c.label;
      const auto& attachment = content.attachments[0];
      EXPECT_EQ(attachment.identifier, "") << c.label;
      EXPECT_EQ(attachment.file.parent_path(), home_.path() / "tmp") << c.label;
      EXPECT_EQ(attachment.file.extension(), *c.extension) << c.label;
      EXPECT_EQ(platform::readFile(attachment.file, 1 << 20).value_or(platform::Data()).toString(),
                c.response.body)
          << c.label;
      EXPECT_EQ(temporaryFiles(), std::vector<std::filesystem::path>{attachment.file}) << c.label;
      std::filesystem::remove(attachment.file);
    } else {
      EXPECT_TRUE(content.attachments.empty()) << c.label;
      EXPECT_TRUE(capture.contains(c.loggedCode))
          << c.label << testing::PrintToString(capture.lines());
      EXPECT_TRUE(temporaryFiles().empty()) << c.label;
    }
    EXPECT_EQ(service.requests().size(), 1u) << c.label;
  }
}

// One helper serves the process: a notification arriving while the previous one's image is
// still on its way must not take that image or that handler, and the earlier one must still be
// delivered, with its own content.
TEST_F(ExtensionHelperTest, ANotificationArrivingDuringADownloadKeepsItsOwnHandler) {
  FakeService service;
  service.on("GET", "/slow.png",
             {.headers = {{"Content-Type", "image/png"}}, .body = kPNG, .delaySeconds = 0.3});
  auto first = std::make_shared<Delivered>();
  auto second = std::make_shared<Delivered>();
  const auto recordInto = [](const std::shared_ptr<Delivered>& delivered) {
    return [delivered](const ZIRMessagingMutableNotificationContent& content) {
      std::lock_guard lock(delivered->mutex);
      delivered->contents.push_back(content);
    };
  };
  auto withImage = contentWith(imagePayload(service.baseURL() + "/slow.png"));
  withImage.title = "First";
  auto plain = contentWith({});
  plain.title = "Second";
  helper_->populateNotificationContent(withImage, recordInto(first));
  helper_->populateNotificationContent(plain, recordInto(second));
  ASSERT_TRUE(testing_support::pumpMainQueueUntil([&] { return first->count() > 0; }, 30));
  // Anything that would still arrive has arrived once the first was delivered.
  platform::RunLoop::drain();

  ASSERT_EQ(first->count(), 1u);
  EXPECT_EQ(first->contents[0].title, "First");
  ASSERT_EQ(first->contents[0].attachments.size(), 1u);
  ASSERT_EQ(second->count(), 1u);
  EXPECT_EQ(second->contents[0].title, "Second");
  EXPECT_TRUE(second->contents[0].attachments.empty());
  std::filesystem::remove(first->contents[0].attachments[0].file);
}

// The extension comes from the suggested name, else from an image MIME type; only plain
// letters and digits count, so nothing a server sends can name a path outside the folder.
TEST(ExtensionHelperResponses, FileExtensionForResponse) {
  struct Case {
    const char* label;
    std::string url;
    std::optional<std::string> mimeType;
    std::optional<std::string> disposition;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"suggested pic.png", "http://h/pic.png", "image/png", std::nullopt, ".png"},
      {"suggested by the disposition", "http://h/x", "text/plain",
       "attachment; filename=\"pic.png\"", ".png"},
      {"an unquoted disposition name", "http://h/x", std::nullopt, "inline; filename=a.GIF; x=1",
       ".GIF"},
      {"image/jpeg without a suggested extension", "http://h/image", "image/jpeg", std::nullopt,
       ".jpeg"},
      {"text/plain", "http://h/image", "text/plain", std::nullopt, ""},
      {"no type at all", "http://h/image", std::nullopt, std::nullopt, ""},
      {"the query is not the name", "http://h/image?name=a.png", "image/gif", std::nullopt, ".gif"},
      {"a name that climbs out", "http://h/x", "image/png",
       "attachment; filename=\"a.png/../../x\"", ".png"},
      {"an extension with a slash in the type", "http://h/image", "image/../../etc/passwd",
       std::nullopt, ""},
      {"an extension with punctuation", "http://h/a.p%2Fg", "image/png", std::nullopt, ".png"},
      {"a type with a suffix", "http://h/image", "image/svg+xml", std::nullopt, ""},
      {"an extension too long to be one", "http://h/a.abcdefghijklmnopq", std::nullopt,
       std::nullopt, ""},
      {"the longest extension kept", "http://h/a.abcdefghijklmnop", std::nullopt, std::nullopt,
       ".abcdefghijklmnop"},
      {"a hidden file's name", "http://h/.png", "image/gif", std::nullopt, ".gif"},
      {"the encoded disposition form is not the plain one", "http://h/image", "image/png",
       "attachment; filename*=UTF-8''a.exe", ".png"},
  };
  for (const Case& c : cases) {
    platform::HTTPURLResponse response;
    response.url = c.url;
    response.statusCode = 200;
    response.mimeType = c.mimeType;
    if (c.disposition) response.headers["Content-Disposition"] = *c.disposition;
    EXPECT_EQ(ZIRMessagingExtensionHelper::fileExtensionForResponse(response), c.expected)
        << c.label;
  }
}

// The stand-in for the platform's attachment creation takes only a regular image file within
// the bound, of the type its extension names.
TEST_F(ExtensionHelperTest, AttachmentsAreMadeOnlyFromImageFiles) {
  const auto dir = home_.path() / "files";
  std::filesystem::create_directories(dir / "folder.png");
  const auto write = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(dir / name, std::ios::binary) << bytes;
    return dir / name;
  };
  write("a.png", kPNG);
  write("a.JPG", kJPEG);
  write("a.gif", kGIF);
  write("jpeg.png", kJPEG);
  write("empty.png", "");
  write("short.png", "\x89P");
  write("a.txt", kPNG);
  write("noextension", kPNG);
  write("huge.png", kPNG);
  std::filesystem::resize_file(dir / "huge.png",
                               ZIRMessagingExtensionHelper::kMaximumImageBytes + 1);
  write("limit.png", kPNG);
  std::filesystem::resize_file(dir / "limit.png", ZIRMessagingExtensionHelper::kMaximumImageBytes);
  std::filesystem::create_symlink(dir / "a.png", dir / "link.png");

  struct Case {
    const char* name;
    std::int64_t errorCode;  // 0: made
  };
  const std::vector<Case> cases = {
      {"a.png", 0},     {"a.JPG", 0},      {"a.gif", 0},       {"limit.png", 0},   {"jpeg.png", 3},
      {"empty.png", 3}, {"short.png", 3},  {"a.txt", 3},       {"noextension", 3}, {"huge.png", 2},
      {"link.png", 1},  {"folder.png", 1}, {"missing.png", 1},
  };
  for (const Case& c : cases) {
    platform::ErrorPtr error;
    const auto attachment =
        ZIRMessagingExtensionHelper::attachmentWithIdentifier("id", dir / c.name, &error);
    if (c.errorCode == 0) {
      ASSERT_TRUE(attachment) << c.name << " " << (error ? error->description() : "");
      EXPECT_EQ(attachment->identifier, "id");
      EXPECT_EQ(attachment->file, dir / c.name);
      EXPECT_EQ(error, nullptr) << c.name;
    } else {
      EXPECT_FALSE(attachment) << c.name;
      ASSERT_NE(error, nullptr) << c.name;
      EXPECT_EQ(error->domain(), kZIRMessagingAttachmentErrorDomain) << c.name;
      EXPECT_EQ(error->code(), c.errorCode) << c.name;
    }
  }
}

TEST(ExtensionHelperNames, BundleIdentifierByRemovingLastPart) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"alpha.beta.gamma.Service", "alpha.beta.gamma"},
      {"com.example", "com"},
      {"trailing.", "trailing"},
      {"single", ""},
      {"", ""},
  };
  for (const auto& [identifier, expected] : cases) {
    EXPECT_EQ(ZIRMessagingExtensionHelper::bundleIdentifierByRemovingLastPartFrom(identifier),
              expected)
        << identifier;
  }
}

// ---- Delivery events

// One field of an encoded message: its tag and either its number or its bytes.
struct WireField {
  std::uint32_t tag = 0;
  std::variant<std::uint64_t, std::string> value;
  friend bool operator==(const WireField&, const WireField&) = default;
  friend void PrintTo(const WireField& field, std::ostream* out) {
    *out << field.tag << "=";
    if (const auto* number = std::get_if<std::uint64_t>(&field.value)) {
      *out << *number;
    } else {
      *out << '"' << std::get<std::string>(field.value) << '"';
    }
  }
};

// The fields in the order they were written; none when the bytes are no message of varints
// and length-delimited fields.
std::optional<std::vector<WireField>> wireFields(const std::string& bytes) {
  pb_istream_t stream =
      pb_istream_from_buffer(reinterpret_cast<const pb_byte_t*>(bytes.data()), bytes.size());
  std::vector<WireField> fields;
  while (stream.bytes_left > 0) {
    pb_wire_type_t type;
    std::uint32_t tag;
    bool eof;
    if (!pb_decode_tag(&stream, &type, &tag, &eof) || eof) return std::nullopt;
    if (type == PB_WT_VARINT) {
      std::uint64_t number;
      if (!pb_decode_varint(&stream, &number)) return std::nullopt;
      // Made in place: g++ 12's optimiser warns of the text alternative's length when a field
      // holding a number is moved into the list.
      fields.emplace_back().tag = tag;
      fields.back().value = number;
    } else if (type == PB_WT_STRING) {
      std::uint32_t length;
      if (!pb_decode_varint32(&stream, &length) || length > stream.bytes_left) return std::nullopt;
      std::string value(length, '\0');
      if (!pb_read(&stream, reinterpret_cast<pb_byte_t*>(value.data()), length)) {
        return std::nullopt;
      }
      fields.push_back({tag, value});
    } else {
      return std::nullopt;
    }
  }
  return fields;
}

WireField number(std::uint32_t tag, std::uint64_t value) { return {tag, value}; }
WireField text(std::uint32_t tag, std::string value) { return {tag, std::move(value)}; }

constexpr std::int32_t kDeliveryLogSource = 1249;

class DeliveryMetricsTest : public testing_support::TemporaryHomeTest {
 protected:
  void SetUp() override {
    home_.useBundle({});
    transport_testing::setNetworkFlags(platform::kNetworkReachabilityFlagsReachable);
    RDTCOREvent::load();
    RDTCORApplication::load();
    RDTCORLifecycle::load();
    RDTKCTUploader::load();
    RDTCORFlatFileStorage::load();
    RDTCORMetricsController::load();
  }

  // The upload timer stops, and the uploads and the store finish, before the home goes.
  void TearDown() override {
    RDTCORUploadCoordinator::sharedInstance()->stopTimer();
    RDTCORFlatFileStorage::sharedInstance()->storageQueue()->sync([] {});
    EXPECT_TRUE(uploadsFinished());
  }

  testing::AssertionResult uploadsFinished() {
    return testing_support::pumpMainQueueUntil(
        [] {
          return RDTKCTUploader::sharedInstance()->uploadOperationQueue().operationCount() == 0 &&
                 ZBLPromise::dispatchGroup().wait(0);
        },
        60);
  }

  // The delivery events the collection service received, in arrival order, each with the
  // product identifier its compliance data carried.
  std::vector<std::pair<std::string, std::optional<std::int32_t>>> deliveryEvents() {
    for (const auto& upload : collection_.uploads()) {
      EXPECT_EQ(upload.path, FakeCollectionService::uploadPath(kZIRMessagingDeliveryMetricsTarget));
    }
    std::vector<std::pair<std::string, std::optional<std::int32_t>>> events;
    for (const auto& event : collection_.eventsOfLogSource(kDeliveryLogSource)) {
      std::optional<std::int32_t> product;
      if (event.compliance) product = event.compliance->product_id;
      events.emplace_back(event.payload.value_or(""), product);
    }
    return events;
  }

  // The clock stands still: the upload timer never fires, so only a tier-4 event's own forced
  // upload can bring anything to the service.
  testing_support::ManualClockScope clock_;
  FakeCollectionService collection_;
  ScopedEnvironment kctURL_{ZIRServiceHosts::kKCTUploadURLEnvironment,
                            collection_.uploadURL(kZIRMessagingDeliveryMetricsTarget)};
};

// Payloads without a project number, a text message identifier or a text instance identifier
// are logged and send nothing; complete ones reach the collection service under "1249" at
// once (tier 4), each field under its tag, in tag order, the numbers at 0 and the labels that
// are absent left out.
TEST_F(DeliveryMetricsTest, DeliveryEventsReachTheCollectionServiceFieldByField) {
  const auto helper = std::make_shared<ZIRMessagingExtensionHelper>();
  {
    LogCapture capture;
    helper->exportDeliveryMetricsToBigQueryWithMessageInfo(
        Dictionary{{"rcm.message_id", "mX"}, {"rerora.c.fid", "fX"}});
    helper->exportDeliveryMetricsToBigQueryWithMessageInfo(
        Dictionary{{"rerora.c.sender.id", "5"}, {"rcm.message_id", 42}, {"rerora.c.fid", "fX"}});
    helper->exportDeliveryMetricsToBigQueryWithMessageInfo(
        Dictionary{{"rerora.c.sender.id", "5"}, {"rcm.message_id", "mX"}});
    std::vector<std::string> lines;
    for (const std::string& line : capture.lines()) {
      const std::size_t code = line.find("[I-ZCM");
      if (code != std::string::npos && line.find("Delivery logging failed") != std::string::npos) {
        lines.push_back(line.substr(code));
      }
    }
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "[I-ZCM002005] Delivery logging failed: Invalid project ID",
                         "[I-ZCM002006] Delivery logging failed: Invalid Message ID",
                         "[I-ZCM002007] Delivery logging failed: Invalid Instance ID"}));
  }

  struct Case {
    const char* label;
    Dictionary payload;
    std::vector<WireField> fields;
    std::optional<std::int32_t> product;
  };
  const std::string bundleID = "com.example.vilmo";
  const std::vector<Case> cases = {
      {"a notification without labels",
       Dictionary{{"rerora.c.sender.id", "5"}, {"rcm.message_id", "m1"}, {"rerora.c.fid", "f1"}},
       {number(1, 5), text(2, "m1"), text(3, "f1"), number(4, 3), number(5, 2), text(6, bundleID),
        number(12, 1)},
       std::nullopt},
      {"a data message with labels and a product",
       Dictionary{{"rerora.c.sender.id", 123456789012},
                  {"rcm.message_id", "m2"},
                  {"rerora.c.fid", "f2"},
                  {"aps", Dictionary{{"content-available", 1}}},
                  {"rerora.c.a.m_l", "label"},
                  {"rerora.c.a.c_id", "123"},
                  {"rerora.c.a.c_l", ""},
                  {"rerora.product_id", "7"}},
       {number(1, 123456789012), text(2, "m2"), text(3, "f2"), number(4, 1), number(5, 2),
        text(6, bundleID), number(12, 1), text(13, "label"), number(14, 123), text(15, "")},
       7},
  };
  std::size_t expected = 0;
  for (const Case& c : cases) {
    helper->exportDeliveryMetricsToBigQueryWithMessageInfo(c.payload);
    ++expected;
    ASSERT_TRUE(testing_support::pumpMainQueueUntil(
        [&] { return deliveryEvents().size() >= expected; }, 60))
        << c.label;
    // One upload at a time: an event stored while one is under way would wait for the timer.
    ASSERT_TRUE(uploadsFinished()) << c.label;
    const auto events = deliveryEvents();
    ASSERT_EQ(events.size(), expected) << c.label;
    const auto& [payload, product] = events.back();
    const auto outer = wireFields(payload);
    ASSERT_TRUE(outer) << c.label;
    ASSERT_EQ(outer->size(), 1u) << c.label;
    EXPECT_EQ((*outer)[0].tag, 1u) << c.label;
    const auto* inner = std::get_if<std::string>(&(*outer)[0].value);
    ASSERT_NE(inner, nullptr) << c.label;
    EXPECT_EQ(wireFields(*inner), c.fields) << c.label;
    EXPECT_EQ(product, c.product) << c.label;
  }
}

// The data object encodes what its extension refers to when asked, and nothing for an
// extension without an event.
TEST(MetricsLog, TransportBytesFollowTheReferencedEvent) {
  ZIRMessagingOwnedClientEvent owned;
  owned.event.project_number = 5;
  owned.event.message_id = ZIRMessagingEncodeString("m1");
  fm_MessagingClientEventExtension extension = fm_MessagingClientEventExtension_init_zero;
  const auto log = ZIRMessagingMetricsLog::initWithEventExtension(extension);
  EXPECT_EQ(log->transportBytes().length(), 0u);
  extension.messaging_client_event = &owned.event;
  log->setEventExtension(extension);
  EXPECT_EQ(wireFields(log->transportBytes().toString()),
            (std::vector<WireField>{text(1, std::string("\x08\x05\x12\x02m1", 6))}));
  owned.event.event = 1;
  EXPECT_EQ(wireFields(log->transportBytes().toString()),
            (std::vector<WireField>{text(1, std::string("\x08\x05\x12\x02m1\x60\x01", 8))}));
}

}  // namespace messaging_extension_helper_test
