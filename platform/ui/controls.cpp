#include "platform/ui/controls.h"

#include <QEnterEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QStyleOptionButton>

#include "platform/ui/application.h"

namespace ui {

namespace {

void DrawBevel(QPainter& painter, QRect rect, Bevel bevel) {
  if (bevel == Bevel::kNone) return;
  const QColor light = QColor(255, 255, 255);
  const QColor dark = QColor(128, 128, 128);
  const QColor top_left = bevel == Bevel::kRaised ? light : dark;
  const QColor bottom_right = bevel == Bevel::kRaised ? dark : light;
  painter.setPen(top_left);
  painter.drawLine(rect.topLeft(), rect.topRight());
  painter.drawLine(rect.topLeft(), rect.bottomLeft());
  painter.setPen(bottom_right);
  painter.drawLine(rect.bottomLeft(), rect.bottomRight());
  painter.drawLine(rect.topRight(), rect.bottomRight());
}

}  // namespace

Panel::Panel(QWidget* parent, const QColor& color, Bevel outer, Bevel inner)
    : QFrame(parent), color_(color), outer_(outer), inner_(inner) {
  setAutoFillBackground(true);
  QPalette palette = this->palette();
  palette.setColor(QPalette::Window, color_);
  setPalette(palette);
}

void Panel::paintEvent(QPaintEvent* /*event*/) {
  QPainter painter(this);
  QRect rect = this->rect();
  painter.fillRect(rect, color_);
  rect.adjust(0, 0, -1, -1);
  if (outer_ != Bevel::kNone) {
    DrawBevel(painter, rect, outer_);
    rect.adjust(1, 1, -1, -1);
  }
  DrawBevel(painter, rect, inner_);
}

SpeedButton::SpeedButton(QWidget* parent, const QString& caption, bool flat)
    : QToolButton(parent), flat_(flat) {
  setText(caption);
  setAutoRaise(flat);
  setFocusPolicy(Qt::NoFocus);
  MarkControl(this);
}

void SpeedButton::SetGlyph(const QPixmap& picture, int images) {
  glyph_ = picture;
  images_ = images < 1 ? 1 : images;
  update();
}

void SpeedButton::SetDown(bool down) {
  if (down_ == down) return;
  down_ = down;
  update();
}

QSize SpeedButton::sizeHint() const { return QSize(63, 25); }

QPixmap SpeedButton::CurrentGlyph() const {
  if (glyph_.isNull()) return glyph_;
  const int width = glyph_.width() / images_;
  const int index = (!isEnabled() && images_ > 1) ? 1 : 0;
  return glyph_.copy(index * width, 0, width, glyph_.height());
}

void SpeedButton::enterEvent(QEnterEvent* event) {
  hovered_ = true;
  update();
  QToolButton::enterEvent(event);
}

void SpeedButton::leaveEvent(QEvent* event) {
  hovered_ = false;
  update();
  QToolButton::leaveEvent(event);
}

void SpeedButton::paintEvent(QPaintEvent* /*event*/) {
  QPainter painter(this);
  QRect rect = this->rect().adjusted(0, 0, -1, -1);
  const bool pressed = down_ || isDown();
  if (!flat_) {
    painter.fillRect(this->rect(), palette().color(QPalette::Button));
    DrawBevel(painter, rect, pressed ? Bevel::kLowered : Bevel::kRaised);
  } else if (pressed) {
    DrawBevel(painter, rect, Bevel::kLowered);
  } else if (hovered_ && isEnabled()) {
    DrawBevel(painter, rect, Bevel::kRaised);
  }

  const QPixmap glyph = CurrentGlyph();
  const QFontMetrics metrics = fontMetrics();
  const int text_width = metrics.horizontalAdvance(text());
  const int glyph_width = glyph.isNull() ? 0 : glyph.width();
  const int gap = (glyph.isNull() || text().isEmpty()) ? 0 : spacing_;
  int x = margin_ >= 0 ? margin_ : (width() - (glyph_width + gap + text_width)) / 2;
  const int shift = pressed ? 1 : 0;
  if (!glyph.isNull()) {
    painter.drawPixmap(x + shift, (height() - glyph.height()) / 2 + shift, glyph);
    x += glyph_width + gap;
  }
  const QRect text_rect(x + shift, shift, text_width + 1, height());
  if (isEnabled()) {
    painter.setPen(palette().color(QPalette::ButtonText));
    painter.drawText(text_rect, Qt::AlignLeft | Qt::AlignVCenter, text());
  } else {
    // Disabled captions are embossed: white, then grey one pixel up-left.
    painter.setPen(Qt::white);
    painter.drawText(text_rect.translated(1, 1), Qt::AlignLeft | Qt::AlignVCenter, text());
    painter.setPen(QColor(128, 128, 128));
    painter.drawText(text_rect, Qt::AlignLeft | Qt::AlignVCenter, text());
  }
}

void SpeedButtonGroup::Add(SpeedButton* button) {
  buttons_.push_back(button);
  connect(button, &QToolButton::clicked, this, [this, button] {
    const bool down = !button->Down();
    for (SpeedButton* other : buttons_) other->SetDown(false);
    button->SetDown(down);
  });
}

Label::Label(QWidget* parent, const QString& caption, bool auto_size)
    : QLabel(caption, parent), auto_size_(auto_size) {
  FitText();
}

void Label::SetCaption(const QString& caption) {
  setText(caption);
  FitText();
}

void Label::changeEvent(QEvent* event) {
  QLabel::changeEvent(event);
  if (event->type() == QEvent::FontChange) FitText();
}

void Label::FitText() {
  if (!auto_size_) return;
  const QFontMetrics metrics = fontMetrics();
  resize(metrics.horizontalAdvance(text()), metrics.height());
}

ListBox::ListBox(QWidget* parent, int item_height) : QListWidget(parent) {
  setSelectionMode(QAbstractItemView::SingleSelection);
  setUniformItemSizes(true);
  setStyleSheet(QStringLiteral("QListView::item { height: %1px; padding: 0px; }").arg(item_height));
  MarkControl(this);
}

QString ListBox::SelectedText() const {
  const QList<QListWidgetItem*> selected = selectedItems();
  return selected.isEmpty() ? QString() : selected.first()->text();
}

QStringList ListBox::Items() const {
  QStringList items;
  for (int i = 0; i < count(); ++i) items << item(i)->text();
  return items;
}

void ListBox::mousePressEvent(QMouseEvent* event) {
  // A click below the last entry keeps the selection.
  if (!indexAt(event->position().toPoint()).isValid()) return;
  QListWidget::mousePressEvent(event);
}

void ListBox::mouseDoubleClickEvent(QMouseEvent* event) {
  if (indexAt(event->position().toPoint()).isValid()) QListWidget::mouseDoubleClickEvent(event);
  emit DoubleClicked();
}

Edit::Edit(QWidget* parent) : QLineEdit(parent) {
  MarkControl(this);
  SetColor(QColor(255, 255, 255));
}

void Edit::SetColor(const QColor& color) {
  color_ = color;
  QPalette palette = this->palette();
  for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
    palette.setColor(group, QPalette::Base, color);
  }
  setPalette(palette);
}

StatusBar::StatusBar(QWidget* parent) : QStatusBar(parent) {
  setSizeGripEnabled(true);
  MarkControl(this);
}

void StatusBar::SetSimpleText(const QString& text) {
  text_ = text;
  // Shown on one line: line breaks become spaces on screen only.
  QString shown = text;
  shown.replace(QStringLiteral("\r\n"), QStringLiteral(" ")).replace(u'\r', u' ').replace(u'\n', u' ');
  showMessage(shown);
}

}  // namespace ui
