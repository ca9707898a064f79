#include <QApplication>
#include <QPointer>
#include <QPushButton>
#include <QStorageInfo>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/shellapi/browse_dialog.h"
#include "platform/shellapi/shellapi.h"

namespace {

namespace fs = std::filesystem;
using namespace shellapi;

QString Q(const fs::path& path) { return QString::fromStdString(path.string()); }

// What the callback heard, with the path of each highlighted item
// ("(computer)" for the item without one).
struct Heard {
  std::vector<std::string> messages;
  bool shown_at_init = true;
  std::string preselect;
  QWidget* window = nullptr;
};

int Record(HWND wnd, UINT msg, LPARAM param, LPARAM data) {
  auto* heard = reinterpret_cast<Heard*>(data);
  if (msg == BFFM_INITIALIZED) {
    heard->messages.push_back("init");
    heard->window = WindowOf(wnd);
    heard->shown_at_init = heard->window != nullptr && heard->window->isVisible();
    if (!heard->preselect.empty()) {
      SendMessageA(wnd, BFFM_SETSELECTIONA, 1, reinterpret_cast<LPARAM>(heard->preselect.c_str()));
    }
  } else if (msg == BFFM_SELCHANGED) {
    std::array<char, MAX_PATH + 1> path{};
    heard->messages.push_back(SHGetPathFromIDListA(reinterpret_cast<LPCITEMIDLIST>(param), path.data())
                                  ? std::string(path.data())
                                  : std::string("(computer)"));
  }
  return 0;
}

// Runs `script` on the browse dialog once it is shown; cancels it afterwards
// if the script left it open.
void OnBrowse(std::function<void(BrowseDialog&)> script) {
  auto* timer = new QTimer;
  QObject::connect(timer, &QTimer::timeout, [timer, script] {
    auto* dialog = qobject_cast<BrowseDialog*>(QApplication::activeModalWidget());
    if (dialog == nullptr || !dialog->isVisible()) return;
    timer->stop();
    timer->deleteLater();
    QPointer<BrowseDialog> alive(dialog);
    script(*dialog);
    if (alive && alive->isVisible()) alive->reject();
  });
  timer->start(5);
}

class BrowseDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tablesmith-shell-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    fs::create_directories(dir_ / "b" / "inner");
    fs::create_directories(dir_ / "A");
    fs::create_directories(dir_ / ".hidden" / "deeper");
    owner_.show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&owner_));
    ASSERT_EQ(SHGetSpecialFolderLocation(0, CSIDL_DRIVES, &root_), S_OK);
  }
  void TearDown() override {
    ILFree(root_);
    fs::remove_all(dir_);
    EXPECT_EQ(LiveBlocks(), 0u);
  }

  LPITEMIDLIST Browse(Heard& heard, char* display_name = nullptr) {
    BROWSEINFOA info;
    info.hwndOwner = GetActiveWindow();
    info.pidlRoot = root_;
    info.pszDisplayName = display_name;
    info.lpszTitle = "Pick one";
    info.ulFlags = BIF_RETURNONLYFSDIRS;
    info.lpfn = &Record;
    info.lParam = reinterpret_cast<LPARAM>(&heard);
    return SHBrowseForFolderA(&info);
  }

  fs::path dir_;
  QWidget owner_;
  LPITEMIDLIST root_ = nullptr;
};

TEST_F(BrowseDialogTest, TreeIsTheComputerWithTheRootAndTheVolumesListedOnDemand) {
  Heard heard;
  OnBrowse([&](BrowseDialog& dialog) {
    EXPECT_EQ(dialog.parentWidget(), &owner_);
    EXPECT_TRUE(dialog.isModal());
    QTreeWidget* tree = dialog.Tree();
    ASSERT_EQ(tree->topLevelItemCount(), 1);
    QTreeWidgetItem* computer = tree->topLevelItem(0);
    EXPECT_EQ(tree->currentItem(), computer);
    EXPECT_FALSE(dialog.OkButton()->isEnabled());
    ASSERT_GE(computer->childCount(), 1);
    EXPECT_EQ(computer->child(0)->text(0), "/");
    // Each volume once, each a folder; nothing listed below them yet.
    QSet<QString> volumes;
    for (int i = 0; i < computer->childCount(); ++i) {
      QTreeWidgetItem* volume = computer->child(i);
      const QString path = volume->data(0, Qt::UserRole).toString();
      SCOPED_TRACE(path.toStdString());
      EXPECT_FALSE(volumes.contains(path));
      volumes.insert(path);
      EXPECT_TRUE(QFileInfo(path).isDir());
      EXPECT_EQ(volume->childCount(), 0);
    }
    for (const QStorageInfo& mounted : QStorageInfo::mountedVolumes()) {
      if (mounted.isValid() && mounted.isReady() && QFileInfo(mounted.rootPath()).isDir()) {
        EXPECT_TRUE(volumes.contains(mounted.rootPath())) << mounted.rootPath().toStdString();
      }
    }
    // Expanding lists the subfolders, not the hidden ones, in name order.
    dialog.RequestSelection(Q(dir_));
    QTreeWidgetItem* folder = tree->currentItem();
    ASSERT_NE(folder, nullptr);
    EXPECT_EQ(folder->childCount(), 0);
    folder->setExpanded(true);
    ASSERT_EQ(folder->childCount(), 2);
    EXPECT_EQ(folder->child(0)->text(0), "A");
    EXPECT_EQ(folder->child(1)->text(0), "b");
    EXPECT_TRUE(dialog.OkButton()->isEnabled());
  });
  EXPECT_EQ(Browse(heard), nullptr);
  EXPECT_FALSE(heard.shown_at_init);
  EXPECT_EQ(heard.messages, (std::vector<std::string>{"init", "(computer)", dir_.string()}));
}

TEST_F(BrowseDialogTest, SetSelectionExpandsToTheFolderAndOkReturnsIt) {
  struct Case {
    std::string requested;
    std::string highlighted;  // empty: the computer stays highlighted
  };
  const std::vector<Case> cases = {
      {(dir_ / "b" / "inner").string(), (dir_ / "b" / "inner").string()},
      {(dir_ / ".hidden" / "deeper").string(), (dir_ / ".hidden" / "deeper").string()},
      {(dir_ / "b").string() + "/", (dir_ / "b").string()},
      {"/", "/"},
      {(dir_ / "missing").string(), ""},
      {"relative", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requested);
    Heard heard;
    heard.preselect = c.requested;
    OnBrowse([&](BrowseDialog& dialog) {
      EXPECT_EQ(dialog.CurrentPath().value_or("").toStdString(), c.highlighted);
      if (QTreeWidgetItem* item = dialog.Tree()->currentItem(); item->parent() != nullptr) {
        EXPECT_TRUE(item->parent()->isExpanded());
      }
      QTest::keyClick(dialog.Tree(), Qt::Key_Return);
    });
    std::array<char, MAX_PATH + 1> name{};
    LPITEMIDLIST chosen = Browse(heard, name.data());
    if (c.highlighted.empty()) {
      EXPECT_EQ(chosen, nullptr);  // OK is disabled on the computer
      EXPECT_EQ(heard.messages, (std::vector<std::string>{"init", "(computer)"}));
      continue;
    }
    ASSERT_NE(chosen, nullptr);
    std::array<char, MAX_PATH + 1> path{};
    EXPECT_TRUE(SHGetPathFromIDListA(chosen, path.data()));
    EXPECT_EQ(std::string(path.data()), c.highlighted);
    EXPECT_EQ(std::string(name.data()), c.highlighted == "/" ? "/" : fs::path(c.highlighted).filename().string());
    EXPECT_EQ(heard.messages, (std::vector<std::string>{"init", c.highlighted}));
    ILFree(chosen);
  }
}

TEST_F(BrowseDialogTest, HighlightMovesAreReportedEachTime) {
  Heard heard;
  heard.preselect = dir_.string();
  OnBrowse([&](BrowseDialog& dialog) {
    QTest::keyClick(dialog.Tree(), Qt::Key_Right);
    QTest::keyClick(dialog.Tree(), Qt::Key_Down);
    QTest::keyClick(dialog.Tree(), Qt::Key_Down);
    QTest::keyClick(dialog.Tree(), Qt::Key_Home);
    QTest::keyClick(dialog.Tree(), Qt::Key_Escape);
  });
  EXPECT_EQ(Browse(heard), nullptr);
  EXPECT_EQ(heard.messages,
            (std::vector<std::string>{"init", dir_.string(), (dir_ / "A").string(),
                                      (dir_ / "b").string(), "(computer)"}));
}

TEST(ShellApiTest, PathConversionAndListsAndAllocator) {
  std::array<char, MAX_PATH + 1> path{};
  path[0] = 'x';
  LPITEMIDLIST computer = nullptr;
  ASSERT_EQ(SHGetSpecialFolderLocation(0, CSIDL_DRIVES, &computer), S_OK);
  EXPECT_FALSE(SHGetPathFromIDListA(computer, path.data()));
  EXPECT_EQ(path[0], '\0');

  const std::string longest(MAX_PATH, 'p');
  LPITEMIDLIST fits = MakeItemList(longest);
  LPITEMIDLIST too_long = MakeItemList(longest + "p");
  EXPECT_TRUE(SHGetPathFromIDListA(fits, path.data()));
  EXPECT_EQ(std::string(path.data()), longest);
  EXPECT_FALSE(SHGetPathFromIDListA(too_long, path.data()));

  LPITEMIDLIST other = nullptr;
  EXPECT_NE(SHGetSpecialFolderLocation(0, 5, &other), S_OK);
  EXPECT_EQ(other, nullptr);

  IMalloc* malloc = nullptr;
  ASSERT_EQ(SHGetMalloc(&malloc), S_OK);
  EXPECT_EQ(AllocatorReferences(), 1);
  ClearAllocatorLog();
  malloc->Free(fits);
  malloc->Free(too_long);
  ILFree(computer);
  ILFree(computer);  // a second free is caught, not done
  void* block = malloc->Alloc(10);
  malloc->Free(block);
  malloc->Release();
  malloc->Release();
  EXPECT_EQ(AllocatorLog(), (std::vector<std::string>{"free " + longest, "free " + longest + "p",
                                                     "ilfree (computer)", "bad free",
                                                     "free block", "release", "bad release"}));
  EXPECT_EQ(AllocatorReferences(), 0);
  EXPECT_EQ(LiveBlocks(), 0u);

  InjectedFaults().malloc_unavailable = true;
  EXPECT_NE(SHGetMalloc(&malloc), S_OK);
  EXPECT_EQ(malloc, nullptr);
  InjectedFaults() = {};
}

TEST(ShellApiTest, HandlesMapToWindowsUntilTheyAreGone) {
  auto window = std::make_unique<QWidget>();
  const HWND handle = HandleOf(window.get());
  EXPECT_NE(handle, 0u);
  EXPECT_EQ(HandleOf(window.get()), handle);
  EXPECT_EQ(WindowOf(handle), window.get());
  EXPECT_EQ(HandleOf(nullptr), 0u);
  EXPECT_EQ(SendMessageA(handle, BFFM_SETSELECTIONA, 1, reinterpret_cast<LPARAM>("/")), 0);
  window.reset();
  EXPECT_EQ(WindowOf(handle), nullptr);
  EXPECT_EQ(SendMessageA(handle, BFFM_SETSELECTIONA, 1, reinterpret_cast<LPARAM>("/")), 0);
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  ::testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
