// Replies come straight from a server: whatever bytes arrive on the control
// connection, reading them, finding the codes and acting on them (login,
// FEAT, PWD, SIZE, CWD, NOOP, QUIT) ends in a result or an EqvSocketError —
// never a crash, an escape of another exception or a hang.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "ftp/qvFtp.h"

namespace {

class FuzzFtp : public qv::TqvFtp {
public:
  // The control connection on one end of a socket pair: the other end holds
  // the server's bytes and then the end of the stream.
  bool Attach(const uint8_t* AData, size_t ASize) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
    int buffer = 1 << 20;
    setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    size_t done = 0;
    while (done < ASize) {
      ssize_t n = ::send(fds[1], AData + done, ASize - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::shutdown(fds[1], SHUT_WR);
    FServerEnd = fds[1];
    qv::TqvTcpClientConnection& c = GetConnection();
    c.SetNetworkStream(std::make_unique<qv::TqvNetworkStream>());
    c.Socket().SetHandle(fds[0], AF_UNIX);
    c.SelectEvents(qv::FD_READ | qv::FD_WRITE | qv::FD_CLOSE);
    c.SetActive(true);
    return true;
  }
  ~FuzzFtp() override {
    DestroyClient();
    if (FServerEnd >= 0) ::close(FServerEnd);
  }
  void Session() { StartSession(); }
  int Code(const std::string& ALine) { return ParseResponseCode(ALine); }

private:
  int FServerEnd = -1;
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
  if (size == 0) return 0;
  FuzzFtp ftp;
  ftp.SetTimeOut(1000);
  ftp.SetUserName("user");
  ftp.SetPassword("secret");
  ftp.ProxySettings().SetUserName(data[0] & 0x10 ? "proxyuser" : "");
  ftp.ProxySettings().SetPassword(data[0] & 0x20 ? "proxypass" : "");
  ftp.ProxySettings().SetProxyType(static_cast<qv::TqvFtpProxyType>(data[0] % 8));
  ftp.SetFileNameEncoding(static_cast<qv::TqvFtpFileNameEncoding>((data[0] >> 6) % 3));

  const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  for (size_t from = 0; from <= bytes.size();) {
    size_t end = bytes.find_first_of("\r\n", from);
    if (end == std::string::npos) end = bytes.size();
    const int code = ftp.Code(bytes.substr(from, end - from));
    if (code < 0 || code > 999) __builtin_trap();
    from = end + 1;
  }

  if (!ftp.Attach(data + 1, size - 1)) return 0;
  Quietly([&] { ftp.Session(); });
  Quietly([&] { ftp.GetCurrentDir(); });
  Quietly([&] { ftp.GetFileSize("file"); });
  Quietly([&] { ftp.ChangeDir("dir"); });
  Quietly([&] { ftp.Noop(); });
  Quietly([&] { ftp.Close(); });
  return 0;
}
