// TFrmAbout: the About window. Created once, hidden; Help shows it modally.
#pragma once

#include <QDialog>
#include <QLabel>

#include "platform/ui/controls.h"

class QPushButton;

class TFrmAbout : public QDialog {
  Q_OBJECT

 public:
  explicit TFrmAbout(QWidget* parent = nullptr);

  ui::Panel* Panel1;
  QLabel* Label1;
  QLabel* Label2;
  QLabel* Label3;
  ui::Panel* Panel2;
  QLabel* Label4;
  QLabel* Label5;
  QLabel* Label6;
  QLabel* Label7;
  QLabel* Label9;
  QLabel* Label10;
  ui::Panel* Panel3;
  QPushButton* BitBtn1;
  ui::Panel* Panel4;
  QLabel* Label8;

  void BitBtn1Click(QObject* sender);

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
};

// The text of Label3: the version and the day it was built.
QString BuildLine();
