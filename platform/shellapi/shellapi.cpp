#include "platform/shellapi/shellapi.h"

#include <QApplication>
#include <QFile>
#include <QPointer>
#include <QWidget>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "platform/shellapi/browse_dialog.h"

namespace shellapi {

// An item identifier list, as this model lays it out in its block:
//   OFFSET  SIZE  DESCRIPTION
//   0       4     magic kListMagic
//   4       4     path length n in bytes; 0 for the computer
//   8       n+1   the path and a null
struct ListHeader {
  std::uint32_t magic;
  std::uint32_t length;
};

namespace {

constexpr std::uint32_t kListMagic = 0x4C495354;  // "LIST"

// Block addresses are kept disguised, so that a leak checker still reports
// a block that only this table remembers.
constexpr std::uintptr_t kDisguise = 0xA5A5A5A5u;

struct AllocatorState {
  std::unordered_map<std::uintptr_t, std::size_t> live;  // disguised address -> size
  int references = 0;
  std::vector<std::string> log;
};

AllocatorState& State() {
  static AllocatorState state;
  return state;
}

std::uintptr_t Key(const void* block) { return reinterpret_cast<std::uintptr_t>(block) ^ kDisguise; }

std::string Describe(const void* block, std::size_t size) {
  if (size < sizeof(ListHeader)) return "block";
  const auto* header = static_cast<const ListHeader*>(block);
  if (header->magic != kListMagic) return "block";
  if (header->length == 0) return "(computer)";
  return std::string(static_cast<const char*>(block) + sizeof(ListHeader), header->length);
}

// Takes a block back; false when the allocator never handed it out.
bool TakeBack(void* block, const char* how) {
  AllocatorState& state = State();
  const auto found = state.live.find(Key(block));
  if (found == state.live.end()) {
    state.log.push_back("bad free");
    return false;
  }
  state.log.push_back(std::string(how) + " " + Describe(block, found->second));
  state.live.erase(found);
  std::free(block);
  return true;
}

struct WindowRegistry {
  std::unordered_map<HWND, QPointer<QWidget>> windows;
  HWND next = 0x10000;
};

WindowRegistry& Windows() {
  static WindowRegistry registry;
  return registry;
}

constexpr char kHandleProperty[] = "shellapiHandle";

}  // namespace

IMalloc& TaskAllocator() {
  static IMalloc allocator;
  return allocator;
}

void* IMalloc::Alloc(std::size_t size) {
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block != nullptr) State().live.emplace(Key(block), size);
  return block;
}

void IMalloc::Free(void* block) {
  if (block != nullptr) TakeBack(block, "free");
}

std::uint32_t IMalloc::AddRef() {
  AllocatorState& state = State();
  state.log.push_back("addref");
  return static_cast<std::uint32_t>(++state.references);
}

std::uint32_t IMalloc::Release() {
  AllocatorState& state = State();
  if (state.references == 0) {
    state.log.push_back("bad release");
    return 0;
  }
  state.log.push_back("release");
  return static_cast<std::uint32_t>(--state.references);
}

LPITEMIDLIST MakeItemList(const std::string& path) {
  void* block = TaskAllocator().Alloc(sizeof(ListHeader) + path.size() + 1);
  if (block == nullptr) return nullptr;
  auto* header = static_cast<ListHeader*>(block);
  header->magic = kListMagic;
  header->length = static_cast<std::uint32_t>(path.size());
  char* text = static_cast<char*>(block) + sizeof(ListHeader);
  std::memcpy(text, path.data(), path.size());
  text[path.size()] = '\0';
  State().log.push_back("list " + Describe(block, sizeof(ListHeader) + path.size() + 1));
  return static_cast<LPITEMIDLIST>(block);
}

bool ItemListPath(LPCITEMIDLIST list, std::string* path) {
  if (list == nullptr) return false;
  const auto* header = reinterpret_cast<const ListHeader*>(list);
  if (header->magic != kListMagic || header->length == 0) return false;
  path->assign(reinterpret_cast<const char*>(list) + sizeof(ListHeader), header->length);
  return true;
}

HRESULT SHGetSpecialFolderLocation(HWND /*owner*/, int folder, LPITEMIDLIST* list) {
  if (list == nullptr) return E_INVALIDARG;
  *list = nullptr;
  if (InjectedFaults().special_folder_fails) return E_FAIL;
  if (folder != CSIDL_DRIVES) return E_INVALIDARG;
  *list = MakeItemList(std::string());
  return *list != nullptr ? S_OK : E_OUTOFMEMORY;
}

HRESULT SHGetMalloc(IMalloc** malloc) {
  if (malloc == nullptr) return E_INVALIDARG;
  *malloc = nullptr;
  if (InjectedFaults().malloc_unavailable) return E_FAIL;
  IMalloc& allocator = TaskAllocator();
  allocator.AddRef();
  *malloc = &allocator;
  return S_OK;
}

LPITEMIDLIST SHBrowseForFolderA(BROWSEINFOA* info) {
  if (info == nullptr) return nullptr;
  BrowseDialog dialog(WindowOf(info->hwndOwner), *info);
  return dialog.Run();
}

BOOL SHGetPathFromIDListA(LPCITEMIDLIST list, char* path) {
  if (const auto& fault = InjectedFaults().on_path_conversion) fault();
  if (path == nullptr) return 0;
  path[0] = '\0';
  std::string text;
  if (!ItemListPath(list, &text) || text.size() > MAX_PATH) return 0;
  std::memcpy(path, text.c_str(), text.size() + 1);
  return 1;
}

void ILFree(LPITEMIDLIST list) {
  if (list != nullptr) TakeBack(list, "ilfree");
}

HWND GetActiveWindow() { return HandleOf(QApplication::activeWindow()); }

LRESULT SendMessageA(HWND wnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  auto* dialog = qobject_cast<BrowseDialog*>(WindowOf(wnd));
  if (dialog == nullptr) return 0;
  if (msg == BFFM_SETSELECTIONA) {
    if (wparam != 0) {
      const char* path = reinterpret_cast<const char*>(lparam);
      dialog->RequestSelection(path != nullptr ? QFile::decodeName(path) : QString());
    } else {
      std::string path;
      ItemListPath(reinterpret_cast<LPCITEMIDLIST>(lparam), &path);
      dialog->RequestSelection(QFile::decodeName(path.c_str()));
    }
  }
  return 0;
}

HWND HandleOf(QWidget* window) {
  if (window == nullptr) return 0;
  const QVariant known = window->property(kHandleProperty);
  if (known.isValid()) return known.value<HWND>();
  WindowRegistry& registry = Windows();
  const HWND handle = registry.next++;
  registry.windows.emplace(handle, window);
  window->setProperty(kHandleProperty, QVariant::fromValue(handle));
  QObject::connect(window, &QObject::destroyed, [handle] { Windows().windows.erase(handle); });
  return handle;
}

QWidget* WindowOf(HWND wnd) {
  const WindowRegistry& registry = Windows();
  const auto found = registry.windows.find(wnd);
  return found != registry.windows.end() ? found->second.data() : nullptr;
}

std::size_t LiveBlocks() { return State().live.size(); }

int AllocatorReferences() { return State().references; }

const std::vector<std::string>& AllocatorLog() { return State().log; }

void ClearAllocatorLog() { State().log.clear(); }

Faults& InjectedFaults() {
  static Faults faults;
  return faults;
}

}  // namespace shellapi
