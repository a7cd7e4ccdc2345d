// download_via_proxy: downloads one file through a SOCKS 5 or an HTTP CONNECT
// proxy and shows the progress in percent.
//
//   download_via_proxy PROXY HOST PORT USER PASSWORD|- REMOTE_FILE LOCAL_FILE
//
// PROXY is socks5://HOST:PORT or http://HOST:PORT. A proxy that asks for a
// login gets PORTULAN_PROXY_USER and PORTULAN_PROXY_PASSWORD; a PASSWORD of
// "-" takes the FTP password from PORTULAN_PASSWORD.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <portulan/base/qvException.h>
#include <portulan/base/qvStreams.h>
#include <portulan/ftp/qvFtp.h>

namespace {

std::string Env(const char* AName) { return std::getenv(AName) ? std::getenv(AName) : ""; }

// "socks5://proxy:1080" into its three parts; false for anything else.
bool SplitProxy(const std::string& AText, std::string& AScheme, std::string& AHost, int& APort) {
  const std::size_t scheme = AText.find("://");
  const std::size_t colon = AText.rfind(':');
  if (scheme == std::string::npos || colon <= scheme + 3) return false;
  AScheme = AText.substr(0, scheme);
  AHost = AText.substr(scheme + 3, colon - scheme - 3);
  APort = std::atoi(AText.c_str() + colon + 1);
  return (AScheme == "socks5" || AScheme == "http") && APort > 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string scheme, proxyHost;
  int proxyPort = 0;
  if (argc != 8 || !SplitProxy(argv[1], scheme, proxyHost, proxyPort)) {
    std::fprintf(stderr,
                 "usage: download_via_proxy socks5://HOST:PORT|http://HOST:PORT HOST PORT USER PASSWORD|- "
                 "REMOTE_FILE LOCAL_FILE\n");
    return 2;
  }
  const std::string password = std::string(argv[5]) == "-" ? Env("PORTULAN_PASSWORD") : argv[5];

  int shown = -1;  // the percentage printed last
  try {
    qv::TqvFtp ftp;
    ftp.SetServer(argv[2]);
    ftp.SetPort(std::atoi(argv[3]));
    ftp.SetUserName(argv[4]);
    ftp.SetPassword(password);
    ftp.SetTimeOut(15000);
    ftp.SetDisableGuiProcessing(true);
    // A proxy carries only connections we open: the data connections must be
    // passive too (with a TCP-level proxy the client refuses active mode).
    ftp.SetPassiveMode(true);

    if (scheme == "socks5") {
      // The SOCKS firewall: every connection of the client (control and
      // data) asks the firewall for its target.
      qv::TqvFirewallSettings& socks = ftp.FirewallSettings();
      socks.SetFirewallType(qv::ftSocks5);
      socks.SetServer(proxyHost);
      socks.SetPort(proxyPort);
      socks.SetUserName(Env("PORTULAN_PROXY_USER"));
      socks.SetPassword(Env("PORTULAN_PROXY_PASSWORD"));
    } else {
      // HTTP CONNECT: a tunnel per connection, answering Basic, Digest, NTLM
      // or Negotiate, whichever the proxy asks for.
      qv::TqvFtpProxySettings& http = ftp.ProxySettings();
      http.SetProxyType(qv::ptHttpConnect);
      http.SetServer(proxyHost);
      http.SetPort(proxyPort);
      http.SetUserName(Env("PORTULAN_PROXY_USER"));
      http.SetPassword(Env("PORTULAN_PROXY_PASSWORD"));
    }

    // With a handler set, Download first asks the size (SIZE), so the
    // handler sees the total. It runs for every piece that arrives: print
    // only when the percentage changes.
    ftp.OnProgress = [&shown](void*, std::int64_t ADone, std::int64_t ATotal) {
      if (ATotal <= 0) return;  // the server did not tell the size
      const int percent = static_cast<int>(ADone * 100 / ATotal);
      if (percent == shown) return;
      shown = percent;
      std::fprintf(stderr, "\r%3d%%", percent);
      std::fflush(stderr);
    };

    ftp.Open();
    // Download writes from the stream's position on (and restarts there with
    // REST): a partial file opened with fmOpenReadWrite and positioned at its
    // end would be resumed. fmCreate starts afresh.
    qv::TqvFileStream file(argv[7], qv::fmCreate);
    ftp.Download(argv[6], file);
    if (shown >= 0) std::fputc('\n', stderr);
    // Where the transfer ended: the bytes we now hold.
    std::printf("%s: %lld bytes\n", argv[7], static_cast<long long>(ftp.RestartPosition()));
    ftp.Close();
  } catch (const qv::Exception& e) {
    if (shown >= 0) std::fputc('\n', stderr);
    std::fprintf(stderr, "download_via_proxy: %s\n", e.Message().c_str());
    return 1;
  }
  return 0;
}
