#include "app/qvAppSettings.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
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
  // Seconds in the file; a value that is no number, or below 0, is off.
  const auto milliseconds = [&ini](const char* AKey) {
    const double seconds = ini.value(AKey).toDouble();
    return seconds > 0 && seconds < 2e6 ? static_cast<int>(seconds * 1000) : 0;
  };
  s.MaxTime = milliseconds("Limits/MaxTime");
  s.MinBytesPerSec = std::max(ini.value("Limits/SpeedLimit").toInt(), 0);
  s.MinSpeedTime = milliseconds("Limits/SpeedTime");
  // As curl: one of the speed settings alone means 1 byte/s or 30 s.
  if (s.MinBytesPerSec > 0 && s.MinSpeedTime == 0) s.MinSpeedTime = 30000;
  if (s.MinSpeedTime > 0 && s.MinBytesPerSec == 0) s.MinBytesPerSec = 1;
  return s;
}

QString TqvAppSettings::DefaultFileName() { return DefaultFileName(QCoreApplication::applicationDirPath()); }

QString TqvAppSettings::DefaultFileName(const QString& ABinaryDir) {
  const QDir bin(ABinaryDir);
  const QString installed = QDir::cleanPath(bin.filePath(QString(QV_DATA_FROM_BIN) + "/portulan/portulan.conf"));
  if (QFileInfo::exists(installed)) return installed;
  // The build tree, and installations of earlier versions.
  const QString beside = bin.filePath("portulan.conf");
  return QFileInfo::exists(beside) ? beside : installed;
}

}  // namespace qv
