// The window font: "MS Sans Serif" at 11 pixels (8 points at 96 dpi) where
// a font of that name can be had, else the system's sans serif at that size.
#pragma once

#include <QFont>
#include <QStringList>

namespace app {

// Font files tried, in order, for "MS Sans Serif".
QStringList WindowFontFiles();

// Loads the first of `files` that provides "MS Sans Serif" and returns the
// window font; without one, the system's sans serif.
QFont LoadWindowFont(const QStringList& files = WindowFontFiles());

}  // namespace app
