#include "shell/dir_dialog.h"

#include <QByteArray>
#include <QFile>
#include <array>
#include <exception>
#include <filesystem>

#include "platform/exception.h"
#include "platform/ui/message_box.h"

namespace {

using Buffer = std::array<char, shellapi::MAX_PATH + 1>;

// Runs `action` on the way out of a scope.
template <typename Action>
class OnExit {
 public:
  explicit OnExit(Action action) : action_(std::move(action)) {}
  ~OnExit() { action_(); }
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;

 private:
  Action action_;
};

// Shows the message of whatever the current exception is in the plain box.
// Nothing escapes: the box runs inside the shell's dialog.
void ShowCurrentException() noexcept {
  try {
    try {
      throw;
    } catch (const platform::Exception& error) {
      ui::ShowMessage(QString::fromStdString(error.Message()));
    } catch (const std::exception& error) {
      ui::ShowMessage(QString::fromLocal8Bit(error.what()));
    } catch (...) {
      ui::ShowMessage(QStringLiteral("Unknown failure"));
    }
  } catch (...) {
    // The box itself failed; there is nowhere left to report it.
  }
}

void Initialized(TDirDialog& dialog, shellapi::HWND wnd) {
  dialog.FWnd = wnd;
  if (dialog.FDirectory.isEmpty()) {
    // std::filesystem reports a current directory that is gone by throwing.
    dialog.FDirectory = QFile::decodeName(std::filesystem::current_path().native().c_str());
  }
  // The root "/" has no shorter form, so it is kept whole.
  if (dialog.FDirectory.size() > 1 && dialog.FDirectory.endsWith(u'/')) dialog.FDirectory.chop(1);
  if (!dialog.FDirectory.isEmpty() && dialog.FWnd != 0) {
    const QByteArray path = QFile::encodeName(dialog.FDirectory);
    shellapi::SendMessageA(dialog.FWnd, shellapi::BFFM_SETSELECTIONA, ~shellapi::WPARAM{0},
                           reinterpret_cast<shellapi::LPARAM>(path.constData()));
  }
}

void SelectionChanged(TDirDialog& dialog, shellapi::LPARAM param) {
  Buffer path{};
  if (shellapi::SHGetPathFromIDListA(reinterpret_cast<shellapi::LPCITEMIDLIST>(param), path.data())) {
    dialog.FDirectory = QFile::decodeName(path.data());
  }
}

}  // namespace

int BrowseCallback(shellapi::HWND wnd, shellapi::UINT msg, shellapi::LPARAM param,
                   shellapi::LPARAM data) {
  auto* dialog = reinterpret_cast<TDirDialog*>(data);
  if (dialog == nullptr) return 0;
  if (msg == shellapi::BFFM_INITIALIZED) {
    try {
      Initialized(*dialog, wnd);
    } catch (...) {
      ShowCurrentException();
    }
  } else if (msg == shellapi::BFFM_SELCHANGED) {
    try {
      SelectionChanged(*dialog, param);
    } catch (...) {
      ShowCurrentException();
    }
  }
  return 0;
}

bool TDirDialog::Execute() {
  bool result = false;
  shellapi::LPITEMIDLIST root = nullptr;
  if (shellapi::SHGetSpecialFolderLocation(FWnd, shellapi::CSIDL_DRIVES, &root) != shellapi::S_OK) {
    return false;
  }
  shellapi::IMalloc* malloc = nullptr;
  if (shellapi::SHGetMalloc(&malloc) != shellapi::S_OK || malloc == nullptr) {
    // Without the allocator the root list goes back to the shell directly.
    shellapi::ILFree(root);
    return false;
  }
  // Declared in reverse order of release: the allocator goes last.
  const OnExit release_malloc([malloc] { malloc->Release(); });
  const OnExit free_root([malloc, root] { malloc->Free(root); });

  Buffer buffer{};
  shellapi::BROWSEINFOA info;
  info.hwndOwner = shellapi::GetActiveWindow();
  info.pidlRoot = root;
  info.pszDisplayName = buffer.data();
  const QByteArray title = FTitle.toLocal8Bit();
  info.lpszTitle = title.constData();
  info.ulFlags = shellapi::BIF_RETURNONLYFSDIRS;
  info.lpfn = &BrowseCallback;
  info.lParam = reinterpret_cast<shellapi::LPARAM>(this);

  shellapi::LPITEMIDLIST chosen = nullptr;
  {
    const OnExit forget_window([this] { FWnd = 0; });
    chosen = shellapi::SHBrowseForFolderA(&info);
  }
  if (chosen != nullptr) {
    const OnExit free_chosen([malloc, chosen] { malloc->Free(chosen); });
    if (shellapi::SHGetPathFromIDListA(chosen, buffer.data())) {
      FDirectory = QFile::decodeName(buffer.data());
      result = true;
    }
  }
  return result;
}
