// The icons the desktop shows (dist/icons/<size>.png, installed into the hicolor theme) are the
// images of the window's own icon (app/resources/tonebridge.ico), pixel for pixel (colours of
// fully transparent pixels aside).
#include <gtest/gtest.h>

#include <QImage>
#include <QImageReader>
#include <QString>
#include <map>

namespace {

const QString kSource = QStringLiteral(TONEBRIDGE_SOURCE_DIR);

std::map<int, QImage> IcoImages() {
  std::map<int, QImage> images;
  QImageReader reader(kSource + "/app/resources/tonebridge.ico");
  for (int i = 0; i < reader.imageCount(); ++i) {
    if (!reader.jumpToImage(i)) break;
    const QImage image = reader.read();
    if (!image.isNull())
      images[image.width()] = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  }
  return images;
}

TEST(DesktopIcons, AreTheImagesOfTheWindowIcon) {
  const std::map<int, QImage> ico = IcoImages();
  ASSERT_EQ(ico.size(), 6u) << "tonebridge.ico did not load: is Qt's ICO image plugin there?";
  for (const auto& [size, expected] : ico) {
    const QString path = kSource + QStringLiteral("/dist/icons/%1.png").arg(size);
    const QImage png = QImage(path).convertToFormat(QImage::Format_ARGB32_Premultiplied);
    ASSERT_FALSE(png.isNull()) << path.toStdString();
    ASSERT_EQ(png.size(), expected.size()) << path.toStdString();
    int differing = 0;
    for (int y = 0; y < size; ++y) {
      for (int x = 0; x < size; ++x) differing += png.pixel(x, y) != expected.pixel(x, y);
    }
    EXPECT_EQ(differing, 0) << path.toStdString() << ": pixels that differ from tonebridge.ico";
  }
}

}  // namespace
