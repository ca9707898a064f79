// TDirDialog: picks the backup's destination folder in the folder browser.
//
// A plain object around the shell's browse-for-folder dialog. The browse is
// rooted at the computer (the file-system root and the mounted volumes),
// lets only folders with a file-system path be confirmed, preselects
// FDirectory and follows the folder the user highlights. The main window
// holds one instance from its activation to the end of the program.
#pragma once

#include <QString>
#include <cstdint>

#include "platform/shellapi/shellapi.h"

class TDirDialog {
 public:
  // Runs the browse, modal, owned by the active window. True when the user
  // confirmed a folder and its path could be read; FDirectory then holds
  // that path exactly as the browse gives it. False when the computer's
  // folder or the shell's allocator cannot be had (no dialog is shown), on
  // Cancel (FDirectory keeps the folder last highlighted), or when the
  // confirmed item has no path. Every item list obtained is freed and the
  // allocator released on every way out, in the order: the returned list,
  // the root list, the allocator.
  bool Execute();

  // The browse dialog's window while a browse runs, set when the dialog
  // reports that it is initialised; 0 at all other times.
  std::uint32_t FWnd = 0;
  // The instruction text above the folder tree; set before each browse.
  QString FTitle;
  // On entry to a browse, the folder to preselect (empty: the process's
  // current directory); during a browse, the last highlighted folder that has
  // a file-system path; after a confirmed browse, the chosen path. It keeps
  // its value from one browse to the next.
  QString FDirectory;
};

// The browse callback; `data` is the TDirDialog. BFFM_INITIALIZED records
// the dialog's window, fills an empty FDirectory with the current directory,
// removes one trailing "/" (the root "/" stays whole) and asks the dialog to
// highlight FDirectory. BFFM_SELCHANGED copies the highlighted item's path
// into FDirectory when it has one. Any exception raised while handling
// either message is shown in the plain message box, and the dialog goes on.
// Returns 0 for every message.
int BrowseCallback(shellapi::HWND wnd, shellapi::UINT msg, shellapi::LPARAM param,
                   shellapi::LPARAM data);
