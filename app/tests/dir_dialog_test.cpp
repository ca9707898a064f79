#include <QApplication>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <gtest/gtest.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>

#include "app/dbutil_main.h"
#include "app/tests/gui_test_support.h"
#include "platform/exception.h"
#include "platform/shellapi/browse_dialog.h"
#include "platform/shellapi/shellapi.h"
#include "platform/ui/message_box.h"
#include "shell/dir_dialog.h"

namespace {

namespace fs = std::filesystem;
using shellapi::BrowseDialog;

constexpr char kTitle[] = "Select Destination Directory for copying Tables";

QString Q(const fs::path& path) { return QString::fromStdString(path.string()); }

// A plain or typed message box as the test saw it.
struct SeenBox {
  QString caption;
  QString text;
  bool has_icon;
};

// Answers message boxes (only those) with Enter, recording each.
class BoxWatcher {
 public:
  BoxWatcher() {
    QObject::connect(&timer_, &QTimer::timeout, [this] { Poll(); });
    timer_.start(5);
  }
  const std::vector<SeenBox>& Seen() const { return seen_; }
  void Forget() { seen_.clear(); }

 private:
  void Poll() {
    QWidget* box = QApplication::activeModalWidget();
    if (box == nullptr || !box->isVisible() || box->objectName() != ui::kMessageBoxObjectName ||
        box->property("answered").toBool()) {
      return;
    }
    box->setProperty("answered", true);
    seen_.push_back({box->windowTitle(), box->property(ui::kMessageTextProperty).toString(),
                     box->findChild<QLabel*>("Image") != nullptr});
    QTest::keyClick(box, Qt::Key_Return);
  }
  QTimer timer_;
  std::vector<SeenBox> seen_;
};

// Runs one script on each browse dialog as it is shown, in order. A dialog
// that its script left open (or that has no script) is cancelled.
class BrowseDriver {
 public:
  using Script = std::function<void(BrowseDialog&)>;
  BrowseDriver() {
    QObject::connect(&timer_, &QTimer::timeout, [this] { Poll(); });
    timer_.start(5);
  }
  void Then(Script script) { scripts_.push_back(std::move(script)); }
  int Opened() const { return opened_; }

 private:
  void Poll() {
    auto* dialog = qobject_cast<BrowseDialog*>(QApplication::activeModalWidget());
    if (dialog == nullptr || !dialog->isVisible() || dialog->property("driven").toBool()) return;
    dialog->setProperty("driven", true);
    ++opened_;
    QPointer<BrowseDialog> alive(dialog);
    if (!scripts_.empty()) {
      Script script = std::move(scripts_.front());
      scripts_.pop_front();
      script(*dialog);
    }
    if (alive && alive->isVisible()) alive->reject();
  }
  QTimer timer_;
  std::deque<Script> scripts_;
  int opened_ = 0;
};

void Key(BrowseDialog& dialog, Qt::Key key) { QTest::keyClick(dialog.Tree(), key); }

std::vector<std::string> LogTail(std::size_t count) {
  const std::vector<std::string>& log = shellapi::AllocatorLog();
  return {log.end() - static_cast<std::ptrdiff_t>(std::min(count, log.size())), log.end()};
}

class DirDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shellapi::InjectedFaults() = {};
    shellapi::ClearAllocatorLog();
    dest_ = dir_.Path() / "dest";
    fs::create_directories(dest_ / "alpha");
    fs::create_directories(dest_ / "beta");
    fs::create_directory(dir_.Path() / "demo");
    test::WriteSmallDbase(dir_.Path() / "demo" / "PARTS.DBF");
    test::UseAliases(dir_.Path(), "[DEMO]\nPATH=" + (dir_.Path() / "demo").string() + "\n");
    saved_cwd_ = fs::current_path();
    fs::current_path(dest_);
  }

  void TearDown() override {
    form_.reset();
    QApplication::processEvents();
    fs::current_path(saved_cwd_);
    shellapi::InjectedFaults() = {};
    // Every list and allocator reference that a browse took is given back.
    EXPECT_EQ(shellapi::LiveBlocks(), 0u);
    EXPECT_EQ(shellapi::AllocatorReferences(), 0);
  }

  // Shows the window, closes its warning, chooses Backup and lists DEMO's
  // tables, so that DestDir is enabled.
  TDBUtilForm& ShowInBackupMode() {
    form_ = std::make_unique<TDBUtilForm>();
    form_->show();
    EXPECT_TRUE(QTest::qWaitForWindowActive(form_.get()));
    EXPECT_TRUE(QTest::qWaitFor([&] { return boxes_.Seen().size() == 1; }));
    EXPECT_TRUE(QTest::qWaitFor([] { return QApplication::activeModalWidget() == nullptr; }));
    boxes_.Forget();  // the activation warning
    // The offscreen platform does not hand the activation back by itself.
    form_->activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(form_.get()));
    Click(form_->BtnBackup);
    ui::ListBox* list = form_->ListBox1;
    const QPoint point = list->visualItemRect(list->item(0)).center();
    QTest::mousePress(list->viewport(), Qt::LeftButton, Qt::NoModifier, point);
    QTest::mouseRelease(list->viewport(), Qt::LeftButton, Qt::NoModifier, point);
    QTest::mouseDClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, point);
    QTest::mouseRelease(list->viewport(), Qt::LeftButton, Qt::NoModifier, point);
    EXPECT_TRUE(form_->BtnDesDir->isEnabled());
    return *form_;
  }

  void Click(ui::SpeedButton* button) {
    QTest::mouseClick(button, Qt::LeftButton, Qt::NoModifier, button->rect().center());
  }

  test::TempDir dir_;
  fs::path dest_;
  fs::path saved_cwd_;
  BoxWatcher boxes_;
  BrowseDriver browse_;
  std::unique_ptr<TDBUtilForm> form_;
};

TEST_F(DirDialogTest, FirstBrowseOpensOnCurrentDirectoryAndOkFillsDestination) {
  TDBUtilForm& form = ShowInBackupMode();
  browse_.Then([&](BrowseDialog& dialog) {
    EXPECT_EQ(dialog.TitleLabel()->text(), kTitle);
    EXPECT_EQ(dialog.parentWidget(), &form);
    EXPECT_TRUE(dialog.isModal());
    EXPECT_EQ(form.DirDialog()->FWnd, dialog.Handle());
    EXPECT_EQ(dialog.SelectionRequests(), QStringList{Q(dest_)});
    EXPECT_EQ(dialog.CurrentPath(), Q(dest_));
    Key(dialog, Qt::Key_Right);  // expand
    Key(dialog, Qt::Key_Down);
    EXPECT_EQ(dialog.CurrentPath(), Q(dest_ / "alpha"));
    EXPECT_EQ(form.DirDialog()->FDirectory, Q(dest_ / "alpha"));
    Key(dialog, Qt::Key_Return);
  });
  Click(form.BtnDesDir);
  EXPECT_EQ(browse_.Opened(), 1);
  EXPECT_EQ(form.EdtDesDir->text(), Q(dest_ / "alpha"));
  EXPECT_EQ(form.DirDialog()->FDirectory, Q(dest_ / "alpha"));
  EXPECT_EQ(form.DirDialog()->FTitle, kTitle);
  EXPECT_EQ(form.DirDialog()->FWnd, 0u);
  EXPECT_TRUE(boxes_.Seen().empty());
  // The returned list, then the root list, then the allocator.
  const std::string chosen = (dest_ / "alpha").string();
  EXPECT_EQ(LogTail(4), (std::vector<std::string>{"list " + chosen, "free " + chosen,
                                                  "free (computer)", "release"}));
}

TEST_F(DirDialogTest, CancelKeepsDestinationButNextBrowseStartsAtLastHighlight) {
  TDBUtilForm& form = ShowInBackupMode();
  form.EdtDesDir->setText("/typed/by/hand");
  browse_.Then([&](BrowseDialog& dialog) {
    Key(dialog, Qt::Key_Right);
    Key(dialog, Qt::Key_Down);
    Key(dialog, Qt::Key_Down);
    EXPECT_EQ(dialog.CurrentPath(), Q(dest_ / "beta"));
    Key(dialog, Qt::Key_Escape);
  });
  Click(form.BtnDesDir);
  EXPECT_EQ(form.EdtDesDir->text(), "/typed/by/hand");
  EXPECT_EQ(form.DirDialog()->FDirectory, Q(dest_ / "beta"));
  EXPECT_EQ(LogTail(2), (std::vector<std::string>{"free (computer)", "release"}));

  // The typed text does not flow back: the next browse starts at "beta".
  browse_.Then([&](BrowseDialog& dialog) {
    EXPECT_EQ(dialog.SelectionRequests(), QStringList{Q(dest_ / "beta")});
    EXPECT_EQ(dialog.CurrentPath(), Q(dest_ / "beta"));
    Key(dialog, Qt::Key_Return);
  });
  Click(form.BtnDesDir);
  EXPECT_EQ(browse_.Opened(), 2);
  EXPECT_EQ(form.EdtDesDir->text(), Q(dest_ / "beta"));
}

TEST_F(DirDialogTest, HighlightingTheComputerKeepsThePreviousFolderAndCannotBeConfirmed) {
  TDBUtilForm& form = ShowInBackupMode();
  browse_.Then([&](BrowseDialog& dialog) {
    Key(dialog, Qt::Key_Home);
    EXPECT_EQ(dialog.Tree()->currentItem(), dialog.Tree()->topLevelItem(0));
    EXPECT_EQ(dialog.CurrentPath(), std::nullopt);
    EXPECT_FALSE(dialog.OkButton()->isEnabled());
    EXPECT_EQ(form.DirDialog()->FDirectory, Q(dest_));
    Key(dialog, Qt::Key_Return);  // OK is disabled: nothing happens
    EXPECT_TRUE(dialog.isVisible());
    Key(dialog, Qt::Key_Escape);
  });
  Click(form.BtnDesDir);
  EXPECT_EQ(form.EdtDesDir->text(), "");
  EXPECT_EQ(form.DirDialog()->FDirectory, Q(dest_));
}

TEST_F(DirDialogTest, OneTrailingSeparatorIsRemovedBeforePreselection) {
  TDBUtilForm& form = ShowInBackupMode();
  struct Case {
    QString start;
    QString requested;
    QString highlighted;
  };
  const std::vector<Case> cases = {
      {Q(dest_) + "/", Q(dest_), Q(dest_)},
      {Q(dest_) + "//", Q(dest_) + "/", Q(dest_)},
      {"/", "/", "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start.toStdString());
    form.DirDialog()->FDirectory = c.start;
    browse_.Then([&](BrowseDialog& dialog) {
      EXPECT_EQ(dialog.SelectionRequests(), QStringList{c.requested});
      EXPECT_EQ(dialog.CurrentPath(), c.highlighted);
      Key(dialog, Qt::Key_Return);
    });
    Click(form.BtnDesDir);
    EXPECT_EQ(form.EdtDesDir->text(), c.highlighted);
  }
  EXPECT_EQ(browse_.Opened(), 3);
}

TEST_F(DirDialogTest, ExceptionInTheCallbackShowsThePlainBoxAndTheDialogGoesOn) {
  struct Case {
    const char* name;
    std::function<void()> raise;
    QString message;
  };
  const std::vector<Case> cases = {
      {"platform", [] { throw platform::Exception("Shell path unreadable"); },
       "Shell path unreadable"},
      {"standard", [] { throw std::runtime_error("out of handles"); }, "out of handles"},
      {"other", [] { throw 7; }, "Unknown failure"},
  };
  TDBUtilForm& form = ShowInBackupMode();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t boxes_before = boxes_.Seen().size();
    // Fails the first path conversion: the preselection's selection change.
    auto armed = std::make_shared<bool>(true);
    shellapi::InjectedFaults().on_path_conversion = [armed, raise = c.raise] {
      if (std::exchange(*armed, false)) raise();
    };
    form.DirDialog()->FDirectory = Q(dest_);
    browse_.Then([&](BrowseDialog& dialog) {
      ASSERT_EQ(boxes_.Seen().size(), boxes_before + 1);
      const SeenBox& box = boxes_.Seen().back();
      EXPECT_EQ(box.caption, "Tablesmith - Database Utility");
      EXPECT_EQ(box.text, c.message);
      EXPECT_FALSE(box.has_icon);
      EXPECT_EQ(dialog.CurrentPath(), Q(dest_));
      Key(dialog, Qt::Key_Right);
      Key(dialog, Qt::Key_Down);
      Key(dialog, Qt::Key_Return);
    });
    Click(form.BtnDesDir);
    EXPECT_EQ(form.EdtDesDir->text(), Q(dest_ / "alpha"));
  }
}

TEST_F(DirDialogTest, CurrentDirectoryThatIsGoneIsReportedAndNothingIsPreselected) {
  TDBUtilForm& form = ShowInBackupMode();
  const fs::path gone = dir_.Path() / "gone";
  fs::create_directory(gone);
  fs::current_path(gone);
  fs::remove(gone);
  browse_.Then([&](BrowseDialog& dialog) {
    ASSERT_EQ(boxes_.Seen().size(), 1u);
    EXPECT_FALSE(boxes_.Seen()[0].has_icon);
    EXPECT_TRUE(dialog.SelectionRequests().isEmpty());
    EXPECT_EQ(dialog.CurrentPath(), std::nullopt);
    Key(dialog, Qt::Key_Escape);
  });
  Click(form.BtnDesDir);
  EXPECT_EQ(browse_.Opened(), 1);
  EXPECT_EQ(form.DirDialog()->FDirectory, "");
}

TEST_F(DirDialogTest, WithoutRootOrAllocatorNoDialogOpensAndTheRootListIsFreed) {
  struct Case {
    const char* name;
    bool special_folder_fails;
    bool malloc_unavailable;
    std::vector<std::string> log;
  };
  const std::vector<Case> cases = {
      {"no root", true, false, {}},
      {"no allocator", false, true, {"list (computer)", "ilfree (computer)"}},
  };
  TDBUtilForm& form = ShowInBackupMode();
  form.EdtDesDir->setText("/kept");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    shellapi::ClearAllocatorLog();
    shellapi::InjectedFaults().special_folder_fails = c.special_folder_fails;
    shellapi::InjectedFaults().malloc_unavailable = c.malloc_unavailable;
    EXPECT_FALSE(form.DirDialog()->Execute());
    Click(form.BtnDesDir);
    QTest::qWait(30);
    EXPECT_EQ(browse_.Opened(), 0);
    EXPECT_TRUE(boxes_.Seen().empty());
    EXPECT_EQ(form.EdtDesDir->text(), "/kept");
    EXPECT_EQ(form.DirDialog()->FDirectory, "");
    std::vector<std::string> twice = c.log;
    twice.insert(twice.end(), c.log.begin(), c.log.end());
    EXPECT_EQ(shellapi::AllocatorLog(), twice);
  }
}

TEST_F(DirDialogTest, ConversionFailingAfterOkStillReleasesEverythingInOrder) {
  TDBUtilForm& form = ShowInBackupMode();
  TDirDialog& dir_dialog = *form.DirDialog();
  browse_.Then([&](BrowseDialog& dialog) {
    // Only the conversion of the returned list is left to fail.
    shellapi::InjectedFaults().on_path_conversion = [] {
      throw platform::Exception("conversion failed");
    };
    Key(dialog, Qt::Key_Return);
  });
  EXPECT_THROW(dir_dialog.Execute(), platform::Exception);
  EXPECT_EQ(dir_dialog.FWnd, 0u);
  EXPECT_EQ(dir_dialog.FDirectory, Q(dest_));
  const std::string chosen = dest_.string();
  EXPECT_EQ(LogTail(4), (std::vector<std::string>{"list " + chosen, "free " + chosen,
                                                  "free (computer)", "release"}));
}

TEST_F(DirDialogTest, ConfirmedFolderWithTooLongAPathGivesFalse) {
  TDBUtilForm& form = ShowInBackupMode();
  fs::path deep = dest_;
  while (deep.string().size() <= shellapi::MAX_PATH) deep /= std::string(60, 'd');
  fs::create_directories(deep);
  form.DirDialog()->FDirectory = Q(deep);
  browse_.Then([&](BrowseDialog& dialog) {
    EXPECT_EQ(dialog.CurrentPath(), Q(deep));
    Key(dialog, Qt::Key_Return);
  });
  Click(form.BtnDesDir);
  EXPECT_EQ(browse_.Opened(), 1);
  EXPECT_EQ(form.EdtDesDir->text(), "");
  EXPECT_EQ(form.DirDialog()->FDirectory, Q(deep));  // as the callback left it
}

}  // namespace
