/*
 * Keeps sites in a JSON file and puts a site's settings on an FTP client. Load turns each entry
 * into a TqvSite through FromJson, and Save writes them back through ToJson; the name tables
 * translate enumerations in both directions. Passwords are not part of the JSON: they travel in
 * TqvSiteSecrets. A client is set up in two steps, ApplySite first and ApplySecrets second,
 * because ApplySite resets passwords that ApplySecrets then fills in. File failures are thrown as
 * EqvSiteFileError.
 */
#include "app/qvSites.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QStandardPaths>
#include <QUuid>

#include <iterator>

namespace qv {

namespace {

// The file's words for the enumerations: stable, whatever the values.
template <class T>
struct TqvName {
  T Value;
  const char* Text;
};

// These words are what saved files contain, so changing one makes older files fall back to the
// default. The first row of each table is also what NameOf gives for a value it does not find.
const TqvName<TqvSiteProtocol> ProtocolNames[] = {{TqvSiteProtocol::spFtp, "ftp"},
                                                  {TqvSiteProtocol::spExplicitFtps, "explicit-ftps"},
                                                  {TqvSiteProtocol::spImplicitFtps, "implicit-ftps"}};
const TqvName<TqvSiteLogin> LoginNames[] = {{TqvSiteLogin::slNormal, "normal"},
                                            {TqvSiteLogin::slAnonymous, "anonymous"},
                                            {TqvSiteLogin::slAskPassword, "ask-password"}};
const TqvName<TqvFtpFileNameEncoding> EncodingNames[] = {
    {feAutoDetect, "auto"}, {feUseUtf8, "utf-8"}, {feUseCharSet, "charset"}};
const TqvName<TqvFtpProxyType> ProxyNames[] = {
    {ptNone, "none"},           {ptUserSite, "user-site"},     {ptSite, "site"},
    {ptOpen, "open"},           {ptUserPass, "user-pass"},     {ptTransparent, "transparent"},
    {ptCustomProxy, "custom"},  {ptAccount, "account"},        {ptHttpConnect, "http-connect"}};
const TqvName<TqvFirewallType> FirewallNames[] = {{ftSocks4, "socks4"}, {ftSocks5, "socks5"}, {ftSocks4a, "socks4a"}};

// Taking the array by reference lets the compiler deduce its length, so a table can grow without a
// count to maintain.
template <class T, std::size_t N>
QString NameOf(const TqvName<T> (&ANames)[N], T AValue) {
  for (const auto& n : ANames)
    if (n.Value == AValue) return n.Text;
  return ANames[0].Text;
}

// The match is exact, case included: "ftp" is found, "FTP" gives ADefault. So does a key that is
// absent or not a text, as toString then returns an empty string.
template <class T, std::size_t N>
T ValueOf(const TqvName<T> (&ANames)[N], const QJsonValue& AText, T ADefault) {
  for (const auto& n : ANames)
    if (AText.toString() == n.Text) return n.Value;
  return ADefault;
}

// A number outside 1 to 65535 gives ADefault, and so does a value that is not a whole number: 0,
// 70000 and the text "21" are all replaced.
int PortOf(const QJsonValue& AValue, int ADefault) {
  const int port = AValue.toInt(ADefault);
  return port >= 1 && port <= 65535 ? port : ADefault;
}

// The keys must match those FromJson reads; a new setting needs a line in both. No secret is
// written here.
QJsonObject ToJson(const TqvSite& ASite) {
  return QJsonObject{
      {"id", ASite.Id},
      {"name", ASite.Name},
      {"host", ASite.Host},
      {"port", ASite.Port},
      {"protocol", NameOf(ProtocolNames, ASite.Protocol)},
      {"login", NameOf(LoginNames, ASite.Login)},
      {"user", ASite.User},
      {"passive", ASite.Passive},
      {"encoding", NameOf(EncodingNames, ASite.Encoding)},
      {"charset", ASite.CharSet},
      {"proxy", QJsonObject{{"type", NameOf(ProxyNames, ASite.ProxyType)},
                            {"host", ASite.ProxyHost},
                            {"port", ASite.ProxyPort},
                            {"user", ASite.ProxyUser}}},
      {"firewall", QJsonObject{{"type", NameOf(FirewallNames, ASite.FirewallType)},
                               {"host", ASite.FirewallHost},
                               {"port", ASite.FirewallPort},
                               {"user", ASite.FirewallUser},
                               {"resolve-names", ASite.FirewallResolvesNames}}},
      {"local-dir", ASite.LocalDir},
      {"remote-dir", ASite.RemoteDir},
  };
}

TqvSite FromJson(const QJsonObject& AObject) {
  // A default TqvSite supplies the fallback for settings that are absent or unreadable, so an
  // incomplete entry still loads.
  const TqvSite d;
  TqvSite s;
  s.Id = AObject["id"].toString();
  // Secrets are looked up by Id, so each site needs one. An entry without it gets a different Id
  // at every load until the sites are saved.
  if (s.Id.isEmpty()) s.Id = QUuid::createUuid().toString(QUuid::WithoutBraces);
  s.Name = AObject["name"].toString();
  s.Host = AObject["host"].toString();
  s.Protocol = ValueOf(ProtocolNames, AObject["protocol"], d.Protocol);
  // The protocol has to be read first, since the port's fallback depends on it: an implicit-ftps
  // entry without a port gets 990.
  s.Port = PortOf(AObject["port"], TqvSite::DefaultPort(s.Protocol));
  s.Login = ValueOf(LoginNames, AObject["login"], d.Login);
  s.User = AObject["user"].toString();
  s.Passive = AObject["passive"].toBool(d.Passive);
  s.Encoding = ValueOf(EncodingNames, AObject["encoding"], d.Encoding);
  s.CharSet = AObject["charset"].toString();
  // A missing proxy block gives an empty object, so its settings take their defaults; the firewall
  // block works the same way.
  const QJsonObject proxy = AObject["proxy"].toObject();
  s.ProxyType = ValueOf(ProxyNames, proxy["type"], d.ProxyType);
  s.ProxyHost = proxy["host"].toString();
  s.ProxyPort = PortOf(proxy["port"], d.ProxyPort);
  s.ProxyUser = proxy["user"].toString();
  const QJsonObject firewall = AObject["firewall"].toObject();
  s.FirewallType = ValueOf(FirewallNames, firewall["type"], d.FirewallType);
  s.FirewallHost = firewall["host"].toString();
  s.FirewallPort = PortOf(firewall["port"], d.FirewallPort);
  s.FirewallUser = firewall["user"].toString();
  s.FirewallResolvesNames = firewall["resolve-names"].toBool(d.FirewallResolvesNames);
  s.LocalDir = AObject["local-dir"].toString();
  s.RemoteDir = AObject["remote-dir"].toString();
  return s;
}

std::string Bytes(const QString& AText) { return AText.toUtf8().toStdString(); }

// The folder and the missing ones above it, each only the user's.
void MakeFolders(const QString& AFolder) {
  // Ends the recursion. For /a/b/c with only /a present, the calls go up to /a, which returns
  // here, and then b and c are made in that order.
  if (AFolder.isEmpty() || QFileInfo::exists(AFolder)) return;
  MakeFolders(QFileInfo(AFolder).path());
  // mkdir also fails if something else made the folder in the meantime; that is no error as long
  // as it exists now.
  if (!QDir().mkdir(AFolder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner) && !QFileInfo::exists(AFolder))
    throw EqvSiteFileError("Cannot make the folder " + Bytes(AFolder));
}

}  // namespace

// The Id, not the name, tells sites apart, so two sites may both be called "New site".
TqvSite TqvSite::Create(const QString& AName) {
  TqvSite site;
  site.Id = QUuid::createUuid().toString(QUuid::WithoutBraces);
  site.Name = AName;
  return site;
}

int TqvSite::DefaultPort(TqvSiteProtocol AProtocol) { return AProtocol == TqvSiteProtocol::spImplicitFtps ? 990 : 21; }

// Sets everything except the secrets. The login, proxy and firewall passwords are reset here, so
// calling this after ApplySecrets would wipe them.
void ApplySite(const TqvSite& ASite, TqvFtp& AFtp) {
  AFtp.SetServer(Bytes(ASite.Host));
  AFtp.SetPort(ASite.Port);
  // Indexed by the protocol's value, so the order must follow TqvSiteProtocol: none, explicit,
  // implicit.
  static const TqvClientTlsMode modes[] = {TqvClientTlsMode::ctNone, TqvClientTlsMode::ctExplicit,
                                           TqvClientTlsMode::ctImplicit};
  // Before the passive mode: switching TLS on sets it, the site decides.
  AFtp.SetUseTLS(modes[static_cast<int>(ASite.Protocol)]);
  AFtp.SetPassiveMode(ASite.Passive);
  const bool anonymous = ASite.Login == TqvSiteLogin::slAnonymous;
  AFtp.SetUserName(anonymous ? "anonymous" : Bytes(ASite.User));
  // RFC 1635: an anonymous login gives an address, or this much of one.
  AFtp.SetPassword(anonymous ? "anonymous@" : "");
  AFtp.SetFileNameEncoding(ASite.Encoding);
  // A character set typed earlier stays in the site but reaches the client only while that
  // encoding is chosen.
  AFtp.SetCharSet(ASite.Encoding == feUseCharSet ? Bytes(ASite.CharSet) : std::string());
  TqvFtpProxySettings& proxy = AFtp.ProxySettings();
  proxy.SetProxyType(ASite.ProxyType);
  proxy.SetServer(Bytes(ASite.ProxyHost));
  proxy.SetPort(ASite.ProxyPort);
  proxy.SetUserName(Bytes(ASite.ProxyUser));
  proxy.SetPassword("");
  TqvFirewallSettings& firewall = AFtp.FirewallSettings();
  firewall.SetFirewallType(ASite.FirewallType);
  firewall.SetServer(Bytes(ASite.FirewallHost));
  firewall.SetPort(ASite.FirewallPort);
  firewall.SetUserName(Bytes(ASite.FirewallUser));
  firewall.SetPassword("");
  firewall.SetNeedResolveIP(ASite.FirewallResolvesNames);
}

void ApplySecrets(const TqvSite& ASite, const TqvSiteSecrets& ASecrets, TqvFtp& AFtp) {
  // An anonymous login keeps the password ApplySite gave it.
  if (ASite.Login != TqvSiteLogin::slAnonymous) AFtp.SetPassword(Bytes(ASecrets.Password));
  AFtp.SetAccount(Bytes(ASecrets.Account));
  AFtp.ProxySettings().SetPassword(Bytes(ASecrets.ProxyPassword));
  AFtp.FirewallSettings().SetPassword(Bytes(ASecrets.FirewallPassword));
}

// An empty name selects the default file in the user's configuration folder.
TqvSiteFile::TqvSiteFile(QString AFileName) : FFileName(AFileName.isEmpty() ? DefaultFileName() : AFileName) {}

QString TqvSiteFile::DefaultFileName() {
  return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + "/portulan/sites";
}

std::vector<TqvSite> TqvSiteFile::Load() const {
  QFile file(FFileName);
  // No file yet means no sites, not an error, so a first start gives an empty list.
  if (!file.exists()) return {};
  if (!file.open(QIODevice::ReadOnly))
    throw EqvSiteFileError("Cannot read " + Bytes(FFileName) + ": " + Bytes(file.errorString()));
  QJsonParseError error{};
  const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
  // fromJson returns a null document when the text cannot be parsed; the message then gives the
  // byte where parsing stopped.
  if (document.isNull())
    throw EqvSiteFileError("Cannot read the sites in " + Bytes(FFileName) + ": " + Bytes(error.errorString()) +
                           " at byte " + std::to_string(error.offset));
  std::vector<TqvSite> sites;
  // Entries that are not objects are skipped. If "sites" is missing or not an array, toArray is
  // empty and so is the result.
  for (const QJsonValue& site : document.object()["sites"].toArray())
    if (site.isObject()) sites.push_back(FromJson(site.toObject()));
  return sites;
}

void TqvSiteFile::Save(const std::vector<TqvSite>& ASites) const {
  MakeFolders(QFileInfo(FFileName).path());
  QJsonArray sites;
  for (const TqvSite& site : ASites) sites.append(ToJson(site));
  // QSaveFile writes to a temporary file and puts it in place of the old one at commit, so a
  // failure on the way leaves the earlier sites file intact.
  QSaveFile file(FFileName);
  // The new file is private before anything is in it.
  const bool opened = file.open(QIODevice::WriteOnly) && file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
  if (!opened) throw EqvSiteFileError("Cannot write " + Bytes(FFileName) + ": " + Bytes(file.errorString()));
  // The result is not checked here because QSaveFile remembers a write error and makes commit
  // fail. Load does not look at the version number.
  file.write(QJsonDocument(QJsonObject{{"version", 1}, {"sites", sites}}).toJson());
  if (!file.commit()) throw EqvSiteFileError("Cannot write " + Bytes(FFileName) + ": " + Bytes(file.errorString()));
}

}  // namespace qv
