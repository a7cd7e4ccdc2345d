// The base of line-oriented protocol clients: send a command line, read the
// reply lines, find the reply code and compare it with the accepted ones.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "../base/qvFormat.h"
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
  // Swallow transport errors and refusals (EqvSocketError and descendants).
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
};

}  // namespace qv
