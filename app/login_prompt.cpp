#include "app/login_prompt.h"

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "platform/data/session.h"

namespace app {

bool AskLogin(const std::string& database_name, std::string& user_name, std::string& password) {
  QDialog dialog(QApplication::activeWindow());
  dialog.setObjectName("LoginDialog");
  dialog.setWindowTitle("Database Login");
  auto* layout = new QVBoxLayout(&dialog);
  layout->addWidget(new QLabel(QStringLiteral("Database: ") + QString::fromStdString(database_name)));
  auto* form = new QFormLayout;
  auto* user = new QLineEdit(QString::fromStdString(user_name));
  user->setObjectName("UserName");
  auto* secret = new QLineEdit;
  secret->setObjectName("Password");
  secret->setEchoMode(QLineEdit::Password);
  form->addRow("&User Name:", user);
  form->addRow("&Password:", secret);
  layout->addLayout(form);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
  buttons->button(QDialogButtonBox::Ok)->setText("OK");
  buttons->button(QDialogButtonBox::Cancel)->setText("Cancel");
  QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
  layout->addWidget(buttons);
  (user_name.empty() ? user : secret)->setFocus();
  if (dialog.exec() != QDialog::Accepted) return false;
  user_name = user->text().toStdString();
  password = secret->text().toStdString();
  return true;
}

void InstallLoginPrompt() { data::Session::Default().SetLoginHandler(&AskLogin); }

}  // namespace app
