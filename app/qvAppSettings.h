// The shipped configuration of the window: default login fields, the
// initial encryption and the support page address (portulan.conf next to
// the binary).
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

  // Missing keys (or a missing file) stay empty.
  static TqvAppSettings Load(const QString& AFileName);
  // portulan.conf in the folder of the running binary.
  static QString DefaultFileName();
};

}  // namespace qv
