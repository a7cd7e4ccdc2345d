// Server certificates the user chose to trust although they failed
// verification, remembered across runs and shared by the window and the
// command-line client: one line per server, "host:port FINGERPRINT" (the
// certificate's SHA-256, AB:CD:... as openssl x509 -fingerprint -sha256
// prints it), in $XDG_CONFIG_HOME/portulan/trusted-certificates.
#pragma once

#include <string>
#include <utility>

#include "../base/qvException.h"

namespace qv {

class TqvCertificate;

// The certificate's SHA-256 in upper-case hexadecimal pairs, "AB:CD:...".
std::string Sha256Fingerprint(const TqvCertificate& ACertificate);

// A file of the store that cannot be read or written, or a value that
// cannot be stored; ErrorCode is the errno value (EINVAL for a bad value).
class EqvTrustStoreError : public Exception {
public:
  EqvTrustStoreError(std::string AMessage, int AErrorCode) : Exception(std::move(AMessage)), FErrorCode(AErrorCode) {}
  int ErrorCode() const noexcept { return FErrorCode; }

private:
  int FErrorCode;
};

enum class TqvTrustVerdict : int {
  tvUnknown,  // nothing remembered for the server
  tvTrusted,  // the remembered certificate
  tvChanged,  // the server presents another one than remembered
};

struct TqvTrustLookup {
  TqvTrustVerdict Verdict = TqvTrustVerdict::tvUnknown;
  // The fingerprint on record (trusted or changed); empty when unknown.
  std::string Remembered;
};

class TqvTrustedCertificates {
public:
  // AFileName empty: DefaultFileName().
  explicit TqvTrustedCertificates(std::string AFileName = {});

  // $XDG_CONFIG_HOME/portulan/trusted-certificates; $HOME/.config when
  // XDG_CONFIG_HOME is unset, empty or not absolute (XDG base directories).
  static std::string DefaultFileName();
  const std::string& FileName() const { return FFileName; }

  // The name a server is remembered by: "host:port", the host in lower
  // case, an IPv6 address in brackets ("[::1]:21").
  static std::string Key(const std::string& AHost, int APort);
  // "AB:CD:..." from hexadecimal with or without colons, either case;
  // empty when AText is no SHA-256 (64 hexadecimal digits).
  static std::string NormalizedFingerprint(const std::string& AText);

  // Reads the file on every call: another program may have added to it. A
  // missing file knows nothing; one that cannot be read raises.
  TqvTrustLookup Lookup(const std::string& AHost, int APort, const std::string& AFingerprint) const;
  // Remembers AFingerprint for the server, replacing what was there. The
  // file is rewritten atomically (a new file renamed over it) with mode
  // 0600; a missing folder is made with mode 0700. Other lines, comments
  // too, stay as they were.
  void Add(const std::string& AHost, int APort, const std::string& AFingerprint);
  // Forgets the server; false when nothing was remembered.
  bool Remove(const std::string& AHost, int APort);

private:
  std::string FFileName;
};

}  // namespace qv
