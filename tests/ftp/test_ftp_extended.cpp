// EPSV and EPRT (RFC 2428): their arguments, when a session uses them
// (IPv6 control connections, or always when asked), and the fall-back to
// PASV or PORT a server that refuses them gets for the rest of the session.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ftp/qvFtp.h"
#include "tests/ftp/ftpScriptServer.h"

using namespace qv;
using namespace qvtest;

namespace {

FtpStep Retr(const std::string& AName, const std::string& AData) {
  return {"RETR " + AName, {Say("150 Opening\r\n"), SendData(AData), CloseData(), Say("226 Done\r\n")}};
}

const std::string kEpsv = "229 Entering Extended Passive Mode (|||{eport}|)";
const std::string kNoPassivePort = "425 Unable to identify the local data socket: Address already in use\r\n";

// The data commands of a session, in order.
std::vector<std::string> DataCommands(FtpScriptServer& AServer) {
  std::vector<std::string> out;
  for (const std::string& l : AServer.Lines())
    for (const char* verb : {"PASV", "EPSV", "PORT ", "EPRT "})
      if (l.rfind(verb, 0) == 0) out.push_back(l.substr(0, 4));
  return out;
}

}  // namespace

TEST(FtpExtendedArguments, EpsvReplies) {
  struct Case {
    const char* Reply;
    int Port;  // 0: refused
  } cases[] = {
      {"229 Entering Extended Passive Mode (|||6446|)", 6446},
      {"229 Entering Extended Passive Mode (|||6446|).", 6446},
      {"229 Extended Passive (!!!1!)", 1},
      {"229 EPSV ok (###65535#)", 65535},
      {"229 (|||21|)\r\n", 21},
      // Protocol and address fields, blank by the RFC, are skipped.
      {"229 Entering Extended Passive Mode (|2|::1|6446|)", 6446},
      {"229 Entering Extended Passive Mode (|||65536|)", 0},
      {"229 Entering Extended Passive Mode (|||0|)", 0},
      {"229 Entering Extended Passive Mode (|||-1|)", 0},
      {"229 Entering Extended Passive Mode (|||+80|)", 0},
      {"229 Entering Extended Passive Mode (|||0000080|)", 0},
      {"229 Entering Extended Passive Mode (||||)", 0},
      {"229 Entering Extended Passive Mode (|||6446)", 0},
      {"229 Entering Extended Passive Mode (|||6446|", 0},
      {"229 Entering Extended Passive Mode (||6446|)", 0},
      {"229 Entering Extended Passive Mode (|||6446/)", 0},
      {"229 Entering Extended Passive Mode (1116441)", 0},  // a digit cannot delimit
      {"229 Entering Extended Passive Mode ( |||6446|)", 0},
      {"229 Entering Extended Passive Mode |||6446|", 0},
      {"229 Entering Extended Passive Mode ()", 0},
      {"229 Entering Extended Passive Mode (", 0},
      {"", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Reply);
    int port = -7;
    EXPECT_EQ(ParseExtendedPassiveReply(c.Reply, port), c.Port != 0);
    EXPECT_EQ(port, c.Port != 0 ? c.Port : -7);
  }
}

TEST(FtpExtendedArguments, EprtArguments) {
  struct Case {
    const char* Host;
    int Port;
    const char* Argument;  // "": refused
  } cases[] = {
      {"127.0.0.1", 6275, "|1|127.0.0.1|6275|"},
      {"::1", 5282, "|2|::1|5282|"},
      {"1080:0:0:0:8:800:200C:417A", 5282, "|2|1080::8:800:200c:417a|5282|"},
      {"::ffff:10.0.0.1", 21, "|2|::ffff:10.0.0.1|21|"},
      {"::1", 0, ""},
      {"::1", 65536, ""},
      {"fe80::1%eth0", 21, ""},
      {"[::1]", 21, ""},
      {"localhost", 21, ""},
      {"127.0.0.1 ", 21, ""},
      {"", 21, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Host);
    EXPECT_EQ(FormatExtendedPortArgument(c.Host, c.Port), c.Argument);
  }
  EXPECT_EQ(FormatExtendedPortArgument(std::string("::1\0x", 5), 21), "");
}

// Which command each session sends: by the control connection's family and
// ExtendedMode, and after a refusal.
TEST(FtpExtended, DataCommandsByFamilyAndMode) {
  const FtpScript pasv = {{"PASV", {Pasv()}}};
  const FtpScript epsv4 = {{"EPSV", {Pasv(kEpsv)}}};
  const FtpScript epsv6 = {{"EPSV", {Pasv(kEpsv, "::1")}}};
  const FtpScript port = {{"PORT *", {Active()}}};
  // A reply host of another network never moves the data connection.
  const FtpScript pasv6 = {{"PASV", {Pasv("227 Entering Passive Mode (10,1,2,3,{port})", "::1")}}};
  struct Case {
    const char* Name;
    std::string Host;
    TqvFtpExtendedMode Mode;
    bool Passive;
    FtpScript First, Second;  // before each of two downloads
    std::vector<std::string> Sent;
  } cases[] = {
      {"IPv4 passive", "127.0.0.1", emAuto, true, pasv, pasv, {"PASV", "PASV"}},
      {"IPv6 passive", "::1", emAuto, true, epsv6, epsv6, {"EPSV", "EPSV"}},
      {"IPv4 passive, extended always", "127.0.0.1", emAlways, true, epsv4, epsv4, {"EPSV", "EPSV"}},
      // Refused once: PASV for the rest of the session, EPSV not retried.
      {"EPSV 500, PASV remembered", "127.0.0.1", emAlways, true,
       FtpScript{{"EPSV", {Say("500 Unknown command\r\n")}}} + pasv, pasv, {"EPSV", "PASV", "PASV"}},
      {"EPSV 502 on IPv6: PASV's port, the control host", "::1", emAuto, true,
       FtpScript{{"EPSV", {Say("502 Not implemented\r\n")}}} + pasv6, pasv6, {"EPSV", "PASV", "PASV"}},
      // 425: no passive port free this time (a transient refusal), once more.
      {"PASV 425 once", "127.0.0.1", emAuto, true, FtpScript{{"PASV", {Say(kNoPassivePort)}}} + pasv, pasv,
       {"PASV", "PASV", "PASV"}},
      {"EPSV 425 once", "::1", emAuto, true, FtpScript{{"EPSV", {Say(kNoPassivePort)}}} + epsv6, epsv6,
       {"EPSV", "EPSV", "EPSV"}},
      {"IPv4 active", "127.0.0.1", emAuto, false, port, port, {"PORT", "PORT"}},
      {"IPv6 active", "::1", emAuto, false, {{"EPRT |2|::1|*", {Active()}}}, {{"EPRT |2|::1|*", {Active()}}},
       {"EPRT", "EPRT"}},
      {"IPv4 active, extended always", "127.0.0.1", emAlways, false, {{"EPRT |1|127.0.0.1|*", {Active()}}},
       {{"EPRT |1|127.0.0.1|*", {Active()}}}, {"EPRT", "EPRT"}},
      {"EPRT 502 on IPv4, PORT remembered", "127.0.0.1", emAlways, false,
       FtpScript{{"EPRT *", {Say("502 Not implemented\r\n")}}} + port, port, {"EPRT", "PORT", "PORT"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // The settings go once a session: none before the second.
    FtpScriptServer server(LoginSteps() + TransferSteps() + c.First + FtpScript{Retr("a", "1")} + c.Second +
                               FtpScript{Retr("b", "2")},
                           {Say("220 scripted server\r\n")}, c.Host);
    TqvFtp ftp;
    Configure(ftp, server, c.Host);
    ftp.SetExtendedMode(c.Mode);
    ftp.SetPassiveMode(c.Passive);
    ASSERT_NO_THROW(ftp.Open());
    TqvMemoryStream a, b;
    ASSERT_NO_THROW(ftp.Download("a", a));
    ASSERT_NO_THROW(ftp.Download("b", b));
    EXPECT_EQ(a.DataString(), "1");
    EXPECT_EQ(b.DataString(), "2");
    EXPECT_EQ(DataCommands(server), c.Sent);
    if (c.Passive) {
      EXPECT_EQ(server.DataLocalHost(), c.Host);
    }
    ExpectScriptDone(server);
  }
}

// A refusal is remembered for its session only: the next one asks again.
TEST(FtpExtended, RefusedEpsvIsAskedAgainInTheNextSession) {
  TqvFtp ftp;
  ftp.SetExtendedMode(emAlways);
  for (int session = 0; session < 2; ++session) {
    SCOPED_TRACE(session);
    FtpScriptServer server(LoginSteps() + TransferSteps() +
                           FtpScript{{"EPSV", {Say("500 Unknown command\r\n")}}, {"PASV", {Pasv()}}, Retr("a", "1")});
    Configure(ftp, server, "127.0.0.1");
    ASSERT_NO_THROW(ftp.Open());
    TqvMemoryStream a;
    ASSERT_NO_THROW(ftp.Download("a", a));
    EXPECT_EQ(a.DataString(), "1");
    ftp.Close();
    ExpectScriptDone(server);
  }
}

// An EPSV reply we cannot read, or a refusal other than "not understood", is
// an error, never a guessed port or a silent switch to PASV.
TEST(FtpExtended, UnreadableOrRefusedExtendedCommandsAreErrors) {
  struct Case {
    const char* Name;
    bool Passive;
    FtpScript Steps;
    int Code;
    const char* InMessage;
  } cases[] = {
      {"no port", true, {{"EPSV", {Say("229 Entering Extended Passive Mode (|||x|)\r\n")}}},
       qvInvalidPassiveReplyCode, "(|||x|)"},
      {"port out of range", true, {{"EPSV", {Say("229 Entering Extended Passive Mode (|||70000|)\r\n")}}},
       qvInvalidPassiveReplyCode, "70000"},
      {"EPSV 421", true, {{"EPSV", {Say("421 Too many connections\r\n")}}}, 421, "Too many"},
      // Asked once more after a 425, not forever.
      {"EPSV 425 twice", true, {{"EPSV", {Say(kNoPassivePort)}}, {"EPSV", {Say(kNoPassivePort)}}}, 425,
       "Address already in use"},
      // On IPv6 PORT is no way out.
      {"EPRT 502 on IPv6", false, {{"EPRT *", {Say("502 Not implemented\r\n")}}}, 502, "Not implemented"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    FtpScriptServer server(LoginSteps() + TransferSteps() + c.Steps + FtpScript{{"NOOP", {Say("200 NOOP ok\r\n")}}},
                           {Say("220 scripted server\r\n")}, "::1");
    TqvFtp ftp;
    Configure(ftp, server, "::1");
    ftp.SetPassiveMode(c.Passive);
    ASSERT_NO_THROW(ftp.Open());
    TqvMemoryStream data;
    int code = 0;
    std::string message;
    try {
      ftp.Download("f", data);
    } catch (const EqvSocketError& e) {
      code = e.ErrorCode();
      message = e.Message();
    }
    EXPECT_EQ(code, c.Code);
    EXPECT_NE(message.find(c.InMessage), std::string::npos) << message;
    EXPECT_NO_THROW(ftp.Noop());  // the session goes on
    ExpectScriptDone(server);
  }
}

// MODE, STRU and TYPE go once a session and again only when they change; a
// setting sent by hand, or a new session, makes them unknown again.
TEST(FtpSettings, SentOnceASessionAndAgainWhenChanged) {
  const FtpScript pasv = {{"PASV", {Pasv()}}};
  FtpScriptServer server(LoginSteps() + TransferSteps() + pasv + FtpScript{Retr("a", "1")} +  // all three
                         pasv + FtpScript{Retr("b", "2")} +                                   // none
                         FtpScript{{"TYPE A", {Say("200 OK\r\n")}}} + pasv + FtpScript{Retr("c", "3")} +
                         FtpScript{{"TYPE I", {Say("200 Switching\r\n")}}} +                  // by hand
                         TransferSteps() + pasv + FtpScript{Retr("d", "4")});
  TqvFtp ftp;
  Configure(ftp, server);
  ASSERT_NO_THROW(ftp.Open());
  TqvMemoryStream a, b, c, d;
  ASSERT_NO_THROW(ftp.Download("a", a));
  ASSERT_NO_THROW(ftp.Download("b", b));
  ftp.SetTransferType(ttAscii);
  ASSERT_NO_THROW(ftp.Download("c", c));
  ASSERT_NO_THROW(ftp.SendCommand("TYPE I", {200}));
  ftp.SetTransferType(ttBinary);
  ASSERT_NO_THROW(ftp.Download("d", d));
  EXPECT_EQ(a.DataString() + b.DataString() + c.DataString() + d.DataString(), "1234");
  ExpectScriptDone(server);
}
