/*
 * Presents one remote folder as a flat, sortable table and handles drag and drop for it. SetFolder
 * replaces the path and entries together and applies the last chosen order again. Paths are not
 * stored per entry but built by PathOf from the folder and the name, for drags as well as for drop
 * targets. A drop changes nothing in the model: it only emits UploadDropped with the local paths
 * and the remote folder.
 */
#include "app/qvRemoteModel.h"

#include <QLocale>
#include <QMimeData>
#include <QUrl>

#include <algorithm>

#include "app/qvAppText.h"

namespace qv {

TqvRemoteModel::TqvRemoteModel(QObject* AParent)
    : QAbstractTableModel(AParent),
      FFolderIcon(":/client/folder.svg"),
      FFileIcon(":/client/file.svg"),
      FLinkIcon(":/client/link.svg") {}

// A negative size means unknown and shows as blank. The qv:: prefix is needed to reach the free
// function; without it this method would call itself.
QString TqvRemoteModel::SizeText(qint64 ABytes) { return ABytes < 0 ? QString() : qv::SizeText(ABytes); }

void TqvRemoteModel::SetFolder(const QString& APath, const QVector<TqvRemoteEntry>& AEntries) {
  beginResetModel();
  FFolder = APath;
  FEntries = AEntries;
  endResetModel();
  // Runs after the reset has ended, because sort emits layout signals of its own.
  sort(FSortColumn, FSortOrder);
}

void TqvRemoteModel::Clear() {
  beginResetModel();
  // An empty folder path also makes canDropMimeData refuse drops until the next SetFolder.
  FFolder.clear();
  FEntries.clear();
  endResetModel();
}

QString TqvRemoteModel::PathOf(const QString& AName) const {
  // Avoids a double slash at the root: "/" and "a" give "/a", while "/home" and "a" give
  // "/home/a".
  return FFolder.endsWith('/') ? FFolder + AName : FFolder + '/' + AName;
}

QString TqvRemoteModel::PathOf(int ARow) const { return PathOf(FEntries[ARow].Name); }

// Matches the exact name, case included, and returns -1 when the folder has no such entry.
int TqvRemoteModel::RowOf(const QString& AName) const {
  for (int i = 0; i < FEntries.size(); ++i)
    if (FEntries[i].Name == AName) return i;
  return -1;
}

// Cells have no children, so a valid parent has no rows or columns.
int TqvRemoteModel::rowCount(const QModelIndex& AParent) const { return AParent.isValid() ? 0 : FEntries.size(); }
int TqvRemoteModel::columnCount(const QModelIndex& AParent) const { return AParent.isValid() ? 0 : rcCount; }

QVariant TqvRemoteModel::data(const QModelIndex& AIndex, int ARole) const {
  if (!AIndex.isValid() || AIndex.row() >= FEntries.size()) return {};
  const TqvRemoteEntry& e = FEntries[AIndex.row()];
  if (ARole == Qt::DisplayRole) {
    switch (AIndex.column()) {
      case rcName: return e.Name;
      case rcSize: return e.Folder ? QString() : SizeText(e.Size);
      case rcModified:
        return e.Modified.isValid() ? e.Modified.toLocalTime().toString("yyyy-MM-dd HH:mm") : QString();
      case rcPermissions: return e.Permissions;
      case rcOwner: return e.Owner;
    }
  } else if (ARole == Qt::DecorationRole && AIndex.column() == rcName) {
    // Folder is tested first, so a link that is also marked as a folder gets the folder icon.
    return e.Folder ? FFolderIcon : e.Link ? FLinkIcon : FFileIcon;
  } else if (ARole == Qt::ToolTipRole && AIndex.column() == rcName && e.Link && !e.LinkTarget.isEmpty()) {
    return QString("%1 → %2").arg(e.Name, e.LinkTarget);
  } else if (ARole == Qt::ToolTipRole && AIndex.column() == rcSize && e.Size >= 0) {
    return QString("%1 bytes").arg(QLocale().toString(e.Size));
  } else if (ARole == Qt::TextAlignmentRole && AIndex.column() == rcSize) {
    return QVariant(Qt::AlignRight | Qt::AlignVCenter);
  }
  return {};
}

QVariant TqvRemoteModel::headerData(int ASection, Qt::Orientation AOrientation, int ARole) const {
  static const char* const names[] = {"Name", "Size", "Modified", "Permissions", "Owner"};
  if (AOrientation == Qt::Horizontal && ARole == Qt::DisplayRole && ASection >= 0 && ASection < rcCount)
    return QString(names[ASection]);
  return {};
}

void TqvRemoteModel::sort(int AColumn, Qt::SortOrder AOrder) {
  // Remembered so that SetFolder can restore the order for the next folder.
  FSortColumn = AColumn;
  FSortOrder = AOrder;
  emit layoutAboutToBeChanged();
  const bool down = AOrder == Qt::DescendingOrder;
  std::stable_sort(FEntries.begin(), FEntries.end(), [&](const TqvRemoteEntry& A, const TqvRemoteEntry& B) {
    // Folders first whichever way the column runs.
    if (A.Folder != B.Folder) return A.Folder;
    int c = 0;
    switch (AColumn) {
      // Compared rather than subtracted, since a 64-bit difference may not fit into an int.
      // Unknown sizes (-1) come before empty files when ascending.
      case rcSize: c = A.Size < B.Size ? -1 : A.Size > B.Size ? 1 : 0; break;
      case rcModified: c = A.Modified < B.Modified ? -1 : B.Modified < A.Modified ? 1 : 0; break;
      case rcPermissions: c = A.Permissions.compare(B.Permissions); break;
      case rcOwner: c = A.Owner.compare(B.Owner, Qt::CaseInsensitive); break;
      default: break;
    }
    // Decides for the name column and for ties in the others. With "a" and "B" both of 5 bytes, c
    // is negative, so "a" comes first ascending and "B" first descending. The exact comparison
    // after it settles names that differ only in case.
    if (c == 0) c = A.Name.compare(B.Name, Qt::CaseInsensitive);
    if (c == 0) c = A.Name.compare(B.Name);
    // Equal entries must give false in both directions, as stable_sort requires a strict order;
    // negating the ascending result would break that.
    return down ? c > 0 : c < 0;
  });
  emit layoutChanged();
}

Qt::ItemFlags TqvRemoteModel::flags(const QModelIndex& AIndex) const {
  // Set for the invalid index too, so the empty area below the rows accepts drops.
  Qt::ItemFlags f = QAbstractTableModel::flags(AIndex) | Qt::ItemIsDropEnabled;
  if (!AIndex.isValid()) return f;
  return f | Qt::ItemIsDragEnabled;
}

QStringList TqvRemoteModel::mimeTypes() const { return {MimeType, "text/uri-list"}; }

QMimeData* TqvRemoteModel::mimeData(const QModelIndexList& AIndexes) const {
  QStringList lines;
  QList<int> rows;
  for (const QModelIndex& i : AIndexes)
    if (i.isValid() && !rows.contains(i.row())) rows << i.row();
  for (int row : rows) lines << QString(FEntries[row].Folder ? "D " : "F ") + PathOf(row);
  auto* data = new QMimeData;
  // No URLs are added, so canDropMimeData turns away a drag that began in this table.
  data->setData(MimeType, lines.join('\n').toUtf8());
  return data;
}

bool TqvRemoteModel::canDropMimeData(const QMimeData* AData, Qt::DropAction, int, int, const QModelIndex&) const {
  if (FFolder.isEmpty() || !AData->hasUrls()) return false;
  const QList<QUrl> urls = AData->urls();
  // One local file is enough to accept the drop; dropMimeData leaves out the other URLs.
  return std::any_of(urls.begin(), urls.end(), [](const QUrl& AUrl) { return AUrl.isLocalFile(); });
}

bool TqvRemoteModel::dropMimeData(const QMimeData* AData, Qt::DropAction AAction, int ARow, int AColumn,
                                  const QModelIndex& AParent) {
  if (!canDropMimeData(AData, AAction, ARow, AColumn, AParent)) return false;
  QStringList paths;
  for (const QUrl& url : AData->urls())
    if (url.isLocalFile()) paths << url.toLocalFile();
  // On a folder: into it; anywhere else: into the folder shown.
  QString target = FFolder;
  if (AParent.isValid() && FEntries[AParent.row()].Folder) target = PathOf(AParent.row());
  emit UploadDropped(paths, target);
  return true;
}

}  // namespace qv
