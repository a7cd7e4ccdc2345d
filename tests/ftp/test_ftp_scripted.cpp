// The FTP client against a scripted server: odd replies, every login
// convention, abort endings, data-connection hosts, unsafe input.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/qvMessageQueue.h"
#include "ftp/qvFtp.h"
#include "ftp/qvFtpFileInfo.h"
#include "tests/ftp/ftpScriptServer.h"
#include "tests/ftp/ftpTestSupport.h"
#include "tests/net/netTestPeer.h"

using namespace qv;
using namespace qvtest;

namespace {

// The ErrorCode and message of the EqvSocketError AFunction raises.
struct Raised {
  // Stays 0 when nothing was raised, which the tests use as "no error".
  int Code = 0;
  std::string Message;
  bool FtpError = false;
  bool Reply = false;  // raised as the server's refusal
};
// Runs the call and turns an EqvSocketError into plain values that can be checked one by one. When
// nothing is raised the defaults come back. An exception of another type is not caught here and
// fails the test.
template <class F>
Raised RaisedBy(F&& AFunction) {
  Raised r;
  try {
    AFunction();
  } catch (const EqvSocketError& e) {
    r.Code = e.ErrorCode();
    r.Message = e.Message();
    // Catching by reference keeps the object's real type, so the pointer casts can tell an
    // EqvFtpError and a server's reply error apart; a cast that does not fit gives nullptr.
    r.FtpError = dynamic_cast<const EqvFtpError*>(&e) != nullptr;
    r.Reply = dynamic_cast<const EqvTcpClientReplyError*>(&e) != nullptr;
  }
  return r;
}

// A TCP-level proxy whose tunnels all end on loopback: it records the
// target it was asked for and connects to the port Route gives.
class LoopbackTunnelProxy : public TqvTcpProxy {
public:
  // Must be set before the client opens: calling an empty std::function throws. It gets the target
  // the client asked for and returns the loopback port to connect to instead.
  std::function<int(const std::string&, int)> Route;
  // Targets in the order they were requested, so the control connection comes first and a data
  // connection after it.
  std::vector<std::pair<std::string, int>> Tunnels;

  void OpenTunnel(const std::string& AHost, int APort) override { OpenTunnel(nullptr, AHost, APort); }
  // A null AConnection stands for the proxy's own connection. The target is recorded before the
  // connect, so an attempt that fails is listed too.
  void OpenTunnel(TqvTcpClientConnection* AConnection, const std::string& AHost, int APort) override {
    Tunnels.emplace_back(AHost, APort);
    TqvTcpClientConnection& c = AConnection ? *AConnection : GetConnection();
    c.Open("127.0.0.1", Route(AHost, APort));
  }
};

// Name lookups without DNS: one made-up public name, everything else as usual.
int FakeLookup(const char* AHost, const addrinfo* AHints, addrinfo** AResult) {
  if (std::strcmp(AHost, "ftp.example.test") == 0) {
    // The caller's hints are const, so a copy gets the extra flag. AI_NUMERICHOST makes
    // getaddrinfo read the address text without asking a name server, and the result is still
    // allocated by getaddrinfo, so it is freed in the usual way. AHints must not be null for this
    // name.
    addrinfo hints = *AHints;
    hints.ai_flags |= AI_NUMERICHOST;
    return getaddrinfo("198.51.100.7", nullptr, &hints, AResult);
  }
  return getaddrinfo(AHost, nullptr, AHints, AResult);
}

// Swaps the resolver's lookup function for the life of the object. The old pointer is saved in the
// initializer, before the body overwrites it, and the destructor puts it back also when a failed
// ASSERT leaves the test early.
class FakeLookupScope {
public:
  FakeLookupScope() : FSaved(TqvHostResolver::LookupFunction) { TqvHostResolver::LookupFunction = FakeLookup; }
  ~FakeLookupScope() { TqvHostResolver::LookupFunction = FSaved; }

private:
  TqvHostResolver::TqvLookupFunction FSaved;
};

// Most scripts end with this step as a probe: if an earlier reply were left unread, the client
// would take it for the answer to NOOP and stay one reply behind.
FtpStep Noop() { return {"NOOP", {Say("200 NOOP ok\r\n")}}; }

FtpScript SizeSteps(const std::string& AName) {
  return {{"TYPE I", {Say("200 OK\r\n")}}, {"SIZE " + AName, {Say("213 67108864\r\n")}}};
}

}  // namespace

// ---------------------------------------------------------------------------
// Proxy type names

TEST(FtpProxyTypeNames, EveryTypeOnceByItsNameInAnyCase) {
  std::vector<std::string_view> names, captions;
  for (const TqvFtpProxyTypeName& entry : FtpProxyTypeNames()) {
    SCOPED_TRACE(std::string(entry.Name));
    // Comparing addresses shows that each lookup returns the table's own entry, not a copy or
    // another entry with the same type.
    EXPECT_EQ(FindFtpProxyType(entry.Type), &entry);
    EXPECT_EQ(FindFtpProxyTypeByName(entry.Name), &entry);
    // The table holds lower case names, so the upper case form proves that the search ignores
    // case.
    EXPECT_EQ(FindFtpProxyTypeByName(UpperCaseAscii(entry.Name)), &entry);
    // A command-line word: lower case letters only.
    EXPECT_TRUE(std::all_of(entry.Name.begin(), entry.Name.end(), [](char c) { return c >= 'a' && c <= 'z'; }));
    EXPECT_FALSE(entry.Caption.empty());
    names.push_back(entry.Name);
    captions.push_back(entry.Caption);
  }
  // adjacent_find sees equal neighbours only, so the lists are sorted first. Reaching end() means
  // that no name and no caption occurs twice.
  for (std::vector<std::string_view>* list : {&names, &captions}) {
    std::sort(list->begin(), list->end());
    EXPECT_EQ(std::adjacent_find(list->begin(), list->end()), list->end());
  }
  // The types count up from 0 and ptHttpConnect is taken as the last, so the table needs that
  // value plus one entries. A type added behind it must change this line and the next.
  EXPECT_EQ(names.size(), static_cast<std::size_t>(ptHttpConnect) + 1);
  // One past the last type and -1 are both outside the table; the lookup answers nullptr instead
  // of indexing with them.
  EXPECT_EQ(FindFtpProxyType(static_cast<TqvFtpProxyType>(ptHttpConnect + 1)), nullptr);
  EXPECT_EQ(FindFtpProxyType(static_cast<TqvFtpProxyType>(-1)), nullptr);
  // Names are matched whole: the empty text, a part of a name, a name with a space inside and one
  // with a trailing space all find nothing.
  for (std::string_view unknown : {"", "socks", "user site", "none "}) EXPECT_EQ(FindFtpProxyTypeByName(unknown), nullptr);
}

// ---------------------------------------------------------------------------
// Session

TEST(FtpSession, RepliesSplitAnywhereReadAsWhole) {
  // The cuts below are offsets into these two texts. The greeting lines start at 0, 13 and 34, the
  // FEAT lines at 0, 15, 22 and 29, so a change of wording moves the places the cuts are meant to
  // hit.
  const std::string greeting = "220-Welcome\r\n220-to the scripted\r\n220 server\r\n";
  const std::string feat = "211-Features:\r\n UTF8\r\n SIZE\r\n211 End\r\n";
  struct Split {
    const char* Name;
    // Offsets must ascend. Greeting cuts {12, 33} send bytes 0 to 11, 12 to 32 and the rest: the
    // first piece ends with the CR at 11, the second starts with its LF.
    std::vector<std::size_t> GreetingCuts, FeatCuts;
  } splits[] = {
      {"whole", {}, {}},
      {"inside the code", {2}, {1, 17}},
      {"after the hyphen", {4}, {4}},
      {"between CR and LF", {12, 33}, {14, 21, 28}},
      {"inside the last line", {40}, {31, 36}},
      {"one byte at a time", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}, {1, 2, 3, 4, 5, 6, 7, 8}},
  };
  // Turns a text into one Say for each piece. With no cuts the loop is skipped and the whole text
  // goes out at once; otherwise what remains after the last cut is the final piece, which is why
  // the row that sends single bytes need not list every offset.
  auto pieces = [](const std::string& AText, const std::vector<std::size_t>& ACuts) {
    std::vector<FtpAction> out;
    std::size_t from = 0;
    for (std::size_t cut : ACuts) {
      out.push_back(Say(AText.substr(from, cut - from)));
      from = cut;
    }
    out.push_back(Say(AText.substr(from)));
    return out;
  };
  for (const Split& s : splits) {
    SCOPED_TRACE(s.Name);
    FtpScriptServer server({{"USER bob", {Say("230 Logged in\r\n")}}, {"FEAT", pieces(feat, s.FeatCuts)}},
                           pieces(greeting, s.GreetingCuts));
    TqvStringList greetingLines;
    TqvFtp ftp;
    Configure(ftp, server);
    ftp.OnReceiveResponse = [&](void*, TqvStringList& AList) {
      // The event comes for later replies too, FEAT's among them. The Empty test keeps the first
      // report, which is the greeting.
      if (greetingLines.Empty()) greetingLines.Assign(AList);
    };
    ASSERT_NO_THROW(ftp.Open());
    EXPECT_EQ(greetingLines.ToVector(), (std::vector<std::string>{"220-Welcome", "220-to the scripted", "220 server"}));
    // The features are the lines between the two 211 lines, without their leading space.
    EXPECT_EQ(ftp.Features().ToVector(), (std::vector<std::string>{"UTF8", "SIZE"}));
    EXPECT_TRUE(ftp.Utf8Enabled());
    ExpectScriptDone(server);
  }
}

TEST(FtpSession, FeatureListAndUtf8Decision) {
  // Each row gives a FEAT reply and what the client must make of it. "UTF8 ON" is kept as a
  // feature but does not switch UTF-8 on, since only the bare word does, in either case. XSEND and
  // APPEND contain END, so the end of the list must not be found by searching for that word. A
  // refused FEAT leaves an empty list and does not fail the login.
  struct Case {
    const char* Name;
    std::string Reply;
    std::vector<std::string> Features;
    bool Utf8;
  } cases[] = {
      {"leading space", "211-Features:\r\n MDTM\r\n UTF8\r\n211 End\r\n", {"MDTM", "UTF8"}, true},
      {"lower case", "211-Features:\r\n utf8\r\n211 End\r\n", {"utf8"}, true},
      {"UTF8 ON is another feature", "211-Features:\r\n UTF8 ON\r\n211 End\r\n", {"UTF8 ON"}, false},
      {"END inside a feature", "211-Features:\r\n XSEND\r\n APPEND\r\n UTF8\r\n211 END\r\n",
       {"XSEND", "APPEND", "UTF8"}, true},
      {"one-line reply", "211 No features\r\n", {}, false},
      {"refused", "500 FEAT not understood\r\n", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    FtpScriptServer server({{"USER bob", {Say("331 Password\r\n")}},
                            {"PASS pw", {Say("230 Logged in\r\n")}},
                            {"FEAT", {Say(c.Reply)}}});
    TqvFtp ftp;
    Configure(ftp, server);
    ASSERT_NO_THROW(ftp.Open());
    EXPECT_EQ(ftp.Features().ToVector(), c.Features);
    EXPECT_EQ(ftp.Utf8Enabled(), c.Utf8);
    ExpectScriptDone(server);
    ftp.Close();
    // Close drops what FEAT announced, so the next server does not inherit the UTF-8 decision or
    // the feature list.
    EXPECT_FALSE(ftp.Utf8Enabled());
    EXPECT_TRUE(ftp.Features().Empty());
  }
}

// Every login convention sends exactly its commands, and OnSendCommand
// never shows a password or an account.
TEST(FtpSession, LoginConventionsSendTheirCommands) {
  struct Case {
    const char* Name;
    TqvFtpProxyType Type;
    int ServerPort;  // the port of the FTP server behind the proxy
    std::string ProxyUser, ProxyPassword;
    // Used twice: as the script the server plays and, further down, as the source of the lines
    // OnSendCommand must have shown.
    FtpScript Login;
  };
  const std::string p = "s3cret";
  const std::string pp = "pr0xy";
  auto say = [](const char* AText) { return std::vector<FtpAction>{Say(std::string(AText) + "\r\n")}; };
  const Case cases[] = {
      {"none", ptNone, 21, "", "", {{"USER bob", say("331 Password")}, {"PASS " + p, say("230 In")}}},
      {"none, USER answered 230", ptNone, 21, "", "", {{"USER bob", say("230 No password needed")}}},
      {"none, USER answered 232", ptNone, 21, "", "", {{"USER bob", say("232 Logged in by certificate")}}},
      {"HTTP CONNECT without proxy server", ptHttpConnect, 21, "", "",
       {{"USER bob", say("331 Password")}, {"PASS " + p, say("230 In")}}},
      {"user@site", ptUserSite, 21, "", "",
       {{"USER bob@ftp.target", say("331 Password")}, {"PASS " + p, say("230 In")}}},
      {"user@site:port with proxy login", ptUserSite, 2121, "proxyuser", pp,
       {{"USER proxyuser", say("331 Proxy password")},
        {"PASS " + pp, say("230 Proxy ok")},
        {"USER bob@ftp.target:2121", say("331 Password")},
        {"PASS " + p, say("230 In")}}},
      {"SITE, port 21", ptSite, 21, "", "",
       {{"SITE ftp.target", say("220 Connected")}, {"USER bob", say("331 Password")}, {"PASS " + p, say("230 In")}}},
      {"SITE, port 2121", ptSite, 2121, "", "",
       {{"SITE ftp.target:2121", say("220 Connected")},
        {"USER bob", say("331 Password")},
        {"PASS " + p, say("230 In")}}},
      {"OPEN, port 21, proxy user without password prompt", ptOpen, 21, "proxyuser", pp,
       {{"USER proxyuser", say("230 Proxy ok")},
        {"OPEN ftp.target", say("220 Connected")},
        {"USER bob", say("331 Password")},
        {"PASS " + p, say("230 In")}}},
      {"OPEN, port 2121", ptOpen, 2121, "", "",
       {{"OPEN ftp.target:2121", say("220 Connected")},
        {"USER bob", say("331 Password")},
        {"PASS " + p, say("230 In")}}},
      {"user@proxyuser@site with proxy password", ptUserPass, 21, "proxyuser", pp,
       {{"USER bob@proxyuser@ftp.target", say("331 Password")}, {"PASS " + p + "@" + pp, say("230 In")}}},
      {"user@proxyuser@site without proxy password", ptUserPass, 2121, "proxyuser", "",
       {{"USER bob@proxyuser@ftp.target:2121", say("331 Password")}, {"PASS " + p, say("230 In")}}},
      {"transparent", ptTransparent, 21, "proxyuser", pp,
       {{"USER proxyuser", say("331 Proxy password")},
        {"PASS " + pp, say("230 Proxy ok")},
        {"USER bob", say("331 Password")},
        {"PASS " + p, say("230 In")}}},
      {"account after 230", ptAccount, 21, "", pp,
       {{"USER bob", say("331 Password")}, {"PASS " + p, say("230 In")}, {"ACCT " + pp, say("230 Account ok")}}},
      {"account after 332", ptAccount, 21, "", pp,
       {{"USER bob", say("331 Password")}, {"PASS " + p, say("332 Need account")}, {"ACCT " + pp, say("230 In")}}},
      {"account after USER 230", ptAccount, 21, "", pp,
       {{"USER bob", say("230 In")}, {"ACCT " + pp, say("230 Account ok")}}},
      {"account, none given", ptAccount, 21, "", "", {{"USER bob", say("331 Password")}, {"PASS " + p, say("230 In")}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // FEAT follows every successful login. The 500 shows that a server without it does not fail
    // the Open.
    FtpScriptServer server(c.Login + FtpScript{{"FEAT", say("500 Unknown")}});
    std::vector<std::string> shown;
    TqvFtp ftp;
    ftp.SetUserName("bob");
    ftp.SetPassword(p);
    ftp.SetTimeOut(3000);
    // These two types connect straight to the FTP server, so the client's own server and port must
    // be those of the script server; the row's ServerPort is not used.
    if (c.Type == ptNone || c.Type == ptHttpConnect) {
      ftp.SetServer("127.0.0.1");
      ftp.SetPort(server.Port());
    } else {
      // The TCP connection goes to the proxy; the target only appears in
      // commands.
      ftp.SetServer("ftp.target");
      ftp.SetPort(c.ServerPort);
      ftp.ProxySettings().SetServer("127.0.0.1");
      ftp.ProxySettings().SetPort(server.Port());
    }
    ftp.ProxySettings().SetProxyType(c.Type);
    ftp.ProxySettings().SetUserName(c.ProxyUser);
    ftp.ProxySettings().SetPassword(c.ProxyPassword);
    ftp.OnSendCommand = [&](void*, const std::string& AText) { shown.push_back(AText); };

    ASSERT_NO_THROW(ftp.Open());
    ExpectScriptDone(server);
    std::vector<std::string> expected;
    for (const FtpStep& s : c.Login) {
      // Five characters take in the verb and its space. "PASS s3cret" becomes "PASS ***" and "ACCT
      // pr0xy" becomes "ACCT ***", while "USER bob" stays as it is; each shown line ends with CR
      // LF.
      const std::string verb = s.Expect.substr(0, 5);
      expected.push_back(verb == "PASS " || verb == "ACCT " ? verb + "***\r\n" : s.Expect + "\r\n");
    }
    expected.push_back("FEAT\r\n");
    // Comparing the complete lists pins the order as well, and that no further command was sent up
    // to this point.
    EXPECT_EQ(shown, expected);
  }
}

TEST(FtpSession, PreliminaryRepliesBeforeTheGreetingAreWaitedThrough) {
  struct Case {
    const char* Name;
    // The three rows put the waiting replies in separate sends, in a multi-line reply, and in the
    // same segment as the 220. In the last one the 220 is already in the receive buffer when the
    // 120 is dropped, and it has to be taken from there.
    std::vector<FtpAction> Greeting;
  } cases[] = {
      {"one 120", {Say("120 Service ready in 1 minute\r\n"), Pause(100), Say("220 Ready\r\n")}},
      {"two, one multi-line", {Say("120-Busy\r\n120 ready soon\r\n"), Say("120 Nearly\r\n"), Say("220 Ready\r\n")}},
      {"120 and 220 in one segment", {Say("120 Wait\r\n220 Ready\r\n")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    FtpScriptServer server(LoginSteps() + FtpScript{Noop()}, c.Greeting);
    TqvFtp ftp;
    Configure(ftp, server);
    ASSERT_NO_THROW(ftp.Open());
    // If the 220 had been left over, each later command would get the reply of the one before it.
    EXPECT_NO_THROW(ftp.Noop());
    ExpectScriptDone(server);
  }
  // A refusal after the wait is still the refusal.
  FtpScriptServer server({}, {Say("120 Wait\r\n"), Say("421 Too many users\r\n")});
  TqvFtp ftp;
  Configure(ftp, server);
  // The 421 after the 120 decides: Open raises it with the server's own code and leaves the client
  // inactive.
  Raised r = RaisedBy([&] { ftp.Open(); });
  EXPECT_EQ(r.Code, 421);
  EXPECT_TRUE(r.Reply);
  EXPECT_FALSE(ftp.Active());
  // A server that only ever asks to wait does not keep the open forever.
  FtpScriptServer endless({}, std::vector<FtpAction>(40, Say("120 Wait\r\n")));
  TqvFtp waiting;
  Configure(waiting, endless);
  r = RaisedBy([&] { waiting.Open(); });
  // The client gives up with the waiting reply itself as the error, so the code is 120 and it
  // counts as the server's reply.
  EXPECT_EQ(r.Code, 120);
  EXPECT_TRUE(r.Reply);
  EXPECT_FALSE(waiting.Active());
}

// PASS answered 332: the login is only complete with ACCT.
TEST(FtpSession, AccountRequiredAfterPass) {
  // Two sources can supply the account: the proxy password, which counts for ptAccount alone, and
  // TqvFtp::Account, which counts for every type. The rows vary both and say whether the login
  // must fail.
  struct Case {
    const char* Name;
    TqvFtpProxyType Type;
    std::string Account;  // the proxy password
    FtpScript Login;
    bool Fails;
    // The default lets the rows without an FTP account leave the last value out.
    std::string FtpAccount = {};  // TqvFtp::Account
  };
  auto say = [](const char* AText) { return std::vector<FtpAction>{Say(std::string(AText) + "\r\n")}; };
  // The start shared by most rows: the password is taken, but 332 asks for an account before the
  // login is complete.
  const FtpScript userPass332 = {{"USER bob", say("331 Password")}, {"PASS pw", say("332 Need account for login")}};
  // With ptNone a proxy password of "acc" is not sent as an account and the login fails. With
  // ptAccount and no proxy password the client falls back to the FTP account. Both 230 and 202 to
  // ACCT complete the login; 530 ends it. The user name with the target ends in "*", because the
  // script server's port is not known while the table is built.
  const Case cases[] = {
      {"account set", ptAccount, "acc", userPass332 + FtpScript{{"ACCT acc", say("230 In")}}, false},
      {"account type, none set", ptAccount, "", userPass332, true},
      {"no proxy", ptNone, "", userPass332, true},
      {"no proxy, a proxy password is no account", ptNone, "acc", userPass332, true},
      {"transparent proxy", ptTransparent, "", userPass332, true},
      {"user@proxyuser@site", ptUserPass, "",
       {{"USER bob@proxyuser@127.0.0.1:*", say("331 Password")}, {"PASS pw", say("332 Need account for login")}},
       true},
      {"no proxy, the account set", ptNone, "", userPass332 + FtpScript{{"ACCT dept7", say("230 In")}}, false, "dept7"},
      {"no proxy, ACCT answered 202", ptNone, "", userPass332 + FtpScript{{"ACCT dept7", say("202 Superfluous")}},
       false, "dept7"},
      {"account type without a proxy password takes the account", ptAccount, "",
       userPass332 + FtpScript{{"ACCT dept7", say("230 In")}}, false, "dept7"},
      {"user@proxyuser@site, the account set", ptUserPass, "",
       {{"USER bob@proxyuser@127.0.0.1:*", say("331 Password")},
        {"PASS pw", say("332 Need account for login")},
        {"ACCT dept7", say("230 In")}},
       false, "dept7"},
      {"the account refused", ptNone, "", userPass332 + FtpScript{{"ACCT dept7", say("530 Not that one")}}, true,
       "dept7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // A failing row gets no FEAT step, because the client must not go on to ask for features after
    // a login that did not complete.
    FtpScriptServer server(c.Login + (c.Fails ? FtpScript{} : FtpScript{{"FEAT", say("500 Unknown")}}));
    std::vector<std::string> shown;  // outlives the client, whose end says QUIT
    TqvFtp ftp;
    Configure(ftp, server);
    ftp.ProxySettings().SetProxyType(c.Type);
    // For ptUserPass the proxy user is part of the USER line, so the expected text needs this
    // name.
    if (c.Type == ptUserPass) ftp.ProxySettings().SetUserName("proxyuser");
    ftp.ProxySettings().SetPassword(c.Account);
    ftp.SetAccount(c.FtpAccount);
    ftp.OnSendCommand = [&](void*, const std::string& ALine) { shown.push_back(ALine); };
    Raised r = RaisedBy([&] { ftp.Open(); });
    // Checked for failing and successful rows alike, so the account stays out of the shown lines
    // also when the server refuses it.
    for (const std::string& line : shown) EXPECT_EQ(line.find("dept7"), std::string::npos) << "shown: " << line;
    ExpectScriptDone(server);
    if (!c.Fails) {
      EXPECT_EQ(r.Code, 0) << r.Message;
      EXPECT_TRUE(ftp.Active());
      continue;
    }
    EXPECT_TRUE(r.Reply);
    EXPECT_FALSE(ftp.Active());
    if (!c.FtpAccount.empty()) {  // the server's refusal of the account
      EXPECT_EQ(r.Code, 530) << r.Message;
      continue;
    }
    // Without an account to send, the error keeps the server's code and text and adds a hint that
    // names the cause, so both parts are looked for.
    EXPECT_EQ(r.Code, 332);
    EXPECT_NE(r.Message.find("332 Need account for login"), std::string::npos) << r.Message;
    EXPECT_NE(r.Message.find("requires an account"), std::string::npos) << r.Message;
  }
  // An account that would add a command is refused before anything is sent.
  FtpScriptServer server({});
  TqvFtp ftp;
  Configure(ftp, server);
  ftp.SetAccount("dept7\r\nDELE x");
  Raised r = RaisedBy([&] { ftp.Open(); });
  // The line break is found when the login is checked, so not even USER has reached the server.
  EXPECT_EQ(r.Code, qvUnsafeCommandCode) << r.Message;
  EXPECT_TRUE(server.Lines().empty());
}

TEST(FtpSession, CustomProxyLoginIsTheHandlersJob) {
  {
    SCOPED_TRACE("no handler");
    FtpScriptServer server({});
    TqvFtp ftp;
    Configure(ftp, server);
    ftp.ProxySettings().SetProxyType(ptCustomProxy);
    Raised r = RaisedBy([&] { ftp.Open(); });
    // Without a handler the client has no login to perform for this type. It raises its own error,
    // which is an EqvFtpError with a code of the client and not a reply of the server.
    EXPECT_EQ(r.Code, qvCustomFtpProxyRequiredCode);
    EXPECT_TRUE(r.FtpError);
    EXPECT_EQ(r.Message, "The OnCustomFtpProxy event handler required");
    EXPECT_FALSE(ftp.Active());
    EXPECT_TRUE(server.Lines().empty()) << "nothing is sent, not even QUIT";
  }
  {
    SCOPED_TRACE("with a handler");
    FtpScriptServer server({{"USER bob@far.away", {Say("331 Password\r\n")}},
                            {"PASS pw", {Say("230 In\r\n")}},
                            {"FEAT", {Say("211 No features\r\n")}}});
    TqvFtp ftp;
    Configure(ftp, server);
    ftp.ProxySettings().SetProxyType(ptCustomProxy);
    // Runs inside Open in place of the built-in login. The braces after each command list the
    // reply codes it accepts; any other reply raises out of the handler and so out of Open. FEAT
    // is still sent by the client itself, after the handler returns.
    ftp.OnCustomFtpProxy = [&](void*) {
      ftp.SendCommandFmt("USER %s@%s", {"bob", "far.away"}, {331});
      ftp.SendCommand("PASS pw", {230});
    };
    ASSERT_NO_THROW(ftp.Open());
    ExpectScriptDone(server);
  }
}

TEST(FtpSession, UnsafeTextIsRefusedBeforeAnyByteLeaves) {
  struct Case {
    const char* Name;
    // One call for each way that text gets into a command: names, listing parameters, format
    // arguments and raw commands. Between them the rows use CR LF, a lone CR, a lone LF and a NUL.
    // The NUL name is built with an explicit length, since the string would otherwise end before
    // it.
    std::function<void(TqvFtp&)> Call;
  } cases[] = {
      {"directory name", [](TqvFtp& f) { f.ChangeDir("pub\r\nDELE x"); }},
      {"download name", [](TqvFtp& f) { TqvMemoryStream m; f.Download("a\nDELE b", m); }},
      {"upload name", [](TqvFtp& f) { TqvMemoryStream m; f.Upload(m, "a\rDELE b"); }},
      {"size name with NUL", [](TqvFtp& f) { f.GetFileSize(std::string("a\0b", 3)); }},
      {"listing parameters", [](TqvFtp& f) { f.ListDirectory("-l\r\nDELE x"); }},
      {"format argument", [](TqvFtp& f) { f.SendCommandFmt("SITE CHMOD %s", {"644 x\r\nDELE y"}, {200}); }},
      {"raw command", [](TqvFtp& f) { f.SendCommand("NOOP\nDELE y", {200}); }},
  };
  FtpScript script = LoginSteps();
  // One NOOP for each row, because the session is shared by all of them and is probed after each
  // refusal.
  for (std::size_t i = 0; i < std::size(cases); ++i) script.push_back(Noop());
  FtpScriptServer server(script);
  TqvFtp ftp;
  Configure(ftp, server);
  ASSERT_NO_THROW(ftp.Open());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Taken before the refused call. If the count is n here, it must be n + 1 after the NOOP; a
    // refused line that reached the server would make it n + 2.
    const std::size_t before = server.Lines().size();
    Raised r = RaisedBy([&] { c.Call(ftp); });
    // The client refuses the text itself: an FTP error with its own code, and not marked as a
    // reply.
    EXPECT_TRUE(r.FtpError);
    EXPECT_EQ(r.Code, qvUnsafeCommandCode);
    EXPECT_FALSE(r.Reply);
    // The session goes on, and the refused line never reached the server.
    ASSERT_NO_THROW(ftp.Noop());
    std::vector<std::string> lines = server.Lines();
    ASSERT_EQ(lines.size(), before + 1);
    EXPECT_EQ(lines.back(), "NOOP");
  }
  ExpectScriptDone(server);
}

TEST(FtpSession, UnsafeLoginTextIsRefusedBeforeConnecting) {
  struct Case {
    const char* Name;
    // Applied last, over the settings of Configure and of the proxy, so that the row's text is the
    // one Open checks.
    std::function<void(TqvFtp&)> Set;
  } cases[] = {
      {"user name", [](TqvFtp& f) { f.SetUserName("bob\r\nDELE x"); }},
      {"password", [](TqvFtp& f) { f.SetPassword(std::string("pw\0x", 4)); }},
      {"proxy password", [](TqvFtp& f) { f.ProxySettings().SetPassword("pp\nACCT x"); }},
      {"target host in USER user@host",
       [](TqvFtp& f) {
         f.SetServer("target\r\nDELE x");
         f.ProxySettings().SetProxyType(ptUserSite);
       }},
  };
  // One server for all rows, with no steps, because no row may get as far as a connection.
  FtpScriptServer server({});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TqvFtp ftp;
    Configure(ftp, server);
    ftp.ProxySettings().SetServer("127.0.0.1");
    ftp.ProxySettings().SetPort(server.Port());
    c.Set(ftp);
    Raised r = RaisedBy([&] { ftp.Open(); });
    EXPECT_TRUE(r.FtpError);
    EXPECT_EQ(r.Code, qvUnsafeCommandCode);
    EXPECT_FALSE(r.Reply);
    EXPECT_EQ(r.Message.find("DELE"), std::string::npos) << "the message repeats no input";
    EXPECT_FALSE(ftp.Active());
  }
  // Checked once at the end and true for all rows together: the login text is examined before the
  // TCP connection is made.
  EXPECT_FALSE(server.Connected());
}

TEST(FtpSession, LateAbortReplyIsConsumedByTheNextCommand) {
  // A server may answer an ABOR so late that the 225 arrives in front of the next command's reply.
  // PWD meets it as a separate send and CWD in the same segment as the real reply.
  FtpScriptServer server(LoginSteps() +
                         FtpScript{{"PWD", {Say("225 No transfer to ABOR.\r\n"), Say("257 \"/pub\" is current\r\n")}},
                                   {"CWD x", {Say("225 No transfer to ABOR.\r\n250 OK\r\n")}},
                                   Noop()});
  TqvFtp ftp;
  Configure(ftp, server);
  ASSERT_NO_THROW(ftp.Open());
  // The 225 is dropped and the 257 behind it is read. Taking the 225 as the answer would lose the
  // directory and leave the 257 to the next command.
  EXPECT_EQ(ftp.GetCurrentDir(), "/pub");
  EXPECT_NO_THROW(ftp.ChangeDir("x"));
  EXPECT_NO_THROW(ftp.Noop());
  ExpectScriptDone(server);
}

TEST(FtpSession, CurrentDirectoryFromThe257Reply) {
  // 1501 characters, so the path cannot be cut at a fixed line length without the comparison
  // showing it.
  const std::string longPath = "/" + std::string(1500, 'd');
  struct Case {
    const char* Name;
    std::vector<FtpAction> Reply;
    // What GetCurrentDir must return. A quote inside the path is sent doubled: the three quotes at
    // the end of the fourth row are one quote that belongs to the name and the closing one.
    // Without an opening or a closing quote the result is empty and no error is raised. A 200 in
    // front of the 257 is skipped, whether or not both come together.
    std::string Dir;
  } cases[] = {
      {"path and comment", {Say("257 \"/pub/dir\" is the current directory\r\n")}, "/pub/dir"},
      {"200, then 257 in the same segment", {Say("200 Hello\r\n257 \"/a\" here\r\n")}, "/a"},
      {"200, then 257 later", {Say("200 Hello\r\n"), Say("257 \"/b\" here\r\n")}, "/b"},
      {"doubled quote inside", {Say("257 \"/say \"\"hi\"\"\" is current\r\n")}, "/say \"hi\""},
      {"longer than 1000 characters", {Say("257 \"" + longPath + "\"\r\n")}, longPath},
      {"no quotes", {Say("257 /pub\r\n")}, ""},
      {"no closing quote", {Say("257 \"/pub\r\n")}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    FtpScriptServer server(LoginSteps() + FtpScript{{"PWD", c.Reply}, Noop()});
    TqvFtp ftp;
    Configure(ftp, server);
    ASSERT_NO_THROW(ftp.Open());
    EXPECT_EQ(ftp.GetCurrentDir(), c.Dir);
    // In the rows with two replies this proves that both were consumed by the one command.
    EXPECT_NO_THROW(ftp.Noop());
    ExpectScriptDone(server);
  }
}

TEST(FtpSession, RefusedCommandRaisesTheReplyAndKeepsTheSession) {
  FtpScriptServer server(LoginSteps() + FtpScript{{"CWD nothere", {Say("550 nothere: No such directory\r\n")}},
                                                  {"CDUP", {Say("250 OK\r\n")}}});
  TqvFtp ftp;
  Configure(ftp, server);
  ASSERT_NO_THROW(ftp.Open());
  Raised r = RaisedBy([&] { ftp.ChangeDir("nothere"); });
  EXPECT_EQ(r.Code, 550);
  // The message is the reply line without its line end, and the code is the number in front of it.
  EXPECT_EQ(r.Message, "550 nothere: No such directory");
  EXPECT_TRUE(r.Reply);
  EXPECT_EQ(ftp.LastResponseCode(), 550);
  // A refused command does not close the connection; the next one gets its own reply.
  EXPECT_NO_THROW(ftp.GoToParentDir());
  EXPECT_TRUE(ftp.Active());
  ExpectScriptDone(server);
}

// OnReceiveResponse reports a refusal as well, also the one that ends a
// transfer after its preliminary reply.
TEST(FtpSession, RefusalsReachOnReceiveResponse) {
  struct Case {
    const char* Name;
    FtpScript Script;
    std::function<void(TqvFtp&)> Run;
    // The rows cover a plain command, a query, and a RETR refused at once or after data. In the
    // last case the preliminary and the final reply arrive as one report of two lines.
    std::vector<std::string> Reported;  // the last report
  } cases[] = {
      {"CWD", {{"CWD x", {Say("550 x: No such directory\r\n")}}}, [](TqvFtp& AFtp) { AFtp.ChangeDir("x"); },
       {"550 x: No such directory"}},
      {"SIZE", {{"TYPE I", {Say("200 OK\r\n")}}, {"SIZE f", {Say("550 Could not get file size.\r\n")}}},
       [](TqvFtp& AFtp) { AFtp.GetFileSize("f"); }, {"550 Could not get file size."}},
      {"RETR refused", TransferSteps() + FtpScript{{"PASV", {Pasv()}}, {"RETR f", {Say("550 Failed to open file.\r\n")}}},
       [](TqvFtp& AFtp) { qvtest::Download(AFtp, "f"); }, {"550 Failed to open file."}},
      {"RETR ended by a refusal",
       TransferSteps() + FtpScript{{"PASV", {Pasv()}},
                                   {"RETR f", {Say("150 Opening\r\n"), SendData("partial"), CloseData(),
                                               Say("451 Local error in processing.\r\n")}}},
       [](TqvFtp& AFtp) { qvtest::Download(AFtp, "f"); }, {"150 Opening", "451 Local error in processing."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    FtpScriptServer server(LoginSteps() + c.Script);
    std::vector<std::string> reported;  // before the client: its QUIT reports too
    TqvFtp ftp;
    Configure(ftp, server);
    // Each report replaces the one before, so after the failing call this holds the last, which
    // must be the refusal. It is compared while the client still lives, since its QUIT would
    // report again.
    ftp.OnReceiveResponse = [&](void*, TqvStringList& AList) { reported = AList.ToVector(); };
    ASSERT_NO_THROW(ftp.Open());
    // Reply is checked too: the event does not take the place of the exception.
    EXPECT_TRUE(RaisedBy([&] { c.Run(ftp); }).Reply);
    EXPECT_EQ(reported, c.Reported);
    ExpectScriptDone(server);
  }
}

TEST(FtpSession, KeepAliveSendsNoopWhileIdle) {
  FtpScriptServer server(LoginSteps() + FtpScript{Noop(), Noop()});
  TqvFtp ftp;
  Configure(ftp, server);
  // Far shorter than the 5 second limit below, so both scripted NOOPs fit into the wait many times
  // over.
  ftp.SetKeepAlive(30);
  ASSERT_NO_THROW(ftp.Open());
  // The window's idle message loop.
  const std::uint64_t deadline = GetTickCount64() + 5000;
  // Ends as soon as the server has seen both NOOPs, or at the deadline, after which the script
  // check fails. The test calls nothing on the client in this loop, so the NOOPs can come from the
  // keep-alive alone.
  while (!server.Done() && GetTickCount64() < deadline) {
    // Waits for messages, but not longer than 50, so that Done and the deadline are looked at even
    // when no message comes.
    MsgWaitForObjects(nullptr, 0, 50, true);
    ProcessMessages();
  }
  ExpectScriptDone(server);
}

// ---------------------------------------------------------------------------
// Transfers

TEST(FtpTransfer, DownloadRestartsAtTheStreamPosition) {
  FtpScriptServer server(LoginSteps() + FtpScript{{"TYPE I", {Say("200 OK\r\n")}},
                                                  {"SIZE f.bin", {Say("213 1004\r\n")}}} +
                         TransferStepsAfterType() +
                         FtpScript{{"PASV", {Pasv()}},
                                   {"REST 1000", {Say("350 Restarting at 1000\r\n")}},
                                   {"RETR f.bin", {Say("150 Opening\r\n"), SendData("tail"), CloseData(),
                                                   Say("226 Done\r\n")}}});
  std::int64_t lastBytes = 0, lastTotal = 0;
  TqvFtp ftp;
  Configure(ftp, server);
  ASSERT_NO_THROW(ftp.Open());
  TqvMemoryStream data;
  // Writing leaves the stream positioned at 1000, and that position is what the client sends with
  // REST.
  data.WriteString(std::string(1000, 'x'));
  // Setting the handler is also what makes the download ask for SIZE.
  ftp.OnProgress = [&](void*, std::int64_t ABytes, std::int64_t ATotal) {
    lastBytes = ABytes;
    lastTotal = ATotal;
  };
  ASSERT_NO_THROW(ftp.Download("f.bin", data));
  EXPECT_EQ(data.DataString(), std::string(1000, 'x') + "tail");
  EXPECT_EQ(ftp.RestartPosition(), 1004);
  // Progress counts from the start of the file, not from the restart: 1004 of 1004 and not 4 of
  // 1004.
  EXPECT_EQ(lastBytes, 1004);
  EXPECT_EQ(lastTotal, 1004);
  ExpectScriptDone(server);
}

TEST(FtpTransfer, PassiveDataHost) {
  struct Case {
    const char* Name;
    // Chooses between the host in the 227 reply and the host of the control connection. The port
    // comes from the reply in both cases.
    bool UseReplyHost;
    std::string Reply;
    // The address the data listener is bound to. In the first row the reply names another host
    // than this, so a client that followed the reply would find nobody listening there.
    std::string ListenOn;
    std::string ConnectedTo;
  } cases[] = {
      // Another host in the reply does not move the data connection.
      {"reply host ignored", false, "227 Entering Passive Mode (127,0,0,2,{port})", "127.0.0.1", "127.0.0.1"},
      {"no parentheses", false, "227 Entering Passive Mode 127,0,0,1,{port}", "127.0.0.1", "127.0.0.1"},
      {"after =", true, "227 =127,0,0,2,{port}", "127.0.0.2", "127.0.0.2"},
      {"text after the numbers", true, "227 Entering Passive Mode 127,0,0,2,{port} now", "127.0.0.2", "127.0.0.2"},
      {"trusted reply host", true, "227 Entering Passive Mode (127,0,0,2,{port}).", "127.0.0.2", "127.0.0.2"},
      // A private address is replaced by the server's own, which is not
      // private by the rule.
      {"private reply host replaced", true, "227 Entering Passive Mode (10,0,0,5,{port})", "127.0.0.1", "127.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    FtpScriptServer server(LoginSteps() + TransferSteps() +
                           FtpScript{{"PASV", {Pasv(c.Reply, c.ListenOn)}},
                                     {"RETR f", {Say("150 Opening\r\n"), SendData("abc"), CloseData(),
                                                 Say("226 Done\r\n")}}});
    TqvFtp ftp;
    Configure(ftp, server);
    ftp.SetPassiveUseReplyHost(c.UseReplyHost);
    ASSERT_NO_THROW(ftp.Open());
    TqvMemoryStream data;
    ASSERT_NO_THROW(ftp.Download("f", data));
    EXPECT_EQ(data.DataString(), "abc");
    // Taken from the server's side of the data connection, so it shows which address the client
    // really connected to.
    EXPECT_EQ(server.DataLocalHost(), c.ConnectedTo);
    ExpectScriptDone(server);
  }
}

TEST(FtpPassiveReply, SixNumbersAnywhereInTheText) {
  struct Case {
    // The last two numbers are the port's high and low byte: 4,1 is 4 * 256 + 1 = 1025 and 0,21 is
    // 21. The numbers may stand anywhere, with spaces after the commas, and a lone digit as in
    // "(v2)" must not be taken for the first of them. Five numbers, a value over 255, a negative
    // one, one too large for an int, and numbers without commas are refused.
    const char* Reply;
    const char* Host;  // nullptr: refused
    int Port;
  } cases[] = {
      {"227 Entering Passive Mode (192,168,1,2,4,1).", "192.168.1.2", 1025},
      {"227 Entering Passive Mode 192,168,1,2,4,1", "192.168.1.2", 1025},
      {"227 =192,168,1,2,4,1", "192.168.1.2", 1025},
      {"227 Entering Passive Mode=192,168,1,2,4,1", "192.168.1.2", 1025},
      {"227 192,168,1,2,4,1 is the data address", "192.168.1.2", 1025},
      {"227 Data at 192,168,1,2,4,1; go ahead", "192.168.1.2", 1025},
      {"227 Entering Passive Mode (192, 168, 1, 2, 4, 1)", "192.168.1.2", 1025},
      {"227 Passive (v2) mode: 10,0,0,7,0,21", "10.0.0.7", 21},
      {"227 Entering Passive Mode (192,168,1,2,4)", nullptr, 0},
      {"227 Entering Passive Mode (192,168,1,2,4,256)", nullptr, 0},
      {"227 Entering Passive Mode (192,168,1,2,4,1000000000000)", nullptr, 0},
      {"227 Entering Passive Mode (192,168,1,2,4,-1)", nullptr, 0},
      {"227 Entering Passive Mode", nullptr, 0},
      {"227 1 2 3 4 5 6", nullptr, 0},
      {"", nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Reply);
    // Start values no row expects. After a refusal they must still be there: the parser writes
    // host and port on success and leaves them alone otherwise.
    std::string host = "unchanged";
    int port = -1;
    EXPECT_EQ(ParsePassiveReply(c.Reply, host, port), c.Host != nullptr);
    EXPECT_EQ(host, c.Host ? c.Host : "unchanged");
    EXPECT_EQ(port, c.Host ? c.Port : -1);
  }
}

TEST(FtpTransfer, MalformedPassiveReplyIsRefused) {
  FtpScriptServer server(LoginSteps() + TransferSteps() +
                         FtpScript{{"PASV", {Say("227 Entering Passive Mode (127,0,0,1,300,7)\r\n")}}, Noop()});
  TqvFtp ftp;
  Configure(ftp, server);
  ASSERT_NO_THROW(ftp.Open());
  TqvMemoryStream data;
  Raised r = RaisedBy([&] { ftp.Download("f", data); });
  // 300 does not fit into a byte, so the client rejects the reply itself. The error has the
  // client's code and is not a server refusal, although its message quotes the server's text.
  EXPECT_EQ(r.Code, qvInvalidPassiveReplyCode);
  EXPECT_FALSE(r.Reply);
  EXPECT_NE(r.Message.find("(127,0,0,1,300,7)"), std::string::npos);
  // No RETR was sent after the bad reply, so NOOP is the next line the script meets.
  EXPECT_NO_THROW(ftp.Noop());
  ExpectScriptDone(server);
}

TEST(FtpTransfer, ThroughAProxyTheDataTunnelAimsAtTheControlTarget) {
  // Declared before the loop, so that the server name resolves to the made-up address in both
  // rows.
  FakeLookupScope lookup;
  struct Case {
    const char* Name;
    bool UseReplyHost;
    // Without the reply's host the tunnel is asked for the server by name, and the proxy resolves
    // it. With it, the private address of the reply is replaced by the address the name resolves
    // to.
    std::string TunnelHost;
  } cases[] = {
      {"reply host ignored", false, "ftp.example.test"},
      // The document's example: a private reply host, a server name that
      // resolves to a public address.
      {"private reply host, public server address", true, "198.51.100.7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    FtpScriptServer server(LoginSteps() + TransferSteps() +
                           FtpScript{{"PASV", {Pasv("227 Entering Passive Mode (10,0,0,5,19,137)")}},
                                     {"LIST", {Say("150 Here it comes\r\n"), SendData("line\r\n"), CloseData(),
                                               Say("226 Done\r\n")}}});
    LoopbackTunnelProxy proxy;
    // Port 21 is the control connection and any other port is data. The numbers the client asks
    // for are not the real ones: the reply announces 19 * 256 + 137 = 5001, while the server
    // listens on DataPort(). That port is read when the tunnel is opened, after the PASV step.
    proxy.Route = [&](const std::string&, int APort) { return APort == 21 ? server.Port() : server.DataPort(); };
    TqvFtp ftp;
    Configure(ftp, server);
    ftp.SetServer("ftp.example.test");
    ftp.SetPort(21);
    ftp.SetProxy(&proxy);
    ftp.SetPassiveUseReplyHost(c.UseReplyHost);
    ASSERT_NO_THROW(ftp.Open());
    TqvStringList list;
    ASSERT_NO_THROW(ftp.GetListing(list, "", true));
    EXPECT_EQ(list.ToVector(), std::vector<std::string>{"line"});
    // One tunnel for the control connection and one for the data; the exact count shows that no
    // second address was tried.
    ASSERT_EQ(proxy.Tunnels.size(), 2u);
    EXPECT_EQ(proxy.Tunnels[0], std::make_pair(std::string("ftp.example.test"), 21));
    // The recorded port is the announced 5001, before Route changed it to the real one.
    EXPECT_EQ(proxy.Tunnels[1], std::make_pair(c.TunnelHost, 5001));
    ExpectScriptDone(server);
    ftp.Close();
  }
}

TEST(FtpTransfer, ActiveModeThroughAProxyFailsBeforeAnyCommand) {
  // NOOP is the one step after the login. A TYPE, MODE or PORT sent before the check would run
  // into it and fail the script.
  FtpScriptServer server(LoginSteps() + FtpScript{Noop()});
  LoopbackTunnelProxy proxy;
  // The control connection is the one tunnel expected here, so each request leads to the control
  // port.
  proxy.Route = [&](const std::string&, int) { return server.Port(); };
  TqvFtp ftp;
  Configure(ftp, server);
  ftp.SetProxy(&proxy);
  ftp.SetPassiveMode(false);
  ASSERT_NO_THROW(ftp.Open());
  TqvMemoryStream data;
  // Lambdas have types of their own; wrapping them in std::function gives the list one element
  // type.
  for (auto call : {std::function<void()>([&] { ftp.Download("f", data); }),
                    std::function<void()>([&] { ftp.Upload(data, "f"); }),
                    std::function<void()>([&] { ftp.ListDirectory(""); })}) {
    Raised r = RaisedBy(call);
    // Active mode needs the server to connect back, which the tunnel cannot take, so download,
    // upload and listing each stop with the same error.
    EXPECT_EQ(r.Code, qvPassiveModeRequiredCode);
    EXPECT_EQ(r.Message, "The passive FTP mode is required");
  }
  EXPECT_NO_THROW(ftp.Noop());
  ExpectScriptDone(server);
}

TEST(FtpTransfer, ActiveModeAnnouncesTheListeningPort) {
  // Start of the range in the second row. Both ends belong to it: begin to begin + 10 are eleven
  // ports. Begin and end 0 leave the choice open.
  const int begin = UnusedPort();
  struct Case {
    const char* Name;
    int Begin, End;
    TqvFtpTransferMode Mode;
    // The letter expected in the MODE command of the transfer steps.
    std::string Letter;
  } cases[] = {
      {"any port", 0, 0, tmStream, "S"},
      {"port range, deflate mode", begin, begin + 10, tmDeflate, "Z"},
  };
  // Bytes a decompressing client would change: MODE Z data stays as sent.
  const std::string payload = std::string("\x78\x9c\x00\xff\r\n\x01", 7) + PatternBytes(0, 5000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    FtpScriptServer server(LoginSteps() + TransferSteps(c.Letter) +
                           FtpScript{{"PORT *", {Active()}},
                                     {"RETR f", {Say("150 Opening\r\n"), SendData(payload), CloseData(),
                                                 Say("226 Done\r\n")}}});
    TqvFtp ftp;
    Configure(ftp, server);
    ftp.SetPassiveMode(false);
    ftp.SetTransferMode(c.Mode);
    ftp.SetDataPortBegin(c.Begin);
    ftp.SetDataPortEnd(c.End);
    ASSERT_NO_THROW(ftp.Open());
    TqvMemoryStream data;
    ASSERT_NO_THROW(ftp.Download("f", data));
    // The payload comes back unchanged in both modes, so choosing deflate changes the MODE command
    // and not the bytes.
    EXPECT_EQ(data.DataString(), payload);
    ExpectScriptDone(server);
    unsigned h[4], p[2];
    std::string port;
    for (const std::string& l : server.Lines())
      if (l.rfind("PORT ", 0) == 0) port = l;
    // Six numbers must be read, otherwise the checks below would look at unset values.
    ASSERT_EQ(std::sscanf(port.c_str(), "PORT %u,%u,%u,%u,%u,%u", &h[0], &h[1], &h[2], &h[3], &p[0], &p[1]), 6);
    EXPECT_EQ(h[0], 127u);
    if (c.Begin != 0) {
      // The two port bytes are put together again: 4 and 1 would be 1025.
      EXPECT_GE(static_cast<int>(p[0] * 256 + p[1]), c.Begin);
      EXPECT_LE(static_cast<int>(p[0] * 256 + p[1]), c.End);
    }
  }
}

// The server never connects back and says so: its reply is the error at
// once, long before the data time-out.
TEST(FtpTransfer, ActiveModeReplyInsteadOfTheConnectBackEndsTheWait) {
  const char* replies[] = {"425 Can't open data connection.", "426 Connection closed.", "450 Not now.",
                           "451 Local error.", "500 Failure.", "550 Permission denied."};
  // Both directions with all six replies make twelve sessions, each with a server of its own.
  for (bool upload : {false, true}) {
    for (const char* reply : replies) {
      SCOPED_TRACE(std::string(upload ? "STOR, " : "RETR, ") + reply);
      FtpScriptServer server(LoginSteps() + TransferSteps() +
                             FtpScript{{"PORT *", {Active()}},
                                       {upload ? "STOR f" : "RETR f",
                                        {Say("150 Opening\r\n"), Pause(50), Say(std::string(reply) + "\r\n")}},
                                       Noop()});
      TqvFtp ftp;
      Configure(ftp, server);
      ftp.SetPassiveMode(false);
      // Twice the limit tested below, so waiting for the data time-out cannot pass as a quick
      // answer.
      ftp.SetTimeOut(8000);
      ASSERT_NO_THROW(ftp.Open());
      TqvMemoryStream data;
      // The upload gets some bytes to send, though no data connection ever comes to carry them.
      if (upload) data.WriteString("abc");
      const std::uint64_t start = GetTickCount64();
      Raised r = RaisedBy([&] { upload ? ftp.Upload(data, "f") : ftp.Download("f", data); });
      EXPECT_LT(GetTickCount64() - start, 4000u);
      // atoi stops at the first character that is no digit, so "425 Can't open" gives 425.
      EXPECT_EQ(r.Code, std::atoi(reply));
      EXPECT_TRUE(r.Reply);
      // The preliminary 150 had already been read when the refusal came, so the message holds both
      // replies with a line end between them; the code is that of the second.
      EXPECT_EQ(r.Message, std::string("150 Opening\r\n") + reply);
      // In step: the next command gets its own reply.
      EXPECT_NO_THROW(ftp.Noop());
      ExpectScriptDone(server);
    }
  }
}

// SIZE refused and only a hint for the progress; the local file is made
// when RETR is accepted, so a refusal leaves what was there.
TEST(FtpTransfer, DownloadFileIsMadeOnlyWhenTheServerAcceptsTheTransfer) {
  struct Case {
    const char* Name;
    std::vector<FtpAction> Retr;
    // Also decides whether the file must have been made: a code of 0 goes with Created().
    int Code;  // of the error; 0: none
    std::string After;
  } cases[] = {
      {"refused", {Say("550 No such file.\r\n")}, 550, "old contents"},
      {"accepted", {Say("150 Opening\r\n"), SendData("new"), CloseData(), Say("226 Done\r\n")}, 0, "new"},
      {"accepted, empty", {Say("150 Opening\r\n"), CloseData(), Say("226 Done\r\n")}, 0, ""},
  };
  // The same path serves all rows, so the old contents are written anew at the start of each.
  const std::string path = ::testing::TempDir() + "/qv_download_file.bin";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    {
      // The inner block closes this stream before the download opens the same path.
      TqvFileStream old(path, fmCreate);
      old.WriteString("old contents");
    }
    FtpScriptServer server(LoginSteps() + FtpScript{{"TYPE I", {Say("200 OK\r\n")}},
                                                    {"SIZE f", {Say("550 Could not get file size.\r\n")}}} +
                           TransferStepsAfterType() + FtpScript{{"PASV", {Pasv()}}, {"RETR f", c.Retr}, Noop()});
    TqvFtp ftp;
    Configure(ftp, server);
    // An empty handler is enough to make the client ask for SIZE. The script refuses it with 550,
    // and the download goes on without a known size.
    ftp.OnProgress = [](void*, std::int64_t, std::int64_t) {};
    ASSERT_NO_THROW(ftp.Open());
    {
      // The block ends the file object before the path is read back, so what was written is
      // complete by then.
      TqvFtpDownloadFile file(path);
      Raised r = RaisedBy([&] { ftp.Download("f", file); });
      EXPECT_EQ(r.Code, c.Code) << r.Message;
      // Creation hangs on the reply to RETR, not on data: with 150 and no bytes the file is made
      // and is empty, while 550 leaves "old contents" in place.
      EXPECT_EQ(file.Created(), c.Code == 0);
    }
    TqvFileStream after(path, fmOpenRead);
    std::string text(static_cast<std::size_t>(after.Size()), '\0');
    // An empty file has nothing to read, so the call is left out.
    if (!text.empty()) after.ReadBuffer(text.data(), after.Size());
    EXPECT_EQ(text, c.After);
    EXPECT_NO_THROW(ftp.Noop());
    ExpectScriptDone(server);
  }
  std::remove(path.c_str());
}

TEST(FtpTransfer, UploadSendsTheWholeStreamFromItsStart) {
  const std::string payload = PatternBytes(7, 300000);
  FtpScriptServer server(LoginSteps() + TransferSteps() +
                         FtpScript{{"PASV", {Pasv()}},
                                   {"STOR up.bin", {Say("150 Ok to send\r\n"), ReceiveData(), Say("226 Stored\r\n")}}});
  TqvFtp ftp;
  Configure(ftp, server);
  ASSERT_NO_THROW(ftp.Open());
  TqvMemoryStream data;
  data.WriteString(payload);  // positioned at the end: Upload starts from 0 anyway
  ASSERT_NO_THROW(ftp.Upload(data, "up.bin"));
  EXPECT_EQ(server.Received(), payload);
  // After an upload the restart position is the number of bytes sent, here the full 300000.
  EXPECT_EQ(ftp.RestartPosition(), static_cast<std::int64_t>(payload.size()));
  ExpectScriptDone(server);
}

// Our close ends an upload; bytes the server sends after it (a TLS 1.3
// server's late session ticket) must meet an open socket, or the reset they
// earn throws away the end of the file before the server has read it.
TEST(FtpTransfer, AnUploadsCloseWaitsForTheServersEndOverEitherDataConnection) {
  const std::string payload = PatternBytes(3, 300000);
  for (bool passive : {true, false}) {
    SCOPED_TRACE(passive ? "passive" : "active");
    FtpScriptServer server(
        LoginSteps() + TransferSteps() +
        FtpScript{{passive ? "PASV" : "PORT *", {passive ? Pasv() : Active()}},
                  {"STOR up.bin", {Say("150 Ok to send\r\n"), ReceiveData("late"), Say("226 Stored\r\n")}}});
    TqvFtp ftp;
    Configure(ftp, server);
    ftp.SetPassiveMode(passive);
    ASSERT_NO_THROW(ftp.Open());
    TqvMemoryStream data;
    data.WriteString(payload);
    ASSERT_NO_THROW(ftp.Upload(data, "up.bin"));
    // The sizes are large, so the comparison is wrapped in EXPECT_TRUE to keep the payload out of
    // a failure message.
    EXPECT_TRUE(server.Received() == payload);
    ExpectScriptDone(server);
  }
}

TEST(FtpTransfer, ServerEndingTheTransferWith426IsAFailure) {
  struct Case {
    const char* Name;
    std::vector<FtpAction> After;  // what follows the data
    // When a 226 follows, it belongs to the transfer and is consumed, so one NOOP remains, the
    // test's own. After a lone 426 the script needs two: the client sends the first itself to find
    // out that no second reply is coming.
    FtpScript Next;
  } cases[] = {
      {"426, then 226", {Say("426 Connection closed; transfer aborted.\r\n"), Say("226 Closing\r\n")}, {Noop()}},
      {"426 alone", {Say("426 Connection closed; transfer aborted.\r\n")}, {Noop(), Noop()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<FtpAction> retr = {Say("150 Opening\r\n"), SendData("partial"), CloseData()};
    // Both rows share the start, with data that breaks off, and differ in the replies appended
    // here.
    retr.insert(retr.end(), c.After.begin(), c.After.end());
    FtpScriptServer server(LoginSteps() + TransferSteps() + FtpScript{{"PASV", {Pasv()}}, {"RETR f", retr}} + c.Next);
    TqvFtp ftp;
    Configure(ftp, server);
    ASSERT_NO_THROW(ftp.Open());
    TqvMemoryStream data;
    Raised r = RaisedBy([&] { ftp.Download("f", data); });
    EXPECT_EQ(r.Code, 426);
    // Here the message is the 426 line alone, whereas other refusals after the preliminary reply
    // are raised together with the 150.
    EXPECT_EQ(r.Message, "426 Connection closed; transfer aborted.");
    EXPECT_TRUE(r.Reply);
    // The failure does not take back what was received; the stream keeps the partial data.
    EXPECT_EQ(data.DataString(), "partial");
    // The session is in step for the next command.
    EXPECT_NO_THROW(ftp.Noop());
    ExpectScriptDone(server);
  }
}

// A refusal after the preliminary reply carries both replies, the code of
// the second, and is still the server's refusal.
TEST(FtpTransfer, RefusalAfterThePreliminaryReplyIsAReplyError) {
  FtpScriptServer server(LoginSteps() + TransferSteps() +
                         FtpScript{{"PASV", {Pasv()}},
                                   {"RETR f", {Say("150 Opening\r\n"), SendData("partial"), CloseData(),
                                               Say("451 Local error in processing.\r\n")}},
                                   Noop(), Noop()});
  TqvFtp ftp;
  Configure(ftp, server);
  ASSERT_NO_THROW(ftp.Open());
  TqvMemoryStream data;
  Raised r = RaisedBy([&] { ftp.Download("f", data); });
  // The code is the second reply's, 451, although the message starts with the 150. Two NOOP steps
  // are scripted for the one call below, because the client sends the other to get back in step.
  EXPECT_EQ(r.Code, 451);
  EXPECT_EQ(r.Message, "150 Opening\r\n451 Local error in processing.");
  EXPECT_TRUE(r.Reply);
  EXPECT_NO_THROW(ftp.Noop());
  ExpectScriptDone(server);
}

TEST(FtpTransfer, AbortReturnsWhatArrivedWhateverTheServerAnswers) {
  struct Case {
    const char* Name;
    std::vector<FtpAction> AbortReply;
    // A server may answer an abort with one reply or two. After two, the script has one NOOP, the
    // test's. After one, the client sends a NOOP of its own to see whether another is pending, so
    // there are two steps. In the last row that NOOP meets the late 225 and its own 200 behind it,
    // and both must be read before the test goes on.
    FtpScript Next;  // what the next command meets
  } cases[] = {
      {"426 then 226", {Say("426 Transfer aborted.\r\n"), Say("226 ABOR successful.\r\n")}, {Noop()}},
      {"426 and 226 in one segment", {Say("426 Transfer aborted.\r\n226 ABOR successful.\r\n")}, {Noop()}},
      {"226 for the transfer, then 225", {Say("226 Transfer complete.\r\n"), Say("225 No transfer to ABOR.\r\n")},
       {Noop()}},
      {"226 only", {Say("226 ABOR successful.\r\n")}, {Noop(), Noop()}},
      {"225 only", {Say("225 ABOR command successful.\r\n")}, {Noop(), Noop()}},
      {"a lone 150", {Say("150 0.002 seconds (measured here), 2309.30 Mbytes per second\r\n")}, {Noop(), Noop()}},
      {"226, then 225 only after a long while",
       {Say("226 Transfer complete.\r\n")},
       {{"NOOP", {Say("225 No transfer to ABOR.\r\n"), Say("200 NOOP ok\r\n")}}, Noop()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // OnProgress is set: the download asks for the size first.
    FtpScriptServer server(LoginSteps() + SizeSteps("big") + TransferStepsAfterType() +
                           FtpScript{{"PASV", {Pasv()}},
                                     {"RETR big", {Say("150 Opening\r\n"), StreamData()}},
                                     {"ABOR", c.AbortReply}} +
                           c.Next);
    TqvFtp ftp;
    Configure(ftp, server);
    ASSERT_NO_THROW(ftp.Open());
    // Posts the abort once 65536 bytes have arrived, so it falls into the running transfer.
    AbortFromWindow abort(ftp, 65536);
    TqvMemoryStream data;
    // An abort is not an error: the download returns normally, whatever mixture of replies the
    // server sends.
    ASSERT_NO_THROW(ftp.Download("big", data));
    EXPECT_TRUE(abort.Posted());
    EXPECT_GE(data.Size(), 65536);
    // Fewer than the announced 64 MiB, so the transfer was really cut short and did not run to its
    // end.
    EXPECT_LT(data.Size(), std::int64_t{64} << 20);
    // The stream must be an unbroken beginning of the server's pattern, of whatever length had
    // arrived.
    EXPECT_TRUE(data.DataString() == PatternBytes(0, static_cast<std::size_t>(data.Size())))
        << "the bytes that arrived are the server's bytes";
    // The restart position matches the stream, so a later download could go on from there.
    EXPECT_EQ(ftp.RestartPosition(), data.Size());
    EXPECT_NO_THROW(ftp.Noop());
    ExpectScriptDone(server);
  }
}

TEST(FtpTransfer, AbortBeforeTheTransferCommandSendsNone) {
  // The pause before the 227 gives the posted abort time to be handled while the client waits for
  // the reply. The script has no RETR and no ABOR, so sending either would fail it.
  FtpScriptServer server(LoginSteps() + SizeSteps("big") + TransferStepsAfterType() +
                         FtpScript{{"PASV", {Pause(200), Pasv()}}, Noop()});
  TqvFtp ftp;
  Configure(ftp, server);
  ASSERT_NO_THROW(ftp.Open());
  // No data arrives in this test, so the threshold of one byte is not reached and PostNow below
  // does the posting.
  AbortFromWindow abort(ftp, 1);
  ftp.OnSendCommand = [&](void*, const std::string& AText) {
    // The shown text includes the line end, so it is part of the comparison.
    if (AText == "PASV\r\n") abort.PostNow();
  };
  TqvMemoryStream data;
  ASSERT_NO_THROW(ftp.Download("big", data));
  // abort is destroyed before ftp, so the handler that refers to it is taken off while both exist.
  ftp.OnSendCommand = nullptr;
  // The data connection was prepared but no transfer was asked for, so nothing was written and the
  // call still returns without an error.
  EXPECT_EQ(data.Size(), 0);
  EXPECT_NO_THROW(ftp.Noop());
  ExpectScriptDone(server);
}

TEST(FtpTransfer, KeepAliveTickDuringATransferSendsNothing) {
  std::vector<FtpAction> slow = {Say("150 Opening\r\n")};
  std::string expected;
  // Six pieces of 1000 bytes, each followed by a pause of 60, which is three times the keep-alive
  // interval set below. Ticks are therefore due in the middle of the transfer.
  for (int i = 0; i < 6; ++i) {
    slow.push_back(SendData(PatternBytes(i * 1000, 1000)));
    slow.push_back(Pause(60));
    expected += PatternBytes(i * 1000, 1000);
  }
  slow.push_back(CloseData());
  // One more pause between the end of the data and the 226: the transfer is not over until that
  // reply, and a NOOP sent here would be answered by it.
  slow.push_back(Pause(60));
  slow.push_back(Say("226 Done\r\n"));
  FtpScriptServer server(LoginSteps() + TransferSteps() + FtpScript{{"PASV", {Pasv()}}, {"RETR slow", slow}});
  TqvFtp ftp;
  Configure(ftp, server);
  ftp.SetKeepAlive(20);
  ASSERT_NO_THROW(ftp.Open());
  TqvMemoryStream data;
  ASSERT_NO_THROW(ftp.Download("slow", data));
  EXPECT_TRUE(data.DataString() == expected);
  // The script has no NOOP step, so a tick that did send one would show up here.
  ExpectScriptDone(server);
}

TEST(FtpTransfer, ListingLinesReachOnDirectoryListing) {
  const std::string listing =
      "total 8\r\n"
      "-rw-r--r--   1 owner    group         512 Jan  5  2020 a b.txt\r\n"
      "drwxr-xr-x   2 owner    group        4096 Feb  3  2001 sub\r\n"
      "lrwxrwxrwx   1 owner    group           9 Feb  3  2001 link -> a b.txt\r\n";
  FtpScriptServer server(LoginSteps() + TransferSteps() +
                         FtpScript{{"PASV", {Pasv()}},
                                   {"LIST -a", {Say("150 Here it comes\r\n"), SendData(listing), CloseData(),
                                                Say("226 Done\r\n")}}});
  // The handler gets its file information by reference, so the values needed later are copied out
  // into this record.
  struct Entry {
    std::string Source, Name;
    bool Directory, Link;
    std::int64_t Size;
  };
  std::vector<Entry> entries;
  TqvFtp ftp;
  Configure(ftp, server);
  ftp.OnDirectoryListing = [&](void*, TqvFtpFileInfo& AInfo, const std::string& ASource) {
    entries.push_back({ASource, AInfo.FileName(), AInfo.IsDirectory(), AInfo.IsLink(), AInfo.Size()});
  };
  ASSERT_NO_THROW(ftp.Open());
  // The spaces around the parameter are removed; the script expects exactly "LIST -a".
  ASSERT_NO_THROW(ftp.ListDirectory("  -a "));
  ASSERT_EQ(entries.size(), 4u);
  // A line that describes no file is still reported: the source text is there and the name is
  // empty, which lets a handler tell it from an entry.
  EXPECT_EQ(entries[0].Source, "total 8");
  EXPECT_EQ(entries[0].Name, "");
  // The name runs to the end of the line, spaces included.
  EXPECT_EQ(entries[1].Name, "a b.txt");
  EXPECT_EQ(entries[1].Size, 512);
  EXPECT_FALSE(entries[1].Directory);
  EXPECT_EQ(entries[2].Name, "sub");
  EXPECT_TRUE(entries[2].Directory);
  // The name of a link stops before the arrow; the target is not part of it.
  EXPECT_EQ(entries[3].Name, "link");
  EXPECT_TRUE(entries[3].Link);
  ExpectScriptDone(server);
}

// A NUL in a name sets that line aside (SkippedListingLines) and keeps the
// others; a bare CR stays in its name and smuggles in no entry.
TEST(FtpTransfer, ListingsKeepEveryEntryAndSetNulNamesAside) {
  using namespace std::string_literals;
  // Everything in a LIST line up to the name, so the rows can put odd bytes into the name alone.
  const std::string unix = "-rw-r--r--   1 o  g   1 Jan  5  2020 ";
  struct Case {
    const char* Name;
    TqvFtpListingCommand Command;
    bool Names;  // NLST through GetListing, else ListDirectory
    // The s suffix builds the string with its full length; a plain literal would end at the NUL.
    std::string Data;
    // Entries are names, but Skipped holds whole source lines: for LIST and MLSD the text in front
    // of the name is included. In the LIST row the text after the bare CR looks like an entry of
    // its own and must remain part of the name "c".
    std::vector<std::string> Entries, Skipped;
  } cases[] = {
      {"NLST", lcList, true, "a.txt\r\nbad\0name\r\nevil\rname.txt\r\nz.txt\r\n"s,
       {"a.txt", "evil\rname.txt", "z.txt"}, {"bad\0name"s}},
      {"LIST", lcList, false, unix + "a\r\n" + unix + "bad\0name\r\n"s + unix + "c\r" + unix + "smuggled\r\n",
       {"a", "c\r" + unix + "smuggled"}, {unix + "bad\0name"s}},
      {"MLSD", lcMlsd, false, "type=file;size=1; a\r\ntype=file;size=2; b\0c\r\ntype=file;size=3; d\rsmuggled\r\n"s,
       {"a", "d\rsmuggled"}, {"type=file;size=2; b\0c"s}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // A names listing goes out as NLST; the other two rows follow the command set on the client.
    const std::string command = c.Names ? "NLST" : c.Command == lcMlsd ? "MLSD" : "LIST";
    auto listing = [&](const std::string& AData) {
      return FtpScript{{"PASV", {Pasv()}},
                       {command, {Say("150 Here it comes\r\n"), SendData(AData), CloseData(), Say("226 Done\r\n")}}};
    };
    // The second listing is clean: nothing is left set aside from the first.
    FtpScriptServer server(LoginSteps() + TransferSteps() + listing(c.Data) + listing("z\r\n"));
    std::vector<std::string> entries;
    TqvFtp ftp;
    Configure(ftp, server);
    ftp.SetListingCommand(c.Command);
    ftp.OnDirectoryListing = [&](void*, TqvFtpFileInfo& AInfo, const std::string&) {
      entries.push_back(AInfo.FileName());
    };
    ASSERT_NO_THROW(ftp.Open());
    TqvStringList names;
    auto list = [&] {
      // The handler appends, so without this the second listing would be added to the first.
      entries.clear();
      if (c.Names)
        ftp.GetListing(names, "", false);
      else
        ftp.ListDirectory("");
      return c.Names ? names.ToVector() : entries;
    };
    EXPECT_EQ(list(), c.Entries);
    EXPECT_EQ(ftp.SkippedListingLines().ToVector(), c.Skipped);
    // The second listing has no NUL name, so the skipped lines of the first must be gone after it.
    list();
    EXPECT_TRUE(ftp.SkippedListingLines().Empty());
    ExpectScriptDone(server);
  }
}

TEST(FtpTransfer, EmptyListingEmptiesTheList) {
  FtpScriptServer server(LoginSteps() + TransferSteps() +
                         FtpScript{{"PASV", {Pasv()}},
                                   {"NLST", {Say("150 Here it comes\r\n"), CloseData(), Say("226 Done\r\n")}}});
  TqvFtp ftp;
  Configure(ftp, server);
  ASSERT_NO_THROW(ftp.Open());
  TqvStringList list;
  // An entry from before the call shows that the list is replaced even when the server sends no
  // bytes.
  list.Add("left over");
  ASSERT_NO_THROW(ftp.GetListing(list, "", false));
  EXPECT_TRUE(list.Empty());
  ExpectScriptDone(server);
}

// With UTF8 announced, a name that is not UTF-8 (Latin-1 here) still goes
// back to the server byte for byte, and a UTF-8 name as it is.
TEST(FtpTransfer, FileNamesRoundTripByteForByte) {
  const std::string latin1 = "caf\xE9.txt";
  // The literal is split because a hexadecimal escape takes in all hex digits that follow, and the
  // "e" would become part of it.
  const std::string utf8 = "Gr\xC3\xBC\xC3\x9F" "e-\xE6\x97\xA5.txt";
  FtpScriptServer server(
      FtpScript{{"USER bob", {Say("331 Password\r\n")}},
                {"PASS pw", {Say("230 In\r\n")}},
                {"FEAT", {Say("211-Features:\r\n UTF8\r\n211 End\r\n")}}} +
      TransferSteps() +
      FtpScript{{"PASV", {Pasv()}},
                {"NLST", {Say("150 Here\r\n"), SendData(latin1 + "\r\n" + utf8 + "\r\n"), CloseData(),
                          Say("226 Done\r\n")}},
                {"SIZE " + latin1, {Say("213 3\r\n")}},
                {"SIZE " + utf8, {Say("213 4\r\n")}}});
  TqvFtp ftp;
  Configure(ftp, server);
  ASSERT_NO_THROW(ftp.Open());
  ASSERT_TRUE(ftp.Utf8Enabled());
  TqvStringList names;
  ASSERT_NO_THROW(ftp.GetListing(names, "", false));
  ASSERT_EQ(names.Count(), 2);
  // A byte that is not valid UTF-8 is kept as it came, neither converted nor replaced.
  EXPECT_EQ(names[0], latin1);
  EXPECT_EQ(names[1], utf8);
  // The name read from the listing is sent back in SIZE, where the script expects the same bytes.
  // The two sizes differ, so a mix-up of the names would show.
  EXPECT_EQ(ftp.GetFileSize(names[0]), 3);
  EXPECT_EQ(ftp.GetFileSize(names[1]), 4);
  ExpectScriptDone(server);
}

TEST(FtpTransfer, FileSizeFromThe213Reply) {
  struct Case {
    std::string Reply;
    // The text after the code must be a plain decimal number from its first to its last character.
    // "12abc", a minus sign and a "$" prefix give -1, which means that the size is not known and
    // is not an error. 0 is a real size and differs from it.
    std::int64_t Size;
  } cases[] = {{"213 10485760", 10485760}, {"213 0", 0}, {"213 12abc", -1}, {"213 -5", -1}, {"213 $FF", -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Reply);
    FtpScriptServer server(LoginSteps() +
                           FtpScript{{"TYPE I", {Say("200 OK\r\n")}}, {"SIZE f", {Say(c.Reply + "\r\n")}}});
    TqvFtp ftp;
    Configure(ftp, server);
    ASSERT_NO_THROW(ftp.Open());
    EXPECT_EQ(ftp.GetFileSize("f"), c.Size);
    ExpectScriptDone(server);
  }
}

TEST(FtpTransfer, FailedPassiveConnectReportsTheServersRefusal) {
  // A port with no listener, so the data connection is refused. It is put into the reply as high
  // and low byte; 1025 would be sent as 4,1.
  const int closed = UnusedPort();
  const std::string reply =
      "227 Entering Passive Mode (127,0,0,1," + std::to_string(closed / 256) + "," + std::to_string(closed % 256) + ")";
  FtpScriptServer server(LoginSteps() + TransferSteps() +
                         FtpScript{{"PASV", {Say(reply + "\r\n")}},
                                   {"RETR f", {Say("425 Can't open data connection.\r\n")}},
                                   Noop()});
  TqvFtp ftp;
  Configure(ftp, server);
  ASSERT_NO_THROW(ftp.Open());
  TqvMemoryStream data;
  Raised r = RaisedBy([&] { ftp.Download("f", data); });
  // After the failed connect the client still sends RETR and raises the server's answer, 425,
  // instead of its own connection error. That also keeps command and reply paired for the NOOP.
  EXPECT_EQ(r.Code, 425);
  EXPECT_TRUE(r.Reply);
  EXPECT_NO_THROW(ftp.Noop());
  ExpectScriptDone(server);
}

TEST(FtpTransfer, CloseFromAHandlerEndsTheTransferWithoutQuit) {
  FtpScriptServer server(LoginSteps() + SizeSteps("big") + TransferStepsAfterType() +
                         FtpScript{{"PASV", {Pasv()}}, {"RETR big", {Say("150 Opening\r\n"), StreamData()}}});
  // Progress is reported many times over the transfer; the flag lets the first report past 65536
  // post the message and no later one.
  bool posted = false;
  TqvFtp ftp;
  Configure(ftp, server);
  ASSERT_NO_THROW(ftp.Open());
  // The Close runs from a message handled while Download is still waiting for data, and not from
  // inside OnProgress.
  TqvMessageWindow window = AllocateMessageWindow([&](TqvMessage& AMessage) {
    if (AMessage.Msg == WM_USER) ftp.Close();
  });
  ftp.OnProgress = [&](void*, std::int64_t ABytes, std::int64_t) {
    if (!posted && ABytes >= 65536) {
      posted = true;
      PostMessage(window, WM_USER, 0, 0);
    }
  };
  TqvMemoryStream data;
  // Unlike an abort, a Close during the transfer makes Download raise.
  EXPECT_THROW(ftp.Download("big", data), EqvSocketError);
  // The handler posts to the window, so it is removed before the window is released.
  ftp.OnProgress = nullptr;
  ReleaseMessageWindow(window);
  EXPECT_TRUE(posted);
  EXPECT_FALSE(ftp.Active());
  // The transfer stopped with the Close instead of reading on to the end.
  EXPECT_LT(data.Size(), std::int64_t{64} << 20);
  // The session was cut in the middle of a transfer, so neither of the two commands that would end
  // it in an orderly way may appear among the received lines.
  for (const std::string& line : server.Lines()) {
    EXPECT_NE(line, "QUIT") << "no QUIT into the middle of a transfer";
    EXPECT_NE(line, "ABOR");
  }
  ExpectScriptDone(server);
}
