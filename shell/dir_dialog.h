// TDirDialog: picks the backup's destination folder in the folder browser.
//
// The main window holds one instance from its activation to the end of the
// program. FDirectory keeps the folder to preselect from one browse to the
// next.
#pragma once

#include <QString>
#include <cstdint>

class TDirDialog {
 public:
  std::uint32_t FWnd = 0;  // the browse dialog's window while a browse runs
  QString FTitle;          // the instruction above the folder tree
  QString FDirectory;      // the folder to preselect, then the one chosen
};
