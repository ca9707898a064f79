// The application object: title, error box, hints and message processing.
//
// Exceptions are caught in one place only. Every handler connected through
// Application::Guard, and every event that reaches notify(), runs inside a
// try block whose catch hands the exception to HandleException, which shows
// the error box. No exception crosses a Qt event handler.
//
// Hints: whenever the event loop is about to wait for more events, the
// application finds the control under the mouse pointer and makes the long
// part of its hint text the current hint; OnHint runs when that changes.
#pragma once

#include <QApplication>
#include <QPointer>
#include <QString>
#include <exception>
#include <functional>

namespace ui {

class Application : public QApplication {
  Q_OBJECT

 public:
  Application(int& argc, char** argv);
  ~Application() override;

  // The running application; null before one is created.
  static Application* Instance();

  const QString& Title() const { return title_; }
  void SetTitle(const QString& title);

  // The current hint (a long part) and the routine told of each change.
  const QString& Hint() const { return hint_; }
  void SetOnHint(std::function<void()> on_hint) { on_hint_ = std::move(on_hint); }
  // Recomputes the hint from the control under the pointer now.
  void UpdateHint();

  // Shows an exception in the error box: OK button, the title as caption.
  void HandleException(const std::exception& error);
  void ShowException(const QString& message);

  // Processes pending events and returns.
  void ProcessMessages();

  // Runs a handler, handing any exception to HandleException.
  static void Guard(const std::function<void()>& handler);

  bool notify(QObject* receiver, QEvent* event) override;

 private:
  QString title_;
  QString hint_;
  std::function<void()> on_hint_;
};

// The error box's text: a "." is appended unless the message's last
// character's code is at or below that of ".". An empty message stays empty.
QString ErrorBoxText(const QString& message);

// Hint texts have a short part before the first "|" and a long part after
// it. Without a "|" both parts are the whole text.
QString GetShortHint(const QString& hint);
QString GetLongHint(const QString& hint);

// Control registration for hints. A control is a widget with a hint text
// (possibly empty). Tooltips show the short part, with a single CR as a
// line break, when `show_tooltip` is on.
void SetHint(QWidget* control, const QString& hint, bool show_tooltip);
QString HintOf(const QWidget* control);
// Marks a widget as a control (for hint lookup) without a hint of its own.
void MarkControl(QWidget* widget);

// The control under a global point whose hint counts: disabled tool buttons
// count; a disabled list box or edit field gives way to its container.
QWidget* HintControlAt(const QPoint& global_pos);
// The hint text of a control, or of its nearest enclosing control or window
// that has one; empty when none has.
QString HintTextFor(QWidget* control);

// A single CR (code 13, no LF after it) as a line break for display.
QString DisplayText(const QString& text);

}  // namespace ui
