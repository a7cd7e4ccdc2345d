// The parts of portulan-ftp that need no server: .netrc entries, proxy URLs
// and no_proxy, listings as JSON lines and columns, shell patterns, the sink
// of streams and ranges, the order of failures, and the help table that
// --help, the man page and the completion are made from.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/qvDateTime.h"
#include "base/qvVersion.h"
#include "cli/qvCliCommands.h"
#include "cli/qvCliHelp.h"
#include "cli/qvCliListing.h"
#include "cli/qvCliNetrc.h"
#include "cli/qvCliOptions.h"
#include "cli/qvCliOutput.h"
#include "cli/qvCliProxy.h"
#include "ftp/qvFtpMlsd.h"

using namespace qv;
using namespace qv::cli;

namespace {

// Reads in binary mode, so the comparisons with generated text are byte for byte. A file that
// cannot be opened yields an empty string instead of an error, which then shows up as a mismatch.
std::string ReadText(const std::string& APath) {
  std::ifstream in(APath, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// ---------------------------------------------------------------------------
// .netrc

TEST(CliNetrc, EntriesAsCurlAndLftpReadThem) {
  // The order of the lines matters. The second ftp.example.com entry is spread over three lines,
  // the macdef body ends at the blank line, so other.example.com is an entry again, and the
  // default comes last.
  const std::string text =
      "# a comment line is no entry\n"
      "machine ftp.example.com login alice password \"a b\\\"c\" account acct1\n"
      "machine ftp.example.com\n  login bob\n  password bobpw\n"
      "macdef init\ncd /pub\nmachine evil.example.com login mallory password m\n\n"
      "machine other.example.com login carol\n"
      "default login anonymous password guest@\n";
  // Expected is nullopt when no entry applies at all. That differs from an entry whose Password or
  // Account is nullopt because the line did not give one, as with carol.
  struct Case {
    std::string Host;
    std::optional<std::string> User;
    std::optional<NetrcEntry> Expected;
  };
  // The host compares without regard to case. In alice's password the quotes keep the blank and
  // the backslash keeps the inner quote, so "a b\"c" in the file is read as a b"c.
  const Case cases[] = {
      {"ftp.example.com", std::nullopt, NetrcEntry{"alice", "a b\"c", "acct1"}},
      {"FTP.Example.COM", std::nullopt, NetrcEntry{"alice", "a b\"c", "acct1"}},
      {"ftp.example.com", "bob", NetrcEntry{"bob", "bobpw", std::nullopt}},
      // A user the machine has no entry for: the default's, if its login fits.
      {"ftp.example.com", "dave", std::nullopt},
      {"ftp.example.com", "anonymous", NetrcEntry{"anonymous", "guest@", std::nullopt}},
      {"other.example.com", std::nullopt, NetrcEntry{"carol", std::nullopt, std::nullopt}},
      // Inside a macdef nothing is an entry.
      {"evil.example.com", std::nullopt, NetrcEntry{"anonymous", "guest@", std::nullopt}},
      {"unknown.example.com", std::nullopt, NetrcEntry{"anonymous", "guest@", std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Host + " " + c.User.value_or("-"));
    const std::optional<NetrcEntry> e = FindNetrcEntry(text, c.Host, c.User);
    // Leaves the test when only one side has an entry. Past this line and the check of e,
    // c.Expected is known to be set and may be dereferenced.
    ASSERT_EQ(e.has_value(), c.Expected.has_value());
    if (!e) continue;
    EXPECT_EQ(e->Login, c.Expected->Login);
    EXPECT_EQ(e->Password, c.Expected->Password);
    EXPECT_EQ(e->Account, c.Expected->Account);
  }
  // Without a default entry, a host the text does not name gets nothing.
  EXPECT_FALSE(FindNetrcEntry("machine a login x", "b", std::nullopt).has_value());
}

// Its passwords are why a .netrc others can read is refused; --netrc takes
// the login where the command line and the address give none.
TEST(CliNetrc, AFileOthersCanReadIsIgnoredWithAWarning) {
  const std::string home = ::testing::TempDir() + "/qv_cli_netrc_home";
  mkdir(home.c_str(), 0700);
  const std::string path = home + "/.netrc";
  std::ofstream(path) << "machine h login alice password s3cret\n";
  // The lookup below captures nothing, so it can reach only variables of static storage. The path
  // is assigned in a statement of its own, so that a repeated run in the same process takes the
  // current one.
  static std::string gHome;
  gHome = home;
  // Answers HOME and nothing else, so proxy or password variables set on the machine that runs the
  // tests cannot change the expected logins.
  const EnvLookup env = [](const char* AName) -> std::optional<std::string> {
    if (std::string(AName) == "HOME") return gHome;
    return std::nullopt;
  };
  struct Case {
    mode_t Mode;
    std::vector<std::string> Args;
    std::string User, Password;
    bool Warned;
  };
  // Read the rows by their permission bits: 0600 and 0400 leave the file to its owner, 0644 lets
  // others read it, and 0620 lets the group only write it, which is refused as well. A refused
  // file leaves the anonymous login in place. The entry gives a password only where its login is
  // the user asked for and the address brings none itself.
  const Case cases[] = {
      {0600, {"--netrc", "list", "ftp://h/"}, "alice", "s3cret", false},
      {0400, {"--netrc", "list", "ftp://h/"}, "alice", "s3cret", false},
      {0644, {"--netrc", "list", "ftp://h/"}, "anonymous", "portulan@", true},
      {0620, {"--netrc", "list", "ftp://h/"}, "anonymous", "portulan@", true},
      {0600, {"list", "ftp://h/"}, "anonymous", "portulan@", false},  // only with --netrc
      {0600, {"--netrc", "list", "ftp://bob@h/"}, "bob", "", false},  // not alice's password
      {0600, {"--netrc", "list", "ftp://alice:given@h/"}, "alice", "given", false},
      {0600, {"--netrc", "-u", "alice", "list", "ftp://h/"}, "alice", "s3cret", false},
      {0600, {"--netrc-file", path, "list", "ftp://h/"}, "alice", "s3cret", false},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const std::string& a : c.Args) joined += a + " ";
    // std::to_string prints the mode in decimal, so a failure in a 0600 row is traced as 384 and
    // one in a 0644 row as 420.
    SCOPED_TRACE(joined + std::to_string(c.Mode));
    // The rows share one file. Setting the mode here makes it exact, whatever the umask was when
    // the file was created.
    ASSERT_EQ(chmod(path.c_str(), c.Mode), 0);
    const Settings s = ParseCommandLine(c.Args, env);
    EXPECT_EQ(s.UserName, c.User);
    EXPECT_EQ(s.Password, c.Password);
    // An ASSERT, because the checks below index Warnings[0].
    ASSERT_EQ(s.Warnings.size(), c.Warned ? 1u : 0u);
    if (c.Warned) {
      EXPECT_NE(s.Warnings[0].find("other users can read or change it"), std::string::npos) << s.Warnings[0];
      // The warning is about a file with a password in it and must not itself show that password.
      EXPECT_EQ(s.Warnings[0].find("s3cret"), std::string::npos);
    }
  }
  // A file named on the command line must be there.
  const Settings missing = ParseCommandLine({"--netrc-file", home + "/none", "list", "ftp://h/"}, env);
  ASSERT_EQ(missing.Warnings.size(), 1u);
  EXPECT_NE(missing.Warnings[0].find("cannot read"), std::string::npos);
  // The file has to go first, as rmdir removes only an empty directory.
  unlink(path.c_str());
  rmdir(home.c_str());
}

// ---------------------------------------------------------------------------
// Proxies

TEST(CliProxy, UrlsAsCurlReadsThem) {
  // Socks and ResolveLocally are compared only where Http is false. In the HTTP rows their values
  // are fillers.
  struct Case {
    std::string Url;
    bool Http;
    TqvFirewallType Socks;
    bool ResolveLocally;
    std::string Server;
    int Port;
    std::string User, Password;
  };
  // A missing scheme means an HTTP proxy, and a missing port means 1080 for either kind. User and
  // password are decoded after the split, so u%40d:p%3Aw becomes u@d and p:w without the encoded
  // signs acting as separators. The h and a forms of SOCKS leave name resolution to the proxy, the
  // plain forms resolve locally.
  const Case cases[] = {
      {"http://px:3128", true, ftSocks5, false, "px", 3128, "", ""},
      {"px.corp", true, ftSocks5, false, "px.corp", 1080, "", ""},
      {"HTTP://u%40d:p%3Aw@px:8080/", true, ftSocks5, false, "px", 8080, "u@d", "p:w"},
      {"socks5://s", false, ftSocks5, true, "s", 1080, "", ""},
      {"socks5h://u:p@[::1]:9050", false, ftSocks5, false, "::1", 9050, "u", "p"},
      {"socks4://s:1081", false, ftSocks4, true, "s", 1081, "", ""},
      {"socks4a://id@s", false, ftSocks4a, false, "s", 1080, "id", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Url);
    // The second argument names where the URL came from. It is returned in Source and quoted in
    // error messages.
    const ProxyUrl p = ParseProxyUrl(c.Url, "all_proxy");
    EXPECT_EQ(p.Http, c.Http);
    if (!c.Http) {
      EXPECT_EQ(p.Socks, c.Socks);
      EXPECT_EQ(p.ResolveLocally, c.ResolveLocally);
    }
    EXPECT_EQ(p.Server, c.Server);
    EXPECT_EQ(p.Port, c.Port);
    EXPECT_EQ(p.UserName, c.User);
    EXPECT_EQ(p.Password, c.Password);
    EXPECT_EQ(p.Source, "all_proxy");
  }
  // Refused here are other schemes, a password for SOCKS4, which carries only a user id, a path, a
  // missing host, a port above 65535, and a password that decodes to CR and LF.
  for (const std::string bad : {"https://px", "ftp://px", "socks4://u:s3cret@s", "http://px/path", "http://:80",
                                "http://u:s3cret@px:99999", "http://u:p%0D%0A@px"}) {
    SCOPED_TRACE(bad);
    try {
      ParseProxyUrl(bad, "ftp_proxy");
      ADD_FAILURE() << "accepted";
    } catch (const UsageError& e) {
      // The message has to name the variable, as the user may not know which setting supplied the
      // URL. It must leave out the password, even where the port or the scheme is what is wrong.
      EXPECT_NE(std::string(e.what()).find("ftp_proxy"), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).find("s3cret"), std::string::npos) << e.what();
    }
  }
  // The description keeps the user, drops the password and puts the brackets back around the IPv6
  // address.
  EXPECT_EQ(DescribeProxy(ParseProxyUrl("socks5h://u:secret@[::1]:9050", "all_proxy")),
            "socks5h://u@[::1]:9050 (from all_proxy)");
}

TEST(CliProxy, NoProxyBySuffixAndStar) {
  // Items are separated by commas, blanks or both, and a trailing comma does no harm. An empty
  // list matches no host, and an IPv6 item may stand in brackets while the host has none.
  const struct {
    const char* List;
    const char* Host;
    bool Matches;
  } cases[] = {
      {"example.com", "example.com", true},       {"example.com", "ftp.example.com", true},
      {".example.com", "ftp.example.com", true},  {".example.com", "example.com", true},
      {"example.com", "badexample.com", false},   {"example.com", "example.com.evil", false},
      {"a.org, example.com", "FTP.EXAMPLE.COM", true}, {"a.org b.org", "x.b.org", true},
      {"*", "anything", true},                    {"", "example.com", false},
      {"127.0.0.1", "127.0.0.1", true},           {"127.0.0.1", "127.0.0.10", false},
      {"[::1]", "::1", true},                     {"localhost,", "localhost", true},
  };
  for (const auto& c : cases) EXPECT_EQ(NoProxyMatches(c.List, c.Host), c.Matches) << c.List << " / " << c.Host;
}

// The command line's proxy wins; the environment's comes as curl takes it.
TEST(CliProxy, FromTheEnvironmentUnlessTheCommandLineNamesOne) {
  // Static, so that the lookup without captures can read it. The loop replaces the whole map for
  // each case, and nothing carries over from the one before.
  static std::map<std::string, std::string> gVars;
  const EnvLookup env = [](const char* AName) -> std::optional<std::string> {
    // Uses find because operator[] would insert an empty entry. A variable that is set but empty
    // is thus still told apart from one that is not set.
    const auto it = gVars.find(AName);
    return it == gVars.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  // Used describes the proxy taken from a URL, while FtpProxy and Socks tell what the separate
  // proxy options set. The rows show that naming a proxy by those options keeps the environment's
  // one out.
  struct Case {
    std::map<std::string, std::string> Env;
    std::vector<std::string> Options;
    std::string Url;
    std::string Used;  // DescribeProxy, or "" for none
    TqvFtpProxyType FtpProxy;
    bool Socks;
  };
  const Case cases[] = {
      {{}, {}, "ftp://h/", "", ptNone, false},
      {{{"all_proxy", "socks5h://s:1"}}, {}, "ftp://h/", "socks5h://s:1 (from all_proxy)", ptNone, false},
      {{{"ALL_PROXY", "socks5://s:1"}}, {}, "ftp://h/", "socks5://s:1 (from ALL_PROXY)", ptNone, false},
      {{{"all_proxy", "socks5://a:1"}, {"ftp_proxy", "http://p:2"}}, {}, "ftp://h/", "http://p:2 (from ftp_proxy)",
       ptNone, false},
      {{{"FTP_PROXY", "http://p:2"}}, {}, "ftp://h/", "http://p:2 (from FTP_PROXY)", ptNone, false},
      {{{"ftp_proxy", "http://p:2"}, {"ftps_proxy", "http://q:3"}}, {}, "ftps://h/", "http://q:3 (from ftps_proxy)",
       ptNone, false},
      {{{"all_proxy", "socks5://s:1"}, {"no_proxy", ".corp"}}, {}, "ftp://ftp.corp/", "", ptNone, false},
      {{{"all_proxy", "socks5://s:1"}, {"NO_PROXY", "*"}}, {}, "ftp://h/", "", ptNone, false},
      {{{"all_proxy", "socks5://s:1"}, {"no_proxy", "h"}}, {"--noproxy", "other"}, "ftp://h/",
       "socks5://s:1 (from all_proxy)", ptNone, false},
      {{{"all_proxy", "socks5://s:1"}}, {"-x", "http://x:8"}, "ftp://h/", "http://x:8 (from --proxy)", ptNone, false},
      {{{"all_proxy", "socks5://s:1"}}, {"--http-proxy", "hp"}, "ftp://h/", "", ptHttpConnect, false},
      {{{"ftp_proxy", "http://p:2"}}, {"--socks-server", "ss"}, "ftp://h/", "", ptNone, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Url + " " + (c.Options.empty() ? "" : c.Options[0]));
    gVars = c.Env;
    std::vector<std::string> args = c.Options;
    args.insert(args.end(), {"list", c.Url});
    const Settings s = ParseCommandLine(args, env);
    EXPECT_EQ(s.UrlProxy ? DescribeProxy(*s.UrlProxy) : "", c.Used);
    EXPECT_EQ(s.FtpProxy.Type, c.FtpProxy);
    EXPECT_EQ(s.Socks.Enabled, c.Socks);
    // And on to the client: a CONNECT tunnel or a SOCKS firewall.
    TqvFtp ftp;
    // Nothing connects here. The settings are applied to a client and read back from it.
    ApplySettings(s, ftp);
    if (s.UrlProxy && s.UrlProxy->Http) {
      EXPECT_EQ(ftp.ProxySettings().ProxyType(), ptHttpConnect);
      EXPECT_EQ(ftp.ProxySettings().Server(), s.UrlProxy->Server);
    } else if (s.UrlProxy) {
      EXPECT_EQ(ftp.FirewallSettings().Server(), s.UrlProxy->Server);
      // The two flags are opposites: socks5h has ResolveLocally false and so NeedResolveIP true,
      // socks5 the other way round.
      EXPECT_EQ(ftp.FirewallSettings().NeedResolveIP(), !s.UrlProxy->ResolveLocally);
    }
  }
  gVars = {{"all_proxy", "http://u:pw@p:2"}};
  // A CONNECT tunnel only leads outwards, so the server could not open the data connection of
  // active mode. The proxy from the environment is enough to make --active an error.
  EXPECT_THROW(ParseCommandLine({"--active", "list", "ftp://h/"}, env), UsageError);
  // Here both proxies are named on the command line. Neither gives way to the other, so it is an
  // error.
  EXPECT_THROW(ParseCommandLine({"-x", "socks5://s", "--socks-server", "t", "list", "ftp://h/"}, env), UsageError);
  // The proxy's password is a secret like the others.
  const Settings s = ParseCommandLine({"list", "ftp://h/"}, env);
  // Compares the whole list, so the built-in anonymous password is not counted among the secrets.
  EXPECT_EQ(s.Secrets(), std::vector<std::string>{"pw"});
}

// ---------------------------------------------------------------------------
// Listings

TEST(CliListing, EntriesAsJsonAndColumns) {
  const std::int64_t t = 1714557600;  // 2024-05-01 10:00:00 UTC
  struct Case {
    std::string Line;  // MLSD facts when it has '=', a LIST line otherwise
    std::string Json;
    std::string Long;
  };
  const Case cases[] = {
      {"type=file;size=12;modify=20240501100000; a b.txt",
       R"({"name":"a b.txt","type":"file","size":12,"modified":"2024-05-01T10:00:00Z"})",
       "file  12  2024-05-01 10:00  a b.txt"},
      {"type=dir;modify=20240501100059; sub", R"({"name":"sub","type":"dir","size":0,"modified":"2024-05-01T10:00:59Z"})",
       "dir    0  2024-05-01 10:00  sub"},
      {"type=OS.unix=slink:/etc/passwd;size=11; l",
       R"({"name":"l","type":"link","size":11,"modified":null,"target":"/etc/passwd"})",
       "link  11  -                 l -> /etc/passwd"},
      {"lrwxrwxrwx 1 0 0 9 May 01  2024 ln -> small.txt",
       R"({"name":"ln","type":"link","size":9,"modified":"2024-05-01T00:00:00Z","target":"small.txt"})",
       "link   9  2024-05-01 00:00  ln -> small.txt"},
      // Escapes and other bytes: valid JSON, nothing a terminal obeys.
      {"type=file;size=1; \x1b]0;owned\x07\"\\",
       R"({"name":"\u001B]0;owned\u0007\"\\","type":"file","size":1,"modified":null})",
       "file   1  -                 \x1b]0;owned\x07\"\\"},
      {"type=file;size=1; caf\xE9\xC2\x9B\xC3\xBC", R"({"name":"caf\u00E9\u009B)" "\xC3\xBC" R"(","type":"file","size":1,"modified":null})",
       "file   1  -                 caf\xE9\xC2\x9B\xC3\xBC"},
  };
  std::vector<ListEntry> entries;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Line);
    std::optional<ListEntry> e;
    // The test for "->" keeps a LIST line of a link with a '=' in its name from being taken for
    // MLSD facts.
    if (c.Line.find('=') != std::string::npos && c.Line.find("->") == std::string::npos) {
      TqvFtpMlsdFileInfo info;
      ASSERT_EQ(ParseMlsdLine(c.Line, info), mkEntry);
      e = EntryOf(info);
    } else {
      TqvFtpFileInfo info;
      info.Parse(c.Line);
      e = EntryOf(info);
    }
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(JsonLine(*e), c.Json);
    entries.push_back(*e);
    // An entry printed alone has a size column of its own width, so only the first six characters,
    // the padded type and two blanks, can be compared at this point.
    EXPECT_EQ(LongLines({*e}).at(0).substr(0, 6), c.Long.substr(0, 6));
  }
  // Aligned over all entries: the widest size sets the column.
  const std::vector<std::string> lines = LongLines(entries);
  ASSERT_EQ(lines.size(), entries.size());
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], cases[i].Long);
  // An info object into which no line was parsed gives no entry.
  EXPECT_FALSE(EntryOf(TqvFtpFileInfo()).has_value());
  EXPECT_EQ(IsoTime(t), "2024-05-01T10:00:00Z");
}

TEST(CliListing, ShellPatterns) {
  const struct {
    const char* Pattern;
    const char* Name;
    bool Matches;
  } cases[] = {
      {"*.iso", "a.iso", true},      {"*.iso", "a.iso.part", false}, {"*.iso", ".hidden.iso", false},
      {"f?.dat", "f1.dat", true},    {"f?.dat", "f10.dat", false},   {"f[0-4].dat", "f3.dat", true},
      {"f[!0-4].dat", "f3.dat", false}, {"f[!0-4].dat", "f7.dat", true}, {"*", "a b", true},
      // A '[' that no ']' closes is itself.
      {"c1[31m-x", "c1[31m-x", true}, {"c1[31m-x", "c13-x", false}, {"c1[31]m", "c13m", true},
  };
  for (const auto& c : cases) EXPECT_EQ(GlobMatches(c.Pattern, c.Name), c.Matches) << c.Pattern << " " << c.Name;
  EXPECT_TRUE(HasGlob("a*"));
  EXPECT_TRUE(HasGlob("a[1]"));
  EXPECT_FALSE(HasGlob("plain name.txt"));
}

// ---------------------------------------------------------------------------
// The sink of streams and ranges

TEST(CliSink, CountsPositionsAndEndsAtItsLimit) {
  TqvMemoryStream inner;
  int limits = 0;
  // No descriptor (-1), so the bytes go to inner. The sink starts at position 100 and takes 5
  // bytes, then calls the function.
  SinkStream sink(-1, &inner, 100, 5, [&] { ++limits; });
  EXPECT_EQ(sink.Position(), 100);
  sink.SetPosition(100);  // where the transfer restarts: allowed
  // Any position but the current one is refused, as bytes passed on cannot be taken back.
  EXPECT_THROW(sink.SetPosition(0), EqvFileStreamError);
  EXPECT_THROW(sink.Seek(1, soCurrent), EqvFileStreamError);
  EXPECT_EQ(sink.Write("abc", 3), 3);
  EXPECT_EQ(limits, 0);
  // Three of the five bytes are used up, so only "de" reaches inner. The full count is still
  // returned, because a caller would take less for a failed write.
  EXPECT_EQ(sink.Write("defgh", 5), 5);  // past the limit: dropped, yet taken
  EXPECT_EQ(limits, 1);
  EXPECT_EQ(sink.Write("ij", 2), 2);
  // Reaching the limit is reported once, not at each write after it.
  EXPECT_EQ(limits, 1);
  EXPECT_EQ(inner.DataString(), "abcde");
  // Counts the bytes passed on, not the ten offered. The position follows from it: 100 + 5.
  EXPECT_EQ(sink.Count(), 5);
  EXPECT_TRUE(sink.LimitReached());
  EXPECT_EQ(sink.Position(), 105);

  // A pipe: written in order, never sought.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  SinkStream pipeSink(fds[1], nullptr, 0);
  pipeSink.SetPosition(0);
  EXPECT_EQ(pipeSink.Write("xyz", 3), 3);
  EXPECT_FALSE(pipeSink.LimitReached());
  char got[4] = {};
  EXPECT_EQ(read(fds[0], got, 3), 3);
  EXPECT_STREQ(got, "xyz");
  close(fds[0]);
  // The reader gone: a local failure, not a crash (SIGPIPE ignored here).
  std::signal(SIGPIPE, SIG_IGN);
  EXPECT_THROW(pipeSink.Write("more", 4), EqvFileStreamError);
  close(fds[1]);
  EXPECT_TRUE(IsStreamTarget("-"));
  EXPECT_TRUE(IsStreamTarget("/dev/null"));
  // Neither a directory nor a name that does not exist counts as a stream.
  EXPECT_FALSE(IsStreamTarget(::testing::TempDir()));
  EXPECT_FALSE(IsStreamTarget(::testing::TempDir() + "/qv_cli_no_such_file"));
}

// The rows form one chain, from weakest to worst: ok, unsafe name, other, remote changed, refused,
// local file, transport, certificate. A new code needs its place in it.
TEST(CliFailure, TheWorstOfSeveral) {
  const struct {
    ExitCode A, B, Worst;
  } cases[] = {
      {ExitOk, ExitOk, ExitOk},
      {ExitOk, ExitUnsafeName, ExitUnsafeName},
      {ExitUnsafeName, ExitRefused, ExitRefused},
      {ExitRefused, ExitLocalFile, ExitLocalFile},
      {ExitTransport, ExitLocalFile, ExitTransport},
      {ExitCertificate, ExitTransport, ExitCertificate},
      {ExitRemoteChanged, ExitRefused, ExitRefused},
      {ExitOther, ExitRemoteChanged, ExitRemoteChanged},
      {ExitUnsafeName, ExitOther, ExitOther},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WorstExit(c.A, c.B), c.Worst) << c.A << " " << c.B;
    // Checks the swapped arguments too, so the result does not depend on which failure came first.
    EXPECT_EQ(WorstExit(c.B, c.A), c.Worst) << c.B << " " << c.A;
  }
}

// ---------------------------------------------------------------------------
// One table for --help, the man page and the completion

TEST(CliHelp, TheParserTheHelpTheManPageAndTheCompletionNameTheSameOptions) {
  // Sets, so order does not matter. Their equality works both ways: an option the parser takes but
  // the help omits fails just as one that is only in the help.
  std::set<std::string> parsed;
  for (const std::string& n : OptionNames()) parsed.insert(n);
  std::set<std::string> helped;
  for (const HelpOptionName& n : HelpOptionNames()) helped.insert(n.Name);
  EXPECT_EQ(parsed, helped);
  const std::string help = UsageText();
  const std::string man = ManPage("9.9");
  const std::string completion = BashCompletion();
  // The words offered after a '-'.
  const std::size_t optionsAt = completion.find("compgen -W '", completion.find("$cur == -*"));
  ASSERT_NE(optionsAt, std::string::npos);
  const std::size_t optionsEnd = completion.find('\'', optionsAt + 12);
  // 12 is the length of the search text "compgen -W '". The blanks added at both ends let whole
  // words be searched: " --tls " is not found inside " --tls-versions ".
  const std::string offered = " " + completion.substr(optionsAt + 12, optionsEnd - optionsAt - 12) + " ";
  // The man page writes each dash as \-, so --tls is searched for as \-\-tls.
  auto roff = [](std::string AText) {
    std::string out;
    for (char c : AText) out += c == '-' ? std::string("\\-") : std::string(1, c);
    return out;
  };
  for (const HelpOptionName& n : HelpOptionNames()) {
    SCOPED_TRACE(n.Name);
    EXPECT_NE(help.find(n.Name), std::string::npos);
    EXPECT_NE(man.find("\\fB" + roff(n.Name) + "\\fR"), std::string::npos);
    EXPECT_NE(offered.find(" " + n.Name + " "), std::string::npos);
  }
  for (const std::string& c : HelpCommandNames()) {
    SCOPED_TRACE(c);
    EXPECT_NE(help.find("\n  " + c + " "), std::string::npos);
    EXPECT_NE(man.find("\\fB" + c + "\\fR"), std::string::npos);
    EXPECT_NE(completion.find(c), std::string::npos);
  }
  // The values the completion offers are the ones the parser takes.
  for (const HelpOptionName& n : HelpOptionNames()) {
    // Choices holds words separated by blanks. For an option without choices it is empty and the
    // loop does not run.
    std::istringstream words(n.Choices);
    for (std::string w; words >> w;) {
      SCOPED_TRACE(n.Name + " " + w);
      std::vector<std::string> args = {n.Name, w, "list", "ftp://h/"};
      // Some options are refused without the one they depend on. These lines add it, so that a
      // failure below can only come from the value itself.
      if (n.Name == "--data-protection") args.insert(args.begin(), {"--tls", "explicit"});
      if (n.Name == "--socks") args.insert(args.begin(), {"--socks-server", "s"});
      if (n.Name == "--ftp-proxy-type" && w != "none" && w != "transparent") args.insert(args.begin(), {"--ftp-proxy", "p"});
      EXPECT_NO_THROW(ParseCommandLine(args, nullptr));
    }
  }
  // Every exit code the help lists is one RunCommand can give, and the man
  // page names the version it was made for.
  for (int code = ExitOk; code <= ExitUnsafeName; ++code)
    EXPECT_NE(help.find("\n  " + std::to_string(code) + "  "), std::string::npos) << code;
  EXPECT_NE(man.find(".TH PORTULAN-FTP 1 \"\" \"portulan-ftp 9.9\""), std::string::npos);
  // No line of the man page starts with a control character by accident.
  std::istringstream lines(man);
  // In roff a line that starts with an apostrophe is a control line, like one with a dot. Dots
  // cannot be checked this way, as the real macros start with them.
  for (std::string line; std::getline(lines, line);)
    if (!line.empty() && line[0] == '\'') ADD_FAILURE() << line;
}

// The files the build made are the table's, as installed.
TEST(CliHelp, TheBuiltManPageAndCompletionAreTheTables) {
  // Both paths are macros defined outside this source. Files left over from an older table differ
  // from the freshly generated text and fail here.
  EXPECT_EQ(ReadText(PORTULAN_FTP_MAN_PAGE), ManPage(PortulanVersion()));
  EXPECT_EQ(ReadText(PORTULAN_FTP_COMPLETION), BashCompletion());
}

}  // namespace
