/*
 * Copies the six SOCKS settings from one object to another.
 */
#include "client/qvFirewallUtils.h"

namespace qv {

void TqvFirewallSettings::Assign(const TqvPersistent& ASource) {
  if (auto* source = dynamic_cast<const TqvFirewallSettings*>(&ASource)) {
    FFirewallType = source->FFirewallType;
    FUserName = source->FUserName;
    FPassword = source->FPassword;
    FServer = source->FServer;
    FPort = source->FPort;
    FNeedResolveIP = source->FNeedResolveIP;
    return;
  }
  // A source of another type is left to the base class.
  TqvPersistent::Assign(ASource);
}

}  // namespace qv
