// The remote pane's table: one folder's entries (name, size, modified,
// permissions, owner), folders first in every order; drags carry the
// entries' paths, drops of local files (text/uri-list) ask for uploads.
#pragma once

#include <QAbstractTableModel>
#include <QIcon>
#include <QStringList>
#include <QVector>

#include "app/qvRemoteSession.h"

namespace qv {

class TqvRemoteModel : public QAbstractTableModel {
  Q_OBJECT
public:
  enum TqvColumn : int { rcName, rcSize, rcModified, rcPermissions, rcOwner, rcCount };
  // The drag format between the panes: one "D path" or "F path" line per entry.
  static constexpr const char* MimeType = "application/x-portulan-remote-entries";

  explicit TqvRemoteModel(QObject* AParent = nullptr);

  void SetFolder(const QString& APath, const QVector<TqvRemoteEntry>& AEntries);
  void Clear();
  const QString& Folder() const { return FFolder; }
  const TqvRemoteEntry& Entry(int ARow) const { return FEntries[ARow]; }
  int Count() const { return FEntries.size(); }
  // The absolute path of an entry of the folder.
  QString PathOf(int ARow) const;
  QString PathOf(const QString& AName) const;
  int RowOf(const QString& AName) const;

  int rowCount(const QModelIndex& AParent = {}) const override;
  int columnCount(const QModelIndex& AParent = {}) const override;
  QVariant data(const QModelIndex& AIndex, int ARole) const override;
  QVariant headerData(int ASection, Qt::Orientation AOrientation, int ARole) const override;
  void sort(int AColumn, Qt::SortOrder AOrder) override;
  Qt::ItemFlags flags(const QModelIndex& AIndex) const override;
  QStringList mimeTypes() const override;
  QMimeData* mimeData(const QModelIndexList& AIndexes) const override;
  Qt::DropActions supportedDropActions() const override { return Qt::CopyAction; }
  Qt::DropActions supportedDragActions() const override { return Qt::CopyAction; }
  bool canDropMimeData(const QMimeData* AData, Qt::DropAction AAction, int ARow, int AColumn,
                       const QModelIndex& AParent) const override;
  bool dropMimeData(const QMimeData* AData, Qt::DropAction AAction, int ARow, int AColumn,
                    const QModelIndex& AParent) override;

  static QString SizeText(qint64 ABytes);

signals:
  // Local files or folders dropped: upload them into the remote folder.
  void UploadDropped(const QStringList& ALocalPaths, const QString& ARemoteFolder);

private:
  QString FFolder;
  QVector<TqvRemoteEntry> FEntries;
  int FSortColumn = rcName;
  Qt::SortOrder FSortOrder = Qt::AscendingOrder;
  QIcon FFolderIcon, FFileIcon, FLinkIcon;
};

}  // namespace qv
