/*
 * Runs the command and reply cycle of a line-oriented protocol. A command passes the text check,
 * is written with its line end, and WaitForCodes then gathers reply lines in FResponse until one
 * parses to an accepted code or the codes found amount to a refusal, which is thrown. Subclasses
 * shape this through the virtual hooks for parsing, character sets and session start and end.
 * FResponse and FLastResponseCode are shared by all the steps, so a multi-line body has to be read
 * before the next command clears them.
 */
#include "client/qvTcpCommandClient.h"

#include <algorithm>

#include "base/qvScopeGuard.h"
#include "util/qvUtils.h"

namespace qv {

const char* const SqvUnsafeCommand = "Command text contains a line break or NUL character";

namespace {

// Restores InProgress on every way out: an exchange inside a transfer must
// not end the transfer's protection.
class InProgressScope {
public:
  // Saves the earlier value instead of assuming false, so a scope nested in a transfer puts back
  // true and only the outermost one ends the protected state.
  explicit InProgressScope(TqvTcpClient& AClient) : FClient(AClient), FSaved(AClient.InProgress()) {
    FClient.SetInProgress(true);
  }
  ~InProgressScope() { FClient.SetInProgress(FSaved); }
  InProgressScope(const InProgressScope&) = delete;
  InProgressScope& operator=(const InProgressScope&) = delete;

private:
  TqvTcpClient& FClient;
  bool FSaved;
};

}  // namespace

TqvTcpCommandClient::TqvTcpCommandClient(TqvComponent* AOwner) : TqvTcpClientTls(AOwner) {}

// Runs here because a virtual call made from a base destructor no longer reaches this class's
// overrides, such as PerformClose.
TqvTcpCommandClient::~TqvTcpCommandClient() { DestroyClient(); }

void TqvTcpCommandClient::SetUserName(const std::string& AValue) {
  if (AValue == FUserName) return;
  FUserName = AValue;
  DoChanged();
}

void TqvTcpCommandClient::SetPassword(const std::string& AValue) {
  if (AValue == FPassword) return;
  FPassword = AValue;
  DoChanged();
}

void TqvTcpCommandClient::SetAuthorization(const std::string& AValue) {
  if (AValue == FAuthorization) return;
  FAuthorization = AValue;
  DoChanged();
}

void TqvTcpCommandClient::SetCharSet(const std::string& AValue) {
  if (AValue == FCharSet) return;
  FCharSet = AValue;
  DoChanged();
}

// ---------------------------------------------------------------------------
// Sending

void TqvTcpCommandClient::CheckCommandText(const std::string& ACommand) {
  // The explicit length 3 keeps the NUL in the search set; without it the string would end after
  // CR LF.
  if (ACommand.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
    throw EqvTcpClientError(SqvUnsafeCommand, qvUnsafeCommandCode);
}

// Both checks come before the write, so a refused command puts nothing on the wire. The character
// set hook and the OnSendCommand event get the line with its CR LF.
void TqvTcpCommandClient::SendCommandLine(const std::string& ACommand) {
  CheckActive();
  CheckCommandText(ACommand);
  const std::string line = ACommand + "\r\n";
  TqvTcpClientConnection& c = GetConnection();
  c.InitProgress(0, 0);
  std::string charSet;
  GetCommandCharSet(line, charSet);
  c.WriteString(line, charSet);
  DoSendCommand(line);
}

// The scope also covers overrides of ExchangeCommand. While it lasts, a close skips EndSession, so
// no goodbye is sent into an unfinished exchange.
void TqvTcpCommandClient::SendCommand(const std::string& ACommand, const TqvCodes& ACodes) {
  InProgressScope scope(*this);
  ExchangeCommand(ACommand, ACodes);
}

void TqvTcpCommandClient::SendCommandFmt(const std::string& AFormat, const std::vector<TqvFormatArg>& AArgs,
                                         const TqvCodes& ACodes) {
  SendCommand(FormatArgs(AFormat, AArgs), ACodes);
}

void TqvTcpCommandClient::SendCommandQuiet(const std::string& ACommand, const TqvCodes& ACodes) {
  // Checked outside IgnoreErrors, so an inactive client still raises even for a quiet command.
  CheckActive();
  IgnoreErrors<EqvSocketError>("a quiet command is optional: the session goes on without its effect",
                               [&] { SendCommand(ACommand, ACodes); });
}

void TqvTcpCommandClient::SendCommandFmtQuiet(const std::string& AFormat, const std::vector<TqvFormatArg>& AArgs,
                                              const TqvCodes& ACodes) {
  CheckActive();
  IgnoreErrors<EqvSocketError>("a quiet command is optional: the session goes on without its effect",
                               [&] { SendCommandFmt(AFormat, AArgs, ACodes); });
}

void TqvTcpCommandClient::ExchangeCommand(const std::string& ACommand, const TqvCodes& ACodes) {
  SendCommandLine(ACommand);
  WaitResponse(ACodes);
}

// ---------------------------------------------------------------------------
// Replies

bool TqvTcpCommandClient::CodeAccepted(int ACode, const TqvCodes& ACodes) {
  // A 0 ends the list: with {250, 0, 251} only 250 is accepted.
  for (int c : ACodes) {
    if (c == 0) break;
    if (c == ACode) return true;
  }
  return false;
}

bool TqvTcpCommandClient::IsReadUntilOne(const TqvCodes& ACodes) {
  return !ACodes.empty() && ACodes[0] == 1 && (ACodes.size() == 1 || ACodes[1] == 0);
}

// Returns true while the last line is still without its end; the caller passes that back in, so
// the next read extends this line instead of starting a new one.
bool TqvTcpCommandClient::ReadResponseLines(bool AContinueLastLine) {
  TqvTcpClientConnection& c = GetConnection();
  TqvMemoryStream data;
  c.ReadData(&data);
  if (data.Size() == 0 && !c.Active())
    // The server closed the connection without (the rest of) a reply.
    RaiseSocketError(SqvConnectionNotActive, qvConnectionNotActiveCode);
  data.SetPosition(0);
  std::string charSet;
  GetResponseCharSet(data, charSet);
  // GetResponseCharSet gets the stream itself and an override may read from it, so the data is
  // rewound again before it is split into lines.
  data.SetPosition(0);
  TqvStringsUtils lines(FResponse, charSet);
  return lines.AddTextStream(data, AContinueLastLine) > 0;
}

// Returns the index of the first accepted line, or -1. FLastResponseCode is also set by codes that
// are not accepted, which is how WaitForCodes recognizes a refusal.
int TqvTcpCommandClient::FindResponseCode(int AStartIndex, const TqvCodes& ACodes) {
  for (int i = AStartIndex; i < FResponse.Count(); ++i) {
    int code = ParseResponseCode(FResponse[i]);
    if (code != 0) {
      FLastResponseCode = code;
      if (CodeAccepted(code, ACodes)) return i;
    }
  }
  return -1;
}

int TqvTcpCommandClient::WaitForCodes(int AStartIndex, const TqvCodes& ACodes) {
  const bool effectiveEmpty = ACodes.empty() || ACodes[0] == 0;
  // Lines already looked at end nothing: each read scans only what it added
  // (and the last line before), so a reply of many lines stays linear.
  int from = AStartIndex;
  for (;;) {
    bool incomplete = false;
    do incomplete = ReadResponseLines(incomplete);
    while (incomplete);
    // Reset for each pass, so a refusal rests only on codes found in the lines scanned now.
    FLastResponseCode = 0;
    // With no codes to wait for, a read that adds no line ends the wait instead of looping.
    if (effectiveEmpty && FResponse.Count() <= AStartIndex) return -1;
    int index = FindResponseCode(from, ACodes);
    if (index >= 0) return index;
    // After a first read of 3 lines, from becomes 2.
    from = std::max(from, FResponse.Count() - 1);
    if (IsReadUntilOne(ACodes)) continue;
    if (FLastResponseCode != 0) throw EqvTcpClientReplyError(TrimText(FResponse.Text()), FLastResponseCode);
  }
}

void TqvTcpCommandClient::WaitResponse(const TqvCodes& ACodes) {
  FResponse.Clear();
  WaitForCodes(0, ACodes);
  DoReceiveResponse(FResponse);
}

// Expects FResponse to still hold the reply that announced the body: its first line is dropped,
// and body lines that arrived with it are kept.
void TqvTcpCommandClient::WaitMultiLineResponse(std::int64_t ATotalBytes) {
  TqvTcpClientConnection& c = GetConnection();
  InProgressScope scope(*this);
  auto progress = SetForScope(c.OnProgress, [this](void*, std::int64_t ABytes, std::int64_t ATotal) {
    if (ABytes <= ATotal) DoProgress(ABytes, ATotal);
  });

  // Bytes that came along with the first reply count as progress already made.
  if (ATotalBytes > 0)
    c.InitProgress(StringsTextLength(FResponse), ATotalBytes);
  else
    c.InitProgress(0, 0);
  if (FResponse.Count() > 0) FResponse.Delete(0);
  // Skips the wait when the terminator has already arrived, since another read could block.
  // Otherwise ParseResponseCode has to yield 1 for the terminating line.
  if (FResponse.Count() == 0 || FResponse[FResponse.Count() - 1] != ".") WaitForCodes(0, {1});
  // Undoes dot stuffing: "..a" becomes ".a". The lone "." does not match and is removed next.
  for (int i = 0; i < FResponse.Count(); ++i)
    if (FResponse[i].rfind("..", 0) == 0) FResponse.SetStrings(i, FResponse[i].substr(1));
  if (FResponse.Count() > 0) FResponse.Delete(FResponse.Count() - 1);
  if (ATotalBytes > 0) DoProgress(ATotalBytes, ATotalBytes);
}

// Stays 0, meaning no code, unless an OnGetResponseCode handler or an override supplies one.
int TqvTcpCommandClient::ParseResponseCode(const std::string& ALine) {
  int code = 0;
  DoGetResponseCode(ALine, code);
  return code;
}

void TqvTcpCommandClient::GetCommandCharSet(const std::string&, std::string& ACharSet) { ACharSet = FCharSet; }

void TqvTcpCommandClient::GetResponseCharSet(TqvStream&, std::string& ACharSet) { ACharSet = FCharSet; }

// ---------------------------------------------------------------------------
// Session steps and notifications

void TqvTcpCommandClient::PerformOpen() {
  // The connection has to be open before StartSession can exchange commands.
  TqvTcpClientTls::PerformOpen();
  StartSession();
}

void TqvTcpCommandClient::PerformClose(bool ANotifyPeer) {
  // The connection closes also when the session's goodbye fails, and that
  // failure is reported.
  auto closeConnection = OnScopeExit([&] { TqvTcpClientTls::PerformClose(ANotifyPeer); });
  if (Active() && !InProgress()) EndSession();
}

void TqvTcpCommandClient::DoSendCommand(const std::string& AText) {
  if (OnSendCommand) OnSendCommand(this, AText);
}

void TqvTcpCommandClient::DoReceiveResponse(TqvStringList& AList) {
  if (OnReceiveResponse) OnReceiveResponse(this, AList);
}

void TqvTcpCommandClient::DoProgress(std::int64_t ABytesProceed, std::int64_t ATotalBytes) {
  if (OnProgress) OnProgress(this, ABytesProceed, ATotalBytes);
}

void TqvTcpCommandClient::DoGetResponseCode(const std::string& AResponse, int& AResponseCode) {
  if (OnGetResponseCode) OnGetResponseCode(this, AResponse, AResponseCode);
}

}  // namespace qv
