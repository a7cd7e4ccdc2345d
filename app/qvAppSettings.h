// The shipped configuration of the window: default login fields, the
// initial encryption and the support page address (portulan.conf in the
// installed data folder, or next to the binary in the build tree).
#pragma once

#include <QString>

namespace qv {

struct TqvAppSettings {
  QString UserName;
  QString Password;
  QString SupportAddress;
  int Encryption = 0;  // index of EncryptionNames: the initial choice
  // The trusted-certificate store; empty: the user's (XDG config folder).
  QString TrustedCertificatesFile;
  // [Limits], as portulan-ftp's --max-time, --speed-limit and --speed-time:
  // a limit per operation (ms) and a minimum speed of a transfer's data
  // (bytes/s over MinSpeedTime ms); 0: off (the shipped default).
  int MaxTime = 0;
  int MinBytesPerSec = 0;
  int MinSpeedTime = 0;

  // Missing keys (or a missing file) stay empty.
  static TqvAppSettings Load(const QString& AFileName);
  // The shipped portulan.conf of the running binary.
  static QString DefaultFileName();
  // share/portulan/portulan.conf beside the binary's folder ABinaryDir
  // (installed), else portulan.conf in it (the build tree); the installed
  // place when neither exists.
  static QString DefaultFileName(const QString& ABinaryDir);
};

}  // namespace qv
