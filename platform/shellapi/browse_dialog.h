// The browse-for-folder dialog behind SHBrowseForFolderA.
//
// A modal dialog, owned by the window it is given, that shows the browse
// title above a folder tree and OK / Cancel. The tree's root is "the
// computer" (no path), with the file-system root "/" and the mounted volumes
// beneath it; folders are listed when they are first expanded. With
// BIF_RETURNONLYFSDIRS, OK is enabled only while the highlighted item has a
// file-system path.
//
// The callback gets BFFM_INITIALIZED once, before the dialog is shown, and
// BFFM_SELCHANGED with a list for the highlighted item each time the
// highlight moves (the list is freed when the callback returns).
//
// Object names, for tests: the dialog "BrowseForFolder", its parts "Title",
// "FolderTree", "OK" and "Cancel".
#pragma once

#include <QDialog>
#include <QString>
#include <QStringList>
#include <optional>

#include "platform/shellapi/shellapi.h"

class QLabel;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace shellapi {

class BrowseDialog : public QDialog {
  Q_OBJECT

 public:
  BrowseDialog(QWidget* owner, const BROWSEINFOA& info);
  ~BrowseDialog() override;

  // Sends BFFM_INITIALIZED, runs the dialog and returns a new list for the
  // confirmed item (the caller frees it), or null on Cancel.
  LPITEMIDLIST Run();

  // A set-selection request: expands the tree down to the folder at `path`
  // and highlights it. Nothing happens when no folder is there. Requests
  // are remembered in SelectionRequests().
  void RequestSelection(const QString& path);
  const QStringList& SelectionRequests() const { return requests_; }

  HWND Handle() const { return handle_; }
  // The highlighted item's path; no value for the computer or no highlight.
  std::optional<QString> CurrentPath() const;
  // The item for `path` if the tree already holds it.
  QTreeWidgetItem* FindItem(const QString& path) const;

  QTreeWidget* Tree() const { return tree_; }
  QPushButton* OkButton() const { return ok_; }
  QPushButton* CancelButton() const { return cancel_; }
  QLabel* TitleLabel() const { return title_; }

 private:
  QTreeWidgetItem* AddFolder(QTreeWidgetItem* parent, const QString& text, const QString& path);
  void AddVolumes(QTreeWidgetItem* computer);
  // Lists the subfolders of `item` once.
  void Populate(QTreeWidgetItem* item);
  QTreeWidgetItem* ChildNamed(QTreeWidgetItem* item, const QString& name);
  QTreeWidgetItem* VolumeFor(const QString& path) const;
  void HighlightChanged(QTreeWidgetItem* current);

  BROWSEINFOA info_;
  HWND handle_ = 0;
  QLabel* title_;
  QTreeWidget* tree_;
  QPushButton* ok_;
  QPushButton* cancel_;
  QTreeWidgetItem* root_ = nullptr;
  QStringList requests_;
};

}  // namespace shellapi
