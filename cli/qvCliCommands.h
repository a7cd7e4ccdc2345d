// Running a parsed portulan-ftp command line: the settings applied to a
// TqvFtp per server, the commands, and every failure turned into one line
// and an exit code.
#pragma once

#include <cstdio>
#include <exception>
#include <string>

#include "base/qvException.h"
#include "cli/qvCliOptions.h"
#include "ftp/qvFtp.h"

namespace qv::cli {

enum ExitCode : int {
  ExitOk = 0,
  ExitOther = 1,
  ExitUsage = 2,
  ExitTransport = 3,
  ExitRefused = 4,
  ExitLocalFile = 5,
  ExitCertificate = 6,
  ExitRemoteChanged = 7,
  ExitUnsafeName = 8,  // names of a listing skipped: they would leave the target folder
};

// Of two outcomes the one to exit with: certificate, transport, local
// file, refused, remote changed, other, unsafe names, success.
ExitCode WorstExit(ExitCode A, ExitCode B);

// A local file that cannot take part (larger than the remote one, ...).
class LocalFileError : public Exception {
public:
  using Exception::Exception;
};

// A transfer that ended short of the size the server announced.
class TransferIncompleteError : public Exception {
public:
  using Exception::Exception;
};

// A partial local file whose remote file changed since: resuming would mix
// two versions.
class RemoteChangedError : public Exception {
public:
  using Exception::Exception;
};

// Text for a terminal: control characters (a hostile server's escape
// sequences) shown as \xNN, C0 and DEL as well as C1 (U+0080-U+009F, and
// bytes 0x80-0x9F outside a UTF-8 sequence); other UTF-8 passes. Secrets are
// masked where they travel (PASS and ACCT in the library's trace, argv),
// never by searching text for them.
class OutputFilter {
public:
  std::string Clean(const std::string& AText) const;
};

// Every setting but the TLS events, which RunCommand's session handles:
// the first address's server and login.
void ApplySettings(const Settings& ASettings, TqvFtp& AFtp);
// The same for AAddress with ALogin; a proxy URL applies unless no_proxy
// names the host.
void ApplySettings(const Settings& ASettings, const FtpAddress& AAddress, const Settings::Login& ALogin,
                   TqvFtp& AFtp);

// The proxy a session to AHost goes through, for -v ("" for none).
std::string ProxyInUse(const Settings& ASettings, const std::string& AHost);

// The default of --batch-size.
constexpr int kDefaultBatchSize = 256 * 1024;

// The exit code of a failure and its one-line report (without the program
// name): "530 Login incorrect. (code 530)".
ExitCode ClassifyFailure(const std::exception& AError, std::string& ALine);

// Runs the command; a failure is reported on AErr as one line (with
// several files: one for each that failed, naming it). A server
// certificate that failed verification ends it with ExitCertificate and the
// certificate's subject, issuer and thumbprint, unless the settings accept
// it (a warning on AErr then names it).
ExitCode RunCommand(const Settings& ASettings, std::FILE* AOut, std::FILE* AErr);

}  // namespace qv::cli
