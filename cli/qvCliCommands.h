// Running a parsed portulan-ftp command line: the settings applied to a
// TqvFtp, list / get / put, and every failure turned into one line and an
// exit code.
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
};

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

// Every setting but the TLS events, which RunCommand's session handles.
void ApplySettings(const Settings& ASettings, TqvFtp& AFtp);

// The exit code of a failure and its one-line report (without the program
// name): "530 Login incorrect. (code 530)".
ExitCode ClassifyFailure(const std::exception& AError, std::string& ALine);

// Runs the command; a failure is reported on AErr as one line. A server
// certificate that failed verification ends it with ExitCertificate and the
// certificate's subject, issuer and thumbprint, unless the settings accept
// it (a warning on AErr then names it).
ExitCode RunCommand(const Settings& ASettings, std::FILE* AOut, std::FILE* AErr);

}  // namespace qv::cli
