#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <functional>

#include "app/tests/gui_test_support.h"
#include "platform/ui/application.h"
#include "platform/ui/message_box.h"

namespace {

// Runs `act` on the next modal box once it is shown.
void OnNextBox(std::function<void(QWidget*)> act) {
  auto* timer = new QTimer;
  QObject::connect(timer, &QTimer::timeout, [timer, act] {
    QWidget* box = QApplication::activeModalWidget();
    if (box == nullptr || !box->isVisible()) return;
    timer->stop();
    timer->deleteLater();
    act(box);
  });
  timer->start(5);
}

struct BoxCase {
  ui::MsgDlgType type;
  ui::MsgDlgButtons buttons;
  int key;  // 0: the close box
  ui::ModalResult expected;
  const char* caption;
};

TEST(MessageBoxTest, CaptionsButtonsAndKeys) {
  using ui::ModalResult;
  using ui::MsgDlgButtons;
  using ui::MsgDlgType;
  const std::vector<BoxCase> cases = {
      {MsgDlgType::mtWarning, MsgDlgButtons::mbOK, Qt::Key_Return, ModalResult::mrOk, "Warning"},
      {MsgDlgType::mtError, MsgDlgButtons::mbOK, Qt::Key_Escape, ModalResult::mrOk, "Error"},
      {MsgDlgType::mtInformation, MsgDlgButtons::mbOK, Qt::Key_Return, ModalResult::mrOk,
       "Information"},
      {MsgDlgType::mtConfirmation, MsgDlgButtons::mbYesNo, Qt::Key_Return, ModalResult::mrYes,
       "Confirm"},
      {MsgDlgType::mtConfirmation, MsgDlgButtons::mbYesNo, Qt::Key_Escape, ModalResult::mrNo,
       "Confirm"},
      {MsgDlgType::mtConfirmation, MsgDlgButtons::mbYesNo, 0, ModalResult::mrNone, "Confirm"},
  };
  for (const BoxCase& c : cases) {
    SCOPED_TRACE(c.caption + std::to_string(c.key));
    QString caption;
    QStringList buttons;
    bool has_icon = false;
    OnNextBox([&](QWidget* box) {
      caption = box->windowTitle();
      for (QPushButton* button : box->findChildren<QPushButton*>()) buttons << button->text();
      has_icon = box->findChild<QLabel*>("Image") != nullptr;
      if (c.key == 0) {
        box->close();
      } else {
        QTest::keyClick(box, static_cast<Qt::Key>(c.key));
      }
    });
    EXPECT_EQ(ui::MessageDlg("text", c.type, c.buttons), c.expected);
    EXPECT_EQ(caption, c.caption);
    EXPECT_TRUE(has_icon);
    EXPECT_EQ(buttons, c.buttons == MsgDlgButtons::mbOK ? QStringList({"OK"})
                                                        : QStringList({"&Yes", "&No"}));
  }
}

TEST(MessageBoxTest, ASingleCarriageReturnIsALineBreak) {
  QString shown;
  OnNextBox([&](QWidget* box) {
    shown = box->findChild<QLabel*>("Message")->text();
    QTest::keyClick(box, Qt::Key_Return);
  });
  ui::MessageDlg("one\rtwo\r\rthree", ui::MsgDlgType::mtInformation, ui::MsgDlgButtons::mbOK);
  EXPECT_EQ(shown, "one\ntwo\n\nthree");
}

TEST(MessageBoxTest, PlainBoxHasNoIconAndTheApplicationTitle) {
  QString caption;
  bool has_icon = true;
  OnNextBox([&](QWidget* box) {
    caption = box->windowTitle();
    has_icon = box->findChild<QLabel*>("Image") != nullptr;
    QTest::keyClick(box, Qt::Key_Return);
  });
  ui::ShowMessage("plain");
  EXPECT_EQ(caption, "Tablesmith - Database Utility");
  EXPECT_FALSE(has_icon);
}

TEST(ErrorBoxTest, FullStopIsAppendedUnlessTheLastCharacterIsAtOrBelowIt) {
  const std::vector<std::pair<QString, QString>> cases = {
      {"Table is busy", "Table is busy."},
      {"Done.", "Done."},
      {"Wow!", "Wow!"},
      {"ends in space ", "ends in space "},
      {"ends in comma,", "ends in comma,"},
      {"ends in slash/", "ends in slash/."},
      {"line 3", "line 3."},
      {"", ""},
  };
  for (const auto& [message, shown] : cases) EXPECT_EQ(ui::ErrorBoxText(message), shown);
}

TEST(ErrorBoxTest, ExceptionInAHandlerReachesTheErrorBoxAndNotTheEventLoop) {
  test::BoxAnswerer answerer;
  ui::Application::Guard([] { throw std::runtime_error("handler failed"); });
  ASSERT_EQ(answerer.Seen().size(), 1u);
  EXPECT_EQ(answerer.Seen()[0].caption, "Tablesmith - Database Utility");
  EXPECT_EQ(answerer.Seen()[0].text, "handler failed.");
}

TEST(HintTextTest, ShortAndLongParts) {
  EXPECT_EQ(ui::GetShortHint("Start | OK to proceed"), "Start ");
  EXPECT_EQ(ui::GetLongHint("Start | OK to proceed"), " OK to proceed");
  EXPECT_EQ(ui::GetLongHint("a|b|c"), "b|c");
  EXPECT_EQ(ui::GetShortHint("no bar"), "no bar");
  EXPECT_EQ(ui::GetLongHint("no bar"), "no bar");
}

}  // namespace
