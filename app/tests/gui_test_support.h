// Helpers for driving the windows offscreen: answering modal boxes,
// writing engine configurations, and printing QStrings in failures.
#pragma once

#include <QString>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }
QT_END_NAMESPACE

class QWidget;
class QTimer;

namespace test {

// A modal box as the test saw it.
struct SeenBox {
  QString caption;
  QString text;
};

// Answers every modal box that opens with `key` (Qt::Key_Return, Qt::Key_Escape,
// Qt::Key_Y ...), recording caption and text, until destroyed.
class BoxAnswerer {
 public:
  explicit BoxAnswerer(int key = Qt::Key_Return);
  ~BoxAnswerer();
  const std::vector<SeenBox>& Seen() const { return seen_; }
  void SetKey(int key) { key_ = key; }
  // Runs before each box is answered, with the box as seen.
  void SetBeforeAnswer(std::function<void(const SeenBox&)> hook) { before_answer_ = std::move(hook); }

 private:
  void Poll();
  int key_;
  std::vector<SeenBox> seen_;
  std::function<void(const SeenBox&)> before_answer_;
  QTimer* timer_;
};

// A temporary folder, removed at the end of the test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Notes whether the block at `block` goes back through operator delete while
// the watch lives. One watch at a time.
class ReleaseWatch {
 public:
  explicit ReleaseWatch(const void* block);
  ~ReleaseWatch();
  bool Released() const;
};

// Writes an alias file into `dir` and points the default engine at it.
void UseAliases(const std::filesystem::path& dir, const std::string& text);

// Writes a small dBASE table (3 records) at `path`.
void WriteSmallDbase(const std::filesystem::path& path);

}  // namespace test
