// Helpers shared by the FTP tests.
#pragma once

#include <cstdint>
#include <string>

#include "base/qvMessageQueue.h"
#include "base/qvStreams.h"
#include "ftp/qvFtp.h"
#include "tests/peers/qvTestPeers.h"

namespace qvtest {

using qv::TqvFtp;
using qv::TqvMessage;
using qv::TqvMessageWindow;

// Calls AFtp.Abort() from a window message once a transfer has moved
// AAfterBytes, as an Abort button does.
class AbortFromWindow {
public:
  AbortFromWindow(TqvFtp& AFtp, std::int64_t AAfterBytes) : FFtp(AFtp) {
    FWindow = qv::AllocateMessageWindow([this](TqvMessage& AMessage) {
      if (AMessage.Msg == qv::WM_USER) FFtp.Abort();
    });
    AFtp.OnProgress = [this, AAfterBytes](void*, std::int64_t ABytes, std::int64_t) {
      if (!FPosted && ABytes >= AAfterBytes) {
        FPosted = true;
        qv::PostMessage(FWindow, qv::WM_USER, 0, 0);
      }
    };
  }
  ~AbortFromWindow() {
    FFtp.OnProgress = nullptr;
    qv::ReleaseMessageWindow(FWindow);
  }
  void PostNow() {
    FPosted = true;
    qv::PostMessage(FWindow, qv::WM_USER, 0, 0);
  }
  bool Posted() const { return FPosted; }

private:
  TqvFtp& FFtp;
  TqvMessageWindow FWindow = 0;
  bool FPosted = false;
};

// A passive session as AFtpPeer's test user, control and data connections
// through the HTTP CONNECT proxy on 127.0.0.1:AProxyPort.
inline void ConfigureThroughHttpProxy(TqvFtp& AFtp, const TestPeer& AFtpPeer, int AProxyPort,
                                      const std::string& AProxyUser, const std::string& AProxyPassword,
                                      int ATimeOut = 10000) {
  AFtp.SetServer("127.0.0.1");
  AFtp.SetPort(AFtpPeer.Port());
  AFtp.SetUserName(AFtpPeer.Value("USER"));
  AFtp.SetPassword(AFtpPeer.Value("PASS"));
  AFtp.SetPassiveMode(true);
  AFtp.SetTimeOut(ATimeOut);
  AFtp.ProxySettings().SetProxyType(qv::ptHttpConnect);
  AFtp.ProxySettings().SetServer("127.0.0.1");
  AFtp.ProxySettings().SetPort(AProxyPort);
  AFtp.ProxySettings().SetUserName(AProxyUser);
  AFtp.ProxySettings().SetPassword(AProxyPassword);
}

// A passive session as APeer's test user, 5 s time-out.
inline void Configure(TqvFtp& AFtp, const TestPeer& APeer, const std::string& AHost = "127.0.0.1") {
  AFtp.SetServer(AHost);
  AFtp.SetPort(APeer.Port());
  AFtp.SetUserName(APeer.Value("USER"));
  AFtp.SetPassword(APeer.Value("PASS"));
  AFtp.SetTimeOut(5000);
  AFtp.SetPassiveMode(true);
}

// The remote file AName, downloaded into memory.
inline std::string Download(TqvFtp& AFtp, const std::string& AName) {
  qv::TqvMemoryStream data;
  AFtp.Download(AName, data);
  return data.DataString();
}

}  // namespace qvtest
