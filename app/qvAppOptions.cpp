/*
 * Turns the command line into a TqvAppOptions, and names of encryption modes and proxy types into
 * the numbers the rest of the program uses. ParseAppOptions lets QCommandLineParser split the
 * arguments, copies the plain values into the preset and leaves those that need checking to
 * ReadSwitches. Problems come back as a text with a false result; nothing is printed and the
 * program is not ended here. One option table serves both parsing and the help text, so the two
 * agree.
 */
#include "app/qvAppOptions.h"

#include <QCommandLineParser>

#include <iterator>

namespace qv {

// The position in this list is the encryption number kept in the preset. EncryptionMode has its
// modes in the same order, so a change to one needs the same change in the other.
const QStringList& EncryptionNames() {
  static const QStringList names = {"None", "Explicit", "Implicit", "Automatic"};
  return names;
}

TqvClientTlsMode EncryptionMode(int AIndex) {
  static const TqvClientTlsMode modes[] = {TqvClientTlsMode::ctNone, TqvClientTlsMode::ctExplicit,
                                           TqvClientTlsMode::ctImplicit, TqvClientTlsMode::ctAutomatic};
  // Index 3 gives ctAutomatic; -1 or 4 lies outside the table and gives ctNone.
  return AIndex >= 0 && AIndex < static_cast<int>(std::size(modes)) ? modes[AIndex] : TqvClientTlsMode::ctNone;
}

namespace {

// Makes names comparable whatever their case and spacing: "HTTP  Connect" becomes "httpconnect".
QString Squeezed(const QString& AText) { return AText.simplified().remove(' ').toLower(); }

// Keeps "not given" apart from "given but empty": without --user the result is nullopt, with
// --user= it is an empty string.
std::optional<QString> Value(const QCommandLineParser& AParser, const QString& AName) {
  if (!AParser.isSet(AName)) return std::nullopt;
  return AParser.value(AName);
}

// The result says whether the word was understood, AValue what it meant; an unknown word leaves
// AValue alone.
bool YesNo(const QString& AText, bool& AValue) {
  const QString t = AText.toLower();
  if (t == "yes" || t == "on" || t == "true" || t == "1") return AValue = true, true;
  if (t == "no" || t == "off" || t == "false" || t == "0") return AValue = false, true;
  return false;
}

void AddOptions(QCommandLineParser& AParser) {
  AParser.setApplicationDescription("Portulan, an FTP client");
  AParser.addHelpOption();
  AParser.addVersionOption();
  AParser.addOptions({
      {"server", "FTP server (IP/Host).", "host"},
      {"port", "FTP port.", "port"},
      {"user", "User name.", "name"},
      {"password", "Password (visible to other local users in the process list).", "password"},
      {"start-dir", "Start directory.", "dir"},
      {"passive", "Passive mode: yes or no.", "yes|no"},
      {"ascii", "ASCII transfers: yes or no.", "yes|no"},
      {"proxy-server", "Proxy server.", "host"},
      {"proxy-port", "Proxy port.", "port"},
      {"proxy-user", "Proxy user.", "name"},
      {"proxy-password", "Proxy password.", "password"},
      {"proxy-type", "Proxy type: a name of the list (None, UserSite, ..., HTTP Connect) or its index.", "type"},
      {"encryption", "TLS: none, explicit (AUTH TLS), implicit or auto.", "mode"},
      {"config", "Settings file instead of the shipped portulan.conf.", "file"},
      {"login", "Log in once the window is shown."},
      {"screenshot",
       "Save a picture of the window, then quit. The client: once the remote folder is listed (the site of "
       "PORTULAN_CONNECT_SITE), after 30 s at the latest; PORTULAN_SCREENSHOT_SCENE=log, queue or sites "
       "shows the protocol log, a download or the site manager. With --sample: together with --login, once "
       "the login is done.",
       "file"},
      {"sample", "Open the sample window (the demo form with its shipped login defaults)."},
  });
}

bool ReadSwitches(const QCommandLineParser& AParser, TqvSessionPreset& APreset, QString& AError) {
  // Each switch name is paired with the preset field it sets; a switch not given leaves its field
  // untouched.
  for (auto [name, target] : {std::pair{"passive", &APreset.Passive}, std::pair{"ascii", &APreset.Ascii}}) {
    if (!AParser.isSet(name)) continue;
    bool on = false;
    if (!YesNo(AParser.value(name), on)) {
      AError = QString("--%1 takes yes or no, not \"%2\"").arg(name, AParser.value(name));
      return false;
    }
    *target = on;
  }
  if (AParser.isSet("proxy-type")) {
    const int type = ProxyTypeFromText(AParser.value("proxy-type"));
    if (type < 0) {
      AError = QString("unknown proxy type \"%1\"").arg(AParser.value("proxy-type"));
      return false;
    }
    APreset.ProxyType = static_cast<TqvFtpProxyType>(type);
  }
  if (AParser.isSet("encryption")) {
    const int encryption = EncryptionFromText(AParser.value("encryption"));
    if (encryption < 0) {
      AError = QString("unknown encryption \"%1\" (none, explicit, implicit or auto)").arg(AParser.value("encryption"));
      return false;
    }
    APreset.Encryption = encryption;
  }
  return true;
}

}  // namespace

// A whole number is taken as a position in the list and answered with that entry's Type, or -1
// when out of range. Only other text is compared with the captions.
int ProxyTypeFromText(const QString& AText) {
  const auto types = FtpProxyTypeNames();
  bool numeric = false;
  const int index = AText.toInt(&numeric);
  if (numeric) return index >= 0 && static_cast<std::size_t>(index) < types.size() ? types[index].Type : -1;
  const QString wanted = Squeezed(AText);
  for (const TqvFtpProxyTypeName& type : types) {
    const QString name = Squeezed(ProxyTypeCaption(type));
    // Plain "custom" is a short form that picks the first caption beginning with that word.
    if (name == wanted || (wanted == "custom" && name.startsWith("custom"))) return type.Type;
  }
  return -1;
}

QString ProxyTypeCaption(const TqvFtpProxyTypeName& AType) {
  // The length is passed along, so the caption need not end in a zero byte.
  return QString::fromUtf8(AType.Caption.data(), static_cast<qsizetype>(AType.Caption.size()));
}

int EncryptionFromText(const QString& AText) {
  const QString wanted = AText.trimmed().toLower();
  // The short form needs its own case, as the loop below accepts full names only: "explicit" gives
  // 1, "expl" gives -1.
  if (wanted == "auto") return EncryptionNames().indexOf("Automatic");
  for (int i = 0; i < EncryptionNames().size(); ++i)
    if (EncryptionNames()[i].toLower() == wanted) return i;
  return -1;
}

// False also stands for a request for help, with the help text in AError; main tells the two apart
// by the leading "Usage". After a failure in ReadSwitches the preset is already partly filled, so
// AOptions should not be used.
bool ParseAppOptions(const QStringList& AArguments, TqvAppOptions& AOptions, QString& AError) {
  QCommandLineParser parser;
  AddOptions(parser);
  // Uses parse rather than process, which would print the error and end the program itself.
  if (!parser.parse(AArguments)) {
    AError = parser.errorText();
    return false;
  }
  if (parser.isSet("help")) {
    AError = parser.helpText();
    return false;
  }
  TqvSessionPreset& p = AOptions.Preset;
  p.Server = Value(parser, "server");
  p.Port = Value(parser, "port");
  p.User = Value(parser, "user");
  p.Password = Value(parser, "password");
  p.StartDir = Value(parser, "start-dir");
  p.ProxyServer = Value(parser, "proxy-server");
  p.ProxyPort = Value(parser, "proxy-port");
  p.ProxyUser = Value(parser, "proxy-user");
  p.ProxyPassword = Value(parser, "proxy-password");
  if (!ReadSwitches(parser, p, AError)) return false;
  // An option not given yields an empty string, which main reads as the default settings file or,
  // for the screenshot, as none wanted.
  AOptions.ConfigFile = parser.value("config");
  AOptions.Login = parser.isSet("login");
  AOptions.ScreenshotFile = parser.value("screenshot");
  AOptions.Sample = parser.isSet("sample");
  return true;
}

QString AppHelpText() {
  QCommandLineParser parser;
  AddOptions(parser);
  // Without an application object the parser knows no program name.
  return parser.helpText().replace("<executable_name>", "portulan");
}

bool AsksForHelp(const QStringList& AArguments) {
  // Skips the program name and stops at "--", after which arguments are no longer options. Works
  // on the bare list, so main can call it before the application object exists.
  for (const QString& a : AArguments.mid(1)) {
    if (a == "--") break;
    if (a == "-h" || a == "--help" || a == "-?" || a == "--help-all") return true;
  }
  return false;
}

}  // namespace qv
