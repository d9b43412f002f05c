/*
 * Tests check three things: the pure look functions that pick a button's fill, outline, scale and
 * shadow; the Qt widgets that draw those looks and the sidebar rows; and the PNG decoder behind
 * the bundled pictures. Look values are `ColorSpec`s, which are a role plus an opacity, and
 * `look::resolveColor` turns them into real colours through a `QPalette`. Widget tests run under
 * the `vilmo_test::WidgetTest` fixture and drive buttons with synthetic mouse events, then pump
 * the Qt event loop until an animation settles. The `widgets_test` helpers build PNG bytes in
 * memory, either whole images or a bare header, so the decoder can be tested on good and refused
 * input.
 */
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <QApplication>
#include <QBuffer>
#include <QGraphicsDropShadowEffect>
#include <QImageReader>
#include <QImageWriter>
#include <QLabel>
#include <QMouseEvent>
#include <gtest/gtest.h>

#include "vilmo/tests/content_view_test_support.h"
#include "vilmo/widgets/ButtonStyles.h"
#include "vilmo/widgets/CustomButton.h"
#include "vilmo/widgets/CustomButtonWidget.h"
#include "vilmo/widgets/PngImage.h"
#include "vilmo/widgets/StepItem.h"
#include "vilmo/widgets/StepItemWidget.h"
#include "vilmo/widgets/StyledButton.h"
#include "vilmo/widgets/Theme.h"

namespace look {
// gtest calls this to print a `ColorSpec` in failure messages, showing the role as its enum
// integer and the opacity.
void PrintTo(const ColorSpec& color, std::ostream* os) {
  *os << "role " << static_cast<int>(color.role) << " at " << color.opacity;
}
}  // namespace look

namespace {

using look::ColorRole;
using look::ColorSpec;

// Each case pairs a style and press state with the expected look. Pressing scales to 0.98, drops
// the shadow to `none` and multiplies the fill opacity by 0.8, so a disabled fill of 0.5 becomes
// 0.4. The outline never changes with the press.
TEST(ButtonStylesTest, BodyLookByStyleAndPress) {
  const look::Shadow resting{{ColorRole::Black, 0.15}, 10, 0, 5};
  const look::Shadow none{{ColorRole::Black, 0}, 0, 0, 0};
  // The sidebar style has a clear fill and a primary outline at 0.1, the same pair
  // `CustomButton::style()` is expected to return below.
  const look::CustomButtonStyle sidebar{{ColorRole::Clear}, {ColorRole::Primary, 0.1}};
  struct Case {
    const char* label;
    look::ButtonStyle style;
    bool pressed;
    ColorSpec fill, line;
    double scale;
    look::Shadow shadow;
  } cases[] = {
      {"blue",
       look::BlueButtonStyle{false},
       false,
       {ColorRole::Accent},
       {ColorRole::Accent},
       1.0,
       resting},
      {"blue pressed",
       look::BlueButtonStyle{false},
       true,
       {ColorRole::Accent, 0.8},
       {ColorRole::Accent},
       0.98,
       none},
      {"blue disabled",
       look::BlueButtonStyle{true},
       false,
       {ColorRole::Accent, 0.5},
       {ColorRole::Accent, 0.5},
       1.0,
       resting},
      {"blue disabled pressed",
       look::BlueButtonStyle{true},
       true,
       {ColorRole::Accent, 0.4},
       {ColorRole::Accent, 0.5},
       0.98,
       none},
      {"white",
       look::WhiteButtonStyle{},
       false,
       {ColorRole::ControlBackground},
       {ColorRole::ControlBackground},
       1.0,
       resting},
      {"white pressed",
       look::WhiteButtonStyle{},
       true,
       {ColorRole::ControlBackground, 0.8},
       {ColorRole::ControlBackground},
       0.98,
       none},
      {"custom", sidebar, false, {ColorRole::Clear}, {ColorRole::Primary, 0.1}, 1.0, resting},
      {"custom pressed",
       sidebar,
       true,
       {ColorRole::Clear, 0.8},
       {ColorRole::Primary, 0.1},
       0.98,
       none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    look::ButtonBodyLook body = look::buttonBodyLook(c.style, c.pressed);
    // Fill is split so its opacity goes through `EXPECT_DOUBLE_EQ`, because products such as 0.5 ×
    // 0.8 may not be exact. Outline and shadow use exact `==`.
    EXPECT_EQ(body.fill.role, c.fill.role);
    EXPECT_DOUBLE_EQ(body.fill.opacity, c.fill.opacity);
    EXPECT_EQ(body.line, c.line);
    EXPECT_DOUBLE_EQ(body.scale, c.scale);
    EXPECT_EQ(body.shadow, c.shadow);
  }
}

TEST(ButtonStylesTest, PressAnimationMovesBetweenTheTwoLooks) {
  look::ButtonStyle blue = look::BlueButtonStyle{false};
  EXPECT_EQ(look::buttonBodyLookDuringPress(blue, 0), look::buttonBodyLook(blue, false));
  look::ButtonBodyLook pressed = look::buttonBodyLookDuringPress(blue, 1);
  EXPECT_DOUBLE_EQ(pressed.scale, 0.98);
  EXPECT_DOUBLE_EQ(pressed.fill.opacity, 0.8);
  look::ButtonBodyLook half = look::buttonBodyLookDuringPress(blue, 0.5);
  EXPECT_DOUBLE_EQ(half.scale, 0.99);
  EXPECT_DOUBLE_EQ(half.fill.opacity, 0.9);
  EXPECT_DOUBLE_EQ(half.shadow.color.opacity, 0.075);
  EXPECT_DOUBLE_EQ(half.shadow.radius, 5);
  EXPECT_DOUBLE_EQ(half.shadow.offsetY, 2.5);
  // The outline is the same at both ends, so halfway it equals the pressed outline.
  EXPECT_EQ(half.line, pressed.line);
}

// Inactive rows dim both number and text to primary at 0.25. An active row gives its number the
// accent colour and its text full primary.
TEST(SidebarBlocksTest, InactiveStepsAndButtonsAreDimmed) {
  StepItem active{"\u2460", "Drop files", true};
  StepItem inactive{"\u2461", "Rename", false};
  EXPECT_EQ(active.numberColor(), (ColorSpec{ColorRole::Accent, 1}));
  EXPECT_EQ(active.textColor(), (ColorSpec{ColorRole::Primary, 1}));
  EXPECT_EQ(inactive.numberColor(), (ColorSpec{ColorRole::Primary, 0.25}));
  EXPECT_EQ(inactive.textColor(), (ColorSpec{ColorRole::Primary, 0.25}));

  // The trailing `{}` is an empty action; only colours are checked here.
  CustomButton on{"uil_setting", "Settings", true, {}};
  CustomButton off{"uil_setting", "Settings", false, {}};
  EXPECT_EQ(on.textColor(), (ColorSpec{ColorRole::Primary, 1}));
  EXPECT_EQ(off.textColor(), (ColorSpec{ColorRole::Primary, 0.25}));
  EXPECT_EQ(CustomButton::style(),
            (look::CustomButtonStyle{{ColorRole::Clear}, {ColorRole::Primary, 0.1}}));
}

class WidgetsTest : public vilmo_test::WidgetTest {};

// Roles map to palette entries: Accent to Highlight, Primary to WindowText, ControlBackground to
// Base. The spec's opacity becomes the colour's alpha. Clear stays at alpha 0 even when asked for
// 0.8, so pressing a clear fill keeps it invisible.
TEST_F(WidgetsTest, ColorsComeFromThePalette) {
  QPalette palette;
  palette.setColor(QPalette::Highlight, QColor(10, 20, 200));
  palette.setColor(QPalette::WindowText, QColor(30, 30, 30));
  palette.setColor(QPalette::Base, QColor(250, 250, 250));
  EXPECT_EQ(look::resolveColor({ColorRole::Accent}, palette), QColor(10, 20, 200));
  QColor faded = look::resolveColor({ColorRole::Primary, 0.25}, palette);
  EXPECT_EQ(faded.rgb(), QColor(30, 30, 30).rgb());
  EXPECT_NEAR(faded.alphaF(), 0.25, 0.01);
  EXPECT_EQ(look::resolveColor({ColorRole::ControlBackground}, palette), QColor(250, 250, 250));
  EXPECT_EQ(look::resolveColor({ColorRole::Clear, 0.8}, palette).alpha(), 0);
}

// Sends a left-button press or release to the middle of the button.
void sendMouse(QWidget& widget, QEvent::Type type) {
  // The centre is in widget coordinates. A release reports `NoButton` as the held buttons, because
  // nothing is held once the button is up.
  QPointF centre = QRectF(widget.rect()).center();
  QMouseEvent event(type, centre, widget.mapToGlobal(centre), Qt::LeftButton,
                    type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton,
                    Qt::NoModifier);
  QApplication::sendEvent(&widget, &event);
}

// The drop-shadow effect starts as the resting shadow: blur 10, offset (0, 5), alpha 0.15.
TEST_F(WidgetsTest, APressEasesIntoThePressedLookAndAReleaseBack) {
  const look::ButtonStyle style = look::BlueButtonStyle{false};
  StyledButton button("Next", style);
  button.resize(button.sizeHint());
  auto* shadow = qobject_cast<QGraphicsDropShadowEffect*>(button.graphicsEffect());
  ASSERT_NE(shadow, nullptr);
  EXPECT_DOUBLE_EQ(shadow->blurRadius(), 10);
  EXPECT_EQ(shadow->offset(), QPointF(0, 5));
  EXPECT_NEAR(shadow->color().alphaF(), 0.15, 0.01);

  sendMouse(button, QEvent::MouseButtonPress);
  // Eased, not switched: nothing has moved before the animation runs.
  EXPECT_DOUBLE_EQ(button.currentLook().scale, 1.0);
  // The wait ends once scale reaches the pressed 0.98. The 1e-9 allows for floating-point error at
  // the end of the animation.
  ASSERT_TRUE(
      vilmo_test::processQtEventsUntil([&] { return button.currentLook().scale < 0.98 + 1e-9; }));
  look::ButtonBodyLook pressed = button.currentLook();
  EXPECT_EQ(pressed.fill.role, look::ColorRole::Accent);
  EXPECT_DOUBLE_EQ(pressed.fill.opacity, 0.8);
  // The effect follows the animated look, so a fully pressed button has no blur and a transparent
  // shadow.
  EXPECT_DOUBLE_EQ(shadow->blurRadius(), 0);
  EXPECT_EQ(shadow->color().alpha(), 0);

  sendMouse(button, QEvent::MouseButtonRelease);
  ASSERT_TRUE(
      vilmo_test::processQtEventsUntil([&] { return button.currentLook().scale > 1.0 - 1e-9; }));
  // After the release eases back, the whole look equals the resting one again, not just the scale.
  EXPECT_EQ(button.currentLook(), look::buttonBodyLook(style, false));
  EXPECT_DOUBLE_EQ(shadow->blurRadius(), 10);
  EXPECT_NEAR(shadow->color().alphaF(), 0.15, 0.01);
}

// `BlueButtonStyle{true}` only changes how the button looks (fill 0.5); clicks still go through.
// Only `setEnabled(false)` blocks them.
TEST_F(WidgetsTest, ADisabledLookingBlueButtonStillFires) {
  int clicks = 0;
  StyledButton next("Next", look::BlueButtonStyle{true});
  QObject::connect(&next, &QAbstractButton::clicked, [&] { ++clicks; });
  next.click();
  EXPECT_EQ(clicks, 1);
  EXPECT_DOUBLE_EQ(next.currentLook().fill.opacity, 0.5);
  // The screen's own disabling is what stops it.
  next.setEnabled(false);
  next.click();
  EXPECT_EQ(clicks, 1);
}

// Width is the wider of the text advance and its bounding box, plus 14 of padding. Height is one
// word-wrapped line plus 6.
TEST_F(WidgetsTest, StyledButtonPadsItsLabel) {
  StyledButton button("Apply", look::WhiteButtonStyle{});
  QFontMetrics metrics(button.font());
  EXPECT_EQ(button.sizeHint().width(),
            std::max(metrics.horizontalAdvance("Apply"), metrics.boundingRect("Apply").width()) +
                14);
  const int oneLine =
      metrics.boundingRect(QRect(0, 0, 1000, 1000), Qt::TextWordWrap, "Apply").height();
  EXPECT_EQ(button.sizeHint().height(), oneLine + 6);
  // A two-word label stays on one line at the width it asks for.
  StyledButton twoWords("Start Over", look::WhiteButtonStyle{});
  // "Start Over" could wrap at a space. Its height equal to one line shows the width it asks for
  // fits the whole label.
  EXPECT_EQ(twoWords.sizeHint().height(), oneLine + 6);
}

// At a width of 132 the long label must wrap, yet the height hint stays 28. The action passed in
// runs once per click.
TEST_F(WidgetsTest, CustomButtonRunsItsActionAndKeepsItsHeight) {
  int runs = 0;
  CustomButtonWidget button({"uil_setting", "A sidebar text long enough to wrap onto several lines",
                             false, [&] { ++runs; }});
  button.resize(132, button.sizeHint().height());
  button.click();
  EXPECT_EQ(runs, 1);
  // 22 for the label and the style's 3 above and below, whatever the text.
  EXPECT_EQ(button.sizeHint().height(), 28);
  EXPECT_EQ(button.labelColor(), (ColorSpec{ColorRole::Primary, 0.25}));
  // The picture is painted without trouble when the text overflows.
  EXPECT_FALSE(button.grab().isNull());
}

// Resizing to 100 tall still leaves 28, so the row's height is fixed, while its text label
// word-wraps inside it.
TEST_F(WidgetsTest, StepItemRowHasAFixedHeight) {
  StepItemWidget item({"\u2462", "A step text long enough to wrap onto several lines", false});
  item.resize(132, 100);
  EXPECT_EQ(item.height(), 28);
  EXPECT_EQ(item.numberLabel()->text(), "\u2462");
  EXPECT_EQ(item.numberLabel()->width(), 20);
  EXPECT_TRUE(item.textLabel()->wordWrap());
}

// The number and text colours reach the labels as the WindowText of each label's own palette,
// resolved against the application palette.
TEST_F(WidgetsTest, StepItemRowsDrawTheirNumberAndTextInTheirColours) {
  for (bool active : {true, false}) {
    SCOPED_TRACE(active);
    StepItem step{"\u2460", "Drop files", active};
    StepItemWidget item(step);
    const QPalette palette = QApplication::palette();
    EXPECT_EQ(item.numberLabel()->palette().color(QPalette::WindowText),
              look::resolveColor(step.numberColor(), palette));
    EXPECT_EQ(item.textLabel()->palette().color(QPalette::WindowText),
              look::resolveColor(step.textColor(), palette));
  }
}

}  // namespace

namespace widgets_test {

namespace fs = std::filesystem;

// Reads the file as raw bytes; a file that cannot be opened gives an empty vector.
std::vector<std::uint8_t> fileBytes(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Encodes through Qt's PNG writer into an in-memory buffer, never touching disk.
std::vector<std::uint8_t> pngBytes(const QImage& image) {
  QByteArray encoded;
  QBuffer buffer(&encoded);
  buffer.open(QIODevice::WriteOnly);
  QImageWriter(&buffer, "png").write(image);
  return {encoded.begin(), encoded.end()};
}

// The PNG signature and a header announcing a picture of that size, with a sound checksum, so
// that only the size can refuse it; no pixels follow.
std::vector<std::uint8_t> pngHeader(std::uint32_t width, std::uint32_t height) {
  // The 8-byte PNG signature is followed by the IHDR data length, 13, as a big-endian 32-bit
  // value.
  std::vector<std::uint8_t> bytes = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13};
  std::vector<std::uint8_t> chunk = {'I', 'H', 'D', 'R'};
  for (std::uint32_t side : {width, height}) {
    // Each side is written big-endian, most significant byte first.
    for (int shift = 24; shift >= 0; shift -= 8) chunk.push_back((side >> shift) & 0xff);
  }
  chunk.insert(chunk.end(), {8, 6, 0, 0, 0});  // 8-bit RGBA, not interlaced
  // Per the PNG format, the CRC covers the chunk type and data but not the length.
  const auto crc = static_cast<std::uint32_t>(crc32(0, chunk.data(), chunk.size()));
  bytes.insert(bytes.end(), chunk.begin(), chunk.end());
  for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back((crc >> shift) & 0xff);
  return bytes;
}

std::vector<std::uint8_t> pngOfSize(int width, int height) {
  QImage image(width, height, QImage::Format_ARGB32);
  // A half-transparent fill makes the encoded image carry alpha.
  image.fill(QColor(200, 40, 40, 128));
  return pngBytes(image);
}

QImage decode(const std::vector<std::uint8_t>& bytes) {
  return look::decodePng(bytes.data(), bytes.size());
}

}  // namespace widgets_test

namespace {

// The pictures are drawn from libpng's decoding now: each must come out pixel for pixel as
// Qt's reader made it, or the window would look different.
TEST_F(WidgetsTest, BundlePicturesDecodeAsQtsOwnReaderDecodesThem) {
  // Four routes must agree pixel for pixel with `QImageReader`: `readPngFile`, `decodePng` on the
  // file's bytes, `assetImage` by file stem, and the image format as well. Requiring more than
  // zero pictures stops an empty or missing folder from passing silently.
  int pictures = 0;
  for (const auto& entry :
       widgets_test::fs::directory_iterator(widgets_test::fs::path(VILMO_TEST_BUNDLE) / "Images")) {
    if (entry.path().extension() != ".png") continue;
    ++pictures;
    SCOPED_TRACE(entry.path().filename().string());
    const QImage expected =
        QImageReader(QString::fromStdString(entry.path().string()), "png").read();
    ASSERT_FALSE(expected.isNull());

    const QImage fromFile = look::readPngFile(entry.path());
    EXPECT_EQ(fromFile.format(), expected.format());
    EXPECT_TRUE(fromFile == expected);
    EXPECT_TRUE(widgets_test::decode(widgets_test::fileBytes(entry.path())) == expected);
    EXPECT_TRUE(look::assetImage(entry.path().stem().string()).toImage() ==
                QPixmap::fromImage(expected).toImage());
  }
  EXPECT_GT(pictures, 0);
  // An unknown asset name gives a null pixmap rather than failing.
  EXPECT_TRUE(look::assetImage("NoSuchPicture").isNull());
}

TEST(PngImageTest, RefusesWhatIsNotAWholePngOfABoundedSize) {
  // The largest allowed side decodes at its full size. The cases below add one pixel to either
  // side and expect refusal.
  const std::vector<std::uint8_t> picture = widgets_test::pngOfSize(look::kLargestPngSide, 3);
  ASSERT_FALSE(widgets_test::decode(picture).isNull());
  EXPECT_EQ(widgets_test::decode(picture).size(), QSize(look::kLargestPngSide, 3));

  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {"nothing", {}},
      {"not a picture", {'G', 'I', 'F', '8', '9', 'a', 0, 0}},
      {"the signature alone", {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'}},
      {"cut short", {picture.begin(), picture.begin() + picture.size() / 2}},
      {"one pixel too wide", widgets_test::pngOfSize(look::kLargestPngSide + 1, 1)},
      {"one pixel too tall", widgets_test::pngOfSize(1, look::kLargestPngSide + 1)},
      // Refused from the header, before the memory such a picture needs is asked for.
      {"a huge header", widgets_test::pngHeader(100000, 100000)},
  };
  // Every case must yield a null `QImage`, whether the input is empty, not a PNG, truncated,
  // oversized, or a header with no pixel data.
  for (const Case& c : cases) {
    EXPECT_TRUE(widgets_test::decode(c.bytes).isNull()) << c.what;
  }
  // A null pointer with size zero, and a path that does not exist, both give a null image.
  EXPECT_TRUE(look::decodePng(nullptr, 0).isNull());
  EXPECT_TRUE(look::readPngFile("/nonexistent/picture.png").isNull());
}

}  // namespace
