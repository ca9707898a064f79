// The login dialog that the default session shows before a database whose
// alias names a USER NAME connects.
#pragma once

#include <string>

namespace app {

// Asks for user name and password; false on Cancel.
bool AskLogin(const std::string& database_name, std::string& user_name, std::string& password);

// Makes AskLogin the default session's login handler.
void InstallLoginPrompt();

}  // namespace app
