#include "platform/ui/message_box.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QVBoxLayout>

#include "platform/ui/application.h"

namespace ui {

namespace {

enum class IconKind { kNone, kWarning, kError, kInformation, kQuestion };

class MessageDialog : public QDialog {
 public:
  MessageDialog(const QString& text, const QString& caption, IconKind icon, MsgDlgButtons buttons)
      : QDialog(QApplication::activeWindow()) {
    setObjectName(kMessageBoxObjectName);
    setProperty(kMessageTextProperty, text);
    setWindowTitle(caption);
    setModal(true);
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint);

    auto* body = new QHBoxLayout;
    body->setSpacing(12);
    if (icon != IconKind::kNone) {
      auto* icon_label = new QLabel(this);
      icon_label->setObjectName("Image");
      icon_label->setPixmap(StandardIcon(icon).pixmap(32, 32));
      icon_label->setAlignment(Qt::AlignTop);
      body->addWidget(icon_label);
    }
    auto* message = new QLabel(DisplayText(text), this);
    message->setObjectName("Message");
    message->setTextFormat(Qt::PlainText);
    body->addWidget(message, 1);

    auto* row = new QHBoxLayout;
    row->addStretch(1);
    if (buttons == MsgDlgButtons::mbOK) {
      QPushButton* ok = AddButton(row, "OK", ModalResult::mrOk);
      default_ = ok;
      cancel_result_ = ModalResult::mrOk;
    } else {
      default_ = AddButton(row, "&Yes", ModalResult::mrYes);
      AddButton(row, "&No", ModalResult::mrNo);
      cancel_result_ = ModalResult::mrNo;
    }
    row->addStretch(1);
    default_->setDefault(true);
    default_->setFocus();

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 16, 16, 12);
    layout->setSpacing(14);
    layout->addLayout(body);
    layout->addLayout(row);
    layout->setSizeConstraint(QLayout::SetFixedSize);
  }

  ModalResult Run() {
    adjustSize();
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
      const QRect area = screen->availableGeometry();
      move(area.center() - rect().center());
    }
    exec();
    return result_;
  }

 protected:
  void keyPressEvent(QKeyEvent* event) override {
    if (event->key() == Qt::Key_Escape) {
      Finish(cancel_result_);
      return;
    }
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
      // Enter presses the button that has the focus, else the default one.
      auto* focused = qobject_cast<QPushButton*>(focusWidget());
      (focused != nullptr ? focused : default_)->click();
      return;
    }
    QDialog::keyPressEvent(event);
  }

  void closeEvent(QCloseEvent* event) override {
    // The close box answers neither Yes nor No.
    event->accept();
    QDialog::closeEvent(event);
  }

 private:
  QPushButton* AddButton(QHBoxLayout* row, const char* caption, ModalResult result) {
    auto* button = new QPushButton(QString::fromLatin1(caption), this);
    button->setObjectName(QString::fromLatin1(caption).remove(u'&'));
    button->setAutoDefault(true);
    button->setMinimumSize(75, 25);
    connect(button, &QPushButton::clicked, this, [this, result] { Finish(result); });
    row->addWidget(button);
    return button;
  }

  void Finish(ModalResult result) {
    result_ = result;
    done(QDialog::Accepted);
  }

  QIcon StandardIcon(IconKind icon) const {
    switch (icon) {
      case IconKind::kWarning: return style()->standardIcon(QStyle::SP_MessageBoxWarning);
      case IconKind::kError: return style()->standardIcon(QStyle::SP_MessageBoxCritical);
      case IconKind::kInformation: return style()->standardIcon(QStyle::SP_MessageBoxInformation);
      case IconKind::kQuestion: return style()->standardIcon(QStyle::SP_MessageBoxQuestion);
      case IconKind::kNone: break;
    }
    return QIcon();
  }

  QPushButton* default_ = nullptr;
  ModalResult cancel_result_ = ModalResult::mrNone;
  ModalResult result_ = ModalResult::mrNone;
};

}  // namespace

ModalResult MessageDlg(const QString& text, MsgDlgType type, MsgDlgButtons buttons) {
  QString caption;
  IconKind icon = IconKind::kNone;
  switch (type) {
    case MsgDlgType::mtWarning: caption = "Warning"; icon = IconKind::kWarning; break;
    case MsgDlgType::mtError: caption = "Error"; icon = IconKind::kError; break;
    case MsgDlgType::mtInformation: caption = "Information"; icon = IconKind::kInformation; break;
    case MsgDlgType::mtConfirmation: caption = "Confirm"; icon = IconKind::kQuestion; break;
  }
  MessageDialog dialog(text, caption, icon, buttons);
  return dialog.Run();
}

void ShowMessage(const QString& text) {
  Application* app = Application::Instance();
  MessageDialog dialog(text, app != nullptr ? app->Title() : QString(), IconKind::kNone,
                       MsgDlgButtons::mbOK);
  dialog.Run();
}

void ShowErrorBox(const QString& text, const QString& caption) {
  MessageDialog dialog(text, caption, IconKind::kError, MsgDlgButtons::mbOK);
  dialog.Run();
}

}  // namespace ui
