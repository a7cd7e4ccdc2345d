#include "app/qvClientTransfers.h"

#include <QLabel>

#include "app/qvAppDialogs.h"

namespace qv {

// Until the queue is part of the build: the pane says so and items are refused.
TqvClientTransfers::TqvClientTransfers(TqvAppDialogs& ADialogs, QWidget* AWindow)
    : QObject(AWindow), FDialogs(ADialogs), FWindow(AWindow), FView(new QLabel("Transfers are not available.")) {}

TqvClientTransfers::~TqvClientTransfers() = default;

void TqvClientTransfers::SetConnection(const TqvSite&, const TqvSiteSecrets&, TqvJobSessionSetup) {}

void TqvClientTransfers::AddDownload(const QString& ARemotePath, const QString&, bool) {
  FDialogs.ShowError(FWindow, QString("Cannot download %1: transfers are not available.").arg(ARemotePath));
}

void TqvClientTransfers::AddUpload(const QString& ALocalPath, const QString&, bool) {
  FDialogs.ShowError(FWindow, QString("Cannot upload %1: transfers are not available.").arg(ALocalPath));
}

bool TqvClientTransfers::Busy() const { return false; }
void TqvClientTransfers::CancelAll() {}
void TqvClientTransfers::Shutdown() {}

}  // namespace qv
