#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/qvComponent.h"

// Classes for the class-name and assignment cases; outside the anonymous
// namespace so their names read as a library class's would.
class TCompTestGlobal : public qv::TqvPersistent {};
namespace myqv {
class TCompTestOuter : public qv::TqvPersistent {};
}  // namespace myqv

namespace qv {

namespace comptest {
class TInner : public TqvPersistent {};
}  // namespace comptest

template <class T>
class TCompTestBox : public TqvPersistent {};

class TCompTestOther : public TqvPersistent {
public:
  int Value = 0;
};

// Knows how to take an TCompTestOther's value (Assign) and how to give its
// own to one (AssignTo).
class TCompTestSettings : public TqvPersistent {
public:
  int Value = 0;

  void Assign(const TqvPersistent& ASource) override {
    if (auto* other = dynamic_cast<const TCompTestSettings*>(&ASource)) {
      Value = other->Value;
      return;
    }
    TqvPersistent::Assign(ASource);
  }

protected:
  bool AssignTo(TqvPersistent& ADest) const override {
    if (auto* other = dynamic_cast<TCompTestOther*>(&ADest)) {
      other->Value = Value;
      return true;
    }
    return false;
  }
};

namespace {

// A component that writes what it hears into a shared log as
// "receiver<-sender", and counts its own destruction.
class TProbe : public TqvComponent {
public:
  TProbe(TqvComponent* AOwner, const std::string& AName, std::vector<std::string>* ALog)
      : TqvComponent(AOwner), FLog(ALog) {
    SetName(AName);
  }
  ~TProbe() override {
    if (FLog) FLog->push_back("~" + Name());
  }

  std::function<void(TqvComponent*)> OnRemove;
  int LoadedCalls = 0;
  bool LoadingInLoaded = true;

protected:
  void Notification(TqvComponent* AComponent, TqvOperation AOperation) override {
    TqvComponent::Notification(AComponent, AOperation);
    if (AOperation != opRemove) return;
    if (FLog) FLog->push_back(Name() + "<-" + AComponent->Name());
    if (OnRemove) OnRemove(AComponent);
  }
  void Loaded() override {
    ++LoadedCalls;
    LoadingInLoaded = Loading();
  }

private:
  std::vector<std::string>* FLog;
};

// Sub-components held as unique_ptr members, as library classes hold theirs,
// plus one left to the owner to free.
class THolder : public TProbe {
public:
  THolder(std::vector<std::string>* ALog) : TProbe(nullptr, "holder", ALog) {
    First = std::make_unique<TProbe>(this, "first", ALog);
    Second = std::make_unique<TProbe>(this, "second", ALog);
    new TProbe(this, "loose", ALog);
  }
  std::unique_ptr<TProbe> First;
  std::unique_ptr<TProbe> Second;
};

using Log = std::vector<std::string>;

// ------------------------------------------------------------ persistent

TEST(Persistent, ClassNameIsDemangledWithoutTheLibraryNamespace) {
  struct Case {
    std::unique_ptr<TqvPersistent> Object;
    const char* Name;
  };
  Case cases[] = {
      {std::make_unique<TqvComponent>(), "TqvComponent"},
      {std::make_unique<TCompTestSettings>(), "TCompTestSettings"},
      {std::make_unique<comptest::TInner>(), "comptest::TInner"},
      {std::make_unique<TCompTestBox<TCompTestOther>>(), "TCompTestBox<TCompTestOther>"},
      {std::make_unique<TCompTestGlobal>(), "TCompTestGlobal"},
      {std::make_unique<myqv::TCompTestOuter>(), "myqv::TCompTestOuter"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.Object->ClassName(), c.Name);
}

TEST(Persistent, AssignUsesEitherSideOrRaisesNamingBothClasses) {
  TCompTestSettings settings;
  settings.Value = 7;
  TCompTestOther other;
  other.Assign(settings);  // settings knows how to copy itself into other
  EXPECT_EQ(other.Value, 7);

  TCompTestSettings copy;
  copy.Assign(settings);  // copy knows its own class
  EXPECT_EQ(copy.Value, 7);

  struct Case {
    TqvPersistent& Dest;
    const TqvPersistent& Source;
    const char* Message;
  };
  TqvComponent component;
  const Case cases[] = {
      {settings, other, "Cannot assign a TCompTestOther to a TCompTestSettings"},
      {other, other, "Cannot assign a TCompTestOther to a TCompTestOther"},
      {component, settings, "Cannot assign a TCompTestSettings to a TqvComponent"},
  };
  for (const Case& c : cases) {
    try {
      c.Dest.Assign(c.Source);
      ADD_FAILURE() << "assigned: " << c.Message;
    } catch (const EConvertError& e) {
      EXPECT_EQ(e.Message(), c.Message);
    }
  }
  EXPECT_EQ(settings.Value, 7);
}

// ------------------------------------------------------------- ownership

TEST(Component, OwnerFreesWhatItStillOwnsDeepestLast) {
  Log log;
  auto* owner = new TProbe(nullptr, "owner", &log);
  auto* a = new TProbe(owner, "a", &log);
  new TProbe(a, "a1", &log);
  new TProbe(owner, "b", &log);
  EXPECT_EQ(owner->ComponentCount(), 2);
  EXPECT_EQ(a->Owner(), owner);
  EXPECT_EQ(owner->Components(0), a);

  delete owner;
  // The owner's own part is gone when it frees the others, so it does not
  // log what it hears then; each component is freed exactly once.
  EXPECT_EQ(log, (Log{"~owner", "~b", "~a", "~a1"}));
}

TEST(Component, ComponentFreedFirstLeavesItsOwnerAndTellsIt) {
  Log log;
  TProbe owner(nullptr, "owner", &log);
  auto* a = new TProbe(&owner, "a", &log);
  auto* b = new TProbe(&owner, "b", &log);
  delete a;
  EXPECT_EQ(log, (Log{"~a", "owner<-a"}));
  EXPECT_EQ(owner.ComponentCount(), 1);
  EXPECT_EQ(owner.Components(0), b);
  EXPECT_EQ(owner.FindComponent("a"), nullptr);
}

TEST(Component, UniquePtrMembersAreFreedOnceAndUnregisterThemselves) {
  Log log;
  { THolder holder(&log); }
  // Members go first, in reverse order, while the holder still hears of
  // them; the loose one is freed by the base destructor afterwards.
  EXPECT_EQ(log, (Log{"~second", "holder<-second", "~first", "holder<-first", "~holder", "~loose"}));
}

TEST(Component, UniquePtrMemberResetEarly) {
  Log log;
  THolder holder(&log);
  holder.First.reset();
  EXPECT_EQ(holder.ComponentCount(), 2);
  EXPECT_EQ(holder.FindComponent("first"), nullptr);
  EXPECT_NE(holder.FindComponent("second"), nullptr);
}

TEST(Component, FindComponentIgnoresCase) {
  TqvComponent owner;
  auto* a = new TqvComponent(&owner);
  a->SetName("ControlSocket");
  new TqvComponent(&owner);  // unnamed
  EXPECT_EQ(owner.FindComponent("controlsocket"), a);
  EXPECT_EQ(owner.FindComponent("CONTROLSOCKET"), a);
  EXPECT_EQ(owner.FindComponent("Control"), nullptr);
  EXPECT_EQ(owner.FindComponent(""), nullptr);
}

// ------------------------------------------------------ free notification

TEST(Component, FreeNotificationWorksBothWays) {
  for (bool freeTheReferrer : {false, true}) {
    SCOPED_TRACE(freeTheReferrer);
    Log log;
    auto* client = new TProbe(nullptr, "client", &log);
    auto* proxy = new TProbe(nullptr, "proxy", &log);
    proxy->FreeNotification(client);
    if (freeTheReferrer) {
      delete client;
      EXPECT_EQ(log, (Log{"~client", "proxy<-client"}));
      log.clear();
      delete proxy;  // must not reach the freed client
      EXPECT_EQ(log, (Log{"~proxy"}));
    } else {
      delete proxy;
      EXPECT_EQ(log, (Log{"~proxy", "client<-proxy"}));
      log.clear();
      delete client;
      EXPECT_EQ(log, (Log{"~client"}));
    }
  }
}

TEST(Component, EveryNotifiedComponentAndTheOwnerHearOnce) {
  Log log;
  TProbe owner(nullptr, "owner", &log);
  TProbe x(nullptr, "x", &log);
  TProbe y(nullptr, "y", &log);
  auto* a = new TProbe(&owner, "a", &log);
  a->FreeNotification(&x);
  a->FreeNotification(&y);
  a->FreeNotification(&x);        // twice: still one link
  x.FreeNotification(a);          // the other way round: the same link
  a->FreeNotification(&owner);    // the owner hears of it once anyway
  a->FreeNotification(a);         // itself: ignored
  a->FreeNotification(nullptr);

  bool destroying = false;
  x.OnRemove = [&](TqvComponent* AComponent) { destroying = AComponent->Destroying(); };
  delete a;
  std::sort(log.begin(), log.end());
  EXPECT_EQ(log, (Log{"owner<-a", "x<-a", "y<-a", "~a"}));
  EXPECT_TRUE(destroying);
}

TEST(Component, RemoveFreeNotificationEndsTheLink) {
  Log log;
  TProbe x(nullptr, "x", &log);
  auto* a = new TProbe(nullptr, "a", &log);
  a->FreeNotification(&x);
  x.RemoveFreeNotification(a);  // from either side
  delete a;
  EXPECT_EQ(log, (Log{"~a"}));
}

// A referrer that frees another component while it hears of a removal: the
// loop over the links must not touch the freed one.
TEST(Component, ReceiverFreeingAnotherReferrerMeanwhile) {
  Log log;
  auto* source = new TProbe(nullptr, "source", &log);
  auto* victim = new TProbe(nullptr, "victim", &log);
  TProbe killer(nullptr, "killer", &log);
  source->FreeNotification(victim);
  source->FreeNotification(&killer);
  killer.OnRemove = [&](TqvComponent*) { delete victim; };
  delete source;
  EXPECT_EQ(log, (Log{"~source", "killer<-source", "~victim"}));
}

// An override that does not call the base Notification must not keep the
// destructor looping.
TEST(Component, OverrideWithoutBaseCallStillEnds) {
  struct TDeaf : TqvComponent {
    int Heard = 0;
    void Notification(TqvComponent*, TqvOperation) override { ++Heard; }
  };
  TDeaf deaf;
  auto* a = new TqvComponent;
  a->FreeNotification(&deaf);
  delete a;
  EXPECT_EQ(deaf.Heard, 1);
  auto* b = new TqvComponent;
  deaf.FreeNotification(b);
  delete b;
  EXPECT_EQ(deaf.Heard, 2);
}

// --------------------------------------------------------------- loading

TEST(Component, EndLoadingClearsTheStateThenCallsLoaded) {
  TProbe probe(nullptr, "p", nullptr);
  EXPECT_FALSE(probe.Loading());
  probe.BeginLoading();
  EXPECT_TRUE(probe.Loading());
  EXPECT_EQ(probe.LoadedCalls, 0);
  probe.EndLoading();
  EXPECT_FALSE(probe.Loading());
  EXPECT_EQ(probe.LoadedCalls, 1);
  EXPECT_FALSE(probe.LoadingInLoaded);
  EXPECT_FALSE(probe.Destroying());
}

}  // namespace
}  // namespace qv
