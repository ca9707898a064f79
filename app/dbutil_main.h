// TDBUtilForm: the main window.
//
// Map of the program:
//   app/          this window, the About window and the program start (Qt)
//   shell/        TDirDialog, the destination folder browser
//   maintenance/  the pack, reindex and backup runs and the engine interface
//   platform/ui   message boxes, the application object, hints, controls
//   platform/data Session, Database, Table and EDBEngineError over the engine
//   engine/       the table engine library
//
// The window owns its controls and the Database1 / Table1 components; the
// rules for modes and controls (UpdateControls), the alias selection and
// the Start hand-over live here. The runs do the work. Every handler runs
// through ui::Application::Guard, so its exceptions reach the error box.
#pragma once

#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QWidget>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/data/database.h"
#include "platform/data/table.h"
#include "platform/ui/controls.h"
#include "shell/dir_dialog.h"

class TDBUtilForm : public QWidget {
  Q_OBJECT

 public:
  explicit TDBUtilForm(QWidget* parent = nullptr);
  ~TDBUtilForm() override;

  // Components and controls, by the names the rest of the program uses.
  std::unique_ptr<data::Database> Database1;
  std::unique_ptr<data::Table> Table1;
  ui::Panel* Panel1;
  ui::SpeedButton* BtnIndex;
  ui::SpeedButton* BtnPack;
  ui::SpeedButton* BtnStart;
  ui::SpeedButton* BtnClose;
  ui::SpeedButton* BtnAbout;
  ui::StatusBar* StatusBar1;
  ui::Panel* Panel2;
  ui::Label* Label1;
  ui::Label* Label2;
  ui::ListBox* ListBox1;
  ui::ListBox* ListBox2;
  QLineEdit* Edit1;
  ui::Label* Label3;
  ui::Label* Label4;
  ui::Edit* EdtDesDir;
  ui::SpeedButton* BtnBackup;
  ui::SpeedButton* BtnDesDir;
  ui::Label* Label5;
  ui::Panel* Panel3;
  QProgressBar* ProgressBar1;
  ui::Label* Label6;

  void DisplayHint(QObject* sender);
  void BtnCloseClick(QObject* sender);
  void BtnStartClick(QObject* sender);
  void BtnPackClick(QObject* sender);
  void BtnIndexClick(QObject* sender);
  void ListBox1DblClick(QObject* sender);
  void FormActivate(QObject* sender);
  // The pack (1) or reindex (0) run over FTableList.
  virtual void PackTables(std::uint8_t pack);
  void BtnAboutClick(QObject* sender);
  void BtnBackupClick(QObject* sender);
  void BtnDesDirClick(QObject* sender);
  void UpdateControls();
  // The backup run over FTableList into EdtDesDir's directory.
  virtual void BackupTables();

  // The About window that Help shows; set by the program start.
  void SetAboutWindow(QWidget* about) { about_ = about; }

  // State, for the runs and for tests.
  std::vector<std::string>* TableList() const { return FTableList.get(); }
  std::uint8_t Reindex() const { return FReindex; }
  std::uint8_t Pack() const { return FPack; }
  std::uint8_t Backup() const { return FBackup; }
  TDirDialog* DirDialog() const { return FDirDialog.get(); }
  bool Activated() const { return activated_; }
  bool Running() const { return running_; }
  // True when Exit was asked for during a run: the window closes when the
  // run returns, and the run stops before its next table.
  bool ClosePending() const { return close_pending_; }

  // Centres the window on the primary screen.
  void CenterOnScreen();

 protected:
  bool event(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

  std::unique_ptr<std::vector<std::string>> FTableList;
  std::uint8_t FReindex = 0;
  std::uint8_t FPack = 0;
  std::uint8_t FBackup = 0;
  std::unique_ptr<TDirDialog> FDirDialog;

 private:
  void CreateControls();
  void Connect(ui::SpeedButton* button, void (TDBUtilForm::*handler)(QObject*));
  bool TablesListed() const { return ListBox2->count() > 0; }

  QWidget* about_ = nullptr;
  bool activated_ = false;
  bool running_ = false;
  bool close_pending_ = false;
};
