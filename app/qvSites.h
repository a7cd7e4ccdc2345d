// Saved sites: what a user keeps to connect to a server again — address,
// protocol, login, transfer, proxy and firewall settings, start folders —
// in $XDG_CONFIG_HOME/portulan/sites (JSON). Secrets (passwords, the
// account) are never in that file: they go to the secret store
// (qvPasswordStore), keyed by the site's Id.
#pragma once

#include <QString>

#include <vector>

#include "base/qvException.h"
#include "client/qvFirewallUtils.h"
#include "ftp/qvFtp.h"

namespace qv {

enum class TqvSiteProtocol : int { spFtp, spExplicitFtps, spImplicitFtps };

// How the login is made: the site's user with a password from the secret
// store (or asked for), anonymous, or the password asked at every connect.
enum class TqvSiteLogin : int { slNormal, slAnonymous, slAskPassword };

struct TqvSite {
  QString Id;  // stable, unique: the key of the site's secrets
  QString Name;
  QString Host;
  int Port = 21;
  TqvSiteProtocol Protocol = TqvSiteProtocol::spFtp;
  TqvSiteLogin Login = TqvSiteLogin::slNormal;
  QString User;
  bool Passive = true;
  TqvFtpFileNameEncoding Encoding = feAutoDetect;
  QString CharSet;  // with feUseCharSet
  // The login convention of an FTP proxy, or a CONNECT tunnel (ptHttpConnect).
  TqvFtpProxyType ProxyType = ptNone;
  QString ProxyHost;
  int ProxyPort = 8080;
  QString ProxyUser;
  // A SOCKS firewall; no host: none.
  TqvFirewallType FirewallType = ftSocks5;
  QString FirewallHost;
  int FirewallPort = 1080;
  QString FirewallUser;
  bool FirewallResolvesNames = true;  // the firewall resolves the host
  QString LocalDir;
  QString RemoteDir;

  // A new site with a fresh Id.
  static TqvSite Create(const QString& AName);
  // The port a protocol listens on by default (21; 990 for implicit FTPS).
  static int DefaultPort(TqvSiteProtocol AProtocol);
  bool operator==(const TqvSite&) const = default;
};

// What a site needs from the secret store to connect, or what the user
// typed instead.
struct TqvSiteSecrets {
  QString Password;
  QString Account;  // ACCT, when the server asks for one
  QString ProxyPassword;
  QString FirewallPassword;
  bool operator==(const TqvSiteSecrets&) const = default;
};

// The site's settings, secrets aside, into AFtp: server, port, TLS,
// passive mode, user ("anonymous" and its customary password for an
// anonymous login), encoding, FTP proxy and SOCKS firewall.
void ApplySite(const TqvSite& ASite, TqvFtp& AFtp);
// The secrets into AFtp, after ApplySite (an anonymous login keeps its
// password).
void ApplySecrets(const TqvSite& ASite, const TqvSiteSecrets& ASecrets, TqvFtp& AFtp);

// A sites file that cannot be read, parsed or written.
class EqvSiteFileError : public Exception {
public:
  using Exception::Exception;
};

class TqvSiteFile {
public:
  // AFileName empty: DefaultFileName().
  explicit TqvSiteFile(QString AFileName = {});

  // sites in the user's config folder (XDG_CONFIG_HOME, else ~/.config).
  static QString DefaultFileName();
  const QString& FileName() const { return FFileName; }

  // A missing file holds no sites. Unknown values read as the defaults, so
  // a file of a later version still loads.
  std::vector<TqvSite> Load() const;
  // Written whole and renamed over the old file, mode 0600; a missing
  // folder is made with mode 0700.
  void Save(const std::vector<TqvSite>& ASites) const;

private:
  QString FFileName;
};

}  // namespace qv
