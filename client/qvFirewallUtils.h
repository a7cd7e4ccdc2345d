// The SOCKS firewall settings of a TCP client.
#pragma once

#include <string>

#include "../base/qvComponent.h"

namespace qv {

// A fixed underlying type: a stored value outside the list is still a value
// (refused when the client opens).
enum TqvFirewallType : int { ftSocks4, ftSocks5, ftSocks4a };

class TqvFirewallSettings : public TqvPersistent {
public:
  TqvFirewallSettings() = default;

  void Assign(const TqvPersistent& ASource) override;

  TqvFirewallType FirewallType() const { return FFirewallType; }
  void SetFirewallType(TqvFirewallType AValue) { FFirewallType = AValue; }
  const std::string& UserName() const { return FUserName; }
  void SetUserName(const std::string& AValue) { FUserName = AValue; }
  const std::string& Password() const { return FPassword; }
  void SetPassword(const std::string& AValue) { FPassword = AValue; }
  // Empty: no firewall.
  const std::string& Server() const { return FServer; }
  void SetServer(const std::string& AValue) { FServer = AValue; }
  int Port() const { return FPort; }
  void SetPort(int AValue) { FPort = AValue; }
  // True: the target name goes to the firewall as given; false: the client
  // resolves it and hands over the address.
  bool NeedResolveIP() const { return FNeedResolveIP; }
  void SetNeedResolveIP(bool AValue) { FNeedResolveIP = AValue; }

private:
  TqvFirewallType FFirewallType = ftSocks4;
  std::string FUserName;
  std::string FPassword;
  std::string FServer;
  int FPort = 1080;
  bool FNeedResolveIP = true;
};

}  // namespace qv
