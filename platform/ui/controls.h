// Controls of the window that Qt has no exact equivalent for: bevelled
// panels, flat tool buttons with a glyph and a sticky group, a list box that
// reports every double-click, an edit field with its own background colour,
// and a status bar with one simple text.
#pragma once

#include <QColor>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPixmap>
#include <QStatusBar>
#include <QToolButton>
#include <vector>

namespace ui {

enum class Bevel { kNone, kRaised, kLowered };

// A panel: a coloured rectangle with an outer and an inner bevel.
class Panel : public QFrame {
  Q_OBJECT

 public:
  Panel(QWidget* parent, const QColor& color, Bevel outer, Bevel inner);
  QColor Color() const { return color_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QColor color_;
  Bevel outer_;
  Bevel inner_;
};

// A tool button with a glyph left of its caption. The glyph picture may hold
// one image, or two side by side: the first shown when enabled, the second
// when disabled. Flat buttons show a frame only under the pointer or when
// down. A button of a group (group index > 0) is sticky: Down() is its state.
class SpeedButton : public QToolButton {
  Q_OBJECT

 public:
  SpeedButton(QWidget* parent, const QString& caption, bool flat);

  // `images`: how many images the picture holds side by side (1 or 2).
  void SetGlyph(const QPixmap& picture, int images);
  // Pixels between glyph and caption.
  void SetSpacing(int spacing) { spacing_ = spacing; update(); }
  // Pixels from the left edge to the glyph; -1 centres glyph and caption.
  void SetMargin(int margin) { margin_ = margin; update(); }

  bool Down() const { return down_; }
  void SetDown(bool down);

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  QPixmap CurrentGlyph() const;

  bool flat_;
  bool down_ = false;
  bool hovered_ = false;
  QPixmap glyph_;
  int images_ = 1;
  int spacing_ = 4;
  int margin_ = -1;
};

// Sticky buttons of which at most one is down and all may be up: a click
// toggles the clicked button and raises the others.
class SpeedButtonGroup : public QObject {
  Q_OBJECT

 public:
  explicit SpeedButtonGroup(QObject* parent) : QObject(parent) {}
  void Add(SpeedButton* button);

 private:
  std::vector<SpeedButton*> buttons_;
};

// A label that sizes itself to its one-line caption, as auto-sized labels
// do; a label with auto size off keeps its box.
class Label : public QLabel {
  Q_OBJECT

 public:
  Label(QWidget* parent, const QString& caption, bool auto_size);
  QString Caption() const { return text(); }
  void SetCaption(const QString& caption);

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void FitText();
  bool auto_size_;
};

// A list box whose DoubleClicked fires on every double-click, also below
// the last entry (where the selection stays as it was).
class ListBox : public QListWidget {
  Q_OBJECT

 public:
  ListBox(QWidget* parent, int item_height);
  // The selected entry's text; empty when nothing is selected.
  QString SelectedText() const;
  bool HasSelection() const { return currentRow() >= 0 && currentItem()->isSelected(); }
  QStringList Items() const;

 signals:
  void DoubleClicked();

 protected:
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
};

// An edit field with a background colour of its own, kept when disabled.
class Edit : public QLineEdit {
  Q_OBJECT

 public:
  explicit Edit(QWidget* parent);
  QColor Color() const { return color_; }
  void SetColor(const QColor& color);

 private:
  QColor color_;
};

// A status bar with one text across its whole width.
class StatusBar : public QStatusBar {
  Q_OBJECT

 public:
  explicit StatusBar(QWidget* parent);
  QString SimpleText() const { return text_; }
  void SetSimpleText(const QString& text);

 private:
  QString text_;
};

}  // namespace ui
