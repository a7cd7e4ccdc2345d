/*
 * Drives client and server TCP connections over real loopback sockets and checks what a blocking
 * call returns, raises and leaves behind. In most tests a Peer thread plays the remote side with
 * plain socket calls while the test thread sits in Open, ReadData, WriteData or Close. Since that
 * thread is busy, an Abort during a call comes from a posted message, a timer or a message posted
 * by an OnProgress handler, and is served inside the wait. Gates order the two threads and
 * promises bring back what the peer saw. ErrorCodeOf turns outcomes into numbers: 0 for a quiet
 * return, errno values, or the library's own negative codes.
 */
#include <gtest/gtest.h>

#include <fcntl.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <thread>

#include "base/qvMessageQueue.h"
#include "net/qvConnection.h"
#include "tests/net/netTestPeer.h"

using namespace qv;
using namespace qvtest;

namespace {

// A one-shot signal between the test thread and a peer thread.
class Gate {
public:
  // The flag is set under the lock, so a waiter cannot check it, miss the notification and then
  // sleep. It stays set: a Wait that starts after Open returns at once.
  void Open() {
    std::lock_guard<std::mutex> g(FLock);
    FOpen = true;
    FChanged.notify_all();
  }
  // Bounded, so that a hanging library call cannot hang the peer forever.
  bool Wait(int AMs = 20000) {
    std::unique_lock<std::mutex> g(FLock);
    // The predicate covers spurious wake-ups and an Open that came first. On expiry the result is
    // the flag itself, so false means the gate was still shut; some peers use that as a plain
    // delay.
    return FChanged.wait_for(g, std::chrono::milliseconds(AMs), [&] { return FOpen; });
  }

private:
  std::mutex FLock;
  std::condition_variable FChanged;
  bool FOpen = false;
};

// Accepts one connection on a raw listener in a thread and runs APeer on it.
class Peer {
public:
  // The listener is bound and listening before the thread starts, so a client may connect before
  // the thread has reached accept; the backlog holds the connection meanwhile.
  explicit Peer(std::function<void(int)> APeer, bool AIPv6 = false) : FListener(8, AIPv6) {
    FThread = std::thread([this, APeer] {
      int fd = FListener.Accept();
      // ~Peer shuts the listener down when no client ever came; accept then fails and the peer
      // function is not run.
      if (fd < 0) return;
      APeer(fd);
      ::close(fd);
    });
  }
  // The order matters: open the gate for a peer holding its connection, wake one still blocked in
  // accept, then join. A peer that reads until the client closes is freed by neither step, so
  // tests declare the client after the Peer; it is then destroyed first and its close ends that
  // read.
  ~Peer() {
    Release.Open();
    FListener.Close();
    if (FThread.joinable()) FThread.join();
  }
  int Port() const { return FListener.Port(); }
  // Initialised before the constructor body starts the thread, because peer functions reach it
  // through a reference to the very Peer that is being built.
  Gate Release;  // peers that hold the connection open wait on this

private:
  RawListener FListener;
  std::thread FThread;
};

// A connection has no stream of its own at first, and Open without one fails with -5, so each
// client gets one here. The time-out is in milliseconds.
std::unique_ptr<TqvTcpClientConnection> NewClient(int ATimeOut = 5000) {
  auto c = std::make_unique<TqvTcpClientConnection>();
  c->SetNetworkStream(std::make_unique<TqvNetworkStream>());
  c->SetTimeOut(ATimeOut);
  return c;
}

// The letter depends on the index alone, so a prefix of a long pattern equals the shorter pattern.
// The i / 251 term adds one more step per 251 bytes and breaks the plain period of 26: index 1
// gives 'H', index 251 gives (1757 + 1) % 26 = 16, 'Q', where 7 * i alone would give 'P'. A lost
// or repeated piece thus shows in a comparison.
std::string Pattern(std::size_t ASize) {
  std::string s(ASize, '\0');
  for (std::size_t i = 0; i < ASize; ++i) s[i] = static_cast<char>('A' + (i * 7 + i / 251) % 26);
  return s;
}

// A loopback listener whose accept queue is full: further SYNs are dropped,
// so a connect to it never completes.
struct Blackhole {
  Blackhole() : Listener(0) {
    for (int i = 0; i < 16; ++i) {
      // Non-blocking, since a blocking connect would hang here as soon as the queue is full. The
      // result of connect does not matter: the attempts that fit complete, the others stay
      // pending.
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(Listener.Port()));
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      Fillers.push_back(fd);
    }
  }
  // The fillers stay open as long as the object lives, because closing them earlier could make
  // room for the connection under test.
  ~Blackhole() {
    for (int fd : Fillers) ::close(fd);
  }
  RawListener Listener;
  std::vector<int> Fillers;
};

}  // namespace

TEST(Connection, OpenToAClosedPortRaisesConnectionRefused) {
  auto c = NewClient();
  try {
    c->Open("127.0.0.1", UnusedPort());
    FAIL() << "connected";
  } catch (const EqvSocketError& e) {
    EXPECT_EQ(e.ErrorCode(), ECONNREFUSED);
    EXPECT_EQ(e.Message(), std::strerror(ECONNREFUSED));
  }
  // A failed Open must also give its descriptor back, not just report the error.
  EXPECT_FALSE(c->Active());
  EXPECT_EQ(c->Socket().Handle(), INVALID_SOCKET);
}

TEST(Connection, OpenRequiresANumericAddressAndAStream) {
  auto c = NewClient();
  // Names are not resolved at this level: anything but a numeric address is refused with -2 before
  // a connection is made.
  EXPECT_EQ(ErrorCodeOf([&] { c->Open("localhost", 21); }), -2);
  TqvTcpClientConnection bare;
  EXPECT_EQ(ErrorCodeOf([&] { bare.Open("127.0.0.1", 21); }), -5);
}

TEST(Connection, OpenTimesOutAfterTheConnectTimeOut) {
  Blackhole hole;
  for (int connectTimeOut : {200, 0}) {
    // With 200 the general time-out is a minute, so only the connect time-out can end Open soon.
    // With 0 there is no separate connect time-out and the general one, 250 ms, has to take over.
    // Both end with the same code, -1.
    auto c = NewClient(connectTimeOut ? 60000 : 250);
    c->SetConnectTimeOut(connectTimeOut);
    EXPECT_EQ(ErrorCodeOf([&] { c->Open("127.0.0.1", hole.Listener.Port()); }), -1) << connectTimeOut;
    EXPECT_FALSE(c->Active());
  }
}

TEST(Connection, AbortPostedDuringOpenReturnsQuietly) {
  Blackhole hole;
  auto c = NewClient(60000);
  TqvMessageWindow w = AllocateMessageWindow([&](TqvMessage&) { c->Abort(); });
  // Queued before Open is called; it is delivered by the message handling inside Open's wait,
  // which the full listener keeps from ending by itself.
  PostMessage(w, WM_USER, 0, 0);
  // An abort is no error: nothing is raised, so a caller has to look at Active or Aborted to learn
  // that there is no connection.
  EXPECT_EQ(ErrorCodeOf([&] { c->Open("127.0.0.1", hole.Listener.Port()); }), 0);
  EXPECT_FALSE(c->Active());
  EXPECT_TRUE(c->Aborted());
  ReleaseMessageWindow(w);
}

TEST(Connection, ReadUntilCloseBothWays) {
  const std::string data = Pattern(300000);
  {
    // Off: the first batch ends the read, although the peer stays.
    Peer peer([&](int fd) {
      SendAll(fd, "hello");
      // Holds the peer's side open until the client closes, so the read below cannot have ended
      // because of a close.
      ReadAll(fd);
    });
    auto c = NewClient();
    c->Open("127.0.0.1", peer.Port());
    TqvMemoryStream got;
    c->ReadData(&got);
    EXPECT_EQ(got.DataString(), "hello");
    EXPECT_TRUE(c->Active());
    c->Close(false);
  }
  {
    // The peer function returns after sending and its thread closes the socket; that close is what
    // ends the read.
    Peer peer([&](int fd) { SendAll(fd, data); });
    auto c = NewClient();
    c->Open("127.0.0.1", peer.Port());
    c->SetReadUntilClose(true);
    TqvMemoryStream got;
    c->ReadData(&got);
    EXPECT_EQ(got.DataString(), data);
    EXPECT_TRUE(c->IsEndOfData());
  }
}

TEST(Connection, BytesToProceedStopsAtExactlyTheLimit) {
  Peer peer([&](int fd) {
    SendAll(fd, Pattern(5000));
    ReadAll(fd);
  });
  auto c = NewClient();
  c->Open("127.0.0.1", peer.Port());
  // The peer holds the connection open and reading until the close is on, so the byte limit is the
  // one thing that can end this read without an error. 4900 of the 5000 bytes stay unread.
  c->SetReadUntilClose(true);
  c->InitProgress(0, 100);
  c->SetBytesToProceed(100);
  TqvMemoryStream got;
  c->ReadData(&got);
  EXPECT_EQ(got.Size(), 100);
  EXPECT_EQ(got.DataString(), Pattern(5000).substr(0, 100));
  // A second read with the limit reached receives nothing.
  c->ReadData(&got);
  EXPECT_EQ(got.Size(), 100);
  c->Close(false);
}

TEST(Connection, KeepOnPeerCloseBothWays) {
  for (bool keep : {false, true}) {
    Peer peer([&](int fd) { SendAll(fd, "bye"); });
    auto c = NewClient();
    c->Open("127.0.0.1", peer.Port());
    c->SetKeepOnPeerClose(keep);
    c->SetReadUntilClose(true);
    TqvMemoryStream got;
    c->ReadData(&got);
    EXPECT_EQ(got.DataString(), "bye");
    // Without the setting, the read that meets the peer's end also closes our side. With it the
    // connection stays active, and IsPeerClosed tells that no more will come.
    EXPECT_EQ(c->Active(), keep);
    if (keep) {
      EXPECT_TRUE(c->IsPeerClosed());
    }
  }
}

TEST(Connection, AbortPostedDuringReadKeepsWhatArrived) {
  Peer peer([&](int fd) {
    SendAll(fd, Pattern(1000));
    ReadAll(fd);  // stays silent until we close
  });
  auto c = NewClient(20000);
  c->Open("127.0.0.1", peer.Port());
  c->SetReadUntilClose(true);
  TqvMessageWindow w = AllocateMessageWindow([&](TqvMessage&) { c->Abort(); });
  c->OnProgress = [&](void*, std::int64_t ABytes, std::int64_t) {
    // The count is a running total, so the abort is posted once the whole pattern has been
    // reported. Those 1000 bytes must then be in the stream although the read was cut off.
    if (ABytes >= 1000) PostMessage(w, WM_USER, 0, 0);
  };
  TqvMemoryStream got;
  EXPECT_EQ(ErrorCodeOf([&] { c->ReadData(&got); }), 0);
  EXPECT_EQ(got.DataString(), Pattern(1000));
  ReleaseMessageWindow(w);
  c->Close(false);
}

TEST(Connection, MessagesAreServedWhileDataKeepsArriving) {
  // The reader is the slow side, so the socket never runs dry: the posted
  // Abort must still be handled long before the end of the data.
  const std::size_t total = 8 << 20;
  Peer peer([&](int fd) {
    std::string block(1 << 20, 'x');
    // SendAll gives up on a send error, so after the client has closed, the remaining rounds end
    // quickly instead of blocking the join.
    for (std::size_t sent = 0; sent < total; sent += block.size()) SendAll(fd, block);
  });
  auto c = NewClient(20000);
  c->Open("127.0.0.1", peer.Port());
  c->SetReadUntilClose(true);
  TqvMessageWindow w = AllocateMessageWindow([&](TqvMessage&) { c->Abort(); });
  bool posted = false;
  c->OnProgress = [&](void*, std::int64_t ABytes, std::int64_t) {
    // Keeps the result of PostMessage, so the message is posted once, at the first report of 256
    // KiB or more.
    if (!posted && ABytes >= (256 << 10)) posted = PostMessage(w, WM_USER, 0, 0);
  };
  struct SlowSink : TqvStream {
    std::int64_t Read(void*, std::int64_t) override { return 0; }
    // Claims the bytes without storing them; only the delay matters, as it keeps the reader behind
    // the sender.
    std::int64_t Write(const void*, std::int64_t ACount) override {
      std::this_thread::sleep_for(std::chrono::microseconds(500));  // a slow disk
      return ACount;
    }
    std::int64_t Seek(std::int64_t, TqvSeekOrigin) override { return 0; }
  } sink;
  c->ReadData(&sink);
  EXPECT_TRUE(c->Aborted());
  // Half of the 8 MiB leaves ample room between the post at 256 KiB and the end of the data, so a
  // loaded machine does not fail the test, yet an abort served only at the end would.
  EXPECT_LT(c->ProgressBytes(), static_cast<std::int64_t>(total / 2));
  ReleaseMessageWindow(w);
  c->Close(false);
}

TEST(Connection, DataWaitingBehindAReportedCloseIsReadWhole) {
  // The close arrives with more data waiting than one read call moves: the
  // rest must still be read (through an HTTP proxy the whole end of a file
  // comes this way, FIN right behind it).
  struct YieldScope {
    // The value is static and shared by all streams, so the old one is put back by a destructor,
    // which also runs when an ASSERT leaves the test early. With 16 KiB a single read call falls
    // far short of the 200 KiB sent.
    std::int64_t Saved = TqvNetworkStream::YieldBytes;
    YieldScope() { TqvNetworkStream::YieldBytes = 16 << 10; }
    ~YieldScope() { TqvNetworkStream::YieldBytes = Saved; }
  } yield;
  const std::string data = Pattern(200 << 10);
  Gate sent;
  Peer peer([&](int fd) {
    SendAll(fd, data);
    ::shutdown(fd, SHUT_WR);
    // Opened after the shutdown, so by then both the data and the end are in the kernel's hands.
    sent.Open();
    // Keeps the peer's descriptor open until the client has closed; the client sees an ended
    // direction, not a vanished peer.
    ReadAll(fd);
  });
  auto c = NewClient();
  int big = 1 << 20;
  c->Open("127.0.0.1", peer.Port());
  // Makes room for the whole 200 KiB on our side. The end can arrive only behind the data, so a
  // full receive buffer would hold it back.
  setsockopt(c->Socket().Handle(), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  ASSERT_TRUE(sent.Wait());
  // Let the FIN arrive behind the data before the first wait.
  pollfd p{c->Socket().Handle(), POLLRDHUP, 0};
  ::poll(&p, 1, 5000);
  c->SetReadUntilClose(true);
  c->SetKeepOnPeerClose(true);  // as FTP data connections read
  TqvMemoryStream got;
  c->ReadData(&got);
  EXPECT_EQ(got.Size(), static_cast<std::int64_t>(data.size()));
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both long strings on a mismatch.
  EXPECT_TRUE(got.DataString() == data);
  EXPECT_TRUE(c->IsPeerClosed());
}

TEST(Connection, MessagesAreServedWhileTheSocketKeepsTakingData) {
  std::promise<std::size_t> received;
  Peer peer([&](int fd) { received.set_value(ReadAll(fd).size()); });
  auto c = NewClient(20000);
  c->Open("127.0.0.1", peer.Port());
  TqvMessageWindow w = AllocateMessageWindow([&](TqvMessage&) { c->Abort(); });
  bool posted = false;
  c->OnProgress = [&](void*, std::int64_t ABytes, std::int64_t) {
    if (!posted && ABytes >= (256 << 10)) posted = PostMessage(w, WM_USER, 0, 0);
  };
  // The source is the slow side: the socket always has room.
  struct SlowSource : TqvStream {
    std::int64_t FPos = 0, FSize = 8 << 20;
    std::int64_t Read(void* ABuffer, std::int64_t ACount) override {
      std::this_thread::sleep_for(std::chrono::microseconds(500));
      // Cuts the request to what is left, so the last read may be short and a read at the end
      // gives 0.
      ACount = std::min(ACount, FSize - FPos);
      std::memset(ABuffer, 'y', static_cast<std::size_t>(ACount));
      FPos += ACount;
      return ACount;
    }
    std::int64_t Write(const void*, std::int64_t) override { return 0; }
    std::int64_t Seek(std::int64_t AOffset, TqvSeekOrigin AOrigin) override {
      // Any origin other than soBeginning and soCurrent counts from the end: an offset of -10
      // gives 8388608 - 10 = 8388598.
      FPos = AOrigin == soBeginning ? AOffset : AOrigin == soCurrent ? FPos + AOffset : FSize + AOffset;
      return FPos;
    }
    std::int64_t Size() override { return FSize; }
  } source;
  c->WriteData(&source);
  EXPECT_TRUE(c->Aborted());
  EXPECT_LT(c->ProgressBytes(), static_cast<std::int64_t>(4 << 20));
  ReleaseMessageWindow(w);
  c->Close(false);
}

TEST(Connection, AbortPostedDuringWriteKeepsWhatWasSent) {
  Peer peer([&](int fd) {
    // Nothing is read until ~Peer opens the gate (or 20 s pass). 64 MiB do not fit into the socket
    // buffers, so the write has to wait, and in that wait the abort is served.
    peer.Release.Wait();
    ReadAll(fd);
  });
  auto c = NewClient(20000);
  c->Open("127.0.0.1", peer.Port());
  TqvMessageWindow w = AllocateMessageWindow([&](TqvMessage&) { c->Abort(); });
  bool posted = false;
  c->OnProgress = [&](void*, std::int64_t, std::int64_t) {
    if (!posted) posted = PostMessage(w, WM_USER, 0, 0);
  };
  TqvMemoryStream data;
  data.WriteString(Pattern(64 << 20));
  data.SetPosition(0);
  EXPECT_EQ(ErrorCodeOf([&] { c->WriteData(&data); }), 0);
  EXPECT_TRUE(c->Aborted());
  EXPECT_GT(c->ProgressBytes(), 0);
  EXPECT_LT(c->ProgressBytes(), 64 << 20);
  // What was taken from the source and what was reported as sent must agree. Otherwise bytes read
  // ahead but not sent would be lost to a caller who goes on from this position.
  EXPECT_EQ(data.Position(), c->ProgressBytes());
  ReleaseMessageWindow(w);
  c->Close(false);
}

TEST(Connection, WriteToASlowReaderResumesOnWritability) {
  const std::string data = Pattern(4 << 20);
  std::promise<std::string> received;
  Peer peer([&](int fd) {
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    std::string out;
    char buf[8192];
    for (;;) {
      ssize_t r = ::recv(fd, buf, sizeof buf, 0);
      if (r <= 0) break;
      out.append(buf, static_cast<std::size_t>(r));
      // Pauses whenever the total has just passed a multiple of 256 KiB. A receive adds at most
      // 8192 bytes and so cannot jump over the window: from 262000 it reaches at most 270192, and
      // 270192 % 262144 = 8048 is still below 8192.
      if (out.size() % (256 << 10) < 8192) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    received.set_value(out);
  });
  auto c = NewClient();
  c->Open("127.0.0.1", peer.Port());
  int small = 4096;
  // A small send buffer makes the kernel take the data in pieces, so WriteData has to stop and
  // wait for room again and again.
  setsockopt(c->Socket().Handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  std::int64_t last = 0;
  bool monotonic = true;
  c->OnProgress = [&](void*, std::int64_t ABytes, std::int64_t) {
    // Strictly greater, so a report without any progress since the last one fails too.
    monotonic = monotonic && ABytes > last;
    last = ABytes;
  };
  TqvMemoryStream src;
  src.WriteString(data);
  src.SetPosition(0);
  c->WriteData(&src);
  EXPECT_EQ(c->ProgressBytes(), static_cast<std::int64_t>(data.size()));
  EXPECT_TRUE(monotonic);
  // The peer hands over its result only after it has seen the end, so the close must come before
  // the wait for the future.
  c->Close(false);
  auto f = received.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(f.get() == data);
}

TEST(Connection, ProgressStartsFromInitProgress) {
  Peer peer([&](int fd) { SendAll(fd, Pattern(20000)); });
  auto c = NewClient();
  c->Open("127.0.0.1", peer.Port());
  c->SetReadUntilClose(true);
  // As when a transfer is resumed: 1000 bytes count as done already. Reports run from above 1000
  // up to 1000 + 20000 = 21000, while the stream's TransferredBytes counts just the 20000 that
  // really moved.
  c->InitProgress(1000, 21000);
  std::vector<std::int64_t> seen;
  c->OnProgress = [&](void* ASender, std::int64_t ABytes, std::int64_t ATotal) {
    EXPECT_EQ(ASender, c.get());
    EXPECT_EQ(ATotal, 21000);
    seen.push_back(ABytes);
  };
  TqvMemoryStream got;
  c->ReadData(&got);
  ASSERT_FALSE(seen.empty());
  EXPECT_GT(seen.front(), 1000);
  EXPECT_EQ(seen.back(), 21000);
  EXPECT_EQ(c->NetworkStream().TransferredBytes(), 20000);
}

TEST(Connection, TimeOutCountsFromTheLastProgressAndMinusOneWaitsOn) {
  for (int timeOut : {150, -1}) {
    Peer peer([&](int fd) {
      SendAll(fd, "a");
      // For -1 the gate serves as a pause of 600 ms, after which "b" arrives. For 150 the peer
      // waits until ~Peer opens it, so the silence outlasts the time-out.
      peer.Release.Wait(timeOut < 0 ? 600 : 20000);  // silent for a while
      SendAll(fd, "b");
    });
    auto c = NewClient(timeOut);
    c->Open("127.0.0.1", peer.Port());
    c->SetReadUntilClose(true);
    TqvMemoryStream got;
    int code = ErrorCodeOf([&] { c->ReadData(&got); });
    if (timeOut < 0) {
      EXPECT_EQ(code, 0);
      EXPECT_EQ(got.DataString(), "ab");
    } else {
      EXPECT_EQ(code, -1);
      EXPECT_EQ(got.DataString(), "a");
      // A time-out ends the read, not the connection: what had arrived is kept, and closing is up
      // to the caller.
      EXPECT_TRUE(c->Active());
    }
  }
}

TEST(Connection, DisableGuiProcessingDispatchesNothing) {
  Peer peer([&](int fd) {
    // Nobody opens the gate during the read, so this is a delay of 300 ms in which the client must
    // wait with a message already queued.
    peer.Release.Wait(300);
    SendAll(fd, "late");
  });
  auto c = NewClient();
  c->Open("127.0.0.1", peer.Port());
  c->SetDisableGuiProcessing(true);
  int handled = 0;
  TqvMessageWindow w = AllocateMessageWindow([&](TqvMessage&) { ++handled; });
  PostMessage(w, WM_USER, 0, 0);
  TqvMemoryStream got;
  c->ReadData(&got);
  EXPECT_EQ(got.DataString(), "late");
  EXPECT_EQ(handled, 0);
  // The message was held back, not dropped: the first ordinary round of message handling delivers
  // it.
  ProcessMessages();
  EXPECT_EQ(handled, 1);
  ReleaseMessageWindow(w);
  c->Close(false);
}

TEST(Connection, TimeOutFiresWhileMessagesKeepArriving) {
  Peer peer([&](int fd) { ReadAll(fd); });
  auto c = NewClient(300);
  c->Open("127.0.0.1", peer.Port());
  int ticks = 0;
  TqvMessageWindow w = AllocateMessageWindow([&](TqvMessage& m) {
    if (m.Msg == WM_TIMER) ++ticks;
  });
  // A tick every 20 ms wakes the wait many times within the 300 ms. If each message restarted the
  // count, the read would never time out.
  TqvMessageQueue::Current().SetTimer(w, 7, 20);
  TqvMemoryStream got;
  EXPECT_EQ(ErrorCodeOf([&] { c->ReadData(&got); }), -1);
  EXPECT_GT(ticks, 1);
  ReleaseMessageWindow(w);
  c->Close(false);
}

TEST(Connection, ATimerTicksInsideANetworkWait) {
  Gate ticked;
  Peer peer([&](int fd) {
    ticked.Wait();
    SendAll(fd, "after tick");
  });
  auto c = NewClient(20000);
  c->Open("127.0.0.1", peer.Port());
  TqvMessageWindow w = AllocateMessageWindow([&](TqvMessage& m) {
    // The peer sends nothing before this gate opens, so the data depends on the timer message
    // being handled while ReadData is waiting.
    if (m.Msg == WM_TIMER && m.WParam == 3) ticked.Open();
  });
  TqvMessageQueue::Current().SetTimer(w, 3, 30);
  TqvMemoryStream got;
  c->ReadData(&got);
  EXPECT_EQ(got.DataString(), "after tick");
  ReleaseMessageWindow(w);
  c->Close(false);
}

TEST(Connection, DestroyingAnActiveConnectionClosesIt) {
  std::promise<std::string> seen;
  Peer peer([&](int fd) { seen.set_value(ReadAll(fd)); });
  {
    auto c = NewClient();
    c->Open("127.0.0.1", peer.Port());
    // Written but not followed by a Close: the destructor at the end of this block has to end the
    // connection so that these bytes still reach the peer.
    c->WriteString("partial", "");
    EXPECT_TRUE(c->Active());
  }
  auto f = seen.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(f.get(), "partial");
}

// DrainOnClose: an orderly close ends our direction, takes what the peer
// still sends and closes only after the peer's end, so that late bytes do
// not earn a reset.
TEST(Connection, DrainOnCloseTakesLateBytesAndLeavesTheEndClean) {
  const std::string data = Pattern(300000);
  std::promise<std::pair<std::string, int>> seen;
  Peer peer([&](int fd) {
    std::string got = ReadAll(fd);
    // ReadAll returns once the client has ended its direction, so the 50000 bytes are sent while
    // Close is waiting on the other side. A client that had fully closed by then would answer with
    // a reset, and the second value would not be 0.
    seen.set_value({got, SendLateAndEnd(fd, Pattern(50000))});
  });
  auto c = NewClient();
  c->Open("127.0.0.1", peer.Port());
  c->SetDrainOnClose(true);
  TqvMemoryStream src;
  src.WriteString(data);
  src.SetPosition(0);
  c->WriteData(&src);
  EXPECT_EQ(ErrorCodeOf([&] { c->Close(true); }), 0);
  EXPECT_FALSE(c->Active());
  EXPECT_EQ(c->Socket().Handle(), INVALID_SOCKET);
  auto f = seen.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const auto [got, end] = f.get();
  EXPECT_TRUE(got == data);
  EXPECT_EQ(end, 0) << std::strerror(end);
}

// The wait for the peer's end is bounded: by the time-out, at once by an
// Abort during it, and an aborted connection does not wait at all.
TEST(Connection, DrainOnCloseEndsByTheTimeOutOrAnAbort) {
  enum Ending { kTimeOut, kAbortDuring, kAbortBefore };
  struct Case {
    const char* Name;
    Ending How;
    int TimeOut;
  } cases[] = {
      {"time-out", kTimeOut, 300},
      {"abort during the wait", kAbortDuring, 60000},
      {"aborted before the close", kAbortBefore, 60000},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.Name);
    std::promise<std::string> seen;
    Peer peer([&](int fd) {
      seen.set_value(ReadAll(fd));  // our end; ours never follows
      // Holds the socket open without ending it, so the client's wait cannot finish through the
      // peer.
      peer.Release.Wait();
    });
    auto c = NewClient(k.TimeOut);
    c->Open("127.0.0.1", peer.Port());
    c->SetDrainOnClose(true);
    c->WriteString("the data", "");
    TqvMessageWindow w = AllocateMessageWindow([&](TqvMessage&) { c->Abort(); });
    // Posted now but handled later, inside the wait of Close; a direct call, as in the next case,
    // marks the connection aborted before Close begins.
    if (k.How == kAbortDuring) PostMessage(w, WM_USER, 0, 0);
    if (k.How == kAbortBefore) c->Abort();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ErrorCodeOf([&] { c->Close(true); }), 0);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    ReleaseMessageWindow(w);
    EXPECT_FALSE(c->Active());
    EXPECT_EQ(c->Socket().Handle(), INVALID_SOCKET);
    if (k.How == kTimeOut) {
      // 50 ms of slack for clock and timer rounding: the 300 ms case must last at least 250.
      EXPECT_GE(ms, k.TimeOut - 50);
    }
    // Both abort cases run with a time-out of 60 s, so ending within 5 s shows that the abort
    // ended the wait.
    EXPECT_LT(ms, 5000);
    auto f = seen.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(f.get(), "the data");
  }
}

TEST(Connection, InactiveConnectionsRefuseTransfers) {
  auto c = NewClient();
  TqvMemoryStream data;
  // Transfers on a connection without a socket fail with the errno value for a bad socket, while
  // OpenSession answers with a code of its own, -6.
  EXPECT_EQ(ErrorCodeOf([&] { c->ReadData(&data); }), ENOTSOCK);
  EXPECT_EQ(ErrorCodeOf([&] { c->WriteString("x", ""); }), ENOTSOCK);
  EXPECT_EQ(ErrorCodeOf([&] { c->OpenSession(); }), -6);
}

// ---------------------------------------------------------------------------
// Server connections

TEST(ServerConnection, ListenOnZeroAcceptsAndTalks) {
  TqvTcpServerConnection s;
  s.SetNetworkStream(std::make_unique<TqvNetworkStream>());
  s.SetLocalBinding("127.0.0.1");
  // The kernel picks the port and Listen returns the real number, which the client needs.
  int port = s.Listen(0);
  ASSERT_GT(port, 0);
  std::promise<std::string> echoed;
  // The client needs its own thread because AcceptConnection blocks this one.
  std::thread client([&] {
    int fd = ConnectTo(port);
    SendAll(fd, "ping");
    echoed.set_value(ReadAll(fd));
    ::close(fd);
  });
  s.AcceptConnection();
  EXPECT_TRUE(s.Active());
  EXPECT_EQ(s.RemoteIP(), "127.0.0.1");
  EXPECT_EQ(s.LocalPort(), port);
  TqvMemoryStream got;
  s.ReadData(&got);
  EXPECT_EQ(got.DataString(), "ping");
  s.WriteString("pong", "");
  // Has to come before the join: the client reads until our side closes, and joining first would
  // leave both waiting.
  s.Close(false);
  client.join();
  EXPECT_EQ(echoed.get_future().get(), "pong");
}

TEST(ServerConnection, ListenRangeSkipsATakenPort) {
  // Find a taken port whose successor is free.
  for (int attempt = 0; attempt < 20; ++attempt) {
    RawListener taken;
    int next = taken.Port() + 1;
    // Port 65535 has no successor, so try another one.
    if (next > 65535) continue;
    TqvTcpServerConnection s;
    s.SetNetworkStream(std::make_unique<TqvNetworkStream>());
    s.SetLocalBinding("127.0.0.1");
    int port = 0;
    // With 40000 taken, for example, Listen tries 40000, finds it in use and settles on 40001.
    int code = ErrorCodeOf([&] { port = s.Listen(taken.Port(), next); });
    if (code == EADDRINUSE) continue;  // the successor was taken too
    EXPECT_EQ(code, 0);
    EXPECT_EQ(port, next);
    // Every port taken: the last port's error.
    TqvTcpServerConnection t;
    t.SetNetworkStream(std::make_unique<TqvNetworkStream>());
    t.SetLocalBinding("127.0.0.1");
    // The first server still holds the successor, so now both ports of the range are busy.
    EXPECT_EQ(ErrorCodeOf([&] { t.Listen(taken.Port(), next); }), EADDRINUSE);
    return;
  }
  FAIL() << "no free port pair";
}

TEST(ServerConnection, InvalidRangesAndBroadcastOnIPv6) {
  TqvTcpServerConnection s;
  s.SetNetworkStream(std::make_unique<TqvNetworkStream>());
  s.SetLocalBinding("127.0.0.1");
  // 0 asks for any port and makes no sense as the start of a range; a range whose end lies below
  // its start is refused with the same code.
  EXPECT_EQ(ErrorCodeOf([&] { s.Listen(0, 10); }), -3);
  EXPECT_EQ(ErrorCodeOf([&] { s.Listen(5001, 5000); }), -3);
  TqvTcpServerConnection v6;
  v6.SetNetworkStream(std::make_unique<TqvNetworkStream>());
  v6.SetUseIpV6(true);
  // Listening first gives the stream an IPv6 socket; IPv6 has no broadcast, hence the -7.
  v6.Listen(0);
  EXPECT_EQ(ErrorCodeOf([&] { v6.NetworkStream().EnableBroadcast(); }), -7);
}

TEST(ServerConnection, AbortPostedDuringAccept) {
  TqvTcpServerConnection s;
  s.SetNetworkStream(std::make_unique<TqvNetworkStream>());
  s.SetLocalBinding("127.0.0.1");
  s.SetTimeOut(20000);
  s.Listen(0);
  TqvMessageWindow w = AllocateMessageWindow([&](TqvMessage&) { s.Abort(); });
  PostMessage(w, WM_USER, 0, 0);
  // As with Open, an aborted accept returns without an error and without a connection, so callers
  // have to check Active.
  EXPECT_EQ(ErrorCodeOf([&] { s.AcceptConnection(); }), 0);
  EXPECT_FALSE(s.Active());
  ReleaseMessageWindow(w);
}

TEST(ServerConnection, IPv6OnLoopback) {
  TqvTcpServerConnection s;
  s.SetNetworkStream(std::make_unique<TqvNetworkStream>());
  s.SetLocalBinding("::1");
  int port = s.Listen(0);
  std::string clientRemote;
  std::thread client([&] {
    auto c = NewClient();
    c->Open("::1", port);
    clientRemote = c->RemoteIP();
    c->WriteString("six", "");
    c->Close(false);
  });
  s.AcceptConnection();
  EXPECT_EQ(s.RemoteIP(), "::1");
  s.SetReadUntilClose(true);
  TqvMemoryStream got;
  s.ReadData(&got);
  // clientRemote is written by the client thread; the join makes it readable here without a lock.
  client.join();
  EXPECT_EQ(got.DataString(), "six");
  EXPECT_EQ(clientRemote, "::1");
  EXPECT_FALSE(s.Active());  // the peer closed and nobody asked to keep it
}

// ---------------------------------------------------------------------------
// The stream's own rules

TEST(NetworkStream, WritesAtTheEndAndReadsIntoNothing) {
  Peer peer([&](int fd) { ReadAll(fd); });
  auto c = NewClient();
  c->Open("127.0.0.1", peer.Port());
  TqvMemoryStream data;
  data.WriteString("abc");  // positioned at its end
  // True means the stream is finished for now, false that it would block and has to be called
  // again when the socket is ready. An exhausted source and a null target both count as finished.
  EXPECT_TRUE(c->NetworkStream().Write(&data));
  EXPECT_EQ(c->ProgressBytes(), 0);
  EXPECT_TRUE(c->NetworkStream().Read(nullptr));
  TqvMemoryStream none;
  EXPECT_FALSE(c->NetworkStream().Read(&none));  // nothing there: would block
  EXPECT_EQ(none.Size(), 0);
  c->SetBatchSize(0);
  // The setter takes the 0 without complaint; the error comes when the size is asked for.
  EXPECT_EQ(ErrorCodeOf([&] { c->NetworkStream().GetBatchSize(); }), -4);
  c->Close(false);
}

TEST(NetworkStream, ASendToAResetPeerSetsPeerClosedAndRaises) {
  Gate opened, reset;
  Peer peer([&](int fd) {
    // Waits until the client's Open has returned, so the reset hits an established connection and
    // not the connect.
    opened.Wait();
    linger l{1, 0};  // close with RST
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    // The socket is closed only after this function returns, so the gate tells that the reset is
    // near, not that it has happened; the client polls for it.
    reset.Open();
  });
  auto c = NewClient();
  c->Open("127.0.0.1", peer.Port());
  opened.Open();
  ASSERT_TRUE(reset.Wait());
  // Let the RST arrive: wait until the socket reports it.
  pollfd p{c->Socket().Handle(), POLLIN, 0};
  ::poll(&p, 1, 5000);
  TqvMemoryStream data;
  data.WriteString(Pattern(1 << 20));
  data.SetPosition(0);
  int code = ErrorCodeOf([&] { c->NetworkStream().Write(&data); });
  // Which of the two is raised depends on the state the kernel has noted when the send is made, so
  // both are accepted.
  EXPECT_TRUE(code == ECONNRESET || code == EPIPE) << code;
  EXPECT_TRUE(c->NetworkStream().PeerClosed());
}

TEST(NetworkStream, ThrottleChargesOnlyTheBytesMoved) {
  // 80 000 bit/s = 10 bytes per ms: 1000 bytes are worth 100 ms, however
  // large the batch the receive was offered, and the closing receive of no
  // bytes is worth nothing.
  Peer peer([&](int fd) { SendAll(fd, Pattern(1000)); });
  auto c = NewClient();
  c->Open("127.0.0.1", peer.Port());
  c->SetBitsPerSec(80000);
  c->SetReadUntilClose(true);
  TqvMemoryStream got;
  c->ReadData(&got);
  EXPECT_EQ(got.Size(), 1000);
  // Can be compared exactly because it is worked out from the byte count and not measured.
  EXPECT_EQ(c->NetworkStream().ThrottledMicroseconds(), 100000);
}

TEST(NetworkStream, ThrottleCarriesTheRemainderOfSmallBatches) {
  // At 3 000 000 bit/s one byte is worth 8/3 microseconds; three bytes moved
  // one at a time must still be worth 8.
  TqvTcpClientConnection c;
  // Throttle needs the stream and the rate but no open connection.
  c.SetNetworkStream(std::make_unique<TqvNetworkStream>());
  c.SetBitsPerSec(3000000);
  // Running totals are 8/3, 16/3 and 24/3 microseconds, so the calls are charged 2, 3 and 3.
  // Rounding each call down on its own would give 2 + 2 + 2 = 6.
  for (int i = 0; i < 3; ++i) c.NetworkStream().Throttle(1);
  EXPECT_EQ(c.NetworkStream().ThrottledMicroseconds(), 8);
  c.NetworkStream().Throttle(0);
  EXPECT_EQ(c.NetworkStream().ThrottledMicroseconds(), 8);
  errno = EAGAIN;
  // 300 bytes are worth 800 microseconds. errno must come through the call unchanged, so that a
  // caller can still judge its send or receive afterwards.
  c.NetworkStream().Throttle(300);
  EXPECT_EQ(errno, EAGAIN);
}

// ---------------------------------------------------------------------------
// Receiving into a file (the stream splices it past user space)

namespace {

// A file of one test, removed at its end.
class TempFile {
public:
  TempFile() {
    std::string name = ::testing::TempDir() + "qv-net-XXXXXX";
    // mkstemp fills in the X characters in place and creates the file. The descriptor is closed
    // since the tests open the file again by name.
    const int fd = ::mkstemp(name.data());
    if (fd >= 0) ::close(fd);
    FName = name;
  }
  ~TempFile() { ::unlink(FName.c_str()); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& Name() const { return FName; }
  std::string Content() const {
    std::ifstream in(FName, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

private:
  std::string FName;
};

}  // namespace

TEST(NetworkStream, ReadIntoAFileWritesAtItsPositionAndStopsAtTheLimit) {
  // Past the 1 MiB after which a read yields, in batches of 64 KiB; the
  // file already holds a part (a restart) and the limit cuts a batch.
  const std::string data = Pattern((3 << 20) + 12345);
  Peer peer([&](int fd) {
    SendAll(fd, data);
    ReadAll(fd);  // until we close
  });
  TempFile f;
  auto c = NewClient();
  c->Open("127.0.0.1", peer.Port());
  c->SetBatchSize(65536);
  c->SetReadUntilClose(true);
  {
    TqvFileStream out(f.Name(), fmCreate);
    out.WriteBuffer("head-tail", 9);
    // The data starts after "head-" and runs over "tail", as the final comparison expects.
    out.SetPosition(5);
    c->InitProgress(5, 0);
    // 1048576 + 100001 = 1148577 bytes, which is 17 full batches of 65536 and one of 34465: past
    // the yield point and ending inside a batch.
    const std::int64_t first = (1 << 20) + 100001;
    c->SetBytesToProceed(first);
    c->ReadData(&out);
    EXPECT_EQ(out.Position(), 5 + first);
    EXPECT_EQ(c->ProgressBytes(), 5 + first);
    // The rest stayed in the socket for the next read.
    c->SetBytesToProceed(static_cast<std::int64_t>(data.size()));
    // The limit counts from InitProgress across reads, not afresh for each: 1148577 bytes are
    // already done, so this read takes the remaining 2009496 and stops. The peer sends no more and
    // does not close, so a limit counted anew would leave the read waiting.
    c->ReadData(&out);
    EXPECT_EQ(out.Position(), 5 + static_cast<std::int64_t>(data.size()));
  }
  EXPECT_TRUE(f.Content() == "head-" + data) << "file differs, size " << f.Content().size();
  c->Close(false);
}

TEST(NetworkStream, AnUrgentByteReadsTheSameIntoAFileAsIntoMemory) {
  // While the connection stays open a splice stops at the urgent mark and
  // reports "would block" for ever, though poll says readable; a receive
  // skips the byte.
  for (bool toFile : {false, true}) {
    SCOPED_TRACE(toFile ? "file" : "memory");
    Peer peer([&](int fd) {
      SendAll(fd, "abc");
      ::send(fd, "X", 1, MSG_OOB | MSG_NOSIGNAL);
      SendAll(fd, "def");
      peer.Release.Wait();
    });
    auto c = NewClient();
    c->Open("127.0.0.1", peer.Port());
    // Bounded even if the reads never get the rest.
    TqvMessageWindow w = AllocateMessageWindow([&](TqvMessage&) { c->Abort(); });
    // The timer calls Abort after 5 s, which also ends the loop below.
    TqvMessageQueue::Current().SetTimer(w, 1, 5000);
    TempFile f;
    std::string got;
    {
      TqvFileStream file(f.Name(), fmCreate);
      TqvMemoryStream memory;
      // The cast gives both branches the base type, so the reference binds to the chosen stream
      // itself.
      TqvStream& out = toFile ? static_cast<TqvStream&>(file) : memory;
      while (out.Position() < 6 && !c->Aborted() && c->Active()) c->ReadData(&out);
      got = toFile ? std::string() : memory.DataString();
    }
    // Read after the file stream is gone, so that nothing is left unwritten in it.
    if (toFile) got = f.Content();
    TqvMessageQueue::Current().KillTimer(w, 1);
    ReleaseMessageWindow(w);
    EXPECT_EQ(got, "abcdef");
    c->Close(false);
  }
}

TEST(NetworkStream, AFileThatTakesNoSpliceGetsEveryByteOrItsOwnError) {
  const std::string data = Pattern(300000);
  {
    // Appending: a splice is refused, a write is not.
    Peer peer([&](int fd) { SendAll(fd, data); });
    auto c = NewClient();
    c->Open("127.0.0.1", peer.Port());
    c->SetReadUntilClose(true);
    TempFile f;
    {
      TqvFileStream out(f.Name(), fmCreate);
      const int append = ::open(f.Name().c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      ASSERT_GE(append, 0);
      // Puts the appending descriptor under the stream's own handle number. The stream goes on
      // with the same handle and finds out only when the splice fails; it must then fall back to
      // plain writes without losing a byte.
      ASSERT_GE(::dup3(append, out.Handle(), O_CLOEXEC), 0);
      ::close(append);
      c->ReadData(&out);
    }
    EXPECT_TRUE(f.Content() == data) << "file differs, size " << f.Content().size();
  }
  {
    Peer peer([&](int fd) {
      SendAll(fd, data);
      ReadAll(fd);
    });
    auto c = NewClient();
    c->Open("127.0.0.1", peer.Port());
    c->SetReadUntilClose(true);
    TqvFileStream full("/dev/full", fmOpenWrite);  // every write: ENOSPC
    try {
      // The failure belongs to the file, so it has to surface as a file error with its own code
      // and not as a socket error or an endless retry.
      c->ReadData(&full);
      ADD_FAILURE() << "no error";
    } catch (const EqvFileStreamError& e) {
      EXPECT_EQ(e.ErrorCode(), ENOSPC);
    }
  }
}

// The limits hold while bytes keep coming, each ending the read with its own
// error; woken for their checks, the wait still counts the time-out from the
// last progress.
TEST(Connection, LimitsEndAReadTheTimeOutWouldNot) {
  enum Sending { kTrickle, kTwelveThenClose, kBurstThenSilence };
  struct Case {
    const char* Name;
    Sending How;
    int TimeOut, MaxTime;
    // Without it MaxTime has no effect: the third case runs for about 600 ms under a limit of 300
    // and still ends with code 0.
    bool Operation;  // an operation's clock runs
    int MinBytesPerSec, MinSpeedTime;
    int Code;
    std::string Message;
    std::uint64_t AtLeast, Below;  // ms
  } cases[] = {
      {"minimum speed", kTrickle, 5000, 0, false, 100, 400, qvSpeedLimitErrorCode,
       "Transfer below 100 bytes/s for 400 ms", 380, 1500},
      {"time limit", kTrickle, 5000, 500, true, 0, 0, qvTimeLimitErrorCode, "Time limit of 500 ms exceeded", 480,
       1500},
      {"time limit, no operation running", kTwelveThenClose, 5000, 300, false, 0, 0, 0, "", 550, 3000},
      {"speed kept", kTwelveThenClose, 5000, 0, false, 10, 200, 0, "", 550, 3000},
      {"time-out across speed checks", kBurstThenSilence, 1500, 0, false, 1, 1000, qvTimeoutErrorCode,
       SqvTimeoutError, 1450, 1950},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.Name);
    Peer peer([&](int fd) {
      if (k.How == kBurstThenSilence) {
        // The burst satisfies the minimum of 1 byte/s at first, so the 1500 ms time-out is what
        // must end the read. If the wake-up for the speed check at 1000 ms restarted that count,
        // the end would come near 2500 ms, outside the allowed 1450 to 1950.
        SendAll(fd, Pattern(2000));
        peer.Release.Wait();
        return;
      }
      // One byte every 50 ms: never silent for a time-out.
      for (int i = 0; i < (k.How == kTrickle ? 100 : 12); ++i) {
        SendAll(fd, "x");
        // Serves as the 50 ms pause and as the stop signal: once ~Peer opens the gate, the trickle
        // ends at once.
        if (peer.Release.Wait(50)) return;
      }
    });
    auto c = NewClient(k.TimeOut);
    c->Open("127.0.0.1", peer.Port());
    c->SetReadUntilClose(true);
    c->SetMaxTime(k.MaxTime);
    c->SetMinBytesPerSec(k.MinBytesPerSec);
    c->SetMinSpeedTime(k.MinSpeedTime);
    const std::uint64_t start = GetTickCount64();
    // The same tick count starts the operation's clock and the measurement below, so the 500 ms
    // limit and the measured time share one origin.
    if (k.Operation) c->SetOperationStart(start);
    TqvMemoryStream got;
    std::string message;
    int code = 0;
    try {
      c->ReadData(&got);
    } catch (const EqvSocketError& e) {
      code = e.ErrorCode();
      message = e.Message();
    }
    const std::uint64_t ms = GetTickCount64() - start;
    EXPECT_EQ(code, k.Code);
    EXPECT_EQ(message, k.Message);
    EXPECT_GE(ms, k.AtLeast);
    EXPECT_LT(ms, k.Below);
    if (k.How == kTwelveThenClose) {
      EXPECT_EQ(got.DataString(), std::string(12, 'x'));
    } else {
      // Like a time-out, a limit leaves the connection to its owner.
      EXPECT_TRUE(c->Active());
    }
  }
}
