/*
 * Holds one table of commands, options, environment variables, files, exit codes and examples, and
 * turns it into the three texts that must agree: the terminal help, the roff man page and a bash
 * completion script. MakeHelp builds the table, Help keeps the one shared copy, and the output
 * functions read it through Help. HelpText lays rows out in two columns, while ManPage escapes and
 * marks up the same rows. BashCompletion goes a step further: it reads option names and their
 * values back out of the left columns through HelpOptionNames, so the wording and spacing of those
 * columns is input to a parser as well as text for a reader.
 */
#include "cli/qvCliHelp.h"

#include <algorithm>
#include <set>

#include "ftp/qvFtpUtils.h"

namespace qv::cli {

namespace {

// "none, usersite, ..., httpconnect": every type but the custom one, whose
// login only a program can supply.
std::string ProxyTypes(const char* ASeparator) {
  // The separator goes in front of each name but the first, so the list has none at its end.
  // MakeHelp asks for ", " for the sentence people read and for " " for the row's Choices, which
  // the completion script hands to compgen -W as separate words.
  std::string list;
  for (const TqvFtpProxyTypeName& entry : FtpProxyTypeNames())
    if (entry.Type != ptCustomProxy) list += (list.empty() ? "" : ASeparator) + std::string(entry.Name);
  return list;
}

// A row is its left column, its description and, for some options, the values to choose from,
// separated by blanks. The helpers below split the left column at blanks, so a change of layout
// there also changes the man page's fonts and the completion.
HelpDocument MakeHelp() {
  HelpDocument d;
  d.Summary = "FTP and FTPS transfers, listings and file operations from the command line";
  // The first word of each left column is the command's name for HelpCommandNames. A name may
  // stand in several rows, as get and put do. Brackets mark what may be left out, and RoffLeft
  // sets a word that starts with one in the plain font.
  d.Commands = {
      {"list [--names|--long|--json] URL/",
       "the folder's listing: the server's lines, the names, aligned columns (type, size, UTC time, name) or one "
       "JSON object a line"},
      {"get URL... [-o FILE|DIR/|-]",
       "downloads files; a name with *, ? or [...] is matched against the folder's listing (one that matches "
       "nothing is taken as it is)"},
      {"get -r URL/ DIR", "mirrors the remote folder's contents into DIR, which is made"},
      {"put FILE... URL[/]", "uploads files; an address ending in / keeps their names"},
      {"put -r DIR URL/", "mirrors DIR's contents into the remote folder, which is made"},
      {"pwd URL/", "the server's current folder after the login"},
      {"mkdir URL...", "makes folders (MKD)"},
      {"rmdir URL...", "removes empty folders (RMD)"},
      {"rm URL...", "removes files (DELE)"},
      {"mv URL URL", "renames a file or folder on one server (RNFR, RNTO)"},
      {"size URL...", "the size of files in bytes (SIZE)"},
      {"mtime URL...", "the modification time of files, UTC, ISO 8601 (MDTM, else MLST)"},
  };
  // One string is one paragraph. The text carries no line breaks of its own: Paragraph wraps it
  // for the terminal and roff fills it in the man page.
  d.Description = {
      "An address is ftp://[USER[:PASSWORD]@]HOST[:PORT]/PATH, or ftps:// for implicit TLS (port 990 unless "
      "given). User, password and path are percent-decoded (%40 = '@', %2F = '/'); a path starting with %2F is "
      "absolute, otherwise it is relative to the login folder. An IPv6 address goes in brackets: "
      "ftp://[2001:db8::21]/pub/.",
      "Several addresses in one run share one session per server. A file that fails does not stop the others; "
      "each failure is named on stderr and the exit code is that of the worst.",
      "-o - and outputs that cannot seek (a pipe, /dev/null, /dev/stdout) receive the data as a stream; the bytes "
      "counted tell whether it is complete. Files otherwise get the remote file's modification time.",
      "Proxies come from the command line, else from the environment as curl reads it: ftp_proxy (ftps_proxy for "
      "ftps:// addresses), else all_proxy, with http://, socks4://, socks4a://, socks5:// or socks5h:// URLs "
      "(default port 1080); no_proxy names the hosts that go without one.",
  };
  const std::string types = ProxyTypes(", ");
  // NamesOf parses these left columns. Option names in a row share the next word that is not an
  // option, so "-u, --user USER" gives both names the value USER, while "--key FILE,
  // --cert-password PASSWORD" gives each its own. The four blanks before a long name without a
  // short one line it up with those after "-u, ". The word for the value matters too: one
  // containing FILE or DIR makes BashCompletion offer files or folders, unless the row has
  // choices.
  d.Options = {
      {"Login",
       {
           {"-u, --user USER", "user name (default: the address's, else the .netrc's with --netrc, else anonymous)"},
           {"    --password PASSWORD",
            "password; taken from --password, else the address, else PORTULAN_PASSWORD (which keeps it off the "
            "command line), else the .netrc with --netrc"},
           {"    --account ACCT", "the account for servers that answer the password with 332 (ACCT)"},
           {"    --netrc",
            "user, password and account from ~/.netrc (its machine entry, else its default entry) where the "
            "command line and the address give none; a .netrc that others may read is ignored with a warning"},
           {"    --netrc-file FILE", "as --netrc, with FILE"},
       }},
      {"Transfer",
       {
           {"    --active", "active mode (PORT); passive (PASV) is the default"},
           {"    --passive", "passive mode"},
           {"    --extended", "EPSV/EPRT also over IPv4 (servers behind NAT); over IPv6 they are always used"},
           {"    --data-ports LO-HI", "local ports for active data connections"},
           {"    --data-host HOST", "the address PORT announces (NAT)"},
           {"    --ascii", "ASCII transfers"},
           {"    --binary", "binary transfers (the default)"},
           {"-o, --output FILE|DIR/|-",
            "get: the local file (default: the remote name), the folder for several files (ending in /), or - for "
            "stdout"},
           {"    --resume",
            "get: continue a partial local file (REST), unless the remote file is newer than it; put: continue "
            "the remote file (REST + STOR, else APPE); -r: continue partial files"},
           {"    --force-resume", "get: --resume also when the remote file is newer"},
           {"    --range START-END", "get: only bytes START to END (START-: to the end) of one file"},
           {"-r, --recursive", "get and put: whole folders (a mirror)"},
           {"    --parallel N", "sessions at once for -r and several files (1 to 16, default 1)"},
           {"    --newer", "-r: skip files whose size and time already match (MLSD, MDTM when offered)"},
           {"    --follow-links", "-r: follow symbolic links (default: skipped)"},
           {"    --globoff", "get: *, ? and [ in names are plain characters"},
           {"    --timeout MS", "reply and data time-out"},
           {"    --connect-timeout MS", "connect time-out"},
           {"    --batch-size BYTES", "socket read/write size (default 256 KiB)"},
           {"    --limit-rate BITS", "bits per second, k/M/G suffixes (1000s)"},
           {"    --max-time SECONDS", "the whole run at most this long (fractions such as 2.5 allowed); off by default"},
           {"    --speed-limit BYTES",
            "a transfer slower than BYTES per second over --speed-time fails (default time 30 s)"},
           {"    --speed-time SECONDS", "the period of --speed-limit (default speed 1 byte/s); both off by default"},
       }},
      {"Listing",
       {
           {"    --names", "list: names only (NLST) instead of LIST lines"},
           {"    --long", "list: the parsed entries as columns: type, size, UTC time, name (MLSD when offered)"},
           {"    --json",
            "list: one JSON object a line and entry: name, type (file, dir, link), size, modified (ISO 8601 UTC), "
            "target for links"},
       }},
      {"Proxy URLs",
       {
           {"-x, --proxy URL",
            "http://[USER:PASSWORD@]HOST[:PORT] (a CONNECT tunnel), socks4://, socks4a://, socks5:// or "
            "socks5h:// (the proxy resolves); default port 1080; replaces the environment's proxy"},
           {"    --noproxy LIST", "hosts that go without the proxy (host suffixes, * for all), instead of no_proxy"},
       }},
      {"HTTP proxy (CONNECT tunnels; passive mode only)",
       {
           {"    --http-proxy HOST[:PORT]",
            "the proxy (default port 8080); the same as --ftp-proxy-type httpconnect --ftp-proxy HOST[:PORT]"},
           {"    --http-proxy-user USER, --http-proxy-password PASSWORD",
            "Basic, Digest, NTLM or Negotiate authentication (also PORTULAN_HTTP_PROXY_PASSWORD)"},
       }},
      {"FTP proxy",
       {
           {"    --ftp-proxy-type TYPE", types + " (an HTTP proxy, as --http-proxy)", ProxyTypes(" ")},
           {"    --ftp-proxy HOST[:PORT], --ftp-proxy-port PORT", "the FTP proxy"},
           {"    --ftp-proxy-user USER, --ftp-proxy-password PASSWORD",
            "(also PORTULAN_FTP_PROXY_PASSWORD; with account: the account sent with ACCT)"},
       }},
      {"SOCKS firewall",
       {
           {"    --socks 4|4a|5", "version (default 5)", "4 4a 5"},
           {"    --socks-server HOST[:PORT], --socks-port PORT", "the firewall (default port 1080)"},
           {"    --socks-user USER, --socks-password PASSWORD", "(also PORTULAN_SOCKS_PASSWORD)"},
           {"    --socks-resolve-locally",
            "resolve the FTP server here and hand the firewall the address (default: the firewall resolves)"},
       }},
      {"TLS (FTPS)",
       {
           {"    --tls MODE",
            "explicit: AUTH TLS after the greeting; implicit: TLS from the first byte (default port 990, as "
            "ftps://); auto: explicit on port 21, implicit on others; none (the default)",
            "explicit implicit auto none"},
           {"    --data-protection on|off",
            "listings and files encrypted (PROT P, the default with --tls) or in clear (PROT C)", "on off"},
           {"    --tls-versions LIST", "versions to offer, e.g. 1.2,1.3 (default: the system's range)"},
           {"    --ca-file FILE", "also trust the CA certificates (PEM) in FILE"},
           {"    --insecure-accept-certificate",
            "go on when the server's certificate fails verification (a warning names it); without it the failure "
            "ends the command"},
           {"    --trust-on-first-use",
            "accept a server certificate that fails verification the first time it is seen, and remember it in "
            "the trusted certificates (a note names its SHA-256); a remembered one is accepted without options, "
            "another one than remembered is refused even with --insecure-accept-certificate"},
           {"    --cert FILE", "client certificate: PEM (its key in FILE or in --key FILE) or PKCS#12 (.p12, .pfx)"},
           {"    --key FILE, --cert-password PASSWORD", "(the password also from PORTULAN_CERT_PASSWORD)"},
       }},
      {"Output",
       {
           {"-s, --silent", "no progress, no warnings (errors still); -sv shows the trace"},
           {"-q, --quiet", "no progress bar, no warnings (not with --verbose)"},
           {"-v, --verbose", "protocol trace on stderr (passwords masked), and the proxy used"},
           {"-h, --help", "this text"},
           {"    --version", "the version of portulan-ftp and its library"},
       }},
  };
  // These left columns are names rather than options, so ManPage sets them bold as a whole instead
  // of passing them through RoffLeft, which would make them italic.
  d.Environment = {
      {"PORTULAN_PASSWORD", "the login password when neither --password nor the address gives one"},
      {"PORTULAN_HTTP_PROXY_PASSWORD", "the HTTP proxy's password"},
      {"PORTULAN_FTP_PROXY_PASSWORD", "the FTP proxy's password"},
      {"PORTULAN_SOCKS_PASSWORD", "the SOCKS firewall's password"},
      {"PORTULAN_CERT_PASSWORD", "the client certificate's password"},
      {"ftp_proxy, ftps_proxy", "the proxy URL for ftp:// and ftps:// addresses (also in upper case)"},
      {"all_proxy, ALL_PROXY", "the proxy URL for both"},
      {"no_proxy, NO_PROXY", "hosts that go without the proxy"},
      {"HOME", "where ~/.netrc is"},
      {"XDG_CONFIG_HOME", "where the trusted certificates are (default ~/.config)"},
  };
  d.Files = {{"~/.netrc", "logins for --netrc: machine HOST login USER password PASSWORD [account ACCT]"},
             {"$XDG_CONFIG_HOME/portulan/trusted-certificates",
              "server certificates trusted although they fail verification, shared with the window: one line "
              "\"host:port SHA-256\" each"}};
  // The numbers are typed here as text and have to match the ExitCode enum in qvCliCommands.h, and
  // the last row has to match the order described at WorstExit; nothing in this function ties them
  // together. That last row has an empty left column, which HelpText and ManPage take as the sign
  // to print it as a paragraph.
  d.ExitCodes = {
      {"0", "success"},
      {"1", "other failure"},
      {"2", "usage: a command line that cannot be run"},
      {"3", "connection or transport: unreachable, refused, time-out, SOCKS, lost, a transfer cut short"},
      {"4", "the server refused: a reply code (530 login, 550 file, ...)"},
      {"5", "local file: cannot open, read or write it (the trusted certificates too)"},
      {"6", "the server's TLS certificate failed verification, or is not the one remembered"},
      {"7", "--resume: the remote file changed after the partial local file"},
      {"8", "names from a listing that would leave the target folder were skipped (the rest is done)"},
      {"", "With several files the worst counts, in this order: 6, 3, 5, 4, 7, 1, 8."},
  };
  // ManPage prints these line by line without filling; HelpText leaves them out.
  d.Examples = {
      "portulan-ftp list --long ftp://user@host/pub/",
      "portulan-ftp get -o downloads/ 'ftp://host/pub/*.iso'",
      "portulan-ftp get ftp://host/pub/data.tar -o - | tar x",
      "portulan-ftp get -r --parallel 4 ftp://user@host/site/ site",
      "portulan-ftp put -r site ftp://user@host/site/",
      "portulan-ftp --tls explicit --ca-file server-ca.pem get ftp://user@host/pub/file.bin",
  };
  return d;
}

// AText in the help's description column: words wrapped into lines of at
// most 79 characters from column AIndent + 1 on; the first line goes on from
// AColumn.
std::string Wrapped(const std::string& AText, std::size_t AColumn, std::size_t AIndent = 29) {
  // AColumn counts the characters already on the line. The calls here pass the same number for
  // both columns, so the first word follows the caller's padding without an extra blank.
  const std::size_t kIndent = AIndent;
  constexpr std::size_t kWidth = 79;
  std::string out;
  std::size_t column = AColumn;
  // At the last word find returns npos, which min turns into the text's size; start then becomes
  // size + 1 and the loop ends. An empty text returns an empty string.
  for (std::size_t start = 0; start < AText.size();) {
    const std::size_t end = std::min(AText.find(' ', start), AText.size());
    const std::size_t length = end - start;
    // A column beyond the indent means the line already holds a word. The 1 is the blank before
    // the next one: at column 70 a word of 8 characters still fits (70 + 1 + 8 = 79), one of 9
    // starts a new line. A word too long for a whole line is not split; it stands alone and runs
    // past the edge.
    if (column > kIndent && column + 1 + length > kWidth) {
      out += '\n' + std::string(kIndent, ' ');
      column = kIndent;
    } else if (column > kIndent) {
      out += ' ';
      ++column;
    }
    out.append(AText, start, length);
    column += length;
    start = end + 1;
  }
  return out;
}

// A paragraph wrapped at 79 columns.
std::string Paragraph(const std::string& AText) {
  std::string out;
  // The same wrapping as in Wrapped without an indent: column 0 stands for a line without a word,
  // which gets neither a break nor a blank in front.
  std::size_t column = 0;
  for (std::size_t start = 0; start < AText.size();) {
    const std::size_t end = std::min(AText.find(' ', start), AText.size());
    const std::size_t length = end - start;
    if (column > 0 && column + 1 + length > 79) {
      out += '\n';
      column = 0;
    } else if (column > 0) {
      out += ' ';
      ++column;
    }
    out.append(AText, start, length);
    column += length;
    start = end + 1;
  }
  // The closing newline belongs to the result, so a caller adds one more only where it wants an
  // empty line after the paragraph.
  return out + "\n";
}

// Sets rows in two columns, with the descriptions starting after 29 characters. That 29 is also
// the default indent of Wrapped, so both have to change together or continuation lines no longer
// line up.
std::string Rows(const std::vector<HelpRow>& ARows, const std::string& AIndent) {
  std::string out;
  for (const HelpRow& row : ARows) {
    std::string left = AIndent + row.Left;
    // The 2 keeps at least two blanks between the columns. With the indent of two, "
    // --ftp-proxy-type TYPE" is 27 characters and just fits (27 + 2 = 29); "
    // --socks-resolve-locally" is 29, so it gets a line to itself and its description starts on
    // the next one.
    if (left.size() + 2 > 29) {
      out += left + "\n" + std::string(29, ' ');
    } else {
      // Pads with blanks up to the description column; the test above has made sure that this
      // never cuts the text.
      left.resize(29, ' ');
      out += left;
    }
    out += Wrapped(row.Text, 29) + "\n";
  }
  return out;
}

// roff text: backslashes and dashes escaped, no line starting with a
// control character.
std::string Roff(const std::string& AText) {
  // \e prints a backslash, and \- prints a real minus sign where a bare dash may come out as a
  // hyphen, which would spoil options copied from the page.
  std::string out;
  for (char c : AText) {
    if (c == '\\')
      out += "\\e";
    else if (c == '-')
      out += "\\-";
    else
      out += c;
  }
  // \& prints nothing but keeps a leading dot or apostrophe from being read as a roff request. It
  // goes in after the loop, which would otherwise escape its backslash. Only the start is guarded,
  // so AText has to be a single line.
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

// A lone "-", which stands for stdout, is not an option; "-r" and "--user" are.
bool IsOptionWord(const std::string& AWord) { return AWord.size() > 1 && AWord[0] == '-' && AWord != "-"; }

// "-u, --user USER" as bold names and italic values; "get URL..." as a bold
// command and italic arguments.
std::string RoffLeft(const std::string& ALeft, bool ACommand) {
  // Words are handled one at a time and joined again with single blanks. As a command, "list
  // [--names|--long|--json] URL/" becomes a bold list, the bracketed word in the plain font and an
  // italic URL/.
  std::string out;
  std::size_t start = 0;
  bool first = true;
  while (start < ALeft.size()) {
    const std::size_t end = std::min(ALeft.find(' ', start), ALeft.size());
    std::string word = ALeft.substr(start, end - start);
    start = end + 1;
    if (word.empty()) continue;
    std::string tail;
    // The comma is taken off first and put back after the font is reset, so it is printed in the
    // plain font.
    if (word.back() == ',') {
      word.pop_back();
      tail = ",";
    }
    if (!out.empty()) out += ' ';
    // The first word counts as a name only in a command row; in an option row the leading dash
    // decides. The -r of "get -r URL/ DIR" is therefore bold as well, next to the bold get.
    const bool bold = IsOptionWord(word) || (ACommand && first) || word.front() == '[';
    if (word.front() == '[' && ACommand) {
      out += Roff(word) + tail;  // [--names|--long|--json], [-o FILE|DIR/|-]
    } else {
      out += (bold ? "\\fB" : "\\fI") + Roff(word) + "\\fR" + tail;
    }
    first = false;
  }
  return out;
}

// Each row becomes a .TP item: the line after .TP is the tag, the one after that the indented
// text. APlainLeft takes precedence over ACommands and sets the whole left column in bold.
std::string ManRows(const std::vector<HelpRow>& ARows, bool ACommands, bool APlainLeft) {
  std::string out;
  for (const HelpRow& row : ARows) {
    std::string left = row.Left;
    // Removes the blanks that only serve the terminal's columns; in roff a line with leading
    // blanks would break the layout. For a left column of blanks alone the position is npos and
    // everything is erased.
    left.erase(0, left.find_first_not_of(' '));
    out += ".TP\n" + (APlainLeft ? "\\fB" + Roff(left) + "\\fR" : RoffLeft(left, ACommands)) + "\n" +
           Roff(row.Text) + "\n";
  }
  return out;
}

// The words of a left column: names, and the value that follows them.
std::vector<HelpOptionName> NamesOf(const HelpRow& ARow) {
  std::vector<HelpOptionName> out;
  // Indexes into out of the names still waiting for a value. They stay valid when push_back moves
  // the elements, which pointers would not.
  std::vector<std::size_t> pending;
  std::size_t start = 0;
  while (start < ARow.Left.size()) {
    const std::size_t end = std::min(ARow.Left.find(' ', start), ARow.Left.size());
    std::string word = ARow.Left.substr(start, end - start);
    start = end + 1;
    // Without this the value in "--socks-user USER, --socks-password PASSWORD" would be read as
    // "USER,".
    if (!word.empty() && word.back() == ',') word.pop_back();
    if (word.empty()) continue;
    if (IsOptionWord(word)) {
      pending.push_back(out.size());
      // A name starts with an empty value and keeps it when no value word follows; BashCompletion
      // takes that to mean a plain switch.
      out.push_back({word, "", ""});
      continue;
    }
    for (std::size_t i : pending) {
      out[i].Value = word;
      out[i].Choices = ARow.Choices;
      // A value such as 4|4a|5 would give the choices "4 4a 5" even if its row named none. The
      // test for a slash leaves out FILE|DIR/|-, whose parts are kinds of path and not words to
      // type.
      if (out[i].Choices.empty() && word.find('|') != std::string::npos && word.find('/') == std::string::npos) {
        std::string choices = word;
        std::replace(choices.begin(), choices.end(), '|', ' ');
        out[i].Choices = choices;
      }
    }
    // A value ends the group, so the next option name in the row starts a new one with a value of
    // its own.
    pending.clear();
  }
  return out;
}

}  // namespace

// The table is built on the first call, which C++ makes safe between threads, and then stays
// unchanged; the reference is valid until the program ends.
const HelpDocument& Help() {
  static const HelpDocument help = MakeHelp();
  return help;
}

// The usage line, then the parts of the table in the order a reader needs them. Each paragraph of
// the description is followed by an empty line, while the option sections follow one another
// directly under their titles.
std::string HelpText() {
  const HelpDocument& d = Help();
  std::string out = "Usage: portulan-ftp [OPTIONS] COMMAND ADDRESS...\n\nCommands\n" + Rows(d.Commands, "  ") + "\n";
  for (const std::string& p : d.Description) out += Paragraph(p) + "\n";
  for (const HelpSection& s : d.Options) out += s.Title + "\n" + Rows(s.Rows, "  ");
  out += "\nEnvironment\n" + Rows(d.Environment, "  ");
  out += "\nFiles\n" + Rows(d.Files, "  ");
  out += "\nExit codes\n";
  // Codes have a narrower layout than Rows gives: two blanks, one digit and two blanks make 5
  // characters, hence the 5 for both the column and the indent. A code of two digits would need
  // other numbers here.
  for (const HelpRow& row : d.ExitCodes)
    out += row.Left.empty() ? Paragraph(row.Text) : "  " + row.Left + "  " + Wrapped(row.Text, 5, 5) + "\n";
  return out;
}

// Builds the page from the same table as HelpText. Text from the table passes through Roff or
// RoffLeft before it is put between requests; the literals here are roff already, with their
// dashes escaped by hand. A request is recognised only at the start of a line, so each piece has
// to end with a newline.
std::string ManPage(const std::string& AVersion) {
  const HelpDocument& d = Help();
  std::string out = ".\\\" Made by portulan-ftp-docs from the table that --help prints.\n";
  out += ".TH PORTULAN-FTP 1 \"\" \"portulan-ftp " + Roff(AVersion) + "\" \"User Commands\"\n";
  out += ".SH NAME\nportulan\\-ftp \\- " + Roff(d.Summary) + "\n.SH SYNOPSIS\n";
  // .br puts each form of a command on its own line; without it roff would fill them into one
  // paragraph.
  for (const HelpRow& c : d.Commands)
    out += ".br\n\\fBportulan\\-ftp\\fR [\\fIOPTIONS\\fR] " + RoffLeft(c.Left, true) + "\n";
  out += ".SH DESCRIPTION\n";
  for (const std::string& p : d.Description) out += ".PP\n" + Roff(p) + "\n";
  out += ".SH COMMANDS\n" + ManRows(d.Commands, true, false);
  out += ".SH OPTIONS\n";
  for (const HelpSection& s : d.Options) out += ".SS " + Roff(s.Title) + "\n" + ManRows(s.Rows, false, false);
  out += ".SH ENVIRONMENT\n" + ManRows(d.Environment, false, true);
  out += ".SH FILES\n" + ManRows(d.Files, false, true);
  out += ".SH EXIT STATUS\n";
  // The code itself needs no escaping because it is only a digit.
  for (const HelpRow& row : d.ExitCodes)
    out += row.Left.empty() ? ".PP\n" + Roff(row.Text) + "\n" : ".TP\n\\fB" + row.Left + "\\fR\n" + Roff(row.Text) + "\n";
  out += ".SH EXAMPLES\n";
  // .nf turns filling off so that a command line keeps its own line, and .fi turns it on again for
  // what follows.
  for (const std::string& e : d.Examples) out += ".PP\n.nf\n" + Roff(e) + "\n.fi\n";
  return out;
}

// Lists the names in table order, short and long forms as separate entries with the same value.
// The vector from NamesOf lives until its loop is over, so its elements can be moved out.
std::vector<HelpOptionName> HelpOptionNames() {
  std::vector<HelpOptionName> out;
  for (const HelpSection& s : Help().Options)
    for (const HelpRow& row : s.Rows)
      for (HelpOptionName& n : NamesOf(row)) out.push_back(std::move(n));
  return out;
}

std::vector<std::string> HelpCommandNames() {
  std::vector<std::string> out;
  for (const HelpRow& c : Help().Commands) {
    const std::string word = c.Left.substr(0, c.Left.find(' '));
    // Keeps the first of several rows with the same name, so "get URL..." and "get -r URL/ DIR"
    // give one get. The linear search preserves the table's order.
    if (std::find(out.begin(), out.end(), word) == out.end()) out.push_back(word);
  }
  return out;
}

// Writes a bash function that looks first at the word before the cursor, to complete an option's
// value, then at a leading dash, to offer option names, and otherwise offers commands or, once a
// command is there, files. The word lists stand between single quotes in the script, so names and
// choices must not contain a single quote.
std::string BashCompletion() {
  std::string commands, options, files, dirs, cases, skipped;
  for (const std::string& c : HelpCommandNames()) commands += (commands.empty() ? "" : " ") + c;
  std::set<std::string> valued;
  for (const HelpOptionName& n : HelpOptionNames()) {
    options += (options.empty() ? "" : " ") + n.Name;
    if (n.Value.empty()) continue;
    // Each option with a value goes in here whatever its kind. The script's search for the command
    // uses the list to step over the value too: in "--user bob get" it skips bob and finds get.
    // This pattern has to come before the general -*, since case takes the first match.
    skipped += (skipped.empty() ? "" : "|") + n.Name;
    // The order of the tests decides: choices win over the kind of value, and FILE over DIR. So
    // -o, with FILE|DIR/|-, is completed with compgen -f, which offers folders as well as files.
    if (!n.Choices.empty())
      cases += "    " + n.Name + ") COMPREPLY=($(compgen -W '" + n.Choices + "' -- \"$cur\")); return ;;\n";
    else if (n.Value.find("FILE") != std::string::npos)
      files += (files.empty() ? "" : "|") + n.Name;
    else if (n.Value.find("DIR") != std::string::npos)
      dirs += (dirs.empty() ? "" : "|") + n.Name;
    else
      valued.insert(n.Name);
  }
  // Options with free values, such as --user, get a branch that returns without suggestions;
  // otherwise the script would go on and offer commands or files for them.
  std::string others;
  for (const std::string& v : valued) others += (others.empty() ? "" : "|") + v;
  // The branch for folders is left out when no option needs it, because a case branch without a
  // pattern is a syntax error in bash. The branches for files and for free values have no such
  // test and rely on the table having at least one option of each kind.
  return "# bash completion for portulan-ftp, made by portulan-ftp-docs from the table that --help prints.\n"
         "_portulan_ftp() {\n"
         "  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n"
         "  COMPREPLY=()\n"
         "  case $prev in\n" +
         cases + "    " + files + ") COMPREPLY=($(compgen -f -- \"$cur\")); return ;;\n" +
         (dirs.empty() ? std::string() : "    " + dirs + ") COMPREPLY=($(compgen -d -- \"$cur\")); return ;;\n") +
         "    " + others + ") return ;;\n"
         "  esac\n"
         "  if [[ $cur == -* ]]; then\n"
         "    COMPREPLY=($(compgen -W '" + options + "' -- \"$cur\"))\n"
         "    return\n"
         "  fi\n"
         "  local i command=\n"
         "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
         "    case ${COMP_WORDS[i]} in\n"
         "      " + skipped + ") ((i++)) ;;\n"
         "      -*) ;;\n"
         "      *) command=${COMP_WORDS[i]}; break ;;\n"
         "    esac\n"
         "  done\n"
         "  if [[ -z $command ]]; then\n"
         "    COMPREPLY=($(compgen -W '" + commands + "' -- \"$cur\"))\n"
         "  else\n"
         "    COMPREPLY=($(compgen -f -- \"$cur\"))\n"
         "  fi\n"
         "}\n"
         "complete -o filenames -F _portulan_ftp portulan-ftp\n";
}

}  // namespace qv::cli
