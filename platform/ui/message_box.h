// Modal message boxes.
//
// Four types, captioned "Warning", "Error", "Information" and "Confirm",
// each with the system's icon for its type. Buttons: OK alone, or Yes and
// No ("OK", "&Yes", "&No"). Enter presses the default button (Yes, or OK
// alone) and Esc the cancel button (No, or OK). Closing the box by its close
// button answers neither Yes nor No (mrNone). A single CR in the text is a
// line break. Boxes open centred on the screen.
#pragma once

#include <QString>

class QWidget;

namespace ui {

enum class MsgDlgType { mtWarning, mtError, mtInformation, mtConfirmation };
enum class MsgDlgButtons { mbOK, mbYesNo };
enum class ModalResult { mrNone, mrOk, mrYes, mrNo };

ModalResult MessageDlg(const QString& text, MsgDlgType type, MsgDlgButtons buttons);

// The plain box: no icon, OK, the application's title as caption.
void ShowMessage(const QString& text);

// The application's error box: error icon, OK, `caption`.
void ShowErrorBox(const QString& text, const QString& caption);

// Object name of every box, and the property holding its raw text, so that
// tests can find and read an open box.
inline constexpr char kMessageBoxObjectName[] = "MessageBox";
inline constexpr char kMessageTextProperty[] = "messageText";

}  // namespace ui
