#include "app/pictures.h"

#include <QPainter>
#include <QPolygon>

namespace app {

namespace {

// The classic 16-colour palette.
const QColor kBlack(0, 0, 0);
const QColor kMaroon(128, 0, 0);
const QColor kGreen(0, 128, 0);
const QColor kOlive(128, 128, 0);
const QColor kNavy(0, 0, 128);
const QColor kTeal(0, 128, 128);
const QColor kGray(128, 128, 128);
const QColor kSilver(192, 192, 192);
const QColor kRed(255, 0, 0);
const QColor kLime(0, 255, 0);
const QColor kYellow(255, 255, 0);
const QColor kBlue(0, 0, 255);
const QColor kAqua(0, 255, 255);
const QColor kWhite(255, 255, 255);

QPixmap Blank(int width, int height) {
  QPixmap pixmap(width, height);
  pixmap.fill(Qt::transparent);
  return pixmap;
}

// A small table: a frame with a title row and grid lines.
void DrawSheet(QPainter& p, int x, int y, int w, int h, const QColor& title) {
  p.fillRect(x, y, w, h, kWhite);
  p.fillRect(x, y, w, 3, title);
  p.setPen(kGray);
  for (int row = y + 5; row < y + h - 1; row += 3) p.drawLine(x + 1, row, x + w - 2, row);
  p.drawLine(x + w / 2, y + 3, x + w / 2, y + h - 2);
  p.setPen(kBlack);
  p.drawRect(x, y, w - 1, h - 1);
}

// Paints the disabled twin of an image: its shape in grey with a white shadow.
QImage Embossed(const QImage& image) {
  QImage out(image.size(), QImage::Format_ARGB32);
  out.fill(Qt::transparent);
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      if (qAlpha(image.pixel(x, y)) == 0) continue;
      if (x + 1 < out.width() && y + 1 < out.height()) out.setPixel(x + 1, y + 1, kWhite.rgba());
    }
  }
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      if (qAlpha(image.pixel(x, y)) != 0) out.setPixel(x, y, kGray.rgba());
    }
  }
  return out;
}

QPixmap TwoImages(const QPixmap& enabled) {
  QPixmap both = Blank(enabled.width() * 2, enabled.height());
  QPainter p(&both);
  p.drawPixmap(0, 0, enabled);
  p.drawImage(enabled.width(), 0, Embossed(enabled.toImage()));
  return both;
}

}  // namespace

QIcon ProgramIcon() { return QIcon(QStringLiteral(":/tablesmith.xpm")); }

QPixmap IndexGlyph() {
  QPixmap pixmap = Blank(17, 17);
  QPainter p(&pixmap);
  DrawSheet(p, 1, 1, 12, 14, kNavy);
  // A lightning bolt: the index is rebuilt.
  p.setPen(kBlack);
  p.setBrush(kYellow);
  p.drawPolygon(QPolygon({QPoint(12, 4), QPoint(9, 10), QPoint(12, 10), QPoint(10, 16),
                          QPoint(16, 8), QPoint(13, 8), QPoint(15, 4)}));
  return pixmap;
}

QPixmap PackGlyph() {
  QPixmap pixmap = Blank(17, 17);
  QPainter p(&pixmap);
  DrawSheet(p, 3, 1, 11, 15, kTeal);
  // Two arrows pressing the table together.
  p.setPen(kRed);
  p.setBrush(kRed);
  p.drawPolygon(QPolygon({QPoint(0, 5), QPoint(3, 8), QPoint(0, 11)}));
  p.drawPolygon(QPolygon({QPoint(16, 5), QPoint(13, 8), QPoint(16, 11)}));
  return pixmap;
}

QPixmap BackupGlyph() {
  QPixmap pixmap = Blank(17, 17);
  QPainter p(&pixmap);
  DrawSheet(p, 0, 0, 10, 11, kMaroon);
  DrawSheet(p, 6, 5, 10, 11, kGreen);
  return pixmap;
}

QPixmap StartGlyph() {
  QPixmap image = Blank(16, 16);
  QPainter p(&image);
  p.setPen(kBlack);
  p.setBrush(kLime);
  p.drawPolygon(QPolygon({QPoint(3, 1), QPoint(13, 8), QPoint(3, 15)}));
  p.setPen(kGreen);
  p.drawLine(4, 13, 11, 8);
  p.end();
  return TwoImages(image);
}

QPixmap HelpGlyph() {
  QPixmap pixmap = Blank(20, 20);
  QPainter p(&pixmap);
  p.setPen(kNavy);
  p.setBrush(kBlue);
  p.drawEllipse(1, 1, 17, 17);
  QFont font(QStringLiteral("Times New Roman"));
  font.setPixelSize(14);
  font.setBold(true);
  p.setFont(font);
  p.setPen(kWhite);
  p.drawText(QRect(1, 1, 18, 18), Qt::AlignCenter, QStringLiteral("?"));
  return pixmap;
}

QPixmap ExitGlyph() {
  QPixmap pixmap = Blank(16, 16);
  QPainter p(&pixmap);
  // A door standing open.
  p.fillRect(2, 1, 9, 14, kOlive);
  p.setPen(kBlack);
  p.drawRect(2, 1, 8, 13);
  p.setBrush(kYellow);
  p.drawPolygon(QPolygon({QPoint(6, 3), QPoint(13, 1), QPoint(13, 15), QPoint(6, 14)}));
  p.setPen(kBlack);
  p.drawPoint(11, 8);
  return pixmap;
}

QPixmap DestDirGlyph() {
  QPixmap image = Blank(16, 16);
  QPainter p(&image);
  // A folder.
  p.setPen(kBlack);
  p.setBrush(kYellow);
  p.drawPolygon(QPolygon({QPoint(1, 4), QPoint(5, 4), QPoint(6, 5), QPoint(14, 5), QPoint(14, 13),
                          QPoint(1, 13)}));
  p.setPen(kOlive);
  p.drawLine(2, 7, 13, 7);
  p.end();
  return TwoImages(image);
}

QPixmap OkGlyph() {
  QPixmap pixmap = Blank(16, 16);
  QPainter p(&pixmap);
  QPen pen(kGreen);
  pen.setWidth(2);
  p.setPen(pen);
  p.drawLine(2, 8, 6, 12);
  p.drawLine(6, 12, 14, 3);
  return pixmap;
}

}  // namespace app
