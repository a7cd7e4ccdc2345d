// The base of line-oriented protocol clients: send a command line, read the
// reply lines, find the reply code and compare it with the accepted ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "../base/qvFormat.h"
#include "../base/qvScopeGuard.h"
#include "../base/qvStringList.h"
#include "qvTcpClientTls.h"

namespace qv {

using TqvTcpTextEvent = std::function<void(void* Sender, const std::string& AText)>;
using TqvTcpListEvent = std::function<void(void* Sender, TqvStringList& AList)>;
using TqvTcpResponseCodeEvent = std::function<void(void* Sender, const std::string& AResponse, int& AResponseCode)>;

// Accepted final reply codes. A 0 element ends the array early; the single
// value 1 accepts nothing and refuses nothing: reading goes on until a line
// parses to 1.
using TqvCodes = std::vector<int>;

constexpr int qvUnsafeCommandCode = -102;
extern const char* const SqvUnsafeCommand;  // "Command text contains a line break or NUL character"

// What a server's reply may make the client hold. Past a limit the exchange
// fails with EqvTcpClientLimitError and the connection is closed: a server
// that sends endless or endlessly long lines never gives up by itself.
constexpr int qvMaxReplyLineLength = 64 * 1024;  // one line, without its line end
constexpr int qvMaxReplySize = 1024 * 1024;      // the bytes received for one reply
constexpr int qvReplyLineTooLongCode = -103;
constexpr int qvReplyTooLongCode = -104;
extern const char* const SqvReplyLineTooLong;  // "A reply line from %s exceeds the limit of %d bytes"
extern const char* const SqvReplyTooLong;      // "A reply from %s exceeds the limit of %d bytes"
// The server closed the connection after part of the reply; a close before
// any of it stays "The connection to the server is not active" (-6).
constexpr int qvClosedDuringReplyCode = -105;
extern const char* const SqvClosedDuringReply;  // "The server closed the connection during the reply"

// A reply over qvMaxReplyLineLength or qvMaxReplySize. The connection is
// closed, so the quiet commands do not swallow it: it is why everything
// after it fails.
class EqvTcpClientLimitError : public EqvTcpClientError {
public:
  using EqvTcpClientError::EqvTcpClientError;
};

class TqvTcpCommandClient : public TqvTcpClientTls {
public:
  explicit TqvTcpCommandClient(TqvComponent* AOwner = nullptr);
  ~TqvTcpCommandClient() override;

  const std::string& UserName() const { return FUserName; }
  void SetUserName(const std::string& AValue);
  const std::string& Password() const { return FPassword; }
  void SetPassword(const std::string& AValue);
  const std::string& Authorization() const { return FAuthorization; }
  virtual void SetAuthorization(const std::string& AValue);
  const std::string& CharSet() const { return FCharSet; }
  void SetCharSet(const std::string& AValue);

  TqvTcpTextEvent OnSendCommand;
  TqvTcpListEvent OnReceiveResponse;
  TqvProgressEvent OnProgress;
  TqvTcpResponseCodeEvent OnGetResponseCode;

  // Writes ACommand + CR LF; does not wait for a reply.
  void SendCommandLine(const std::string& ACommand);
  void SendCommand(const std::string& ACommand, const TqvCodes& ACodes);
  void SendCommandFmt(const std::string& AFormat, const std::vector<TqvFormatArg>& AArgs, const TqvCodes& ACodes);
  // Swallow transport errors and refusals (EqvSocketError and descendants),
  // but not EqvTcpClientLimitError.
  void SendCommandQuiet(const std::string& ACommand, const TqvCodes& ACodes);
  void SendCommandFmtQuiet(const std::string& AFormat, const std::vector<TqvFormatArg>& AArgs,
                           const TqvCodes& ACodes);

  virtual void WaitResponse(const TqvCodes& ACodes);
  virtual void WaitMultiLineResponse(std::int64_t ATotalBytes);

  TqvStringList& Response() { return FResponse; }
  int LastResponseCode() const { return FLastResponseCode; }

protected:
  void PerformOpen() override;
  void PerformClose(bool ANotifyPeer) override;

  virtual void StartSession() {}
  virtual void EndSession() {}
  virtual int ParseResponseCode(const std::string& ALine);
  virtual void ExchangeCommand(const std::string& ACommand, const TqvCodes& ACodes);
  virtual void GetCommandCharSet(const std::string& ACommand, std::string& ACharSet);
  virtual void GetResponseCharSet(TqvStream& AData, std::string& ACharSet);
  // Refuses a command that would carry a line break or NUL into the
  // protocol; subclasses raise their own error class.
  virtual void CheckCommandText(const std::string& ACommand);

  virtual void DoSendCommand(const std::string& AText);
  virtual void DoReceiveResponse(TqvStringList& AList);
  virtual void DoProgress(std::int64_t ABytesProceed, std::int64_t ATotalBytes);
  virtual void DoGetResponseCode(const std::string& AResponse, int& AResponseCode);

  // IgnoreErrors<EqvSocketError> for an optional exchange, except for a
  // limit error: it closed the connection, and it is the reason to report.
  template <std::size_t N, class TAction>
  static bool IgnoreExchangeErrors(const char (&AWhy)[N], TAction&& AAction) {
    std::exception_ptr limit;
    const bool done = IgnoreErrors<EqvSocketError>(AWhy, [&] {
      try {
        std::forward<TAction>(AAction)();
      } catch (const EqvTcpClientLimitError&) {
        limit = std::current_exception();
      }
    });
    if (limit) std::rethrow_exception(limit);
    return done;
  }

  // Appends what arrived to Response; raises EqvTcpClientLimitError past
  // qvMaxReplyLineLength or qvMaxReplySize (counted since WaitForCodes
  // began), and SqvClosedDuringReply when the server closed the connection
  // after part of the reply.
  bool ReadResponseLines(bool AContinueLastLine);
  int FindResponseCode(int AStartIndex, const TqvCodes& ACodes);
  int WaitForCodes(int AStartIndex, const TqvCodes& ACodes);
  static bool CodeAccepted(int ACode, const TqvCodes& ACodes);
  static bool IsReadUntilOne(const TqvCodes& ACodes);

  int FLastResponseCode = 0;

private:
  std::string FUserName;
  std::string FPassword;
  std::string FAuthorization;
  std::string FCharSet;
  TqvStringList FResponse;
  // The reply WaitForCodes reads: its first line in Response and the bytes
  // received for it so far.
  int FReplyFirstLine = 0;
  std::int64_t FReplyBytes = 0;

  [[noreturn]] void RaiseLimit(const char* AText, int ALimit, int ACode);
  [[noreturn]] void RaiseClosedDuringReply(bool AContinueLastLine);
};

}  // namespace qv
