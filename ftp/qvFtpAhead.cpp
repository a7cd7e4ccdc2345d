#include "qvFtpAhead.h"

#include <algorithm>

namespace qv {

namespace {

// Every reply code, for a wait that judges the code itself.
const TqvCodes& AnyCode() {
  static const TqvCodes codes = [] {
    TqvCodes c;
    for (int code = 100; code < 600; ++code) c.push_back(code);
    return c;
  }();
  return codes;
}

}  // namespace

void TqvFtpAhead::SendAhead(const std::string& ACommand) {
  CheckCommandText(ACommand);
  // What the list holds is the earlier exchanges' (a refusal stays in it
  // unread): the next reply is the first command's sent ahead.
  if (FAhead.empty()) ClearResponse();
  SendCommandLine(ACommand);
  FAhead.push_back(ACommand);
}

bool TqvFtpAhead::IsAhead(const std::string& ACommand) const {
  return std::find(FAhead.begin(), FAhead.end(), ACommand) != FAhead.end();
}

void TqvFtpAhead::TakeAheadReplies() { ReadAheadReplies({}); }

bool TqvFtpAhead::TakeReply(const std::string& ACommand, int& ACode, std::string& AText) {
  const auto it = FReplies.find(ACommand);
  if (it == FReplies.end()) return false;
  ACode = it->second.first;
  AText = std::move(it->second.second);
  FReplies.erase(it);
  return true;
}

bool TqvFtpAhead::SendsPlainPasv() {
  return PassiveMode() && ExtendedMode() != emAlways && ProxySettings().ProxyType() == ptNone &&
         FirewallSettings().Server().empty() && GetConnection().RemoteIP().find(':') == std::string::npos;
}

void TqvFtpAhead::ExchangeCommand(const std::string& ACommand, const TqvCodes& ACodes) {
  if (FAhead.empty()) {
    TqvFtp::ExchangeCommand(ACommand, ACodes);
    return;
  }
  CheckCommandText(ACommand);
  const bool sent = IsAhead(ACommand);
  if (!sent) SendCommandLine(ACommand);
  ReadAheadReplies(sent ? ACommand : std::string());
  WaitResponseFrom(ACodes);
  if (sent) FReplies[ACommand] = {LastResponseCode(), LastReplyText()};
}

void TqvFtpAhead::PerformOpen() {
  // A new connection: nothing is on its way.
  FAhead.clear();
  FReplies.clear();
  TqvFtp::PerformOpen();
}

void TqvFtpAhead::ReadAheadReplies(const std::string& AUntil) {
  while (!FAhead.empty()) {
    const std::string command = FAhead.front();
    FAhead.pop_front();
    if (!AUntil.empty() && command == AUntil) return;
    const int code = WaitResponseFrom(AnyCode());
    FReplies[command] = {code, LastReplyText()};
  }
}

}  // namespace qv
