// Replies come straight from a server: whatever bytes arrive on the control
// connection, reading them, finding the codes and acting on them (login,
// FEAT, PWD, SIZE, CWD, NOOP, MLST, MDTM, a download's EPSV or PASV, QUIT)
// ends in a result or an EqvSocketError — never a crash, an escape of
// another exception or a hang.
//
// Input: byte 0 the settings, byte 1 how the server sends, the rest what it
// says. The server end gives the client more only when the client waits
// with nothing left to read (through the thread's message pump), so a run is
// deterministic and no wait ever times out; when everything is said, the
// next wait sees the server close.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <linux/sockios.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "base/qvMessageQueue.h"
#include "ftp/qvFtp.h"
#include "ftp/qvFtpMlsd.h"

namespace {

// The server's end of the control connection.
class ServerEnd : public qv::TqvMessagePump {
public:
  ServerEnd(int AFd, const uint8_t* AData, size_t ASize, bool ALineByLine)
      : FFd(AFd), FData(AData), FSize(ASize), FLineByLine(ALineByLine) {
    fcntl(AFd, F_SETFL, fcntl(AFd, F_GETFL) | O_NONBLOCK);
  }
  ~ServerEnd() override { ::close(FFd); }

  // Due when the client has read everything sent so far.
  bool HasPending() override { return !FClosed && Unread() == 0; }
  void DispatchPending() override {
    char discard[4096];
    while (::recv(FFd, discard, sizeof discard, 0) > 0) {
    }
    if (!HasPending()) return;
    if (FPos >= FSize) {
      ::shutdown(FFd, SHUT_WR);
      FClosed = true;
      return;
    }
    size_t end = FSize;
    if (FLineByLine) {
      const void* lf = std::memchr(FData + FPos, '\n', FSize - FPos);
      if (lf) end = static_cast<size_t>(static_cast<const uint8_t*>(lf) - FData) + 1;
    }
    // As much as the socket takes; a reply past the size limits goes on at
    // the next wait.
    const ssize_t n = ::send(FFd, FData + FPos, end - FPos, MSG_NOSIGNAL);
    if (n > 0) FPos += static_cast<size_t>(n);
  }

private:
  int Unread() const {
    int n = 0;
    return ::ioctl(FFd, SIOCOUTQ, &n) == 0 ? n : 0;
  }

  int FFd;
  const uint8_t* FData;
  size_t FSize;
  bool FLineByLine;
  size_t FPos = 0;
  bool FClosed = false;
};

class FuzzFtp : public qv::TqvFtp {
public:
  ~FuzzFtp() override {
    DestroyClient();
    if (FServer) qv::TqvMessageQueue::Current().SetPump(nullptr);
  }
  bool Attach(const uint8_t* AData, size_t ASize, bool ALineByLine) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
    FServer = std::make_unique<ServerEnd>(fds[1], AData, ASize, ALineByLine);
    qv::TqvMessageQueue::Current().SetPump(FServer.get());
    qv::TqvTcpClientConnection& c = GetConnection();
    c.SetNetworkStream(std::make_unique<qv::TqvNetworkStream>());
    c.Socket().SetHandle(fds[0], AF_UNIX);
    c.SelectEvents(qv::FD_READ | qv::FD_WRITE | qv::FD_CLOSE);
    c.SetActive(true);
    return true;
  }
  void Session() { StartSession(); }
  int Code(const std::string& ALine) { return ParseResponseCode(ALine); }

protected:
  // A download goes as far as the data connection: the port of the EPSV or
  // PASV reply is checked, and the connection is never opened.
  void PrepareDataConnection(qv::TqvTcpClientConnection&, const std::string&, int APort, std::int64_t) override {
    if (APort < 0 || APort > 65535) std::abort();
    throw qv::EqvSocketError("no data connection in this run", -1);
  }

private:
  std::unique_ptr<ServerEnd> FServer;
};

template <class F>
void Quietly(F&& AStep) {
  try {
    AStep();
  } catch (const qv::EqvSocketError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  FuzzFtp ftp;
  ftp.SetTimeOut(1000);
  ftp.SetUserName("user");
  ftp.SetPassword("secret");
  // Byte 0: proxy type (bits 0-2), EPSV always (3), proxy user (4) and
  // password (5), file name encoding (6-7).
  ftp.ProxySettings().SetUserName(data[0] & 0x10 ? "proxyuser" : "");
  ftp.ProxySettings().SetPassword(data[0] & 0x20 ? "proxypass" : "");
  ftp.ProxySettings().SetProxyType(static_cast<qv::TqvFtpProxyType>(data[0] % 8));
  ftp.SetFileNameEncoding(static_cast<qv::TqvFtpFileNameEncoding>((data[0] >> 6) % 3));
  ftp.SetExtendedMode(data[0] & 0x08 ? qv::emAlways : qv::emAuto);
  ftp.SetPassiveMode(true);
  // Byte 1, bit 0: a line at each wait, or everything at once.
  const bool lineByLine = !(data[1] & 1);

  const std::string bytes(reinterpret_cast<const char*>(data + 2), size - 2);
  for (size_t from = 0; from <= bytes.size();) {
    size_t end = bytes.find_first_of("\r\n", from);
    if (end == std::string::npos) end = bytes.size();
    const int code = ftp.Code(bytes.substr(from, end - from));
    if (code < 0 || code > 999) __builtin_trap();
    from = end + 1;
  }

  if (!ftp.Attach(data + 2, size - 2, lineByLine)) return 0;
  Quietly([&] { ftp.Session(); });
  Quietly([&] { ftp.GetCurrentDir(); });
  Quietly([&] { ftp.GetFileSize("file"); });
  Quietly([&] { ftp.ChangeDir("dir"); });
  Quietly([&] { ftp.Noop(); });
  Quietly([&] {
    qv::TqvFtpMlsdFileInfo info;
    ftp.GetFileInfo("file", info);
    if (info.FileName().empty()) std::abort();  // a record comes out whole
  });
  Quietly([&] { ftp.GetModifiedTime("file"); });
  Quietly([&] {
    qv::TqvMemoryStream into;
    ftp.Download("file", into);
  });
  Quietly([&] { ftp.Close(); });
  return 0;
}
