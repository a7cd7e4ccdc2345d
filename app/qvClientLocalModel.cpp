/*
 * Shows the local file system and turns a drop of remote entries into the DownloadDropped signal.
 * canDropMimeData decides by the data format alone; dropMimeData then reads the entries, picks the
 * target folder and emits, moving no file itself.
 */
#include "app/qvClientLocalModel.h"

#include <QAbstractFileIconProvider>
#include <QMimeData>

#include "app/qvRemoteModel.h"

namespace qv {

namespace {

// The panes' own icons: the same in both panes, sharp at any scale, and
// there without an icon theme.
class TqvLocalIcons : public QAbstractFileIconProvider {
public:
  QIcon icon(IconType AType) const override { return AType == Folder || AType == Drive ? FFolder : FFile; }
  QIcon icon(const QFileInfo& AInfo) const override {
    // Asked first, as isDir follows a link and would show a linked folder as a plain one.
    if (AInfo.isSymLink()) return FLink;
    return AInfo.isDir() ? FFolder : FFile;
  }

private:
  QIcon FFolder{":/client/folder.svg"}, FFile{":/client/file.svg"}, FLink{":/client/link.svg"};
};

}  // namespace

TqvClientLocalModel::TqvClientLocalModel(QObject* AParent) : QFileSystemModel(AParent) {
  // Writable so folders take drops; renaming goes through the window's
  // question, never by editing in place.
  setReadOnly(false);
  FIcons = std::make_unique<TqvLocalIcons>();
  // The model does not own its provider; FIcons keeps it alive.
  setIconProvider(FIcons.get());
  setFilter(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
}

// Defined here, where the provider's type is complete, as the unique_ptr needs.
TqvClientLocalModel::~TqvClientLocalModel() = default;

Qt::ItemFlags TqvClientLocalModel::flags(const QModelIndex& AIndex) const {
  return QFileSystemModel::flags(AIndex) & ~Qt::ItemIsEditable;
}

QStringList TqvClientLocalModel::mimeTypes() const { return QFileSystemModel::mimeTypes() << TqvRemoteModel::MimeType; }

bool TqvClientLocalModel::canDropMimeData(const QMimeData* AData, Qt::DropAction, int, int,
                                          const QModelIndex&) const {
  // Drags without the remote format, such as local files, are refused.
  return AData->hasFormat(TqvRemoteModel::MimeType);
}

bool TqvClientLocalModel::dropMimeData(const QMimeData* AData, Qt::DropAction AAction, int ARow, int AColumn,
                                       const QModelIndex& AParent) {
  if (!canDropMimeData(AData, AAction, ARow, AColumn, AParent)) return false;
  const QStringList entries =
      QString::fromUtf8(AData->data(TqvRemoteModel::MimeType)).split('\n', Qt::SkipEmptyParts);
  const QModelIndex target = AParent.isValid() ? AParent.siblingAtColumn(0) : QModelIndex();
  // A drop on a file or on empty space goes to the shown folder: on /srv/in/a.txt the target is
  // /srv/in.
  const QString folder = target.isValid() && isDir(target) ? filePath(target) : rootPath();
  emit DownloadDropped(entries, folder);
  return true;
}

}  // namespace qv
