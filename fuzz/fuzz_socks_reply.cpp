// libFuzzer target: arbitrary bytes as a firewall's replies to the SOCKS 4,
// 4a and 5 negotiation, through a real connection on a loopback TCP pair.
//
// Input: byte 0 chooses the protocol and settings, the rest is everything
// the "firewall" sends (replies and then the "target's" data), written into
// the socket and half-closed before the negotiation starts, so no step ever
// waits for the network: the run is fast and deterministic.
//
// Checked: nothing crashes, hangs or raises anything but EqvSocketError
// (and its SOCKS descendant); and when the tunnel opens, the bytes the caller
// reads are exactly the input behind the replies (the negotiation takes
// neither less nor more than the replies' length).
//
// Needs qv_net (base, util, net). By hand:
//   clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -I. \
//     fuzz/fuzz_socks_reply.cpp base/*.cpp util/*.cpp net/*.cpp -lpthread -o fuzz_socks_reply
//   ./fuzz_socks_reply -max_len=4096 -timeout=5 CORPUS_DIR
// (about 2000 runs a second; each run is one loopback TCP pair).
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "net/qvConnection.h"
#include "net/qvSocks.h"

namespace {

// A connection that takes over an already connected socket and runs the
// steps of an open after the TCP connect (negotiation, ready).
class TFuzzConnection : public qv::TqvTcpClientConnection {
public:
  void Adopt(int AFd) {
    FSocket.SetHandle(AFd, AF_INET);
    Established(false);
  }
};

int Listener() {
  static int fd = [] {
    int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (l < 0 || ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 16) != 0) std::abort();
    return l;
  }();
  return fd;
}

// A connected loopback pair: AClient for the library, AServer plays the firewall.
bool Pair(int& AClient, int& AServer) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(Listener(), reinterpret_cast<sockaddr*>(&a), &len);
  AClient = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (AClient < 0) return false;
  // libFuzzer's -timeout alarm can interrupt a blocking connect (EINTR)
  // while the kernel completes it anyway: wait for the result instead of
  // giving up, so no connection is left behind in the listener's queue.
  if (::connect(AClient, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    bool connected = false;
    if (errno == EINTR || errno == EINPROGRESS) {
      pollfd p{AClient, POLLOUT, 0};
      int r;
      do r = ::poll(&p, 1, 5000);
      while (r < 0 && errno == EINTR);
      int err = 0;
      socklen_t el = sizeof err;
      connected = r == 1 && ::getsockopt(AClient, SOL_SOCKET, SO_ERROR, &err, &el) == 0 && err == 0;
    }
    if (!connected) {
      ::close(AClient);
      return false;
    }
  }
  sockaddr_in mine{};
  socklen_t ml = sizeof mine;
  ::getsockname(AClient, reinterpret_cast<sockaddr*>(&mine), &ml);
  // Accept until the client's own connection comes; strays (from an
  // interrupted run) are closed.
  for (int i = 0; i < 64; ++i) {
    AServer = ::accept(Listener(), nullptr, nullptr);
    if (AServer < 0) {
      if (errno == EINTR) continue;
      break;
    }
    sockaddr_in theirs{};
    socklen_t tl = sizeof theirs;
    ::getpeername(AServer, reinterpret_cast<sockaddr*>(&theirs), &tl);
    if (theirs.sin_port == mine.sin_port) {
      // The firewall side ends with a reset, so tens of thousands of runs
      // leave no connections in TIME_WAIT (which would exhaust the ports).
      linger l{1, 0};
      ::setsockopt(AServer, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      return true;
    }
    ::close(AServer);
  }
  ::close(AClient);
  return false;
}

bool SendAll(int AFd, const std::uint8_t* AData, std::size_t ASize) {
  while (ASize) {
    ssize_t r = ::send(AFd, AData, ASize, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    AData += r;
    ASize -= static_cast<std::size_t>(r);
  }
  return true;
}

enum TMode { mSocks4, mSocks4a, mSocks5, mSocks5User };

// The length of the replies of a granted negotiation, read independently of
// the library from the firewall's bytes.
std::size_t ReplyLength(TMode AMode, const std::uint8_t* AData, std::size_t ASize) {
  if (AMode == mSocks4 || AMode == mSocks4a) return 8;
  std::size_t off = 2;                      // greeting reply
  if (ASize > 1 && AData[1] == 2) off += 2;  // user name and password reply
  if (ASize < off + 5) std::abort();        // granted with fewer bytes than a reply
  switch (AData[off + 3]) {
    case 1: return off + 10;
    case 4: return off + 22;
    case 3: return off + 7 + AData[off + 4];
    default: std::abort();  // granted with an unsupported address type
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
  if (ASize < 1 || ASize > 65536) return 0;
  const std::uint8_t control = AData[0];
  const std::uint8_t* reply = AData + 1;
  const std::size_t replySize = ASize - 1;
  const TMode mode = static_cast<TMode>(control & 3);
  const bool byName = control & 4;      // SOCKS 4a, 5: the target as a name
  const bool tinyBatches = control & 8;  // one byte per socket read

  int client = -1, server = -1;
  if (!Pair(client, server)) return 0;
  const bool sent = SendAll(server, reply, replySize);
  ::shutdown(server, SHUT_WR);  // the firewall says everything it will say
  if (!sent) {
    ::close(client);
    ::close(server);
    return 0;
  }

  std::unique_ptr<qv::TqvSocksNetworkStream> stream;
  auto inner = std::make_unique<qv::TqvNetworkStream>();
  switch (mode) {
    case mSocks4: stream = std::make_unique<qv::TqvSocks4NetworkStream>(std::move(inner)); break;
    case mSocks4a: stream = std::make_unique<qv::TqvSocks4aNetworkStream>(std::move(inner)); break;
    default: stream = std::make_unique<qv::TqvSocks5NetworkStream>(std::move(inner)); break;
  }
  // SOCKS 4 always gets an address: a name would be resolved locally.
  stream->SetDestinationHost(byName && mode != mSocks4 ? "ftp.example.com" : "192.0.2.7");
  stream->SetDestinationPort(21);
  if (mode == mSocks5User || mode == mSocks4) {
    stream->SetUserName("bob");
    stream->SetPassword("secret");
  }

  auto connection = std::make_unique<TFuzzConnection>();
  TFuzzConnection& c = *connection;
  c.SetTimeOut(2000);  // a guard only: every wait ends at once
  c.SetDisableGuiProcessing(true);
  c.SetBatchSize(tinyBatches ? 1 : 8192);
  c.SetNetworkStream(std::move(stream));
  try {
    const int fd = client;
    client = -1;  // the connection owns it from here on, also when the open fails
    c.Adopt(fd);
    if (c.Active()) {
      const std::size_t expected = ReplyLength(mode, reply, replySize);
      c.SetReadUntilClose(true);
      qv::TqvMemoryStream got;
      for (int i = 0; i < 4 && c.Active(); ++i) c.ReadData(&got);
      // Exactly the bytes behind the replies reach the caller.
      if (expected > replySize || static_cast<std::size_t>(got.Size()) != replySize - expected ||
          std::memcmp(got.Memory(), reply + expected, replySize - expected) != 0) {
        std::fprintf(stderr, "tunnel data: got %lld bytes, expected %zu\n", static_cast<long long>(got.Size()),
                     replySize - expected);
        std::abort();
      }
    }
  } catch (const qv::EqvSocketError& e) {
    // A refusal, a short reply, a closed firewall: all reported as errors.
    // Only a time-out is a finding: everything the firewall will ever send,
    // and its close, is in the socket, so no wait may last.
    if (e.ErrorCode() == qv::qvTimeoutErrorCode) {
      auto* s = dynamic_cast<qv::TqvSocksNetworkStream*>(c.NetworkStreamOrNull());
      int waiting = -1;
      ::ioctl(c.Socket().Handle(), FIONREAD, &waiting);
      pollfd p{c.Socket().Handle(), POLLIN | POLLRDHUP, 0};
      ::poll(&p, 1, 0);
      std::fprintf(stderr, "socket %d: %d bytes waiting, revents %x; %zu bytes were sent\n", c.Socket().Handle(),
                   waiting, p.revents, replySize);
      std::fprintf(stderr, "a wait timed out: %s (mode %d, state %d, pending %d, reply bytes %lld, active %d)\n",
                   e.what(), static_cast<int>(mode), s ? s->NegotiationState() : -1,
                   s ? static_cast<int>(s->PendingAction()) : -1,
                   s ? static_cast<long long>(s->ReplyBuffer().Size()) : -1LL, c.Active() ? 1 : 0);
      std::abort();
    }
  }
  if (client >= 0) ::close(client);
  ::close(server);  // a reset, before the client side closes
  connection.reset();
  return 0;
}
