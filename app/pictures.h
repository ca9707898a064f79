// The window's pictures, drawn in the 16 colours of the classic palette.
#pragma once

#include <QIcon>
#include <QPixmap>

namespace app {

QIcon ProgramIcon();          // 32 x 32
QPixmap IndexGlyph();         // 17 x 17
QPixmap PackGlyph();          // 17 x 17
QPixmap BackupGlyph();        // 17 x 17
QPixmap StartGlyph();         // 32 x 16: enabled image, disabled image
QPixmap HelpGlyph();          // 20 x 20
QPixmap ExitGlyph();          // 16 x 16
QPixmap DestDirGlyph();       // 32 x 16: enabled image, disabled image
QPixmap OkGlyph();            // 16 x 16

}  // namespace app
