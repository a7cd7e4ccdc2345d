// portulan-ftp's parsing, output filtering, progress line and failure
// classification, as tables.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cli/qvCliCommands.h"
#include "cli/qvCliOptions.h"
#include "cli/qvCliProgress.h"
#include "ftp/qvFtp.h"
#include "http/qvHttpProxy.h"
#include "tests/ftp/ftpScriptServer.h"
#include "tls/qvSspi.h"
#include "util/qvUtils.h"

using namespace qv;
using namespace qv::cli;

namespace {

// The variables the current parse sees. TableEnv is a plain function without state of its own, so
// they have to be reachable from here.
std::map<std::string, std::string> gEnv;

// Returns nullopt for a variable that is not set and an empty string for one that is set to
// nothing, so the parser can tell the two apart.
std::optional<std::string> TableEnv(const char* AName) {
  const auto it = gEnv.find(AName);
  if (it == gEnv.end()) return std::nullopt;
  return it->second;
}

// Parses with the given variables only. The default is an empty environment, so what is set on the
// machine that runs the tests has no influence.
Settings Parse(const std::vector<std::string>& AArgs, std::map<std::string, std::string> AEnv = {}) {
  // Replaces the whole map and has to come before the parse, which reads the variables through
  // TableEnv.
  gEnv = std::move(AEnv);
  return ParseCommandLine(AArgs, TableEnv);
}

// Joins the arguments with blanks for the trace of a failing case. Nothing is quoted, so an empty
// argument shows only as an extra blank.
std::string Joined(const std::vector<std::string>& AArgs) {
  std::string out;
  for (const std::string& a : AArgs) out += (out.empty() ? "" : " ") + a;
  return out;
}

// ---------------------------------------------------------------------------
// Addresses

struct AddressCase {
  std::string Url;
  std::string Host;
  int Port;
  std::optional<std::string> User, Password;
  std::string Path;
};

TEST(CliAddress, ParsesAndDecodes) {
  // The slash after the host is not part of the path, so a path is relative unless it starts with
  // an encoded slash: %2Fetc/x gives /etc/x. The parts are split first and decoded afterwards. The
  // last literal is cut before "e.txt" because the hex escape \x9F would otherwise take the e as a
  // further digit.
  const AddressCase cases[] = {
      {"ftp://h", "h", 21, std::nullopt, std::nullopt, ""},
      {"ftp://h/", "h", 21, std::nullopt, std::nullopt, ""},
      {"FTP://u:p@h:2121/dir/f.txt", "h", 2121, "u", "p", "dir/f.txt"},
      {"ftp://u%40corp:p%3Aw%25@h/a%20b", "h", 21, "u@corp", "p:w%", "a b"},
      // An unencoded '@' in a password: the last one ends the user info.
      {"ftp://u:p@ss@h/x", "h", 21, "u", "p@ss", "x"},
      {"ftp://u@h/", "h", 21, "u", std::nullopt, ""},
      {"ftp://u:@h/", "h", 21, "u", "", ""},
      {"ftp://[::1]:2121/x", "::1", 2121, std::nullopt, std::nullopt, "x"},
      {"ftp://h/%2Fetc/x", "h", 21, std::nullopt, std::nullopt, "/etc/x"},
      {"ftp://h/dir/", "h", 21, std::nullopt, std::nullopt, "dir/"},
      {"ftp://h/Gr%C3%BC%C3%9Fe.txt", "h", 21, std::nullopt, std::nullopt, "Gr\xC3\xBC\xC3\x9F" "e.txt"},
  };
  for (const AddressCase& c : cases) {
    SCOPED_TRACE(c.Url);
    FtpAddress a;
    // The address is declared outside the macro, so that its value can still be used after the
    // check.
    ASSERT_NO_THROW(a = ParseFtpAddress(c.Url));
    EXPECT_EQ(a.Host, c.Host);
    EXPECT_EQ(a.Port, c.Port);
    EXPECT_EQ(a.UserName, c.User);
    EXPECT_EQ(a.Password, c.Password);
    EXPECT_EQ(a.Path, c.Path);
  }
}

TEST(CliAddress, RefusesMalformedOrUnsafeAddressesWithoutEchoingSecrets) {
  // Besides addresses without a proper scheme, host or port, the rows hold encoded CR, LF and NUL,
  // which would end a command line early once decoded, and percent signs without two hex digits
  // after them.
  const std::string cases[] = {
      "http://h/",
      "h/file",
      "ftp://",
      "ftp:///file",
      "ftp://h:0/",
      "ftp://h:70000/",
      "ftp://h:x/",
      "ftp://u:s3cret/x",  // no host: the password would be read as a port
      "ftp://[::1/x",
      "ftp://@h/",
      "ftp://h/a%0D%0ADELE%20x",  // a second command smuggled into RETR
      "ftp://h/a%0Ab",
      "ftp://h/a%00b",
      "ftp://u%0Ax@h/",
      "ftp://u:s3cret%0D@h/",
      "ftp://h/%zz",
      "ftp://h/%4",
      "ftp://h/%",
  };
  for (const std::string& url : cases) {
    SCOPED_TRACE(url);
    try {
      ParseFtpAddress(url);
      ADD_FAILURE() << "accepted";
    } catch (const UsageError& e) {
      // The message is shown to the user, so it must not quote the password. The row without a
      // host is the tricky one, as its password stands where the port is expected and would appear
      // in a message that quotes a bad port.
      EXPECT_EQ(std::string(e.what()).find("s3cret"), std::string::npos) << e.what();
    }
  }
}

// ftps:// is implicit TLS on its own port; IPv6 literals in brackets.
TEST(CliAddress, FtpsAndIPv6Literals) {
  const struct {
    std::string Url;
    std::string Host;
    int Port;
    bool Implicit;
  } cases[] = {
      {"ftps://h/x", "h", 990, true},
      {"FTPS://u@h:2990/", "h", 2990, true},
      {"ftps://[2001:db8::21]/pub/", "2001:db8::21", 990, true},
      {"ftp://[::1]/", "::1", 21, false},
      {"ftp://[fe80::1]:2121", "fe80::1", 2121, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Url);
    // The brackets of an IPv6 literal are dropped from Host. They also keep its colons apart from
    // the one before the port.
    const FtpAddress a = ParseFtpAddress(c.Url);
    EXPECT_EQ(a.Host, c.Host);
    EXPECT_EQ(a.Port, c.Port);
    EXPECT_EQ(a.Implicit, c.Implicit);
  }
  // On the command line ftps:// is --tls implicit, with or without it.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"list", "ftps://h/"}, {"--tls", "implicit", "list", "ftps://h/"}}) {
    // The scheme alone has to select implicit TLS and its port. Saying the same with --tls is
    // accepted as well.
    const Settings s = Parse(args);
    EXPECT_EQ(s.Tls.Mode, TqvClientTlsMode::ctImplicit);
    EXPECT_EQ(s.Address.Port, 990);
  }
  EXPECT_EQ(Parse({"--insecure-accept-certificate", "get", "ftps://h:2121/f"}).Address.Port, 2121);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--tls", "explicit", "list", "ftps://h/"},
        {"get", "ftp://h/a", "ftps://h/b"},
        {"list", "sftp://h/"}}) {
    SCOPED_TRACE(Joined(args));
    EXPECT_THROW(Parse(args), UsageError);
  }
}

// ---------------------------------------------------------------------------
// Command lines

struct CommandLineCase {
  std::vector<std::string> Args;
  // Checks only the fields its own arguments bear on. The first row is the one that states the
  // defaults.
  std::function<void(const Settings&)> Check;
};

TEST(CliCommandLine, SettingsFromOptions) {
  const CommandLineCase cases[] = {
      {{"list", "ftp://h/"},
       [](const Settings& s) {
         EXPECT_EQ(s.Cmd, Command::List);
         EXPECT_TRUE(s.Passive);
         EXPECT_EQ(s.ExtendedMode, emAuto);
         EXPECT_EQ(s.TransferType, ttBinary);
         EXPECT_EQ(s.UserName, "anonymous");
         EXPECT_FALSE(s.Socks.Enabled);
         EXPECT_EQ(s.FtpProxy.Type, ptNone);
         // A timeout that was not given stays unset instead of holding some number, so the code
         // that applies the settings can tell.
         EXPECT_FALSE(s.TimeOut.has_value());
         // 0 stands for no --limit-rate at all. The option itself refuses 0, so the two cannot be
         // confused.
         EXPECT_EQ(s.BitsPerSec, 0);
       }},
      {{"--active", "--data-ports", "5000-5010", "--data-host", "192.0.2.1", "list", "ftp://h/"},
       [](const Settings& s) {
         EXPECT_FALSE(s.Passive);
         // Both ends are stored as typed. A single port or a range that runs backwards is refused
         // further down.
         EXPECT_EQ(s.DataPortBegin, 5000);
         EXPECT_EQ(s.DataPortEnd, 5010);
         EXPECT_EQ(s.DataHost, "192.0.2.1");
       }},
      {{"--active", "--extended", "list", "ftp://h/"},
       [](const Settings& s) {
         EXPECT_FALSE(s.Passive);
         // With active mode --extended turns emAuto into emAlways.
         EXPECT_EQ(s.ExtendedMode, emAlways);
       }},
      {{"--active", "--passive", "--ascii", "--names", "list", "ftp://h/"},
       [](const Settings& s) {
         // Of --active and --passive the later one wins; giving both is no error.
         EXPECT_TRUE(s.Passive);
         EXPECT_EQ(s.TransferType, ttAscii);
         EXPECT_TRUE(s.NamesOnly);
       }},
      {{"--ftp-proxy-type", "UserPass", "--ftp-proxy", "proxy:2121", "--ftp-proxy-user", "pu",
        "--ftp-proxy-password", "pp", "list", "ftp://h/"},
       [](const Settings& s) {
         // The name of the type is matched without regard to case. The port may stand behind the
         // host, as here, or come from --ftp-proxy-port.
         EXPECT_EQ(s.FtpProxy.Type, ptUserPass);
         EXPECT_EQ(s.FtpProxy.Server, "proxy");
         EXPECT_EQ(s.FtpProxy.Port, 2121);
         EXPECT_EQ(s.FtpProxy.UserName, "pu");
         EXPECT_EQ(s.FtpProxy.Password, "pp");
       }},
      {{"--ftp-proxy-type", "account", "--ftp-proxy", "p", "--ftp-proxy-port", "10021", "list", "ftp://h/"},
       [](const Settings& s) {
         EXPECT_EQ(s.FtpProxy.Type, ptAccount);
         EXPECT_EQ(s.FtpProxy.Port, 10021);
       }},
      {{"--ftp-proxy-type", "transparent", "list", "ftp://h/"},
       [](const Settings& s) { EXPECT_EQ(s.FtpProxy.Type, ptTransparent); }},
      {{"--http-proxy", "px", "--http-proxy-user", "hu", "--http-proxy-password", "hp", "list", "ftp://h/"},
       [](const Settings& s) {
         EXPECT_EQ(s.FtpProxy.Type, ptHttpConnect);
         EXPECT_EQ(s.FtpProxy.Server, "px");
         // An HTTP proxy named by this option gets port 8080 when none is given. A proxy URL
         // without a port gets 1080 from ParseProxyUrl, so the two defaults must not be merged.
         EXPECT_EQ(s.FtpProxy.Port, 8080);
         EXPECT_EQ(s.FtpProxy.UserName, "hu");
         EXPECT_EQ(s.FtpProxy.Password, "hp");
       }},
      {{"--ftp-proxy-type", "httpconnect", "--http-proxy=[::1]:3128", "list", "ftp://h/"},
       [](const Settings& s) {
         EXPECT_EQ(s.FtpProxy.Type, ptHttpConnect);
         // The value may follow a '=' as well as stand in the next argument. The brackets are
         // removed here too, and the last colon outside them starts the port.
         EXPECT_EQ(s.FtpProxy.Server, "::1");
         EXPECT_EQ(s.FtpProxy.Port, 3128);
         EXPECT_EQ(s.FtpProxy.UserName, "");
       }},
      {{"--ftp-proxy-type", "httpconnect", "--ftp-proxy", "px", "list", "ftp://h/"},
       [](const Settings& s) { EXPECT_EQ(s.FtpProxy.Port, 8080); }},
      {{"--ftp-proxy-type", "HttpConnect", "--ftp-proxy", "px:3128", "--ftp-proxy-user", "fu", "list", "ftp://h/"},
       [](const Settings& s) {
         EXPECT_EQ(s.FtpProxy.Type, ptHttpConnect);
         EXPECT_EQ(s.FtpProxy.Server, "px");
         EXPECT_EQ(s.FtpProxy.Port, 3128);
         EXPECT_EQ(s.FtpProxy.UserName, "fu");
       }},
      {{"--socks", "4a", "--socks-server", "s", "--socks-user", "id", "list", "ftp://h/"},
       [](const Settings& s) {
         EXPECT_TRUE(s.Socks.Enabled);
         EXPECT_EQ(s.Socks.Type, ftSocks4a);
         EXPECT_EQ(s.Socks.Server, "s");
         // 1080 is the default port for each SOCKS type, and the proxy resolves names unless
         // --socks-resolve-locally is given.
         EXPECT_EQ(s.Socks.Port, 1080);
         EXPECT_EQ(s.Socks.UserName, "id");
         EXPECT_FALSE(s.Socks.ResolveLocally);
       }},
      {{"--socks-server", "[::1]:1081", "--socks-resolve-locally", "--socks-password", "sp", "list", "ftp://h/"},
       [](const Settings& s) {
         // --socks-server alone switches SOCKS on and means version 5. --socks only changes the
         // version, and without a server it is refused.
         EXPECT_TRUE(s.Socks.Enabled);
         EXPECT_EQ(s.Socks.Type, ftSocks5);
         EXPECT_EQ(s.Socks.Server, "::1");
         EXPECT_EQ(s.Socks.Port, 1081);
         EXPECT_TRUE(s.Socks.ResolveLocally);
         EXPECT_EQ(s.Socks.Password, "sp");
       }},
      {{"--socks", "5", "--socks-server", "s", "--socks-port", "9050", "list", "ftp://h/"},
       [](const Settings& s) { EXPECT_EQ(s.Socks.Port, 9050); }},
      {{"--timeout=5000", "--connect-timeout", "700", "--batch-size", "4096", "--limit-rate", "8M", "list",
        "ftp://h/"},
       [](const Settings& s) {
         EXPECT_EQ(s.TimeOut, 5000);
         EXPECT_EQ(s.ConnectTimeOut, 700);
         EXPECT_EQ(s.BatchSize, 4096);
         // The suffixes are decimal: 8M is 8 x 1,000,000 bits per second, not 8 x 1,048,576, and
         // 64k in the next row is 64,000.
         EXPECT_EQ(s.BitsPerSec, 8000000);
       }},
      {{"--limit-rate", "64k", "list", "ftp://h/"}, [](const Settings& s) { EXPECT_EQ(s.BitsPerSec, 64000); }},
      {{"--limit-rate", "1234", "list", "ftp://h/"}, [](const Settings& s) { EXPECT_EQ(s.BitsPerSec, 1234); }},
      {{"get", "ftp://h/dir/f.bin"},
       [](const Settings& s) {
         EXPECT_EQ(s.Cmd, Command::Get);
         EXPECT_EQ(s.Address.Path, "dir/f.bin");
         // Without -o the local file takes the last part of the remote path, dir/f.bin giving
         // f.bin, and so lands in the current folder.
         EXPECT_EQ(s.LocalFile, "f.bin");
         EXPECT_FALSE(s.Resume);
       }},
      {{"get", "--resume", "-o", "/tmp/out", "ftp://h/f.bin", "-q"},
       [](const Settings& s) {
         // Options may also follow the command and the address, like the -q at the end of this
         // line.
         EXPECT_EQ(s.LocalFile, "/tmp/out");
         EXPECT_TRUE(s.Resume);
         EXPECT_FALSE(s.ForceResume);
         EXPECT_TRUE(s.Quiet);
       }},
      {{"--force-resume", "get", "ftp://h/f.bin"},
       [](const Settings& s) {
         // --force-resume includes --resume, while --resume alone does not force anything.
         EXPECT_TRUE(s.Resume);
         EXPECT_TRUE(s.ForceResume);
       }},
      {{"put", "/tmp/x/a.bin", "ftp://h/up/"},
       [](const Settings& s) {
         EXPECT_EQ(s.Cmd, Command::Put);
         EXPECT_EQ(s.LocalFile, "/tmp/x/a.bin");
         // An address that ends in a slash names a folder, so the last part of the local name is
         // appended: up/ and /tmp/x/a.bin give up/a.bin. Without the slash the path is the remote
         // name itself.
         EXPECT_EQ(s.Address.Path, "up/a.bin");
       }},
      {{"put", "a.bin", "ftp://h"}, [](const Settings& s) { EXPECT_EQ(s.Address.Path, "a.bin"); }},
      {{"put", "a.bin", "ftp://h/new-name"}, [](const Settings& s) { EXPECT_EQ(s.Address.Path, "new-name"); }},
      // After "--" a file named like an option is a file.
      {{"put", "--", "-v", "ftp://h/"},
       [](const Settings& s) {
         EXPECT_EQ(s.LocalFile, "-v");
         EXPECT_FALSE(s.Verbose);
       }},
      {{"-u", "me", "list", "ftp://other@h/"}, [](const Settings& s) { EXPECT_EQ(s.UserName, "me"); }},
      {{"list", "ftp://other@h/"}, [](const Settings& s) { EXPECT_EQ(s.UserName, "other"); }},
      {{"--help"}, [](const Settings& s) { EXPECT_TRUE(s.Help); }},
      // TLS
      {{"list", "ftp://h/"},
       [](const Settings& s) {
         EXPECT_EQ(s.Tls.Mode, TqvClientTlsMode::ctNone);
         // Unset when --tls-versions is not given, which is not the same as an empty set of
         // versions.
         EXPECT_FALSE(s.Tls.Versions.has_value());
         EXPECT_FALSE(s.Tls.AcceptAnyCertificate);
       }},
      {{"--tls", "explicit", "list", "ftp://h/"},
       [](const Settings& s) {
         EXPECT_EQ(s.Tls.Mode, TqvClientTlsMode::ctExplicit);
         // With TLS the data connections are protected unless --data-protection turns it off.
         // Explicit TLS stays on port 21.
         EXPECT_TRUE(s.Tls.DataProtection);
         EXPECT_EQ(s.Address.Port, 21);
       }},
      // Implicit TLS has its own port; an explicit one in the address stays.
      {{"--tls=implicit", "list", "ftp://h/"}, [](const Settings& s) { EXPECT_EQ(s.Address.Port, 990); }},
      {{"--tls", "Implicit", "list", "ftp://h:21/"}, [](const Settings& s) { EXPECT_EQ(s.Address.Port, 21); }},
      {{"--tls", "auto", "list", "ftp://h:2121/"},
       [](const Settings& s) {
         // Automatic mode does not touch the port either. Of the modes here only the implicit one
         // changes the default.
         EXPECT_EQ(s.Tls.Mode, TqvClientTlsMode::ctAutomatic);
         EXPECT_EQ(s.Address.Port, 2121);
       }},
      {{"--tls", "automatic", "list", "ftp://h/"}, [](const Settings& s) { EXPECT_EQ(s.Address.Port, 21); }},
      {{"--tls", "none", "list", "ftp://h/"},
       [](const Settings& s) { EXPECT_EQ(s.Tls.Mode, TqvClientTlsMode::ctNone); }},
      {{"--tls", "explicit", "--data-protection", "off", "--tls-versions", "1.2,1.3", "--ca-file", "/tmp/ca.pem",
        "--insecure-accept-certificate", "list", "ftp://h/"},
       [](const Settings& s) {
         EXPECT_FALSE(s.Tls.DataProtection);
         ASSERT_TRUE(s.Tls.Versions.has_value());
         // The extra parentheses are needed, because the preprocessor would split the macro's
         // argument at the comma inside the braces.
         EXPECT_TRUE(*s.Tls.Versions == (TqvTlsFlags{TqvTlsFlag::tfUseTLS12, TqvTlsFlag::tfUseTLS13}));
         EXPECT_EQ(s.Tls.CaFile, "/tmp/ca.pem");
         EXPECT_TRUE(s.Tls.AcceptAnyCertificate);
       }},
      {{"--tls", "explicit", "--data-protection", "C", "--data-protection", "P", "--tls-versions", "1.0,1.1",
        "list", "ftp://h/"},
       [](const Settings& s) {
         // The option is given twice, C and then P, and the last value decides. The letters are
         // another spelling of off and on.
         EXPECT_TRUE(s.Tls.DataProtection);
         EXPECT_TRUE(*s.Tls.Versions == (TqvTlsFlags{TqvTlsFlag::tfUseTLS, TqvTlsFlag::tfUseTLS11}));
       }},
      {{"--tls", "explicit", "--cert", "me.pem", "--key", "me.key", "--cert-password", "kp", "list", "ftp://h/"},
       [](const Settings& s) {
         EXPECT_EQ(s.Tls.CertFile, "me.pem");
         EXPECT_EQ(s.Tls.KeyFile, "me.key");
         EXPECT_EQ(s.Tls.CertPassword, "kp");
       }},
      {{"--tls", "explicit", "--cert", "me.P12", "list", "ftp://h/"},
       [](const Settings& s) {
         EXPECT_EQ(s.Tls.CertFile, "me.P12");
         // A PKCS#12 file holds the key along with the certificate, so no key file is set. The
         // extension is recognised in upper case too.
         EXPECT_EQ(s.Tls.KeyFile, "");
       }},
  };
  for (const CommandLineCase& c : cases) {
    SCOPED_TRACE(Joined(c.Args));
    // Declared outside the try block, so that a parse that throws is recorded as a failure and the
    // loop goes on with the remaining rows.
    Settings s;
    try {
      s = Parse(c.Args);
    } catch (const UsageError& e) {
      ADD_FAILURE() << e.what();
      continue;
    }
    c.Check(s);
  }
}

TEST(CliCommandLine, RefusesWhatCannotRun) {
  // Groups to keep in mind when the parser changes: numbers out of range, options without the one
  // they depend on, such as --socks-user without --socks-server, options that do not fit the
  // command, and values with CR or LF, which could end up in the middle of a command. The get rows
  // lack a usable name for the local file.
  const std::vector<std::string> cases[] = {
      {},
      {"ftp://h/"},
      {"remove", "ftp://h/x"},
      {"list"},
      {"list", "ftp://h/", "extra"},
      {"put", "ftp://h/"},
      {"--bogus", "list", "ftp://h/"},
      {"--quiet=yes", "list", "ftp://h/"},
      {"list", "ftp://h/", "--timeout"},
      {"--timeout", "abc", "list", "ftp://h/"},
      {"--timeout", "-5", "list", "ftp://h/"},
      {"--timeout", "0", "list", "ftp://h/"},
      {"--batch-size", "0", "list", "ftp://h/"},
      {"--data-ports", "6000-5000", "list", "ftp://h/"},
      {"--data-ports", "5000", "list", "ftp://h/"},
      {"--data-ports", "0-10", "list", "ftp://h/"},
      {"--data-host", "1.2.3.4\r\nQUIT", "list", "ftp://h/"},
      {"--limit-rate", "0", "list", "ftp://h/"},
      {"--limit-rate", "3G", "list", "ftp://h/"},
      {"--limit-rate", "10x", "list", "ftp://h/"},
      {"--socks", "6", "--socks-server", "s", "list", "ftp://h/"},
      {"--socks", "5", "list", "ftp://h/"},
      {"--socks-user", "u", "list", "ftp://h/"},
      {"--socks", "4", "--socks-server", "s", "--socks-password", "p", "list", "ftp://h/"},
      {"--socks-server", "s:99999", "list", "ftp://h/"},
      {"--ftp-proxy-type", "bogus", "--ftp-proxy", "p", "list", "ftp://h/"},
      {"--ftp-proxy-type", "customproxy", "--ftp-proxy", "p", "list", "ftp://h/"},
      {"--ftp-proxy-type", "site", "list", "ftp://h/"},
      {"--ftp-proxy", "p", "list", "ftp://h/"},
      {"--ftp-proxy-type", "site", "--ftp-proxy", "p", "--ftp-proxy-user", "a\nb", "list", "ftp://h/"},
      {"--http-proxy-user", "u", "list", "ftp://h/"},
      {"--http-proxy-password", "p", "list", "ftp://h/"},
      {"--http-proxy", "px:0", "list", "ftp://h/"},
      {"--http-proxy", "px", "--ftp-proxy-type", "site", "list", "ftp://h/"},
      {"--http-proxy", "px", "--ftp-proxy", "other", "list", "ftp://h/"},
      {"--http-proxy", "px", "--ftp-proxy-user", "u", "list", "ftp://h/"},
      {"--http-proxy", "px", "--http-proxy-user", "a\r\nb", "list", "ftp://h/"},
      {"--http-proxy", "px", "--active", "list", "ftp://h/"},
      {"--ftp-proxy-type", "httpconnect", "--ftp-proxy", "px", "--active", "list", "ftp://h/"},
      {"--force-resume", "put", "f", "ftp://h/"},  // put --resume continues the remote file; forcing is for get
      {"--force-resume", "list", "ftp://h/"},
      {"--names", "get", "ftp://h/f"},
      {"-o", "x", "list", "ftp://h/"},
      {"get", "ftp://h/"},
      {"get", "ftp://h/dir/"},
      {"get", "ftp://h/.."},
      {"--quiet", "--verbose", "list", "ftp://h/"},
      {"-u", "", "list", "ftp://h/"},
      {"--password", "p\r\nDELE x", "list", "ftp://u@h/"},
      // TLS: unknown values, and TLS options without --tls
      {"--tls", "sometimes", "list", "ftp://h/"},
      {"--tls", "explicit", "--data-protection", "maybe", "list", "ftp://h/"},
      {"--tls", "explicit", "--tls-versions", "1.4", "list", "ftp://h/"},
      {"--tls", "explicit", "--tls-versions", "1.2,", "list", "ftp://h/"},
      {"--tls", "explicit", "--tls-versions", "", "list", "ftp://h/"},
      {"--tls", "explicit", "--tls-versions", "ssl3", "list", "ftp://h/"},
      {"--data-protection", "off", "list", "ftp://h/"},
      {"--ca-file", "ca.pem", "list", "ftp://h/"},
      {"--insecure-accept-certificate", "list", "ftp://h/"},
      {"--cert", "me.pem", "list", "ftp://h/"},
      {"--tls", "none", "--tls-versions", "1.3", "list", "ftp://h/"},
      {"--tls", "explicit", "--key", "me.key", "list", "ftp://h/"},
      {"--tls", "explicit", "--cert-password", "x", "list", "ftp://h/"},
      {"--tls", "explicit", "--cert", "me.pfx", "--key", "me.key", "list", "ftp://h/"},
      {"--tls", "explicit", "--ca-file", "", "list", "ftp://h/"},
      {"--tls", "explicit", "--cert", "", "list", "ftp://h/"},
      {"--tls", "explicit", "--insecure-accept-certificate=yes", "list", "ftp://h/"},
  };
  for (const std::vector<std::string>& args : cases) {
    SCOPED_TRACE(Joined(args));
    // The type matters. Any other exception would mean that the input got past the checks of the
    // command line and failed later.
    EXPECT_THROW(Parse(args), UsageError);
  }
}

// Every proxy type of the table by its name, in any case, but the custom
// type, whose login only a program can supply; the refusal of an unknown
// name and the help list the same names.
// The commands and their addresses, local files and folders.
TEST(CliCommandLine, CommandsTheirAddressesAndFiles) {
  // Address is the first address as the command will use it, Addresses holds them as they were
  // typed. LocalFile and LocalFiles divide the local side in the same way.
  const CommandLineCase cases[] = {
      {{"get", "ftp://h/a.bin", "ftp://u@other/x/b.bin"},
       [](const Settings& s) {
         ASSERT_EQ(s.Addresses.size(), 2u);
         EXPECT_EQ(s.Addresses[1].Host, "other");
         EXPECT_EQ(s.Addresses[1].Path, "x/b.bin");
         // Logins runs parallel to Addresses: each address gets the login at its own index, here
         // the anonymous one for h and u for the second host.
         ASSERT_EQ(s.Logins.size(), 2u);
         EXPECT_EQ(s.Logins[0].UserName, "anonymous");
         EXPECT_EQ(s.Logins[1].UserName, "u");
         // With several files LocalFile names only the target of the first.
         EXPECT_EQ(s.LocalFile, "a.bin");
         EXPECT_EQ(s.OutputDir, "");
       }},
      {{"get", "-o", "dl/", "ftp://h/a.bin", "ftp://h/b.bin"},
       [](const Settings& s) {
         // The slash at the end makes -o a folder. Without it two addresses would be sent to one
         // file, which is refused below.
         EXPECT_EQ(s.OutputDir, "dl/");
         EXPECT_EQ(s.LocalFile, "dl/a.bin");
       }},
      {{"get", "-o", "-", "ftp://h/a.bin", "ftp://h/b.bin"},
       [](const Settings& s) {
         // Several files may go to standard output, unlike several files to one named file.
         EXPECT_TRUE(s.ToStdout);
         EXPECT_EQ(s.LocalFile, "-");
       }},
      {{"get", "ftp://h/pub/*.iso"},
       [](const Settings& s) {
         // The pattern is kept as it is in the path. Parsing does not contact the server and so
         // cannot know which names match.
         EXPECT_TRUE(s.Glob);
         EXPECT_EQ(s.Address.Path, "pub/*.iso");
       }},
      {{"--globoff", "get", "ftp://h/a[1].txt"},
       [](const Settings& s) {
         // With --globoff the brackets are part of the name, so the local file can be named after
         // it at once.
         EXPECT_FALSE(s.Glob);
         EXPECT_EQ(s.LocalFile, "a[1].txt");
       }},
      {{"--range", "100-199", "get", "ftp://h/a.bin"},
       [](const Settings& s) {
         ASSERT_TRUE(s.Range.has_value());
         EXPECT_EQ(s.Range->first, 100);
         // The second number is the end position as typed, not a length: 100-199 gives 199, not
         // 100.
         EXPECT_EQ(s.Range->second, 199);
       }},
      {{"--range=5-", "get", "ftp://h/a.bin", "-o", "-"},
       [](const Settings& s) {
         EXPECT_EQ(s.Range->first, 5);
         // -1 marks an open end. A range without a start, such as -5, is refused further down.
         EXPECT_EQ(s.Range->second, -1);
       }},
      {{"put", "a", "dir/b", "ftp://h/up/"},
       [](const Settings& s) {
         EXPECT_EQ(s.LocalFiles, (std::vector<std::string>{"a", "dir/b"}));
         EXPECT_EQ(s.LocalFile, "a");
         EXPECT_EQ(s.Address.Path, "up/a");
         // Only Address gets the file name appended. Addresses keeps the folder, since the second
         // file needs it to form its own name.
         EXPECT_EQ(s.Addresses[0].Path, "up/");
       }},
      {{"--resume", "put", "a.bin", "ftp://h/"},
       [](const Settings& s) {
         EXPECT_TRUE(s.Resume);
         EXPECT_EQ(s.Address.Path, "a.bin");
       }},
      {{"get", "-r", "--parallel", "4", "--newer", "--follow-links", "ftp://h/tree/", "local"},
       [](const Settings& s) {
         EXPECT_TRUE(s.Recursive);
         EXPECT_EQ(s.Parallel, 4);
         EXPECT_TRUE(s.Newer);
         EXPECT_TRUE(s.FollowLinks);
         EXPECT_EQ(s.Address.Path, "tree/");
         // The local folder of a recursive get is a plain argument and arrives in LocalFiles,
         // which otherwise holds what a put sends. -o is refused together with -r.
         EXPECT_EQ(s.LocalFiles, std::vector<std::string>{"local"});
       }},
      {{"--recursive", "--resume", "put", "site", "ftp://h/www/"},
       [](const Settings& s) {
         EXPECT_TRUE(s.Recursive);
         EXPECT_EQ(s.LocalFiles, std::vector<std::string>{"site"});
         // In a recursive put the path stays the folder itself. The name of the local folder is
         // not appended, as it would be for a single file.
         EXPECT_EQ(s.Address.Path, "www/");
       }},
      {{"--parallel", "16", "get", "ftp://h/a", "ftp://h/b"}, [](const Settings& s) { EXPECT_EQ(s.Parallel, 16); }},
      {{"pwd", "ftp://h/"}, [](const Settings& s) { EXPECT_EQ(s.Cmd, Command::Pwd); }},
      {{"mkdir", "ftp://h/a/", "ftp://h/b"},
       [](const Settings& s) {
         EXPECT_EQ(s.Cmd, Command::Mkdir);
         EXPECT_EQ(s.Addresses.size(), 2u);
       }},
      {{"rmdir", "ftp://h/a"}, [](const Settings& s) { EXPECT_EQ(s.Cmd, Command::Rmdir); }},
      {{"rm", "ftp://h/a", "ftp://h/b"}, [](const Settings& s) { EXPECT_EQ(s.Cmd, Command::Rm); }},
      {{"mv", "ftp://u@h/a", "ftp://u@h/%2Fb/c"},
       [](const Settings& s) {
         EXPECT_EQ(s.Cmd, Command::Mv);
         // The encoded slash makes the target absolute. Both addresses of a mv have to agree in
         // user, host and port, since it is one rename on one server.
         EXPECT_EQ(s.Addresses[1].Path, "/b/c");
       }},
      {{"size", "ftp://h/a"}, [](const Settings& s) { EXPECT_EQ(s.Cmd, Command::Size); }},
      {{"mtime", "ftp://h/a"}, [](const Settings& s) { EXPECT_EQ(s.Cmd, Command::Mtime); }},
      {{"--long", "list", "ftp://h/"}, [](const Settings& s) { EXPECT_EQ(s.Format, ListFormat::Long); }},
      {{"--json", "list", "ftp://h/"},
       [](const Settings& s) {
         EXPECT_EQ(s.Format, ListFormat::Json);
         EXPECT_FALSE(s.NamesOnly);
       }},
      {{"list", "ftp://h/"}, [](const Settings& s) { EXPECT_EQ(s.Format, ListFormat::Lines); }},
      // -s is curl's: with -v it shows the trace and nothing else.
      {{"-sv", "list", "ftp://h/"},
       [](const Settings& s) {
         // Short options may be joined behind one dash, each letter being read on its own.
         EXPECT_TRUE(s.Silent);
         EXPECT_TRUE(s.Verbose);
         EXPECT_TRUE(s.Hushed());
         // -s and -q set different fields and both make Hushed true. They have to stay apart,
         // because -s goes together with -v while -q with -v is refused.
         EXPECT_FALSE(s.Quiet);
       }},
      {{"--silent", "list", "ftp://h/"}, [](const Settings& s) { EXPECT_TRUE(s.Hushed()); }},
      {{"-q", "list", "ftp://h/"}, [](const Settings& s) { EXPECT_TRUE(s.Hushed()); }},
      {{"-so", "out.bin", "get", "ftp://h/a"},
       [](const Settings& s) {
         // The last letter of a joined group may take a value, which is then the next argument.
         EXPECT_TRUE(s.Silent);
         EXPECT_EQ(s.LocalFile, "out.bin");
       }},
      {{"-rv", "get", "ftp://h/t/", "d"},
       [](const Settings& s) {
         EXPECT_TRUE(s.Recursive);
         EXPECT_TRUE(s.Verbose);
       }},
      {{"--account", "acct7", "list", "ftp://u:p@h/"},
       [](const Settings& s) {
         EXPECT_EQ(s.Account, "acct7");
         // Duplicates stay in the list: the password written in the address comes twice. One taken
         // from PORTULAN_PASSWORD comes once, as PasswordSources shows.
         EXPECT_EQ(s.Secrets(), (std::vector<std::string>{"p", "p", "acct7"}));
         TqvFtp ftp;
         ApplySettings(s, ftp);
         EXPECT_EQ(ftp.Account(), "acct7");
       }},
      // The default batch size is the fast one; an option replaces it.
      {{"list", "ftp://h/"},
       [](const Settings& s) {
         TqvFtp ftp;
         ApplySettings(s, ftp);
         // Read back from the client, so it proves that ApplySettings hands over the default and
         // does not leave the client's batch size as it was.
         EXPECT_EQ(ftp.BatchSize(), kDefaultBatchSize);
       }},
  };
  for (const CommandLineCase& c : cases) {
    SCOPED_TRACE(Joined(c.Args));
    Settings s;
    try {
      s = Parse(c.Args);
    } catch (const UsageError& e) {
      ADD_FAILURE() << e.what();
      continue;
    }
    c.Check(s);
  }
}

TEST(CliCommandLine, RefusesWhatTheCommandsCannotRun) {
  // The limits the rows mark out: a range needs a start that is not after its end, a single file
  // and no --resume; --parallel takes 1 to 16 and only with a transfer; -r needs exactly one local
  // folder. mkdir and rm refuse an address without a path, and the three list formats exclude one
  // another.
  const std::vector<std::string> cases[] = {
      {"get", "-o", "one.bin", "ftp://h/a", "ftp://h/b"},
      {"get", "ftp://h/a", "ftp://h/dir/"},
      {"--range", "5", "get", "ftp://h/a"},
      {"--range", "-5", "get", "ftp://h/a"},
      {"--range", "9-5", "get", "ftp://h/a"},
      {"--range", "x-", "get", "ftp://h/a"},
      {"--range", "0-1", "get", "ftp://h/a", "ftp://h/b"},
      {"--range", "0-1", "--resume", "get", "ftp://h/a"},
      {"--range", "0-1", "list", "ftp://h/"},
      {"--resume", "get", "ftp://h/a", "-o", "-"},
      {"put", "a", "b", "ftp://h/one-name"},
      {"-r", "get", "ftp://h/tree/"},
      {"-r", "get", "ftp://h/tree/", "d", "e"},
      {"-r", "get", "-o", "x", "ftp://h/tree/", "d"},
      {"-r", "put", "a", "b", "ftp://h/tree/"},
      {"-r", "list", "ftp://h/"},
      {"--parallel", "0", "get", "ftp://h/a"},
      {"--parallel", "17", "get", "ftp://h/a"},
      {"--parallel", "2", "list", "ftp://h/"},
      {"--newer", "get", "ftp://h/a"},
      {"--follow-links", "put", "a", "ftp://h/"},
      {"--globoff", "list", "ftp://h/"},
      {"pwd"},
      {"pwd", "ftp://h/", "ftp://h/x"},
      {"mkdir", "ftp://h/"},
      {"rm"},
      {"rm", "ftp://h/"},
      {"mv", "ftp://h/a"},
      {"mv", "ftp://h/a", "ftp://other/b"},
      {"mv", "ftp://u@h/a", "ftp://v@h/b"},
      {"mv", "ftp://h/a", "ftp://h:2121/b"},
      {"size", "-o", "x", "ftp://h/a"},
      {"--long", "--json", "list", "ftp://h/"},
      {"--names", "--long", "list", "ftp://h/"},
      {"--json", "get", "ftp://h/a"},
      {"--account", "a\r\nb", "list", "ftp://h/"},
      {"-sx", "list", "ftp://h/"},     // -x takes a value
      {"-vz", "list", "ftp://h/"},     // no -z
      {"-qv", "list", "ftp://h/"},     // --quiet still excludes --verbose
      {"--netrc=yes", "list", "ftp://h/"},
      {"--proxy", "gopher://p", "list", "ftp://h/"},
  };
  for (const std::vector<std::string>& args : cases) {
    SCOPED_TRACE(Joined(args));
    EXPECT_THROW(Parse(args), UsageError);
  }
}

// Goes through FtpProxyTypeNames, so a type added to that table is tried here without a change.
// Its name then also has to be added to the two literal lists below.
TEST(CliCommandLine, ProxyTypesByTheirTableNames) {
  // Returns the text of the refusal so that it can be compared word for word. "(accepted)" stands
  // for a parse that did not throw and equals none of the expected messages.
  auto refusal = [](const std::vector<std::string>& AArgs) -> std::string {
    try {
      Parse(AArgs);
    } catch (const UsageError& e) {
      return e.what();
    }
    return "(accepted)";
  };
  for (const TqvFtpProxyTypeName& entry : FtpProxyTypeNames()) {
    const std::string name(entry.Name);
    for (const std::string& spelled : {name, UpperCaseAscii(name)}) {
      SCOPED_TRACE(spelled);
      std::vector<std::string> args = {"--ftp-proxy-type", spelled, "--ftp-proxy", "p", "list", "ftp://h/"};
      // Removes the elements at index 2 and 3, --ftp-proxy and its value, as the type none does
      // not go with a proxy.
      if (entry.Type == ptNone) args.erase(args.begin() + 2, args.begin() + 4);  // no proxy to name
      if (entry.Type == ptCustomProxy)
        EXPECT_EQ(refusal(args), "--ftp-proxy-type customproxy needs a program-supplied login");
      else
        EXPECT_EQ(Parse(args).FtpProxy.Type, entry.Type);
    }
  }
  // The list in the message names the types a user can choose, so customproxy is missing from it
  // although the parser knows the name.
  EXPECT_EQ(refusal({"--ftp-proxy-type", "socks", "--ftp-proxy", "p", "list", "ftp://h/"}),
            "--ftp-proxy-type: unknown type 'socks' (none, usersite, site, open, userpass, transparent, account, "
            "httpconnect)");
  // 29 is the column where the descriptions start: 6 blanks, 16 characters of --ftp-proxy-type, a
  // blank, 4 of TYPE and 2 blanks. The wrapped lines have to be indented just as far.
  const std::string column(29, ' ');
  EXPECT_NE(UsageText().find("\n      --ftp-proxy-type TYPE  none, usersite, site, open, userpass, transparent,\n" +
                             column + "account, httpconnect (an HTTP proxy, as\n" + column +
                             "--http-proxy)\n      --ftp-proxy HOST[:PORT]"),
            std::string::npos)
      << UsageText();
}

TEST(CliCommandLine, PasswordSources) {
  struct Case {
    std::string Url;
    std::optional<std::string> Option, Env;
    std::string Expected;
  };
  // The option beats the address, the address beats the variable. Only the anonymous user falls
  // back to portulan@; the named user u without any source gets an empty password.
  const Case cases[] = {
      {"ftp://u:url@h/", std::nullopt, std::nullopt, "url"},
      {"ftp://u:url@h/", "opt", "env", "opt"},
      {"ftp://u:url@h/", std::nullopt, "env", "url"},
      {"ftp://u@h/", std::nullopt, "env", "env"},
      {"ftp://u@h/", std::nullopt, std::nullopt, ""},
      {"ftp://u:@h/", std::nullopt, "env", ""},  // an empty password given on purpose
      {"ftp://h/", std::nullopt, std::nullopt, "portulan@"},
      {"ftp://h/", std::nullopt, "env", "env"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Url + " option=" + c.Option.value_or("-") + " env=" + c.Env.value_or("-"));
    std::vector<std::string> args;
    if (c.Option) args = {"--password", *c.Option};
    args.insert(args.end(), {"list", c.Url});
    std::map<std::string, std::string> env;
    // The variable is left out of the map when a row has none, instead of being set to an empty
    // string, which the lookup would report as present.
    if (c.Env) env["PORTULAN_PASSWORD"] = *c.Env;
    EXPECT_EQ(Parse(args, env).Password, c.Expected);
  }
  // The proxy and SOCKS passwords have their variables too; every secret
  // is known to the output filter.
  Settings s = Parse({"--ftp-proxy-type", "site", "--ftp-proxy", "p", "--socks-server", "s", "list", "ftp://u@h/"},
                     {{"PORTULAN_PASSWORD", "pw"},
                      {"PORTULAN_FTP_PROXY_PASSWORD", "ppw"},
                      {"PORTULAN_SOCKS_PASSWORD", "spw"}});
  EXPECT_EQ(s.FtpProxy.Password, "ppw");
  EXPECT_EQ(s.Socks.Password, "spw");
  // The order is login, FTP proxy, SOCKS. The comparison is exact, so a new secret needs its place
  // in this list.
  EXPECT_EQ(s.Secrets(), (std::vector<std::string>{"pw", "ppw", "spw"}));

  // The client certificate's password: the option, else its variable; a
  // secret like the others.
  for (const auto& [args, expected] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"--cert", "me.p12"}, "cpw"}, {{"--cert", "me.p12", "--cert-password", "opt"}, "opt"}}) {
    std::vector<std::string> all = {"--tls", "explicit"};
    all.insert(all.end(), args.begin(), args.end());
    all.insert(all.end(), {"list", "ftp://u@h/"});
    const Settings ts = Parse(all, {{"PORTULAN_PASSWORD", "pw"}, {"PORTULAN_CERT_PASSWORD", "cpw"}});
    EXPECT_EQ(ts.Tls.CertPassword, expected);
    // Only the certificate password in use is a secret. Where the option wins, the variable's
    // value is not in the list.
    EXPECT_EQ(ts.Secrets(), (std::vector<std::string>{"pw", expected}));
  }

  // An HTTP proxy takes its own variable first, the FTP proxy's otherwise;
  // the option wins over both.
  const struct {
    std::vector<std::string> Options;
    std::map<std::string, std::string> Env;
    // The password after both sources have been weighed. The last row expects none, because the
    // variable of the HTTP proxy does not count for a proxy of type site.
    std::string Expected;
  } http[] = {
      {{"--http-proxy", "px"}, {{"PORTULAN_HTTP_PROXY_PASSWORD", "hpw"}, {"PORTULAN_FTP_PROXY_PASSWORD", "fpw"}}, "hpw"},
      {{"--http-proxy", "px"}, {{"PORTULAN_FTP_PROXY_PASSWORD", "fpw"}}, "fpw"},
      {{"--ftp-proxy-type", "httpconnect", "--ftp-proxy", "px"}, {{"PORTULAN_HTTP_PROXY_PASSWORD", "hpw"}}, "hpw"},
      {{"--http-proxy", "px", "--http-proxy-password", "opt"}, {{"PORTULAN_HTTP_PROXY_PASSWORD", "hpw"}}, "opt"},
      {{"--ftp-proxy-type", "site", "--ftp-proxy", "px"}, {{"PORTULAN_HTTP_PROXY_PASSWORD", "hpw"}}, ""},
  };
  for (const auto& c : http) {
    SCOPED_TRACE(Joined(c.Options));
    std::vector<std::string> args = c.Options;
    args.insert(args.end(), {"list", "ftp://h/"});
    const Settings hs = Parse(args, c.Env);
    EXPECT_EQ(hs.FtpProxy.Password, c.Expected);
    if (!c.Expected.empty()) {
      // The login is the anonymous one here and does not appear, so the proxy's password is the
      // only secret.
      EXPECT_EQ(hs.Secrets(), std::vector<std::string>{c.Expected});
    }
  }
}

TEST(CliCommandLine, HidesTheAddressPasswordForArgv) {
  // The mask is as long as the text it covers, which lets an argument be overwritten in place. It
  // counts the characters as typed: %41 gives three stars although it decodes to one letter. The
  // last '@' before the path ends the password, signs in the path are left alone, and an argument
  // that is no address comes back unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"ftp://u:secret@h/x", "ftp://u:******@h/x"},
      {"ftp://u:p@ss@h/x@y", "ftp://u:****@h/x@y"},
      {"ftp://u@h/a:b@c", "ftp://u@h/a:b@c"},
      {"ftp://h:21/x", "ftp://h:21/x"},
      {"--password", "--password"},
      {"ftp://u:%41@h", "ftp://u:***@h"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(HideAddressPassword(in), out) << in;
}

// ---------------------------------------------------------------------------
// Output

// Secrets are masked where they travel (PASS, ACCT, argv), so text that
// merely contains a password's letters passes as it is.
TEST(CliOutput, FilterEscapesControlCharacters) {
  // Made without any secrets: the filter deals with control characters only.
  const OutputFilter filter;
  // A valid UTF-8 sequence passes whole unless it encodes a control character, in which case each
  // of its bytes is escaped. A byte that belongs to no valid sequence is judged alone: in E2 9B
  // the first is kept and the second, lying in 0x80-0x9F, is escaped. Some literals are cut in two
  // so that the digits or letters after a hex escape do not become part of it.
  const std::pair<std::string, std::string> cases[] = {
      {"230 Login successful.", "230 Login successful."},
      {"USER a@pw1@host", "USER a@pw1@host"},
      {"operation", "operation"},
      {"\x1b]0;owned\x07 name", "\\x1B]0;owned\\x07 name"},
      {"tab\there", "tab\\x09here"},
      {"del\x7F", "del\\x7F"},
      {"Gr\xC3\xBC\xC3\x9F" "e", "Gr\xC3\xBC\xC3\x9F" "e"},  // UTF-8 passes
      {"J\xC3\xB6rg \xE6\x97\xA5 \xF0\x9F\x98\x80", "J\xC3\xB6rg \xE6\x97\xA5 \xF0\x9F\x98\x80"},
      // Continuation bytes 0x80-0x9F inside valid sequences are no controls.
      {"\xE2\x80\x9C\xC3\x9F", "\xE2\x80\x9C\xC3\x9F"},
      // C1 as a raw byte (an 8-bit terminal's CSI) and as the code point U+009B.
      {"a\x9B" "31mred", "a\\x9B" "31mred"},
      {"a\xC2\x9B" "31mred", "a\\xC2\\x9B" "31mred"},
      {"\xC2\x80\xC2\x9F\xC2\xA0", "\\xC2\\x80\\xC2\\x9F\xC2\xA0"},  // U+00A0 is no control
      // Bytes outside UTF-8: 0x80-0x9F escaped, Latin-1 letters kept.
      {"caf\xE9 \x85", "caf\xE9 \\x85"},
      {"\xE2\x9B", "\xE2\\x9B"},            // a truncated sequence
      {"\xC0\x9B", "\xC0\\x9B"},            // an overlong ESC
      {"\xED\xA0\x80", "\xED\xA0\\x80"},  // a surrogate is no character
      {"\xF4\x90\x80\x80", "\xF4\\x90\\x80\\x80"},  // past U+10FFFF
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(filter.Clean(in), out) << in;
}

TEST(CliOutput, ProgressLine) {
  const std::int64_t MiB = 1024 * 1024;
  // The arguments are bytes done, total, bytes per second and the width of the terminal. With 5 of
  // 10 MiB done at 1 MiB/s there are 5 MiB left, hence 0:05.
  std::string line = FormatProgressLine(5 * MiB, 10 * MiB, 1.0 * MiB, 100);
  EXPECT_NE(line.find(" 50%"), std::string::npos) << line;
  EXPECT_NE(line.find("5.0 MiB / 10.0 MiB"), std::string::npos) << line;
  EXPECT_NE(line.find("1.0 MiB/s"), std::string::npos) << line;
  EXPECT_NE(line.find("ETA 0:05"), std::string::npos) << line;
  EXPECT_NE(line.find('['), std::string::npos) << line;
  // Shorter than the width and not equal to it, because filling the last column makes some
  // terminals wrap.
  EXPECT_LT(line.size(), 100u);

  // Unknown total: no percentage, no time left; no rate yet.
  line = FormatProgressLine(1500, 0, 0, 100);
  EXPECT_EQ(line.find('%'), std::string::npos) << line;
  EXPECT_EQ(line.find("ETA"), std::string::npos) << line;
  EXPECT_NE(line.find("1.5 KiB"), std::string::npos) << line;

  // A narrow terminal drops the bar, never wraps.
  line = FormatProgressLine(MiB, 10 * MiB, 100.0 * MiB, 50);
  EXPECT_EQ(line.find('['), std::string::npos) << line;
  EXPECT_LT(line.size(), 50u);
  // Even a width too small for all the figures must not be exceeded.
  EXPECT_LT(FormatProgressLine(MiB, 10 * MiB, 1, 20).size(), 20u);

  EXPECT_NE(FormatProgressLine(10 * MiB, 10 * MiB, 1.0 * MiB, 100).find("100%"), std::string::npos);
  // 3600 MiB at 1 MiB/s take 3600 seconds, the point at which the hours appear.
  EXPECT_NE(FormatProgressLine(0, 3600 * MiB, 1.0 * MiB, 100).find("ETA 1:00:00"), std::string::npos);
  EXPECT_EQ(FormatBytes(512), "512 B");
  // Half of 3 x 1024 MiB is 1536 MiB, or 1.5 GiB. The 64-bit type of MiB keeps the product from
  // overflowing an int.
  EXPECT_EQ(FormatBytes(3 * 1024 * MiB / 2), "1.5 GiB");
}

// ---------------------------------------------------------------------------
// Failures

TEST(CliFailure, ExitCodesAndOneLineReports) {
  struct Case {
    // A function that throws, not a stored exception, so the object caught below has its exact
    // type. ClassifyFailure has little else to go by.
    std::function<void()> Raise;
    ExitCode Code;
    std::string Line;
  };
  // The number never decides by itself: 110 is a refusal as a reply and a transport failure as an
  // errno. Line breaks inside a reply become one blank, and the code is appended only for
  // exceptions that carry one. The rows for ENETUNREACH and ETIMEDOUT expect the numbers Linux
  // gives them, 101 and 110.
  const Case cases[] = {
      {[] { throw EqvTcpClientReplyError("530 Login incorrect.", 530); }, ExitRefused,
       "530 Login incorrect. (code 530)"},
      {[] { throw EqvTcpClientReplyError("550 Failed to open file.", 550); }, ExitRefused,
       "550 Failed to open file. (code 550)"},
      {[] { throw EqvTcpClientReplyError("421-Too many\r\n421 users", 421); }, ExitRefused,
       "421-Too many 421 users (code 421)"},
      // The type alone tells a refusal: a reply need not start with its code
      // (the preliminary reply comes first), and errno values share the
      // numbers 100-133 with replies.
      {[] { throw EqvTcpClientReplyError("150 Here it comes\r\n451 Local error in processing.", 451); }, ExitRefused,
       "150 Here it comes 451 Local error in processing. (code 451)"},
      {[] { throw EqvTcpClientReplyError("110 MARK 0 = 0", 110); }, ExitRefused, "110 MARK 0 = 0 (code 110)"},
      {[] { throw EqvTcpClientReplyError("120 Service ready in 5 minutes.", 120); }, ExitRefused,
       "120 Service ready in 5 minutes. (code 120)"},
      {[] { throw EqvTcpClientReplyError("125 Data connection already open.", 125); }, ExitRefused,
       "125 Data connection already open. (code 125)"},
      {[] { throw EqvSocketError("Network is unreachable", ENETUNREACH); }, ExitTransport,
       "Network is unreachable (code 101)"},
      {[] { throw EqvSocketError("Connection timed out", ETIMEDOUT); }, ExitTransport, "Connection timed out (code 110)"},
      {[] { throw EqvTcpClientError("110 Connection timed out", ETIMEDOUT); }, ExitTransport,
       "110 Connection timed out (code 110)"},
      {[] { throw EqvFtpError("The server's replies are out of step: 150 Here it comes", 150); }, ExitTransport,
       "The server's replies are out of step: 150 Here it comes (code 150)"},
      // The proxy's refusal ends the connection before any FTP reply.
      {[] { throw EqvHttpProxyError("HTTP/1.1 407 Proxy Authentication Required", 407); }, ExitTransport,
       "HTTP/1.1 407 Proxy Authentication Required (code 407)"},
      {[] { throw EqvSocketError("Connection refused", 111); }, ExitTransport, "Connection refused (code 111)"},
      {[] { throw EqvSocketError("Timeout error occured", -1); }, ExitTransport, "Timeout error occured (code -1)"},
      {[] { throw EqvFtpError("Invalid PASV reply", -202); }, ExitTransport, "Invalid PASV reply (code -202)"},
      // An errno raised by a client class is still no server reply.
      {[] { throw EqvTcpClientError("Connection reset by peer", 104); }, ExitTransport,
       "Connection reset by peer (code 104)"},
      {[] { throw EqvFileStreamError("Cannot open x: No such file or directory", 2); }, ExitLocalFile,
       "Cannot open x: No such file or directory (code 2)"},
      {[] { throw LocalFileError("x is larger than the remote file"); }, ExitLocalFile,
       "x is larger than the remote file"},
      {[] { throw TransferIncompleteError("The download ended early"); }, ExitTransport, "The download ended early"},
      {[] { throw RemoteChangedError("f changed on the server"); }, ExitRemoteChanged, "f changed on the server"},
      {[] { throw UsageError("no command"); }, ExitUsage, "no command (see --help)"},
      // TLS failures are the transport's; security statuses in hex.
      {[] { throw EqvSSPIError("The certificate chain was issued by an untrusted authority", SEC_E_UNTRUSTED_ROOT); },
       ExitTransport, "The certificate chain was issued by an untrusted authority (code 0x80090325)"},
      {[] { throw EqvSSPIError("Error querying local certificate", qvSspiLocalCertificateError); }, ExitTransport,
       "Error querying local certificate (code -9)"},
      {[] { throw Exception("odd"); }, ExitOther, "odd"},
  };
  for (const Case& c : cases) {
    try {
      c.Raise();
    } catch (const std::exception& e) {
      SCOPED_TRACE(e.what());
      std::string line;
      // The exception arrives as a plain std::exception, so the function has to find the class
      // behind the reference.
      EXPECT_EQ(ClassifyFailure(e, line), c.Code);
      EXPECT_EQ(line, c.Line);
    }
  }
}

// The whole way from the server's reply to the exit code: a listing the
// server refuses after its preliminary reply.
TEST(CliFailure, ARefusalAfterThePreliminaryReplyIsTheServers) {
  using namespace qvtest;
  // The server has to exist before the command line is built, as the address needs the port it
  // listens on. The script sends a 150, closes the data connection and only then refuses with 451.
  FtpScriptServer server(LoginSteps() + TransferSteps() +
                         FtpScript{{"PASV", {Pasv()}},
                                   {"LIST", {Say("150 Here it comes\r\n"), CloseData(),
                                             Say("451 Local error in processing.\r\n")}}});
  server.AllowNoop();
  const Settings s =
      Parse({"--timeout", "5000", "list", "ftp://bob:pw@127.0.0.1:" + std::to_string(server.Port()) + "/"});
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  ASSERT_TRUE(out && err);
  EXPECT_EQ(RunCommand(s, out, err), ExitRefused);
  // A buffer of fixed size that is cut to the number of bytes read. A report longer than 256 bytes
  // would be truncated and fail the comparison.
  std::string report(256, '\0');
  // The stream was written last, and C requires repositioning before it may be read.
  std::rewind(err);
  report.resize(std::fread(report.data(), 1, report.size(), err));
  std::fclose(out);
  std::fclose(err);
  // Compares all of stderr, so a second message would fail too. Both replies appear in one line,
  // in the order the server sent them.
  EXPECT_EQ(report, "portulan-ftp: 150 Here it comes 451 Local error in processing. (code 451)\n");
  EXPECT_TRUE(server.Done());
  for (const std::string& e : server.Errors()) ADD_FAILURE() << "server: " << e;
}

// A SIZE the server refuses is no answer about the file: it neither stops a
// download nor fails an upload the server confirmed; a different size still
// counts.
TEST(CliFailure, ARefusedSizeIsNoVerdictOnTheTransfer) {
  using namespace qvtest;
  const std::string local = ::testing::TempDir() + "/qv_cli_size_refused.bin";
  auto say = [](const char* AText) { return std::vector<FtpAction>{Say(std::string(AText) + "\r\n")}; };
  // A get asks for the size between TYPE and the transfer, so its script takes TYPE out of the
  // common steps and goes on with TransferStepsAfterType. A put asks only after the file is
  // stored.
  const FtpScript sizeRefused = {{"TYPE I", say("200 OK")}, {"SIZE f", say("550 Could not get file size.")}};
  struct Case {
    const char* Name;
    bool Get;
    FtpScript Script;
    // The third row sends three bytes and is told 213 2. That answer is a verdict, unlike the 550,
    // and makes the upload a transport failure.
    int Exit;
  } cases[] = {
      {"get", true,
       sizeRefused + TransferStepsAfterType() +
           FtpScript{{"PASV", {Pasv()}},
                     {"RETR f", {Say("150 Opening\r\n"), SendData("abc"), CloseData(), Say("226 Done\r\n")}}},
       ExitOk},
      {"put", false,
       TransferSteps() + FtpScript{{"PASV", {Pasv()}},
                                   {"STOR f", {Say("150 Ok to send\r\n"), ReceiveData(), Say("226 Stored\r\n")}}} +
           FtpScript{{"SIZE f", say("550 Could not get file size.")}},
       ExitOk},
      {"put, other size", false,
       TransferSteps() +
           FtpScript{{"PASV", {Pasv()}},
                     {"STOR f", {Say("150 Ok to send\r\n"), ReceiveData(), Say("226 Stored\r\n")}},
                     {"SIZE f", say("213 2")}},
       ExitTransport},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    if (!c.Get) {
      // A put needs its three bytes on disk first. A get must not find a file there, or leftovers
      // of an earlier row could pass for downloaded data.
      std::FILE* f = std::fopen(local.c_str(), "wb");
      ASSERT_TRUE(f);
      std::fputs("abc", f);
      std::fclose(f);
    } else {
      std::remove(local.c_str());
    }
    FtpScriptServer server(LoginSteps() + c.Script);
    server.AllowNoop();
    // The path is just f, which is why the scripts expect SIZE f, RETR f and STOR f.
    const std::string url = "ftp://bob:pw@127.0.0.1:" + std::to_string(server.Port()) + "/f";
    const Settings s = c.Get ? Parse({"--timeout", "5000", "-q", "get", url, "-o", local})
                             : Parse({"--timeout", "5000", "-q", "put", local, url});
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    ASSERT_TRUE(out && err);
    EXPECT_EQ(RunCommand(s, out, err), c.Exit);
    std::fclose(out);
    std::fclose(err);
    EXPECT_TRUE(server.Done());
    for (const std::string& e : server.Errors()) ADD_FAILURE() << "server: " << e;
    if (c.Get) {
      std::FILE* f = std::fopen(local.c_str(), "rb");
      ASSERT_TRUE(f);
      char text[8] = {};
      // Asks for up to eight bytes and expects three, so extra bytes at the end would be noticed.
      // The zeroed array also ends the string for the comparison after it.
      EXPECT_EQ(std::fread(text, 1, sizeof text, f), 3u);
      std::fclose(f);
      EXPECT_STREQ(text, "abc");
    } else {
      EXPECT_EQ(server.Received(), "abc");
    }
  }
  std::remove(local.c_str());
}

// ---------------------------------------------------------------------------
// Listings, resume and the local file, against a scripted server

std::string ReadLocal(const std::string& APath) {
  // A file that cannot be opened reads as an empty text, just like an empty file. Callers that
  // care about the difference look at ModifiedTime.
  std::string text;
  if (std::FILE* f = std::fopen(APath.c_str(), "rb")) {
    char buf[256];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
    std::fclose(f);
  }
  return text;
}

// Returns nothing because the ASSERT macros can be used only in functions returning void. The data
// must not contain a NUL, as fputs would stop there.
void WriteLocal(const std::string& APath, const std::string& AData, std::int64_t AModified) {
  std::FILE* f = std::fopen(APath.c_str(), "wb");
  ASSERT_TRUE(f);
  std::fputs(AData.c_str(), f);
  std::fclose(f);
  // Only the modification time is set; UTIME_OMIT leaves the access time alone. It has to happen
  // after fclose, whose final write would otherwise change the time again.
  const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<std::time_t>(AModified), 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, APath.c_str(), times, 0), 0);
}

// Returns -1 for a file that does not exist, so the result also serves as a test of existence.
// Fractions of a second are dropped.
std::int64_t ModifiedTime(const std::string& APath) {
  struct stat st {};
  return stat(APath.c_str(), &st) == 0 ? st.st_mtim.tv_sec : -1;
}

// The login of LoginSteps with the given FEAT lines (" MDTM\r\n", ...).
qvtest::FtpScript LoginOffering(const std::string& AFeatures) {
  using namespace qvtest;
  // The features are inserted as they are, so each has to bring its leading blank and its CRLF.
  // SIZE is offered whatever the caller passes.
  return {{"USER bob", {Say("331 Password required\r\n")}},
          {"PASS pw", {Say("230 Logged in\r\n")}},
          {"FEAT", {Say("211-Features:\r\n SIZE\r\n" + AFeatures + "211 End\r\n")}}};
}

// RunCommand with stderr returned in AErr, stdout in AOut (or dropped).
int RunScripted(const std::vector<std::string>& AArgs, std::string& AErr, std::string* AOut = nullptr) {
  const Settings s = Parse(AArgs);
  std::FILE* files[2] = {std::tmpfile(), std::tmpfile()};
  // -1 is no exit code of the program, so a missing temporary file shows up as a wrong code in the
  // caller's check.
  if (!files[0] || !files[1]) return -1;
  const int code = RunCommand(s, files[0], files[1]);
  std::string out;
  // Standard output is read even when nobody asked for it; it then ends up in a local string and
  // is dropped.
  std::string* texts[2] = {AOut ? AOut : &out, &AErr};
  for (int i = 0; i < 2; ++i) {
    texts[i]->clear();
    std::rewind(files[i]);
    char buf[512];
    // Appends by length, so a NUL in the output would reach the caller's comparison and not end
    // the text early.
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, files[i])) > 0;) texts[i]->append(buf, n);
    std::fclose(files[i]);
  }
  return code;
}

// A listing line with a NUL is left out with a warning on stderr (not with
// -q); the lines after it are all printed.
TEST(CliList, ANulLineIsLeftOutWithAWarning) {
  using namespace qvtest;
  using namespace std::string_literals;
  struct Case {
    std::vector<std::string> Options;
    std::string Err;
  } cases[] = {
      {{}, "portulan-ftp: warning: left out a listing line with a NUL byte: bad\\x00name\\x1B[2J\n"},
      {{"-q"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Options.empty() ? "default" : c.Options[0]);
    // The listing literal carries the s suffix because it contains a NUL: as a plain C string it
    // would end in the middle of the second line, and z would not be sent.
    FtpScriptServer server(LoginSteps() + TransferSteps() +
                           FtpScript{{"PASV", {Pasv()}},
                                     {"NLST", {Say("150 Here it comes\r\n"), SendData("a\r\nbad\0name\x1b[2J\r\nz\r\n"s),
                                               CloseData(), Say("226 Done\r\n")}}});
    server.AllowNoop();
    // --names makes the client ask with NLST, which is what the script expects.
    std::vector<std::string> args = {"--timeout", "5000", "--names"};
    args.insert(args.end(), c.Options.begin(), c.Options.end());
    args.insert(args.end(), {"list", "ftp://bob:pw@127.0.0.1:" + std::to_string(server.Port()) + "/"});
    std::string out, err;
    // A line left out is no failure, so the exit code stays ExitOk in both rows.
    EXPECT_EQ(RunScripted(args, err, &out), ExitOk);
    // The CRLF of the server becomes a plain newline, and z shows that reading goes on after the
    // bad line.
    EXPECT_EQ(out, "a\nz\n");
    EXPECT_EQ(err, c.Err);
    ExpectScriptDone(server);
  }
}

// The times in the scripts are relative to this one: 20240501100000 equals it, 20240501110000 is
// an hour later and 20240430100000 a day earlier.
constexpr std::int64_t kPartialTime = 1714557600;  // 2024-05-01 10:00:00 UTC

// A partial file is continued only when the remote file is not newer (MDTM,
// else MLST's modify fact); a server that tells no time gets a warning.
TEST(CliResume, RefusesAPartialFileOfAnOlderRemoteVersion) {
  using namespace qvtest;
  const std::string local = ::testing::TempDir() + "/qv_cli_resume.bin";
  auto say = [](const std::string& AText) { return std::vector<FtpAction>{Say(AText + "\r\n")}; };
  // The remote file has 6 bytes and the local one 3, so there is something left to fetch and the
  // question of its age comes up.
  const FtpScript size = {{"TYPE I", say("200 OK")}, {"SIZE f", say("213 6")}};
  // What follows once the resume is allowed. REST 3 is the size of the local file, and only the
  // missing "def" is sent. Scripts that expect a refusal leave these steps out, so a client that
  // went on anyway would run off its script.
  const FtpScript resumed = TransferStepsAfterType() + FtpScript{{"PASV", {Pasv()}},
                                                        {"REST 3", say("350 Restarting")},
                                                        {"RETR f", {Say("150 Opening\r\n"), SendData("def"),
                                                                    CloseData(), Say("226 Done\r\n")}}};
  // Used where the server offers MLST but not MDTM. The modify fact stands for the same hour-later
  // time as in the MDTM row.
  const FtpScript mlst = {{"MLST f", say("250-Listing f\r\n modify=20240501110000;size=6;type=file; f\r\n250 End")}};
  struct Case {
    const char* Name;
    std::vector<std::string> Options;
    FtpScript Script;
    int Exit;
    std::string Err;           // expected in stderr; empty: nothing at all
    std::int64_t Modified;  // of the local file afterwards; 0: not checked
  } cases[] = {
      {"MDTM newer", {"--resume"},
       LoginOffering(" MDTM\r\n") + size + FtpScript{{"MDTM f", say("213 20240501110000")}}, ExitRemoteChanged,
       "portulan-ftp: f changed on the server (modified 2024-05-01 11:00:00 UTC) after the partial file " + local +
           " (2024-05-01 10:00:00 UTC); not resumed (--force-resume resumes it anyway)\n",
       kPartialTime},
      {"MDTM the same", {"--resume"},
       LoginOffering(" MDTM\r\n") + size + FtpScript{{"MDTM f", say("213 20240501100000")}} + resumed, ExitOk, "",
       kPartialTime},
      {"MDTM older", {"--resume"},
       LoginOffering(" MDTM\r\n") + size + FtpScript{{"MDTM f", say("213 20240430100000.5")}} + resumed, ExitOk, "",
       kPartialTime - 86400},
      {"MLST without MDTM, newer", {"--resume"},
       LoginOffering(" MLST modify*;size*;type*;\r\n") + size + mlst, ExitRemoteChanged,
       "changed on the server (modified 2024-05-01 11:00:00 UTC)", kPartialTime},
      {"no time told", {"--resume"}, LoginOffering("") + size + resumed, ExitOk,
       "portulan-ftp: warning: the server tells no modification time of f; resuming " + local +
           " without knowing whether the remote file changed\n",
       0},
      {"MDTM refused", {"--resume"},
       LoginOffering(" MDTM\r\n") + size + FtpScript{{"MDTM f", say("550 Not a plain file")}} + resumed, ExitOk,
       "warning: the server tells no modification time of f", 0},
      {"--force-resume", {"--force-resume"},
       LoginOffering(" MDTM\r\n") + size + FtpScript{{"MDTM f", say("213 20240501110000")}} + resumed, ExitOk,
       "; resuming it as --force-resume asks\n", kPartialTime + 3600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Each row starts from a fresh partial file, since the one before may have completed it or
    // changed its time.
    WriteLocal(local, "abc", kPartialTime);
    FtpScriptServer server(c.Script);
    server.AllowNoop();
    std::vector<std::string> args = {"--timeout", "5000"};
    args.insert(args.end(), c.Options.begin(), c.Options.end());
    args.insert(args.end(), {"get", "ftp://bob:pw@127.0.0.1:" + std::to_string(server.Port()) + "/f", "-o", local});
    std::string err;
    // The message is added to the failure, as it usually tells why the code differs.
    EXPECT_EQ(RunScripted(args, err), c.Exit) << err;
    if (c.Err.empty()) {
      // A normal resume is silent. Searching for an empty text would succeed with any output, so
      // this case needs its own comparison.
      EXPECT_EQ(err, "");
    } else {
      EXPECT_NE(err.find(c.Err), std::string::npos) << err;
    }
    // A refused resume must leave the three bytes untouched, and a successful one appends to them:
    // "abc" and "def".
    EXPECT_EQ(ReadLocal(local), c.Exit == ExitOk ? "abcdef" : "abc");
    if (c.Modified != 0) {
      // A finished file takes the remote time: one day earlier in the row with the older file,
      // where the fraction .5 is ignored, and one hour later in the forced one. A refused file
      // keeps its own.
      EXPECT_EQ(ModifiedTime(local), c.Modified);
    }
    ExpectScriptDone(server);
  }
  std::remove(local.c_str());
}

// A failed get removes the file it made when nothing arrived; a file that
// was there before stays, and one that received bytes keeps them with the
// remote file's time.
TEST(CliResume, AFailedGetLeavesOnlyWhatItReceived) {
  using namespace qvtest;
  const std::string local = ::testing::TempDir() + "/qv_cli_leftover.bin";
  auto say = [](const std::string& AText) { return std::vector<FtpAction>{Say(AText + "\r\n")}; };
  // The steps shared by all rows, up to and including PASV. Each row adds only the answer to RETR.
  // SIZE is refused, so the outcome cannot be judged by length.
  const FtpScript head = LoginOffering(" MDTM\r\n") + FtpScript{{"TYPE I", say("200 OK")},
                                                                {"SIZE f", say("550 No size")},
                                                                {"MDTM f", say("213 20240501100000")}} +
                         TransferStepsAfterType() + FtpScript{{"PASV", {Pasv()}}};
  struct Case {
    const char* Name;
    bool Existed;
    std::vector<FtpAction> Retr;
    int Exit;
    // Whether the file exists afterwards. Content is looked at only where it does.
    bool Left;
    std::string Content;
  } cases[] = {
      {"refused after 150, nothing received", false,
       {Say("150 Opening\r\n"), CloseData(), Say("451 Local error in processing.\r\n")}, ExitRefused, false, ""},
      {"refused at once", false, {Say("550 Failed to open file.\r\n")}, ExitRefused, false, ""},
      {"cut after some bytes", false,
       {Say("150 Opening\r\n"), SendData("abc"), CloseData(), Say("426 Connection closed; transfer aborted.\r\n")},
       ExitRefused, true, "abc"},
      {"there before", true, {Say("150 Opening\r\n"), CloseData(), Say("451 Local error in processing.\r\n")},
       ExitRefused, true, ""},
      {"an empty remote file", false, {Say("150 Opening\r\n"), CloseData(), Say("226 Done\r\n")}, ExitOk, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::remove(local.c_str());
    // Five seconds off the remote time, so that finding kPartialTime later proves the time was
    // set. The text "old" shows in the same way that the file was emptied.
    if (c.Existed) WriteLocal(local, "old", kPartialTime - 5);
    FtpScriptServer server(head + FtpScript{{"RETR f", c.Retr}});
    server.AllowNoop();
    std::string err;
    EXPECT_EQ(RunScripted({"--timeout", "5000", "get",
                           "ftp://bob:pw@127.0.0.1:" + std::to_string(server.Port()) + "/f", "-o", local},
                          err),
              c.Exit)
        << err;
    // An existence check: ModifiedTime gives -1 for a missing file.
    EXPECT_EQ(ModifiedTime(local) >= 0, c.Left);
    if (c.Left) {
      EXPECT_EQ(ReadLocal(local), c.Content);
      // Holds for the files of failed transfers as well. A later --resume compares this time with
      // the server's, so a partial file has to carry it.
      EXPECT_EQ(ModifiedTime(local), kPartialTime);
    }
    ExpectScriptDone(server);
  }
  std::remove(local.c_str());
}

// Several files in one session: once a transfer went through, the next
// file's SIZE, MDTM and PASV go out together and their replies are taken in
// order; a refusal of SIZE or MDTM leaves only its fact unknown, a refused
// file is named and the next goes on, and a file shorter than its SIZE
// still fails, by its name.
TEST(CliGet, SeveralFilesAskTheirQuestionsInOneGo) {
  using namespace qvtest;
  // The trailing slash makes -o a folder. It is removed first, so the program has to create it
  // itself.
  const std::string dir = ::testing::TempDir() + "/qv_cli_pipelined/";
  std::filesystem::remove_all(dir);
  auto say = [](const std::string& AText) { return std::vector<FtpAction>{Say(AText + "\r\n")}; };
  auto retr = [](const std::string& AData) {
    return std::vector<FtpAction>{Say("150 Opening\r\n"), SendData(AData), CloseData(), Say("226 Done\r\n")};
  };
  // The script fixes the order of the questions. c is asked for without a usable SIZE, so its two
  // bytes are accepted as they come, while d is announced with 3 bytes and delivers 2.
  FtpScriptServer server(LoginOffering(" MDTM\r\n") +
                         FtpScript{{"TYPE I", say("200 OK")},
                                   {"SIZE a", say("213 3")},
                                   {"MDTM a", say("213 20240501100000")}} +
                         TransferStepsAfterType() +
                         FtpScript{{"PASV", {Pasv()}},
                                   {"RETR a", retr("aaa")},
                                   // Asked while a is dated here.
                                   {"SIZE b", say("213 1")},
                                   {"MDTM b", say("213 20240501100000")},
                                   {"PASV", {Pasv()}},
                                   {"RETR b", say("550 Permission denied.")},
                                   // After a failure: one question after the other.
                                   {"SIZE c", say("550 No size here")},
                                   {"MDTM c", say("213 20240501100001")},
                                   {"PASV", {Pasv()}},
                                   {"RETR c", retr("cc")},
                                   {"SIZE d", say("213 3")},
                                   {"MDTM d", say("550 No time here")},
                                   {"PASV", {Pasv()}},
                                   {"RETR d", retr("dd")}});
  server.AllowNoop();
  const std::string url = "ftp://bob:pw@127.0.0.1:" + std::to_string(server.Port()) + "/";
  std::string err;
  // Two files fail, b by refusal and d in transport. The worse of the two becomes the exit code,
  // although both messages are printed.
  EXPECT_EQ(RunScripted({"--timeout", "5000", "get", "-o", dir, url + "a", url + "b", url + "c", url + "d"}, err),
            ExitTransport);
  EXPECT_EQ(err,
            "portulan-ftp: b: 550 Permission denied. (code 550)\n"
            "portulan-ftp: d: The download ended at byte 2 of 3; run again with --resume\n");
  EXPECT_EQ(ReadLocal(dir + "a"), "aaa");
  // A refused file leaves nothing behind, not even an empty one.
  EXPECT_FALSE(std::filesystem::exists(dir + "b"));
  EXPECT_EQ(ReadLocal(dir + "c"), "cc");
  EXPECT_EQ(ModifiedTime(dir + "a"), kPartialTime);
  // The second later comes from the MDTM of c, so the times are not mixed up between files whose
  // questions go out together.
  EXPECT_EQ(ModifiedTime(dir + "c"), kPartialTime + 1);
  ExpectScriptDone(server);
  // No NOOP may be sent during the session. AllowNoop would let one pass, so the lines received
  // are searched for it.
  for (const std::string& line : server.Lines()) EXPECT_EQ(line.find("NOOP"), std::string::npos) << line;
  std::filesystem::remove_all(dir);
}

// A put cut short says how much the server kept and under which name, so
// that put --resume can go on from there; a refusal before any data says
// nothing of the kind.
TEST(CliPut, ACutUploadSaysWhatTheServerKept) {
  using namespace qvtest;
  const std::string local = ::testing::TempDir() + "/qv_cli_put_cut.bin";
  {
    std::FILE* f = std::fopen(local.c_str(), "wb");
    ASSERT_TRUE(f);
    // 8 << 20 is 8,388,608 bytes, the total named in the expected message. The file is this big so
    // that the upload can be cut part-way.
    const std::string data(8 << 20, 'u');
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
  }
  auto say = [](const std::string& AText) { return std::vector<FtpAction>{Say(AText + "\r\n")}; };
  struct Case {
    const char* Name;
    std::vector<FtpAction> Stor;
    // The steps that follow the failed STOR. After a cut the client asks SIZE to learn what was
    // kept; after a refusal it must ask nothing, so this is empty.
    FtpScript After;
    std::string Err;
  } cases[] = {
      {"cut",
       {Say("150 Ok to send data.\r\n"), Pause(300), CloseData(), Say("426 Failure writing to local file.\r\n")},
       {{"SIZE up/f.bin", say("213 262144")}},
       "portulan-ftp: 426 Failure writing to local file. (code 426)\n"
       "portulan-ftp: the server kept 262144 of 8388608 bytes as up/f.bin; put --resume continues it\n"},
      {"refused", {Say("553 Could not create file.\r\n")}, {},
       "portulan-ftp: 553 Could not create file. (code 553)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    FtpScriptServer server(LoginSteps() + TransferSteps() + FtpScript{{"PASV", {Pasv()}}, {"STOR up/f.bin", c.Stor}} +
                           c.After);
    server.AllowNoop();
    std::string err;
    // Only asks for a failure. Which code it is belongs to other tests, the message is the subject
    // here.
    EXPECT_NE(RunScripted({"--timeout", "5000", "put", local,
                           "ftp://bob:pw@127.0.0.1:" + std::to_string(server.Port()) + "/up/f.bin"},
                          err),
              ExitOk);
    // The whole text is compared, so the refused upload proves that no second line about kept
    // bytes is printed.
    EXPECT_EQ(err, c.Err);
    ExpectScriptDone(server);
  }
  std::remove(local.c_str());
}

// get -r through one hostile listing: names that would leave the target
// (../x, /etc/x, an absolute path, a backslash, an escape sequence), a link
// out of the tree, and local folders and files that are links out of it.
// Only ok.txt is written, each refusal is a warning with the name escaped,
// and the exit code counts them.
TEST(CliTree, AHostileListingWritesNothingOutsideTheTarget) {
  namespace fs = std::filesystem;
  using namespace qvtest;
  // The target is a folder inside scratch, so a ../x that got through would land in scratch
  // itself, where it is looked for at the end and then cleaned up.
  const fs::path scratch = fs::path(::testing::TempDir()) / "qv_cli_hostile";
  fs::remove_all(scratch);
  const fs::path target = scratch / "target";
  const fs::path outside = scratch / "outside";
  fs::create_directories(target);
  fs::create_directories(outside);
  // The listing has a folder sub. Going down into it would write through this link into outside.
  fs::create_directory_symlink(outside, target / "sub");
  std::ofstream(outside / "victim.txt") << "victim";
  // The same trap for a file: opening target/link.txt for writing would overwrite victim.txt.
  fs::create_symlink(outside / "victim.txt", target / "link.txt");
  // The cdir line is the listed folder itself and is not counted. Of the other nine entries seven
  // have names or local places that are refused, one is a link, and ok.txt is left.
  const std::string listing =
      "type=cdir;modify=20240102030405; /tree\r\n"
      "type=file;size=1;modify=20240102030405; ../x\r\n"
      "type=file;size=1;modify=20240102030405; /etc/x\r\n"
      "type=file;size=1;modify=20240102030405; " + (outside / "abs.txt").string() + "\r\n"
      "type=file;size=1;modify=20240102030405; bad\x1b]0;owned\x07name\r\n"
      "type=file;size=1;modify=20240102030405; ..\\x\r\n"
      "type=OS.unix=slink:/etc;modify=20240102030405; etclink\r\n"
      "type=dir;modify=20240102030405; sub\r\n"
      "type=file;size=3;modify=20240102030405; link.txt\r\n"
      "type=file;size=3;modify=20240102030405; ok.txt\r\n";
  // Some machines may have such a file, so the test compares before and after instead of demanding
  // that it is missing.
  const bool etcBefore = fs::exists("/etc/x");
  // Runs once with the messages and once with -s. The files and the exit code have to be the same.
  for (const char* mode : {"", "-s"}) {
    SCOPED_TRACE(mode);
    // Removes the file of the first round, which could otherwise pass for the second round's
    // download.
    fs::remove(target / "ok.txt");
    // The script has a single RETR and no MLSD for sub, so an attempt to fetch another entry or
    // enter that folder departs from it.
    FtpScriptServer server(
        FtpScript{{"USER bob", {Say("331 Password required\r\n")}},
                  {"PASS pw", {Say("230 Logged in\r\n")}},
                  {"FEAT", {Say("211-Features:\r\n MLST type*;size*;modify*;\r\n SIZE\r\n211 End\r\n")}},
                  {"PWD", {Say("257 \"/\" is the current directory\r\n")}}} +
        TransferSteps() +
        FtpScript{{"PASV", {Pasv()}},
                  {"MLSD /tree", {Say("150 Here it comes\r\n"), SendData(listing), CloseData(), Say("226 Done\r\n")}},
                  {"PASV", {Pasv()}},
                  {"RETR /tree/ok.txt", {Say("150 Sending\r\n"), SendData("abc"), CloseData(), Say("226 Done\r\n")}}});
    server.AllowNoop();
    std::vector<std::string> args = {"--timeout", "5000"};
    if (*mode) args.push_back(mode);
    // The encoded slash makes the path absolute, which is why the script expects MLSD /tree and
    // RETR /tree/ok.txt.
    args.insert(args.end(),
                {"get", "-r", "ftp://bob:pw@127.0.0.1:" + std::to_string(server.Port()) + "/%2Ftree/", target.string()});
    std::string err;
    // One file did arrive, but the skipped names still keep the run from ending with ExitOk.
    EXPECT_EQ(RunScripted(args, err), ExitUnsafeName) << err;
    // Names from the server are printed in the warnings, so the raw escape byte must not reach
    // stderr. Its written form \x1B is checked below.
    EXPECT_EQ(err.find('\x1b'), std::string::npos) << err;
    if (*mode) {
      EXPECT_EQ(err, "");
    } else {
      int skipped = 0;
      // Counts the warnings by searching on from one place past the last find.
      for (std::size_t at = err.find("warning: skipped "); at != std::string::npos; at = err.find("warning: skipped ", at + 1))
        ++skipped;
      EXPECT_EQ(skipped, 8) << err;  // seven names and a link
      EXPECT_NE(err.find("bad\\x1B]0;owned\\x07name"), std::string::npos) << err;
      EXPECT_NE(err.find("etclink"), std::string::npos) << err;
      EXPECT_NE(err.find("portulan-ftp: 1 file (3 B) in "), std::string::npos) << err;
      // The link has a warning of its own but is not an unsafe name, so the summary says 7 where
      // there are 8 warnings.
      EXPECT_NE(err.find("7 unsafe names skipped\n"), std::string::npos) << err;
    }
    std::ifstream ok(target / "ok.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(ok), {}), "abc");
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(outside)) names.insert(e.path().filename().string());
    // Nothing was added next to victim.txt, neither through the link sub nor by the absolute path
    // to abs.txt.
    EXPECT_EQ(names, std::set<std::string>{"victim.txt"});
    // The link is still a link, so it was not replaced by a downloaded file either.
    EXPECT_TRUE(fs::is_symlink(target / "link.txt"));
    EXPECT_FALSE(fs::exists(scratch / "x"));
    EXPECT_EQ(fs::exists("/etc/x"), etcBefore);
    ExpectScriptDone(server);
  }
  fs::remove_all(scratch);
}

}  // namespace
