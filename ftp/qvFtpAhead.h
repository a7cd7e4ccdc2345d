// A TqvFtp whose commands may go ahead of the exchange that takes their
// replies. Servers answer in order, so a question sent now is answered
// before the next command's reply: a file's SIZE, MDTM and the PASV of its
// transfer can travel together instead of costing a round trip each.
//
//   ftp.SendAhead("SIZE " + path);      // goes now
//   ftp.Download(path, file);           // PASV's exchange reads SIZE's reply first
//   ftp.TakeReply("SIZE " + path, code, text);
//
// An exchange whose command went ahead is not sent again: it reads the
// replies before it and takes its own. What went ahead is forgotten with a
// new connection. Only for a server conversation of one line at a time
// where nothing else is on its way (not through an FTP proxy's login
// convention, which relays line by line).
#pragma once

#include <deque>
#include <map>
#include <string>
#include <utility>

#include "qvFtp.h"

namespace qv {

class TqvFtpAhead : public TqvFtp {
public:
  // Sends ACommand now; its reply is read by the next exchange (or
  // TakeAheadReplies) and kept for TakeReply.
  void SendAhead(const std::string& ACommand);
  // Sent ahead, its reply not read yet.
  bool IsAhead(const std::string& ACommand) const;
  bool AnyAhead() const { return !FAhead.empty(); }
  // Reads the replies of everything sent ahead, so that the next reply is
  // the next command's.
  void TakeAheadReplies();

  // The last reply read to ACommand, sent ahead (also when an exchange of
  // the same command took it): its code and text; false when none is kept.
  // Taken, it is forgotten.
  bool TakeReply(const std::string& ACommand, int& ACode, std::string& AText);
  bool HasReply(const std::string& ACommand) const { return FReplies.count(ACommand) != 0; }
  void ForgetReplies() { FReplies.clear(); }

  // A transfer would send PASV itself: passive, not extended, no proxy or
  // firewall, an IPv4 server. Only then may a transfer's PASV go ahead.
  bool SendsPlainPasv();

protected:
  void ExchangeCommand(const std::string& ACommand, const TqvCodes& ACodes) override;
  void PerformOpen() override;

private:
  // The replies up to AUntil, which stays for the caller, or all.
  void ReadAheadReplies(const std::string& AUntil);

  std::deque<std::string> FAhead;                               // sent, their replies not read yet
  std::map<std::string, std::pair<int, std::string>> FReplies;  // read: code and text
};

}  // namespace qv
