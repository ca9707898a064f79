#include "platform/ui/application.h"

#include <QAbstractEventDispatcher>
#include <QCursor>
#include <QIcon>
#include <QMessageBox>
#include <QAbstractButton>
#include <QToolButton>
#include <QWidget>

#include "platform/exception.h"
#include "platform/ui/message_box.h"

namespace ui {

namespace {
constexpr char kHintProperty[] = "tsHint";
constexpr char kControlProperty[] = "tsControl";
}  // namespace

Application::Application(int& argc, char** argv) : QApplication(argc, argv) {
  connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::aboutToBlock, this,
          &Application::UpdateHint);
}

Application::~Application() = default;

Application* Application::Instance() { return qobject_cast<Application*>(QCoreApplication::instance()); }

void Application::SetTitle(const QString& title) { title_ = title; }

void Application::UpdateHint() {
  QWidget* control = HintControlAt(QCursor::pos());
  const QString hint = control != nullptr ? GetLongHint(HintTextFor(control)) : QString();
  if (hint == hint_) return;
  hint_ = hint;
  if (on_hint_) Guard(on_hint_);
}

void Application::HandleException(const std::exception& error) {
  const auto* platform_error = dynamic_cast<const platform::Exception*>(&error);
  ShowException(QString::fromStdString(platform_error != nullptr ? platform_error->Message()
                                                                 : std::string(error.what())));
}

void Application::ShowException(const QString& message) {
  ShowErrorBox(ErrorBoxText(message), title_);
}

void Application::ProcessMessages() { QCoreApplication::processEvents(); }

void Application::Guard(const std::function<void()>& handler) {
  try {
    handler();
  } catch (const std::exception& error) {
    if (Application* app = Instance()) app->HandleException(error);
  } catch (...) {
    if (Application* app = Instance()) app->ShowException(QStringLiteral("Unknown failure"));
  }
}

bool Application::notify(QObject* receiver, QEvent* event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (const std::exception& error) {
    HandleException(error);
  } catch (...) {
    ShowException(QStringLiteral("Unknown failure"));
  }
  return false;
}

QString ErrorBoxText(const QString& message) {
  if (!message.isEmpty() && message.back().unicode() > u'.') return message + u'.';
  return message;
}

QString GetShortHint(const QString& hint) {
  const qsizetype bar = hint.indexOf(u'|');
  return bar < 0 ? hint : hint.left(bar);
}

QString GetLongHint(const QString& hint) {
  const qsizetype bar = hint.indexOf(u'|');
  return bar < 0 ? hint : hint.mid(bar + 1);
}

void SetHint(QWidget* control, const QString& hint, bool show_tooltip) {
  control->setProperty(kControlProperty, true);
  control->setProperty(kHintProperty, hint);
  control->setToolTip(show_tooltip ? DisplayText(GetShortHint(hint)) : QString());
}

QString HintOf(const QWidget* control) { return control->property(kHintProperty).toString(); }

void MarkControl(QWidget* widget) { widget->setProperty(kControlProperty, true); }

static bool IsControl(const QWidget* widget) {
  return widget->isWindow() || widget->property(kControlProperty).toBool();
}

QWidget* HintControlAt(const QPoint& global_pos) {
  QWidget* widget = QApplication::widgetAt(global_pos);
  // Inner parts (a list's viewport, a button's label) belong to their control.
  while (widget != nullptr && !IsControl(widget)) widget = widget->parentWidget();
  // A disabled control that is not a tool button gives way to its container.
  while (widget != nullptr && !widget->isWindow() && !widget->isEnabled() &&
         qobject_cast<QAbstractButton*>(widget) == nullptr) {
    widget = widget->parentWidget();
    while (widget != nullptr && !IsControl(widget)) widget = widget->parentWidget();
  }
  return widget;
}

QString HintTextFor(QWidget* control) {
  for (QWidget* widget = control; widget != nullptr; widget = widget->parentWidget()) {
    const QString hint = HintOf(widget);
    if (!hint.isEmpty()) return hint;
    if (widget->isWindow()) break;
  }
  return QString();
}

QString DisplayText(const QString& text) {
  QString shown;
  shown.reserve(text.size());
  for (qsizetype i = 0; i < text.size(); ++i) {
    if (text[i] == u'\r' && (i + 1 >= text.size() || text[i + 1] != u'\n')) {
      shown += u'\n';
    } else {
      shown += text[i];
    }
  }
  return shown;
}

}  // namespace ui
