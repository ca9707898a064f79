#include <QApplication>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include "app/about.h"
#include "app/tests/gui_test_support.h"

namespace {

TEST(AboutWindowTest, TextsAndPlaces) {
  TFrmAbout about;
  EXPECT_EQ(about.windowTitle(), "About Tablesmith");
  EXPECT_EQ(about.size(), QSize(322, 298));
  EXPECT_FALSE(about.windowFlags() & Qt::WindowMaximizeButtonHint);
  EXPECT_FALSE(about.windowFlags() & Qt::WindowMinimizeButtonHint);
  struct Place {
    QLabel* label;
    QRect rect;
    QString text;
  };
  const std::vector<Place> fixed = {
      {about.Label4, {16, 8, 293, 53},
       "Tablesmith is a database utility, that shows how to work directly with BDE to perform "
       "packing and regenerating indexes of dBASE / Paradox tables. It can also backup tables "
       "with index files of the selected Database."},
      {about.Label6, {16, 80, 289, 29},
       "(1)  Select your required function by clicking  'Index' ,  'Pack' or 'Backup' button. "},
      {about.Label7, {16, 112, 289, 29},
       "(2)  In the Database Alias Names box, double-click the database you want;"},
      {about.Label9, {16, 144, 293, 41},
       "(3)  If backup tables, enter the destination directory path into Destination Directory "
       "Edit, or click DestDir button to activate Browse For Folder Dialog for selecting "
       "directory;"},
      {about.Label10, {16, 188, 285, 17}, "(4)  Click Start button to proceed."},
      {about.Label8, {6, 2, 203, 40}, ""},
  };
  for (const Place& place : fixed) {
    SCOPED_TRACE(place.label->objectName().toStdString());
    EXPECT_EQ(place.label->geometry(), place.rect);
    EXPECT_EQ(place.label->text(), place.text);
    EXPECT_TRUE(place.label->wordWrap());
    // The wrapped text fits its fixed box.
    EXPECT_LE(place.label->heightForWidth(place.rect.width()), place.rect.height() + 2);
  }
  EXPECT_EQ(about.Label1->text(), "Tablesmith");
  EXPECT_EQ(about.Label2->text(), "Version 1.00");
  EXPECT_FALSE(about.Label3->text().isEmpty());
  EXPECT_EQ(about.Label5->text(), "Usage");
  EXPECT_EQ(about.Panel2->Color(), QColor(255, 255, 255));
  EXPECT_EQ(about.Panel4->Color(), QColor(192, 192, 192));
  EXPECT_EQ(about.BitBtn1->text(), "OK");
  EXPECT_TRUE(about.BitBtn1->isDefault());
  EXPECT_EQ(about.BitBtn1->geometry(), QRect(232, 12, 75, 25));
  // The three top-panel labels do not overlap.
  EXPECT_LE(about.Label1->geometry().right(), about.Label2->geometry().left());
  EXPECT_LE(about.Label2->geometry().right(), about.Label3->geometry().left());
}

TEST(AboutWindowTest, ResizingGivesTheChangeToTheMiddlePanel) {
  TFrmAbout about;
  about.show();
  about.resize(400, 360);
  QTest::qWait(10);
  EXPECT_EQ(about.Panel1->geometry(), QRect(0, 0, 400, 41));
  EXPECT_EQ(about.Panel3->geometry(), QRect(0, 314, 400, 46));
  EXPECT_EQ(about.Panel2->geometry(), QRect(0, 41, 400, 273));
  EXPECT_EQ(about.Label9->geometry(), QRect(16, 144, 293, 41));
}

TEST(AboutWindowTest, ClosesWithOkEnterOrTheCloseBoxAndShowsAgainUnchanged) {
  TFrmAbout about;
  const QString before = about.Label4->text();
  for (int way = 0; way < 3; ++way) {
    SCOPED_TRACE(way);
    QTimer::singleShot(20, [&] {
      if (way == 0) QTest::mouseClick(about.BitBtn1, Qt::LeftButton);
      if (way == 1) QTest::keyClick(&about, Qt::Key_Return);
      if (way == 2) about.close();
    });
    about.exec();
    EXPECT_FALSE(about.isVisible());
    EXPECT_EQ(about.Label4->text(), before);
    EXPECT_EQ(about.size(), QSize(322, 298));
  }
}

TEST(AboutWindowTest, EscLeavesTheWindowOpen) {
  TFrmAbout about;
  about.show();
  // The key reaches the focused OK button first, which passes it on.
  QTest::keyClick(about.BitBtn1, Qt::Key_Escape);
  EXPECT_TRUE(about.isVisible());
  QTest::keyClick(about.BitBtn1, Qt::Key_Return);
  EXPECT_FALSE(about.isVisible());
}

}  // namespace
