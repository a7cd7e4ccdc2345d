/*
 * Checks address parsing and formatting, host name lookup and the event wait beneath it. The
 * address tests need no network. The resolver tests swap the static
 * TqvHostResolver::LookupFunction through LookupHook, so failures, mixed families and a lookup
 * that hangs can be produced on demand; GatedLookup blocks until SetGate opens the gate. The wait
 * tests and the two slow-lookup tests post messages to a window on the test's own thread, because
 * handlers run inside the wait itself. Failures are compared as numeric codes through ErrorCodeOf,
 * where 0 means nothing was raised.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/qvMessageQueue.h"
#include "net/qvSocket.h"
#include "tests/net/netTestPeer.h"

using namespace qv;
using qvtest::ErrorCodeOf;

TEST(IPAddress, RecognisesAddressTexts) {
  struct Case {
    const char* Text;
    bool IsAddress;
  } cases[] = {
      {"", false},          {"10.0.0.1", true},   {"::1", true},      {"fe80::1", true},
      {"localhost", false}, {"example", false},   {"1.2.3.4.5", false}, {"255.255.255.255", true},
  };
  for (const Case& c : cases) EXPECT_EQ(TqvIPAddress::IsIpAddress(c.Text), c.IsAddress) << c.Text;
}

TEST(IPAddress, TheIPv4VariantRefusesTheBroadcastText) {
  // inet_addr cannot tell 255.255.255.255 from its failure value.
  TqvIPAddress4 a;
  EXPECT_FALSE(a.Parse("255.255.255.255"));
  EXPECT_TRUE(a.Parse("127.0.0.1"));
  EXPECT_EQ(a.GetText(), "127.0.0.1");
  EXPECT_EQ(a.GetFamily(), AF_INET);
}

TEST(IPAddress, CreateIpAddressPicksTheVariantOrRaises) {
  auto v6 = TqvIPAddress::CreateIpAddress("::1");
  EXPECT_TRUE(v6->IsIPv6());
  EXPECT_EQ(v6->GetText(), "::1");
  auto v4 = TqvIPAddress::CreateIpAddress("127.0.0.1");
  EXPECT_FALSE(v4->IsIPv6());
  EXPECT_EQ(v4->GetFamily(), AF_INET);
  EXPECT_EQ(v4->GetSockAddrSize(), static_cast<int>(sizeof(sockaddr_in)));
  try {
    // The returned pointer would be discarded; reaching the next line at all is the failure.
    TqvIPAddress::CreateIpAddress("no.such.host");
    FAIL() << "no exception";
  } catch (const EqvSocketError& e) {
    EXPECT_EQ(e.ErrorCode(), -2);
    EXPECT_STREQ(e.what(), "Invalid host address");
  }
}

TEST(IPAddress, PortsAndFamilies) {
  TqvIPAddress4 a4;
  TqvIPAddress6 a6;
  // The IPv6 variant needs Init before it can hold a port; the uninitialised case is checked below
  // with its own code.
  a6.Init(AF_INET6);
  // Both variants run through the base class, so they must agree on the range: -1 raises -3, while
  // 0 and 65535 are both accepted.
  for (TqvIPAddress* a : {static_cast<TqvIPAddress*>(&a4), static_cast<TqvIPAddress*>(&a6)}) {
    EXPECT_EQ(ErrorCodeOf([&] { a->SetPort(-1); }), -3);
    a->SetPort(0);
    a->SetPort(65535);
    EXPECT_EQ(a->GetPort(), 65535);
  }
  // Each variant takes its own family alone: IPv4 refuses AF_INET6 and IPv6 refuses AF_UNIX, with
  // the same code -7.
  EXPECT_EQ(ErrorCodeOf([&] { a4.Init(AF_INET6); }), -7);
  EXPECT_EQ(ErrorCodeOf([&] { a6.Init(AF_UNIX); }), -7);
  // Without Init there is no socket address behind the object. Port 21 is in range, so the error
  // is -2 for the missing address and not -3 for a bad port; the getters return null and an empty
  // text instead of raising.
  TqvIPAddress6 empty;
  EXPECT_EQ(ErrorCodeOf([&] { empty.SetPort(21); }), -2);
  EXPECT_EQ(empty.GetSockAddr(), nullptr);
  EXPECT_EQ(empty.GetText(), "");

  auto any4 = TqvIPAddress::CreateBindingAddress("", false);
  EXPECT_EQ(any4->GetFamily(), AF_INET);
  EXPECT_EQ(any4->GetText(), "0.0.0.0");
  auto any6 = TqvIPAddress::CreateBindingAddress("", true);
  EXPECT_EQ(any6->GetFamily(), AF_INET6);
  EXPECT_EQ(any6->GetText(), "::");
  EXPECT_EQ(TqvIPAddress::CreateBindingAddress("127.0.0.1", true)->GetFamily(), AF_INET);
}

TEST(IPAddress, PrivateIPv4Texts) {
  struct Case {
    const char* Text;
    bool Private;
  } cases[] = {
      {"192.168.1.1", true},  {"10.1.2.3", true},   {"172.16.0.1", true},   {"172.31.255.255", true},
      {"172.15.0.1", false},  {"172.32.0.1", false}, {"110.1.1.1", false},  {"100.1.1.1", false},
      {"172.16abc.0.1", false}, {"172.", false},    {"127.0.0.1", false},   {"192.169.0.1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(TqvIPAddress::IsPrivateIPv4(c.Text), c.Private) << c.Text;
}

// The first run of two or more zero groups becomes "::", even when a later one is longer:
// 1,0,0,2,0,0,0,3 gives 1::2:0:0:0:3. A lone zero group stays as 0, at either end of the address
// too.
TEST(IPAddress, FormatIPv6CompressesOnlyTheFirstZeroRun) {
  struct Case {
    std::uint16_t Groups[8];
    const char* Text;
  } cases[] = {
      {{0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
      {{0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}, "2001:DB8::1"},
      {{0, 0xdb8, 1, 2, 3, 4, 5, 6}, "0:DB8:1:2:3:4:5:6"},
      {{1, 0, 0, 2, 0, 0, 0, 3}, "1::2:0:0:0:3"},
      {{0xfe80, 0, 0, 0, 0, 0, 0, 0}, "FE80::"},
      {{1, 2, 3, 4, 5, 6, 7, 0}, "1:2:3:4:5:6:7:0"},
      {{0, 0, 0, 0, 0, 0, 0, 0}, "::"},
  };
  for (const Case& c : cases) {
    std::uint8_t bytes[16];
    // FormatIPv6 takes the 16 bytes in network order, high byte first: group 0x2001 becomes 20 01.
    for (int i = 0; i < 8; ++i) {
      bytes[2 * i] = static_cast<std::uint8_t>(c.Groups[i] >> 8);
      bytes[2 * i + 1] = static_cast<std::uint8_t>(c.Groups[i]);
    }
    EXPECT_EQ(TqvIPAddress::FormatIPv6(bytes), c.Text);
  }
}

// ---------------------------------------------------------------------------
// Name resolution, with the off-thread lookup replaced where a real resolver
// cannot be made to fail or to hang on demand.

namespace {

// Replaces the static lookup function for one scope and puts the saved one back in the destructor,
// also when an ASSERT leaves the test early. Nested hooks must end in reverse order, or an
// outdated function would be restored.
struct LookupHook {
  explicit LookupHook(TqvHostResolver::TqvLookupFunction AFunction) : FSaved(TqvHostResolver::LookupFunction) {
    TqvHostResolver::LookupFunction = AFunction;
  }
  ~LookupHook() { TqvHostResolver::LookupFunction = FSaved; }
  TqvHostResolver::TqvLookupFunction FSaved;
};

// A lookup that answers only when the test lets it.
std::mutex gGateLock;
// Guarded by gGateLock together with gGateOpen; the flag is what the waiting lookup tests, so a
// wake-up without an open gate sends it back to waiting.
std::condition_variable gGateChanged;
bool gGateOpen = false;
// Atomic because the test polls it without taking gGateLock while the lookup thread increments it.
std::atomic<int> gLateLookupsDone{0};

int GatedLookup(const char*, const addrinfo* AHints, addrinfo** AResult) {
  std::unique_lock<std::mutex> g(gGateLock);
  gGateChanged.wait(g, [] { return gGateOpen; });
  addrinfo hints = *AHints;
  // The fixed numeric address keeps the real resolver out of it once the gate opens.
  hints.ai_flags |= AI_NUMERICHOST;
  int r = getaddrinfo("127.0.0.1", nullptr, &hints, AResult);
  ++gLateLookupsDone;
  return r;
}

// The flag changes under the lock, so a lookup between its test and its sleep cannot miss the
// notification.
void SetGate(bool AOpen) {
  std::lock_guard<std::mutex> g(gGateLock);
  gGateOpen = AOpen;
  gGateChanged.notify_all();
}

// Both families for one name, IPv6 first.
int DualLookup(const char*, const addrinfo* AHints, addrinfo** AResult) {
  addrinfo hints = *AHints;
  hints.ai_flags |= AI_NUMERICHOST;
  // Both literals must parse whatever family the caller asked for; with AF_INET left in the hints,
  // "::1" would fail.
  hints.ai_family = AF_UNSPEC;
  addrinfo* v6 = nullptr;
  addrinfo* v4 = nullptr;
  if (getaddrinfo("::1", nullptr, &hints, &v6) != 0 || getaddrinfo("127.0.0.2", nullptr, &hints, &v4) != 0)
    return EAI_FAIL;
  // An IPv4-only caller must not see the other family, and the list it never receives has to be
  // freed here.
  if (AHints->ai_family == AF_INET) {
    freeaddrinfo(v6);
    *AResult = v4;
    return 0;
  }
  // One address may produce several entries, such as one per socket type, so the IPv4 list is
  // joined at the tail and not behind the first entry.
  addrinfo* last = v6;
  while (last->ai_next) last = last->ai_next;
  last->ai_next = v4;  // glibc frees a chain entry by entry
  *AResult = v6;
  return 0;
}

int OnlyIPv6Lookup(const char*, const addrinfo* AHints, addrinfo** AResult) {
  addrinfo hints = *AHints;
  hints.ai_flags |= AI_NUMERICHOST;
  return getaddrinfo("::1", nullptr, &hints, AResult);
}

}  // namespace

TEST(HostResolver, NumericAddressesComeBackWithoutALookup) {
  // The lambda captures nothing, as it must convert to a plain function pointer. ADD_FAILURE is
  // used because FAIL returns without a value, which does not compile in a function returning int.
  LookupHook hook([](const char*, const addrinfo*, addrinfo**) -> int {
    ADD_FAILURE() << "looked up";
    return EAI_FAIL;
  });
  EXPECT_EQ(TqvHostResolver::GetIPAddress("10.1.2.3", false), "10.1.2.3");
  EXPECT_EQ(TqvHostResolver::GetIPAddress("::1", true), "::1");
}

TEST(HostResolver, LocalhostResolvesForReal) {
  // /etc/hosts answers this; nothing leaves the machine.
  std::string a = TqvHostResolver::GetIPAddress("localhost", false);
  EXPECT_TRUE(a == "127.0.0.1" || a == "::1") << a;
}

TEST(HostResolver, PreferenceAndFallbackBetweenFamilies) {
  {
    LookupHook hook(DualLookup);
    EXPECT_EQ(TqvHostResolver6(false).ResolveHost("dual"), "127.0.0.2");
    EXPECT_EQ(TqvHostResolver6(true).ResolveHost("dual"), "::1");
    TqvStringList all;
    // The list keeps the order of the lookup, so ::1 stays first although the same resolver
    // prefers IPv4 when a single address is wanted.
    TqvHostResolver6(false).ResolveHostList("dual", all);
    ASSERT_EQ(all.Count(), 2);
    EXPECT_EQ(all[0], "::1");
    EXPECT_EQ(all[1], "127.0.0.2");
    TqvHostResolver4 r4;
    EXPECT_EQ(r4.ResolveHost("dual"), "127.0.0.2");
  }
  LookupHook hook(OnlyIPv6Lookup);
  // The preference is no filter: with no IPv4 answer the IPv6 address is returned rather than an
  // error.
  EXPECT_EQ(TqvHostResolver6(false).ResolveHost("v6only"), "::1");
}

TEST(HostResolver, LookupFailuresCarryTheLookupCodeAndText) {
  struct Case {
    TqvHostResolver::TqvLookupFunction Function;
    int Code;
  } cases[] = {
      {[](const char*, const addrinfo*, addrinfo**) { return EAI_NONAME; }, 11001},
      {[](const char*, const addrinfo*, addrinfo**) { return EAI_AGAIN; }, 11002},
      {[](const char*, const addrinfo*, addrinfo**) { return EAI_FAIL; }, 11003},
  };
  for (const Case& c : cases) {
    LookupHook hook(c.Function);
    try {
      TqvHostResolver::GetIPAddress("nowhere", false);
      ADD_FAILURE() << "no exception for " << c.Code;
    } catch (const EqvSocketError& e) {
      EXPECT_EQ(e.ErrorCode(), c.Code);
      EXPECT_FALSE(e.Message().empty());
    }
  }
}

TEST(HostResolver, AnUnansweredLookupTimesOutAndItsLateAnswerIsDropped) {
  LookupHook hook(GatedLookup);
  SetGate(false);
  // The counter is never reset, so the test compares against its value at the start.
  int before = gLateLookupsDone;
  TqvHostResolver6 r(false);
  r.LookupTimeOut = 300;
  int ticks = 0;
  // The window keeps being served while the name is looked up.
  TqvMessageWindow w = AllocateMessageWindow([&](TqvMessage&) { ++ticks; });
  PostMessage(w, WM_USER, 0, 0);
  EXPECT_EQ(ErrorCodeOf([&] { r.ResolveHost("slow"); }), -1);
  // The message posted beforehand was handled inside ResolveHost, on this thread.
  EXPECT_EQ(ticks, 1);
  ReleaseMessageWindow(w);
  SetGate(true);  // the helper thread now finishes with nobody waiting
  // Polls for at most 500 times 10 ms, five seconds, so a lookup that never finishes fails the
  // test instead of hanging it.
  for (int i = 0; i < 500 && gLateLookupsDone == before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(gLateLookupsDone, before + 1);
}

TEST(HostResolver, AbortEndsALookup) {
  LookupHook hook(GatedLookup);
  SetGate(false);
  TqvEvent abortEvent;
  bool aborted = false;
  // The handler runs on the thread that is blocked in the lookup. It sets the flag before
  // signalling, so the flag is already true when the wait wakes up.
  TqvMessageWindow w = AllocateMessageWindow([&](TqvMessage&) {
    aborted = true;
    abortEvent.Signal();
  });
  PostMessage(w, WM_USER, 0, 0);
  EXPECT_EQ(ErrorCodeOf([&] { TqvHostResolver::GetIPAddress("slow", false, &abortEvent, &aborted); }), ECANCELED);
  ReleaseMessageWindow(w);
  // Lets the blocked lookup run to its end; otherwise it would stay on the gate.
  SetGate(true);
}

// ---------------------------------------------------------------------------
// The wait primitive

TEST(WaitForEvents, TimesOutWithoutMessagesAndReturnsFalseOnAbort) {
  TqvEvent never;
  TqvEvent abortEvent;
  EXPECT_EQ(ErrorCodeOf([&] { WaitForEvents(never, &abortEvent, GetTickCount64(), true, 50); }), -1);
  abortEvent.Signal();
  // Starts as true so that false can only come from the wait's return value.
  bool result = true;
  EXPECT_EQ(ErrorCodeOf([&] { result = WaitForEvents(never, &abortEvent, GetTickCount64(), false, 5000); }), 0);
  EXPECT_FALSE(result);
  // The abort signal was consumed by that wait.
  EXPECT_FALSE(abortEvent.Reset());
  never.Signal();
  EXPECT_TRUE(WaitForEvents(never, &abortEvent, GetTickCount64(), false, 5000));
}

TEST(WaitForEvents, MessagesAreDispatchedOnlyWhenAllowed) {
  TqvEvent never;
  int handled = 0;
  TqvMessageWindow w = AllocateMessageWindow([&](TqvMessage&) { ++handled; });
  PostMessage(w, WM_USER, 0, 0);
  // With messages disallowed the posted one stays queued and the 50 ms run out.
  EXPECT_EQ(ErrorCodeOf([&] { WaitForEvents(never, nullptr, GetTickCount64(), true, 50); }), -1);
  EXPECT_EQ(handled, 0);
  // The same message is dispatched now. False means the event has not come yet, so a caller has to
  // loop.
  EXPECT_FALSE(WaitForEvents(never, nullptr, GetTickCount64(), false, 5000));
  EXPECT_EQ(handled, 1);
  ReleaseMessageWindow(w);
}

TEST(WaitForEvents, AStreamOfMessagesStillEndsInTheTimeOut) {
  TqvEvent never;
  TqvMessageWindow w = AllocateMessageWindow([](TqvMessage&) {});
  TqvMessageQueue::Current().SetTimer(w, 1, 5);
  std::uint64_t start = GetTickCount64();
  int code = 0;
  int waits = 0;
  // Each dispatched timer message ends one wait early. Passing the same start every time makes the
  // 200 ms cover the whole loop; a start taken afresh would never expire. The cap of 100000 stops
  // a runaway loop.
  while (code == 0 && waits < 100000) {
    ++waits;
    code = ErrorCodeOf([&] { WaitForEvents(never, nullptr, start, false, 200); });
  }
  EXPECT_EQ(code, -1);
  // More than one wait shows that messages really did interrupt it before the time-out.
  EXPECT_GT(waits, 1);
  ReleaseMessageWindow(w);
}
