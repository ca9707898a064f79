#include "platform/shellapi/browse_dialog.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QSet>
#include <QSignalBlocker>
#include <QStorageInfo>
#include <QStyle>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <cstring>
#include <memory>

namespace shellapi {

namespace {

constexpr int kPathRole = Qt::UserRole;
constexpr int kPopulatedRole = Qt::UserRole + 1;

QString ChildPath(const QString& parent, const QString& name) {
  return parent.endsWith(u'/') ? parent + name : parent + u'/' + name;
}

bool HasPath(const QTreeWidgetItem* item) {
  return item != nullptr && item->data(0, kPathRole).isValid();
}

QString PathOf(const QTreeWidgetItem* item) { return item->data(0, kPathRole).toString(); }

// Whether `path` lies in the tree below (or at) `base`.
bool Contains(const QString& base, const QString& path) {
  return path == base || base == u"/" || path.startsWith(base + u'/');
}

}  // namespace

BrowseDialog::BrowseDialog(QWidget* owner, const BROWSEINFOA& info)
    : QDialog(owner, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                         Qt::WindowCloseButtonHint),
      info_(info) {
  setObjectName("BrowseForFolder");
  setWindowTitle("Browse for Folder");
  setModal(true);
  handle_ = HandleOf(this);

  title_ = new QLabel(info.lpszTitle != nullptr ? QString::fromLocal8Bit(info.lpszTitle) : QString(),
                      this);
  title_->setObjectName("Title");
  title_->setTextFormat(Qt::PlainText);
  title_->setWordWrap(true);

  tree_ = new QTreeWidget(this);
  tree_->setObjectName("FolderTree");
  tree_->setHeaderHidden(true);
  tree_->setColumnCount(1);
  tree_->setUniformRowHeights(true);
  tree_->setSelectionMode(QAbstractItemView::SingleSelection);

  ok_ = new QPushButton("OK", this);
  ok_->setObjectName("OK");
  ok_->setDefault(true);
  cancel_ = new QPushButton("Cancel", this);
  cancel_->setObjectName("Cancel");

  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(ok_);
  buttons->addWidget(cancel_);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(title_);
  layout->addWidget(tree_, 1);
  layout->addLayout(buttons);
  resize(320, 400);

  std::string root_path;
  if (ItemListPath(info.pidlRoot, &root_path)) {
    const QString path = QFile::decodeName(root_path.c_str());
    root_ = AddFolder(nullptr, path, path);
  } else {
    root_ = new QTreeWidgetItem(tree_, QStringList(QStringLiteral("Computer")));
    root_->setIcon(0, style()->standardIcon(QStyle::SP_ComputerIcon));
    root_->setData(0, kPopulatedRole, true);
    QTreeWidgetItem* file_system = AddFolder(root_, QStringLiteral("/"), QStringLiteral("/"));
    file_system->setIcon(0, style()->standardIcon(QStyle::SP_DriveHDIcon));
    AddVolumes(root_);
  }
  root_->setExpanded(true);

  connect(tree_, &QTreeWidget::itemExpanded, this, [this](QTreeWidgetItem* item) { Populate(item); });
  connect(tree_, &QTreeWidget::currentItemChanged, this,
          [this](QTreeWidgetItem* current) { HighlightChanged(current); });
  connect(ok_, &QPushButton::clicked, this, &QDialog::accept);
  connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
}

BrowseDialog::~BrowseDialog() {
  // The tree's teardown moves its current item; the callback must not hear it.
  tree_->blockSignals(true);
}

QTreeWidgetItem* BrowseDialog::AddFolder(QTreeWidgetItem* parent, const QString& text,
                                         const QString& path) {
  auto* item = parent != nullptr ? new QTreeWidgetItem(parent, QStringList(text))
                                 : new QTreeWidgetItem(tree_, QStringList(text));
  item->setData(0, kPathRole, path);
  item->setIcon(0, style()->standardIcon(QStyle::SP_DirIcon));
  item->setChildIndicatorPolicy(QTreeWidgetItem::ShowIndicator);
  return item;
}

void BrowseDialog::AddVolumes(QTreeWidgetItem* computer) {
  QList<QStorageInfo> volumes = QStorageInfo::mountedVolumes();
  std::sort(volumes.begin(), volumes.end(), [](const QStorageInfo& a, const QStorageInfo& b) {
    return a.rootPath() < b.rootPath();
  });
  QSet<QString> seen{QStringLiteral("/")};
  for (const QStorageInfo& volume : volumes) {
    const QString root = volume.rootPath();
    // Mounted files (bind-mounted configuration files) are not folders.
    if (!volume.isValid() || !volume.isReady() || seen.contains(root) || !QFileInfo(root).isDir()) {
      continue;
    }
    seen.insert(root);
    const QString name = volume.displayName();
    QTreeWidgetItem* item =
        AddFolder(computer, name.isEmpty() || name == root ? root : name + " (" + root + ")", root);
    item->setIcon(0, style()->standardIcon(QStyle::SP_DriveHDIcon));
  }
}

void BrowseDialog::Populate(QTreeWidgetItem* item) {
  if (item->data(0, kPopulatedRole).toBool() || !HasPath(item)) return;
  item->setData(0, kPopulatedRole, true);
  const QString path = PathOf(item);
  const QFileInfoList entries = QDir(path).entryInfoList(
      QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name | QDir::IgnoreCase);
  for (const QFileInfo& entry : entries) AddFolder(item, entry.fileName(), ChildPath(path, entry.fileName()));
  item->setChildIndicatorPolicy(QTreeWidgetItem::DontShowIndicatorWhenChildless);
}

QTreeWidgetItem* BrowseDialog::ChildNamed(QTreeWidgetItem* item, const QString& name) {
  Populate(item);
  const QString path = ChildPath(PathOf(item), name);
  int position = 0;
  for (; position < item->childCount(); ++position) {
    QTreeWidgetItem* child = item->child(position);
    if (PathOf(child) == path) return child;
    if (QString::compare(child->text(0), name, Qt::CaseInsensitive) > 0) break;
  }
  // Hidden folders are not listed, but can still be asked for.
  if (!QFileInfo(path).isDir()) return nullptr;
  auto* child = new QTreeWidgetItem(QStringList(name));
  child->setData(0, kPathRole, path);
  child->setIcon(0, style()->standardIcon(QStyle::SP_DirIcon));
  child->setChildIndicatorPolicy(QTreeWidgetItem::ShowIndicator);
  item->insertChild(position, child);
  return child;
}

QTreeWidgetItem* BrowseDialog::VolumeFor(const QString& path) const {
  if (HasPath(root_)) return Contains(PathOf(root_), path) ? root_ : nullptr;
  QTreeWidgetItem* best = nullptr;
  for (int i = 0; i < root_->childCount(); ++i) {
    QTreeWidgetItem* volume = root_->child(i);
    if (!Contains(PathOf(volume), path)) continue;
    if (best == nullptr || PathOf(volume).size() > PathOf(best).size()) best = volume;
  }
  return best;
}

QTreeWidgetItem* BrowseDialog::FindItem(const QString& path) const {
  QList<QTreeWidgetItem*> pending{root_};
  while (!pending.isEmpty()) {
    QTreeWidgetItem* item = pending.takeFirst();
    if (HasPath(item) && PathOf(item) == path) return item;
    for (int i = 0; i < item->childCount(); ++i) pending.append(item->child(i));
  }
  return nullptr;
}

void BrowseDialog::RequestSelection(const QString& path) {
  requests_.append(path);
  const QString clean = QDir::cleanPath(path);
  if (!QDir::isAbsolutePath(clean) || !QFileInfo(clean).isDir()) return;
  QTreeWidgetItem* item = VolumeFor(clean);
  if (item == nullptr) return;
  const QStringList names = clean.mid(PathOf(item).size()).split(u'/', Qt::SkipEmptyParts);
  for (const QString& name : names) {
    item = ChildNamed(item, name);
    if (item == nullptr) return;
  }
  for (QTreeWidgetItem* parent = item->parent(); parent != nullptr; parent = parent->parent()) {
    parent->setExpanded(true);
  }
  tree_->setCurrentItem(item);
  tree_->scrollToItem(item);
}

std::optional<QString> BrowseDialog::CurrentPath() const {
  const QTreeWidgetItem* current = tree_->currentItem();
  if (!HasPath(current)) return std::nullopt;
  return PathOf(current);
}

void BrowseDialog::HighlightChanged(QTreeWidgetItem* current) {
  ok_->setEnabled(current != nullptr &&
                  ((info_.ulFlags & BIF_RETURNONLYFSDIRS) == 0 || HasPath(current)));
  if (info_.lpfn == nullptr || current == nullptr) return;
  const std::string path = HasPath(current) ? QFile::encodeName(PathOf(current)).toStdString()
                                            : std::string();
  // The list is the dialog's: it is freed when the callback returns.
  const std::unique_ptr<ITEMIDLIST, void (*)(LPITEMIDLIST)> list(MakeItemList(path), &ILFree);
  info_.lpfn(handle_, BFFM_SELCHANGED, reinterpret_cast<LPARAM>(list.get()), info_.lParam);
}

LPITEMIDLIST BrowseDialog::Run() {
  if (info_.lpfn != nullptr) info_.lpfn(handle_, BFFM_INITIALIZED, 0, info_.lParam);
  if (tree_->currentItem() == nullptr) tree_->setCurrentItem(root_);
  const bool confirmed = exec() == QDialog::Accepted;
  const QSignalBlocker quiet(tree_);
  const QTreeWidgetItem* chosen = tree_->currentItem();
  if (!confirmed || chosen == nullptr) return nullptr;
  if (info_.pszDisplayName != nullptr) {
    const QByteArray name = QFile::encodeName(chosen->text(0)).left(static_cast<int>(MAX_PATH));
    std::memcpy(info_.pszDisplayName, name.constData(), static_cast<std::size_t>(name.size()));
    info_.pszDisplayName[name.size()] = '\0';
  }
  return MakeItemList(HasPath(chosen) ? QFile::encodeName(PathOf(chosen)).toStdString()
                                      : std::string());
}

}  // namespace shellapi
