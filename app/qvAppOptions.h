// Command-line options of portulan: fields preset for one session, and the
// switches scripts use (another configuration, log in at once, screenshot).
#pragma once

#include <QString>
#include <QStringList>

#include <optional>

#include "client/qvTcpClientTls.h"
#include "ftp/qvFtpUtils.h"

namespace qv {

struct TqvSessionPreset {
  std::optional<QString> Server, Port, User, Password, StartDir;
  std::optional<bool> Passive, Ascii;
  std::optional<QString> ProxyServer, ProxyPort, ProxyUser, ProxyPassword;
  std::optional<TqvFtpProxyType> ProxyType;
  std::optional<int> Encryption;  // index of the encryption list
};

struct TqvAppOptions {
  TqvSessionPreset Preset;
  QString ConfigFile;      // empty: the shipped portulan.conf
  bool Login = false;      // click Login once the window is shown
  QString ScreenshotFile;  // with Login: save the window there, then quit
  bool Sample = false;     // the sample window (the demo form)
};

// AArguments as QCoreApplication::arguments() gives them (program first).
// False with AError set for an unknown option or a bad value.
bool ParseAppOptions(const QStringList& AArguments, TqvAppOptions& AOptions, QString& AError);
// The usage text; needs no application object, so it is given without a
// display too.
QString AppHelpText();
// AArguments (program first) ask for the usage text.
bool AsksForHelp(const QStringList& AArguments);

// The proxy type of a caption of FtpProxyTypeNames ("HTTP Connect", case and
// spaces ignored; "Custom" for the custom type) or of a position in that
// list; -1 for none.
int ProxyTypeFromText(const QString& AText);
// The caption as the window lists it.
QString ProxyTypeCaption(const TqvFtpProxyTypeName& AType);

// The encryption list of the window: None, Explicit, Implicit, Automatic.
const QStringList& EncryptionNames();
// An index of EncryptionNames, a name (case ignored; "auto" too) or -1.
int EncryptionFromText(const QString& AText);
// The TLS mode of an index of EncryptionNames (ctNone out of range).
TqvClientTlsMode EncryptionMode(int AIndex);

}  // namespace qv
