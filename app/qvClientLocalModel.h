// The local pane's model: the file system, with drops of remote entries
// (dragged from the remote pane) turned into downloads. Local files are not
// moved by drops within the pane.
#pragma once

#include <QFileSystemModel>
#include <QStringList>

#include <memory>

class QAbstractFileIconProvider;

namespace qv {

class TqvClientLocalModel : public QFileSystemModel {
  Q_OBJECT
public:
  explicit TqvClientLocalModel(QObject* AParent = nullptr);
  ~TqvClientLocalModel() override;

  Qt::ItemFlags flags(const QModelIndex& AIndex) const override;
  QStringList mimeTypes() const override;
  Qt::DropActions supportedDropActions() const override { return Qt::CopyAction; }
  bool canDropMimeData(const QMimeData* AData, Qt::DropAction AAction, int ARow, int AColumn,
                       const QModelIndex& AParent) const override;
  bool dropMimeData(const QMimeData* AData, Qt::DropAction AAction, int ARow, int AColumn,
                    const QModelIndex& AParent) override;

signals:
  // AEntries: "D path" or "F path" lines of remote entries; ALocalFolder the target.
  void DownloadDropped(const QStringList& AEntries, const QString& ALocalFolder);

private:
  std::unique_ptr<QAbstractFileIconProvider> FIcons;
};

}  // namespace qv
