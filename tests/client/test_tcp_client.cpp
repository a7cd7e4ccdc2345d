/*
 * Runs TqvTcpClient through opening and closing, failed opens, setting changes, a proxy that dies
 * first and keep-alive ticks, with a LineServer on the loopback address where a live peer is
 * needed. Handlers count events in locals of each test, and the expectations compare those counts
 * step by step. Ticks arrive while the test's own thread dispatches messages, so the keep-alive
 * test passes its time in PumpUntil instead of sleeping.
 */
#include <gtest/gtest.h>

#include "base/qvMessageQueue.h"
#include "client/qvTcpClient.h"
#include "tests/client/lineServer.h"

using namespace qv;
using namespace qvtest;

namespace {

class CountingClient : public TqvTcpClient {
public:
  using TqvTcpClient::TqvTcpClient;
  // Runs while this class is still whole: once the body ends, a virtual call such as SendKeepAlive
  // no longer reaches the override here.
  ~CountingClient() override { DestroyClient(); }
  int KeepAlives = 0;
  bool FailKeepAlive = false;

protected:
  void SendKeepAlive() override {
    ++KeepAlives;
    if (FailKeepAlive) throw EqvSocketError("tick failed", 1);
  }
};

// A proxy that only counts; tunnels are not its business in these tests.
class NullProxy : public TqvTcpProxy {
public:
  using TqvTcpProxy::TqvTcpProxy;
  ~NullProxy() override { DestroyClient(); }
  void OpenTunnel(const std::string&, int) override {}
  void OpenTunnel(TqvTcpClientConnection*, const std::string&, int) override {}
};

// Dispatches this thread's messages until APredicate holds (bounded).
template <class P>
bool PumpUntil(P APredicate, int AMs = 10000) {
  std::uint64_t start = GetTickCount64();
  while (!APredicate()) {
    // Tested once per round, so a timeout can be reported late by one wait plus the time the
    // handlers take.
    if (GetTickCount64() - start > static_cast<std::uint64_t>(AMs)) return false;
    // The short wait lets a predicate that only reads the clock be tested again when no message
    // arrives.
    MsgWaitForObjects(nullptr, 0, 50, true);
    ProcessMessages();
  }
  return true;
}

}  // namespace

TEST(TcpClient, OpenAndCloseRaiseTheirEventsOnce) {
  LineServer server({"hello\r\n"}, [](const std::string&) { return std::vector<std::string>{}; });
  TqvTcpClient client;
  int opens = 0, closes = 0;
  client.OnOpen = [&](void*) { ++opens; };
  client.OnClose = [&](void*) { ++closes; };
  client.Close();  // never opened: no event
  EXPECT_EQ(closes, 0);
  client.SetServer("127.0.0.1");
  client.SetPort(server.Port());
  client.Open();
  client.Open();  // already active: nothing
  EXPECT_TRUE(client.Active());
  EXPECT_EQ(opens, 1);
  client.Close();
  client.Close();
  EXPECT_EQ(closes, 1);
  EXPECT_FALSE(client.Active());
}

TEST(TcpClient, FailedOpensLeaveTheClientInactive) {
  TqvTcpClient client;
  int opens = 0;
  client.OnOpen = [&](void*) { ++opens; };
  client.SetServer("127.0.0.1");
  client.SetPort(UnusedPort());
  EXPECT_EQ(ErrorCodeOf([&] { client.Open(); }), ECONNREFUSED);
  EXPECT_FALSE(client.Active());
  EXPECT_FALSE(client.InProgress());
  // The setter takes 0 and the refusal comes from Open; a valid size is put back below so that it
  // does not mask the next error.
  client.SetBatchSize(0);
  EXPECT_EQ(ErrorCodeOf([&] { client.Open(); }), -4);
  client.SetBatchSize(8192);
  client.FirewallSettings().SetServer("127.0.0.1");
  client.FirewallSettings().SetFirewallType(static_cast<TqvFirewallType>(7));
  EXPECT_EQ(ErrorCodeOf([&] { client.Open(); }), -101);
  EXPECT_EQ(opens, 0);
  EXPECT_EQ(ErrorCodeOf([&] { client.CheckActive(); }), -6);
}

TEST(TcpClient, DefaultsAndTheChangeRule) {
  TqvTcpClient client;
  EXPECT_EQ(client.BatchSize(), 8192);
  EXPECT_EQ(client.TimeOut(), 60000);
  EXPECT_EQ(client.Port(), 0);
  EXPECT_EQ(client.FirewallSettings().Port(), 1080);
  EXPECT_TRUE(client.FirewallSettings().NeedResolveIP());
  int changes = 0;
  client.OnChanged = [&](void*) { ++changes; };
  // These three repeat the defaults, so the count stays 0; the next three differ, which gives 3.
  client.SetTimeOut(60000);
  client.SetServer("");
  client.SetBatchSize(8192);
  EXPECT_EQ(changes, 0);
  client.SetTimeOut(1000);
  client.SetServer("host");
  client.SetKeepAlive(5);
  EXPECT_EQ(changes, 3);
  TqvFirewallSettings copy;
  copy.SetServer("fw");
  copy.SetFirewallType(ftSocks5);
  client.SetFirewallSettings(copy);
  EXPECT_EQ(client.FirewallSettings().Server(), "fw");
  EXPECT_EQ(client.FirewallSettings().FirewallType(), ftSocks5);
}

TEST(TcpClient, AProxyHoldsTheTransportSettingsAndItsDestructionIsNoticed) {
  TqvTcpClient client;
  {
    NullProxy proxy;
    proxy.SetTimeOut(1234);
    client.SetProxy(&proxy);
    EXPECT_EQ(client.TimeOut(), 1234);
    client.SetTimeOut(4321);
    EXPECT_EQ(proxy.TimeOut(), 4321);
  }
  EXPECT_EQ(client.Proxy(), nullptr);
  // 4321 went to the proxy alone, so the client's own value is still the default.
  EXPECT_EQ(client.TimeOut(), 60000);
}

TEST(TcpClient, KeepAliveTicksWhileIdleAndSurvivesFailures) {
  LineServer server({}, [](const std::string&) { return std::vector<std::string>{}; });
  CountingClient client;
  client.SetServer("127.0.0.1");
  client.SetPort(server.Port());
  client.SetKeepAlive(20);
  // Every tick throws from the first on, so reaching 3 proves that a throw does not stop the
  // ticking.
  client.FailKeepAlive = true;
  client.Open();
  EXPECT_TRUE(PumpUntil([&] { return client.KeepAlives >= 3; }));
  // No tick reaches SendKeepAlive while an exchange is in progress.
  client.SetInProgress(true);
  int before = client.KeepAlives;
  std::uint64_t start = GetTickCount64();
  // The predicate is plain elapsed time, so the result is not needed; pumping gives a stray tick
  // its chance to be counted.
  PumpUntil([&] { return GetTickCount64() - start > 120; });
  EXPECT_EQ(client.KeepAlives, before);
  client.SetInProgress(false);
  EXPECT_TRUE(PumpUntil([&] { return client.KeepAlives > before; }));
  client.Close();
  before = client.KeepAlives;
  start = GetTickCount64();
  PumpUntil([&] { return GetTickCount64() - start > 100; });
  EXPECT_EQ(client.KeepAlives, before);
}
