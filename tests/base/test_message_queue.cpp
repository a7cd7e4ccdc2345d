/*
 * Checks how posted messages, timers and waits work together on the queue that
 * TqvMessageQueue::Current() returns. Posting only queues a message; a handler runs when the test
 * calls ProcessMessages, and MsgWaitForObjects tells when that is worth doing. The tests use that
 * queue one after another, so they release their windows, kill the timer and remove the pump
 * before they end.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/qvMessageQueue.h"

using namespace qv;

TEST(MessageQueue, PostedMessagesReachTheirTargetInOrder) {
  std::vector<std::pair<std::uint32_t, std::intptr_t>> seen;
  TqvMessageWindow w = AllocateMessageWindow([&](TqvMessage& m) { seen.emplace_back(m.Msg, m.LParam); });
  EXPECT_TRUE(PostMessage(w, WM_USER, 0, 1));
  EXPECT_TRUE(PostMessage(w, WM_USER + 1, 0, 2));
  EXPECT_TRUE(TqvMessageQueue::Current().HasPending());
  EXPECT_EQ(ProcessMessages(), 2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], std::make_pair(WM_USER, std::intptr_t{1}));
  EXPECT_EQ(seen[1], std::make_pair(WM_USER + 1, std::intptr_t{2}));
  EXPECT_FALSE(TqvMessageQueue::Current().HasPending());
  ReleaseMessageWindow(w);
}

TEST(MessageQueue, MessagesOfAReleasedTargetAreDropped) {
  int handled = 0;
  TqvMessageWindow w = AllocateMessageWindow([&](TqvMessage&) { ++handled; });
  TqvMessageWindow other = AllocateMessageWindow([&](TqvMessage&) { handled += 10; });
  PostMessage(w, WM_USER, 0, 0);
  PostMessage(other, WM_USER, 0, 0);
  ReleaseMessageWindow(w);
  EXPECT_FALSE(PostMessage(w, WM_USER, 0, 0));
  ProcessMessages();
  // Only the second handler ran: 0 + 10. The first window's message was queued before its release
  // and would have made it 11.
  EXPECT_EQ(handled, 10);
  // A handler that releases another target drops that target's queued message.
  TqvMessageWindow victim = AllocateMessageWindow([&](TqvMessage&) { handled += 100; });
  TqvMessageWindow killer = AllocateMessageWindow([&](TqvMessage&) { ReleaseMessageWindow(victim); });
  PostMessage(killer, WM_USER, 0, 0);
  PostMessage(victim, WM_USER, 0, 0);
  ProcessMessages();
  EXPECT_EQ(handled, 10);
  ReleaseMessageWindow(killer);
  ReleaseMessageWindow(other);
}

TEST(MessageQueue, AHandlerThatPostsAgainIsServedNextTime) {
  int handled = 0;
  // Declared before the allocation because the handler captures w by reference and posts to it;
  // the handle is assigned by the time the handler runs.
  TqvMessageWindow w = 0;
  w = AllocateMessageWindow([&](TqvMessage&) {
    ++handled;
    PostMessage(w, WM_USER, 0, 0);
  });
  PostMessage(w, WM_USER, 0, 0);
  // A call serves what was queued when it began. If it also took the message posted by the
  // handler, it would never return.
  EXPECT_EQ(ProcessMessages(), 1);
  EXPECT_EQ(ProcessMessages(), 1);
  EXPECT_EQ(handled, 2);
  ReleaseMessageWindow(w);
  EXPECT_FALSE(TqvMessageQueue::Current().HasPending());
}

TEST(MessageQueue, PostsFromAnotherThreadWakeAWait) {
  int handled = 0;
  TqvMessageWindow w = AllocateMessageWindow([&](TqvMessage& m) { handled += static_cast<int>(m.LParam); });
  std::thread t([w] { PostMessage(w, WM_USER, 0, 5); });
  int r = MsgWaitForObjects(nullptr, 0, 10000, true);
  t.join();
  // The post may come before or during the wait; both give 0. The handler runs later, in
  // ProcessMessages on this thread, so handled needs no lock.
  EXPECT_EQ(r, 0);  // index 0 = no descriptors: messages wait
  ProcessMessages();
  EXPECT_EQ(handled, 5);
  ReleaseMessageWindow(w);
}

TEST(MessageQueue, TimersTickUntilKilled) {
  int ticks = 0;
  TqvMessageWindow w = AllocateMessageWindow([&](TqvMessage& m) {
    if (m.Msg == WM_TIMER && m.WParam == 9) ++ticks;
  });
  TqvMessageQueue& q = TqvMessageQueue::Current();
  EXPECT_EQ(q.MsUntilNextTimer(), -1);
  q.SetTimer(w, 9, 10);
  while (ticks < 3) {
    // The long limit turns a dead timer into a failure instead of an endless loop.
    ASSERT_NE(MsgWaitForObjects(nullptr, 0, 10000, true), WAIT_TIMEOUT_RESULT);
    ProcessMessages();
  }
  q.KillTimer(w, 9);
  EXPECT_EQ(q.MsUntilNextTimer(), -1);
  EXPECT_EQ(MsgWaitForObjects(nullptr, 0, 30, true), WAIT_TIMEOUT_RESULT);
  ReleaseMessageWindow(w);
}

TEST(MessageQueue, WaitsWithoutMessagesIgnoreThem) {
  TqvMessageWindow w = AllocateMessageWindow([](TqvMessage&) {});
  PostMessage(w, WM_USER, 0, 0);
  EXPECT_EQ(MsgWaitForObjects(nullptr, 0, 20, false), WAIT_TIMEOUT_RESULT);
  TqvEvent e;
  e.Signal();
  pollfd p{e.Fd(), POLLIN, 0};
  // A signalled object wins over waiting messages.
  EXPECT_EQ(MsgWaitForObjects(&p, 1, 1000, true), 0);
  // Reset returns whether the event was set, so the first call also shows that the wait did not
  // consume the signal.
  EXPECT_TRUE(e.Reset());
  EXPECT_FALSE(e.Reset());
  ReleaseMessageWindow(w);
}

namespace {

class CountingPump : public TqvMessagePump {
public:
  bool HasPending() override { return Pending > 0; }
  void DispatchPending() override {
    Dispatched += Pending;
    Pending = 0;
  }
  int Pending = 0;
  int Dispatched = 0;
};

}  // namespace

TEST(MessageQueue, APumpWithoutDescriptorIsServedBetweenSlices) {
  CountingPump pump;
  TqvMessageQueue& q = TqvMessageQueue::Current();
  q.SetPump(&pump);
  EXPECT_EQ(MsgWaitForObjects(nullptr, 0, 35, true), WAIT_TIMEOUT_RESULT);
  pump.Pending = 2;
  EXPECT_EQ(MsgWaitForObjects(nullptr, 0, 5000, true), 0);
  ProcessMessages();
  EXPECT_EQ(pump.Dispatched, 2);
  // The pump is a local object, so the queue must let go of it before the test returns.
  q.SetPump(nullptr);
}
