#include "app/qvAppSettings.h"

#include <QCoreApplication>
#include <QDir>
#include <QSettings>

#include <algorithm>

#include "app/qvAppOptions.h"

namespace qv {

TqvAppSettings TqvAppSettings::Load(const QString& AFileName) {
  QSettings ini(AFileName, QSettings::IniFormat);
  TqvAppSettings s;
  s.UserName = ini.value("Login/UserName").toString();
  s.Password = ini.value("Login/Password").toString();
  s.SupportAddress = ini.value("Support/Address").toString();
  s.Encryption = std::max(EncryptionFromText(ini.value("Connection/Encryption", "None").toString()), 0);
  return s;
}

QString TqvAppSettings::DefaultFileName() {
  return QDir(QCoreApplication::applicationDirPath()).filePath("portulan.conf");
}

}  // namespace qv
