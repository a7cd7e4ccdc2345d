// The remote side of tree transfers: one folder's entries from MLSD or a
// parsed LIST, and folders made as needed. Paths are absolute, with '/'
// between the components (the tree walk does not reach servers with other
// path forms).
#pragma once

#include <string>
#include <vector>

#include "../ftp/qvFtp.h"
#include "qvJobLocal.h"

namespace qv {

// How a session lists folders: MLSD when the server offers it (lcAuto) or
// always (lcMlsd), else LIST, which is sent with "-a" (hidden files too)
// when Hidden is set, and without it from the first refusal on.
struct TqvRemoteListing {
  TqvFtpListingCommand Command = lcAuto;
  bool Hidden = true;
  bool HiddenRefused = false;

  bool UsesMlsd(const TqvFtp& AFtp) const;
};

// The entries of the remote folder APath. MLSD is sent with the path; LIST
// after a CWD into it, without one (servers glob and parse options in
// LIST's argument). Lines no parser reads, LIST's "." and "..", and
// MLSD's cdir and pdir are left out; the names are returned as listed,
// unchecked. Refusals and transport errors go on to the caller.
std::vector<TqvJobEntry> ListRemoteFolder(TqvFtp& AFtp, const std::string& APath, TqvRemoteListing& AListing);

// Makes the remote folder APath (MKD) unless it exists; with AParents the
// missing folders above it too. True when it existed already. A refused
// MKD of a folder that does not exist afterwards (CWD) raises the refusal.
bool MakeRemoteFolder(TqvFtp& AFtp, const std::string& APath, bool AParents);

}  // namespace qv
