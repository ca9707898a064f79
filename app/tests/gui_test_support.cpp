#include "app/tests/gui_test_support.h"

#include <QApplication>
#include <QTest>
#include <QTimer>
#include <QWidget>
#include <atomic>
#include <cstdlib>
#include <dlfcn.h>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

#include "app/fonts.h"
#include "engine/engine.h"
#include "engine/testing/writer.h"
#include "platform/ui/application.h"
#include "platform/ui/message_box.h"

namespace {

std::atomic<const void*> watched_block{nullptr};
std::atomic<bool> watched_released{false};

void NoteRelease(const void* block) {
  if (block != nullptr && block == watched_block.load()) watched_released = true;
}

template <typename Function>
Function Replaced(const char* name) {
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

// The test program's operator delete notes the release and hands the block on
// to the one it replaces: the C++ library's, or the sanitizer's.
void operator delete(void* block) noexcept {
  static const auto next = Replaced<void (*)(void*)>("_ZdlPv");
  NoteRelease(block);
  next(block);
}

void operator delete(void* block, std::size_t size) noexcept {
  static const auto next = Replaced<void (*)(void*, std::size_t)>("_ZdlPvm");
  NoteRelease(block);
  next(block, size);
}

namespace test {

ReleaseWatch::ReleaseWatch(const void* block) {
  watched_released = false;
  watched_block = block;
}

ReleaseWatch::~ReleaseWatch() { watched_block = nullptr; }

bool ReleaseWatch::Released() const { return watched_released; }

BoxAnswerer::BoxAnswerer(int key) : key_(key), timer_(new QTimer) {
  QObject::connect(timer_, &QTimer::timeout, [this] { Poll(); });
  timer_->start(10);
}

BoxAnswerer::~BoxAnswerer() { delete timer_; }

void BoxAnswerer::Poll() {
  QWidget* box = QApplication::activeModalWidget();
  if (box == nullptr || !box->isVisible()) return;
  if (box->property("answered").toBool()) return;
  box->setProperty("answered", true);
  seen_.push_back({box->windowTitle(), box->property(ui::kMessageTextProperty).toString()});
  if (before_answer_) before_answer_(seen_.back());
  QTest::keyClick(box, static_cast<Qt::Key>(key_));
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tablesmith-gui-XXXXXX").string();
  path_ = ::mkdtemp(pattern.data());
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void UseAliases(const std::filesystem::path& dir, const std::string& text) {
  const std::filesystem::path file = dir / "engine.ini";
  std::ofstream(file) << text;
  engine::Engine::Default().SetConfigPath(file.string());
}

void WriteSmallDbase(const std::filesystem::path& path) {
  engine::DbaseTableSpec layout;
  layout.fields = {{"NAME", 'C', 10, 0}};
  layout.records = {{{"Ada"}, false}, {{"Grace"}, false}, {{"Linus"}, false}};
  const engine::Status status = engine::WriteDbaseTable(*engine::Env::Default(), path.string(), layout);
  ASSERT_TRUE(status.IsOk()) << status.Message();
}

}  // namespace test

int main(int argc, char** argv) {
  if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  ::testing::InitGoogleTest(&argc, argv);
  ui::Application app(argc, argv);
  app.SetTitle("Tablesmith - Database Utility");
  app.setFont(app::LoadWindowFont());
  return RUN_ALL_TESTS();
}
