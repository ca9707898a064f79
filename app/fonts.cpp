#include "app/fonts.h"

#include <QFontDatabase>
#include <QFontMetrics>

namespace app {

namespace {
constexpr char kFamily[] = "MS Sans Serif";
constexpr int kPixelSize = 11;
constexpr int kSmallestPixelSize = 7;
}  // namespace

QStringList WindowFontFiles() {
  return {QStringLiteral("/usr/share/wine/fonts/ms_sans_serif.ttf"),
          QStringLiteral("/usr/share/wine/fonts/sserife.fon")};
}

QFont LoadWindowFont(const QStringList& files) {
  for (const QString& file : files) {
    const int id = QFontDatabase::addApplicationFont(file);
    if (id < 0) continue;
    if (!QFontDatabase::applicationFontFamilies(id).contains(QString::fromLatin1(kFamily))) continue;
    QFont font{QString::fromLatin1(kFamily)};
    font.setPixelSize(kPixelSize);
    return font;
  }
  // The system's sans serif is usually wider: take the largest size at which
  // the window's captions still fit the boxes they were laid out for.
  struct Box {
    const char* caption;
    int width;
  };
  static const Box kBoxes[] = {
      {"0    -     -     -     -     -     -     -     -   100%", 182},
      {"Database Alias Names", 107},
      {"Tables in the Database", 110},
      {"Double-Click to select Database", 179},
      {"Destination Directory", 98},
      {"Table being re-indexed", 110},
  };
  QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
  for (int pixel_size = kPixelSize; pixel_size >= kSmallestPixelSize; --pixel_size) {
    font.setPixelSize(pixel_size);
    const QFontMetrics metrics(font);
    bool fits = true;
    for (const Box& box : kBoxes) {
      fits = fits && metrics.horizontalAdvance(QString::fromLatin1(box.caption)) <= box.width;
    }
    if (fits) break;
  }
  return font;
}

}  // namespace app
