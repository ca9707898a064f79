// A model of the shell's folder-browse interface, as TDirDialog drives it.
//
// The names and shapes follow the shell's own: item identifier lists, the
// shell's task allocator (IMalloc), the special folder of the computer
// (CSIDL_DRIVES), the browse-for-folder dialog with its callback, path
// conversion, the active window and messages to the browse dialog.
//
// Item identifier lists are opaque blocks from the task allocator. A list
// names either a file-system folder (it carries the folder's path) or "the
// computer", the root above the file-system root and the mounted volumes,
// which has no path. Every list handed out must be freed exactly once, with
// IMalloc::Free or ILFree.
//
// Windows are known by 32-bit handles that map to QWidget* (HandleOf,
// WindowOf). Everything runs on the GUI thread.
//
// For tests, the allocator keeps a log of what it hands out and takes back,
// and the shell can be made to fail (InjectedFaults).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class QWidget;

namespace shellapi {

using HWND = std::uint32_t;
using UINT = std::uint32_t;
using BOOL = int;
using HRESULT = std::int32_t;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
inline constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);

// Paths are at most this many characters; buffers hold one more for the null.
inline constexpr std::size_t MAX_PATH = 260;

// The computer with its drives: here the file-system root and the volumes.
inline constexpr int CSIDL_DRIVES = 17;

// Browse flags: only folders with a file-system path can be confirmed.
inline constexpr UINT BIF_RETURNONLYFSDIRS = 0x0001;

// Messages to the browse callback.
inline constexpr UINT BFFM_INITIALIZED = 1;  // lParam 0; sent once, before the dialog shows
inline constexpr UINT BFFM_SELCHANGED = 2;   // lParam: the highlighted item's list (dialog-owned)

// Message to the browse dialog: highlight a folder. wParam non-zero: lParam
// is a null-terminated path; zero: lParam is an item identifier list.
inline constexpr UINT BFFM_SETSELECTIONA = 1126;

struct ITEMIDLIST;  // opaque
using LPITEMIDLIST = ITEMIDLIST*;
using LPCITEMIDLIST = const ITEMIDLIST*;

// The browse callback: dialog window, message, message parameter, callback data.
using BFFCALLBACK = int (*)(HWND wnd, UINT msg, LPARAM param, LPARAM data);

struct BROWSEINFOA {
  HWND hwndOwner = 0;            // the dialog's owner window, or 0
  LPCITEMIDLIST pidlRoot = nullptr;  // the tree's root; null for the computer
  char* pszDisplayName = nullptr;    // MAX_PATH + 1 chars; receives the chosen item's name
  const char* lpszTitle = nullptr;   // the text above the tree
  UINT ulFlags = 0;
  BFFCALLBACK lpfn = nullptr;
  LPARAM lParam = 0;  // handed to every callback
  int iImage = 0;     // output, not set by this model
};

// The shell's task allocator. Reference counted: SHGetMalloc adds a
// reference, Release drops one.
class IMalloc {
 public:
  // A block of `size` bytes, or null when out of memory.
  void* Alloc(std::size_t size);
  // Frees a block from Alloc, or an item identifier list. Null is ignored.
  void Free(void* block);
  std::uint32_t AddRef();
  std::uint32_t Release();

 private:
  friend IMalloc& TaskAllocator();
  IMalloc() = default;
};

// Fills *list with the special folder's list (to be freed by the caller).
// Only CSIDL_DRIVES is known. On failure *list is null and the result is
// not S_OK.
HRESULT SHGetSpecialFolderLocation(HWND owner, int folder, LPITEMIDLIST* list);

// Fills *malloc with the task allocator and adds a reference. On failure
// *malloc is null and the result is not S_OK.
HRESULT SHGetMalloc(IMalloc** malloc);

// Runs the browse dialog, modal, owned by info->hwndOwner. Returns a new
// list for the confirmed folder (the caller frees it), or null on Cancel.
// The callback gets BFFM_INITIALIZED once before the dialog shows, and
// BFFM_SELCHANGED each time the highlight moves.
LPITEMIDLIST SHBrowseForFolderA(BROWSEINFOA* info);

// Writes the list's file-system path and a null into `path` (MAX_PATH + 1
// chars) and returns non-zero. Returns 0, with an empty `path`, for a list without a path (the
// computer) or a path longer than MAX_PATH.
BOOL SHGetPathFromIDListA(LPCITEMIDLIST list, char* path);

// Frees a list without an allocator reference. Null is ignored.
void ILFree(LPITEMIDLIST list);

// The active window of the application, or 0.
HWND GetActiveWindow();

// Sends a message to a window. The browse dialog answers BFFM_SETSELECTIONA;
// anything else, or an unknown window, gives 0.
LRESULT SendMessageA(HWND wnd, UINT msg, WPARAM wparam, LPARAM lparam);

// The handle of a window, made on first use; 0 for null. WindowOf gives the
// window back, or null once it is gone.
HWND HandleOf(QWidget* window);
QWidget* WindowOf(HWND wnd);

// Lists made and read inside the shell layer.
// A new list for `path`; an empty path names the computer.
LPITEMIDLIST MakeItemList(const std::string& path);
// True and the path when the list names a file-system folder.
bool ItemListPath(LPCITEMIDLIST list, std::string* path);

// What the task allocator has seen, for tests and diagnostics. The log
// holds one line per event: "list <what>" when a list is made, "free
// <what>" and "ilfree <what>" when one is freed, "addref" and "release" for
// allocator references, "bad free" for a block it never handed out. <what>
// is a list's path, "(computer)", or "block".
std::size_t LiveBlocks();
int AllocatorReferences();
const std::vector<std::string>& AllocatorLog();
void ClearAllocatorLog();

// Failures the shell can be made to show.
struct Faults {
  bool special_folder_fails = false;  // SHGetSpecialFolderLocation fails
  bool malloc_unavailable = false;    // SHGetMalloc fails
  // Runs at the start of every SHGetPathFromIDListA; may throw.
  std::function<void()> on_path_conversion;
};
Faults& InjectedFaults();

}  // namespace shellapi
