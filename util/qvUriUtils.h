// URL parsing into parts, the request path, and URL percent-encoding.
#pragma once

#include <string>

#include "qvPercentEncoder.h"

namespace qv {

// Encodes space < > " # % { } | \ ^ ~ [ ] ` and keeps existing escapes.
class TqvUrlEncoder : public TqvPercentEncoder {
public:
  TqvUrlEncoder();

  // When the text has no bytes in ACharSet, its own bytes, trimmed, encoded.
  std::string Encode(const std::string& AText, const std::string& ACharSet) override;

  static std::string UrlEncode(const std::string& AText, const std::string& ACharSet);
};

class TqvUrlParser {
public:
  TqvUrlParser() = default;
  explicit TqvUrlParser(std::string ACharSet) : FCharSet(std::move(ACharSet)) {}
  virtual ~TqvUrlParser() = default;

  // Every part but CharSet.
  virtual void Assign(const TqvUrlParser& ASource);

  void Clear();
  // scheme://user:password@host:port/path?query#fragment; every part may be
  // missing. A host in brackets ([::1]) is stored without them.
  void Parse(const std::string& AUrl);
  static int DefaultPort(const std::string& AScheme);
  // The percent-encoded request path: path, query and fragment.
  std::string GetUri() const;

  const std::string& Scheme() const { return FScheme; }
  void SetScheme(const std::string& AValue) { FScheme = AValue; }
  const std::string& User() const { return FUser; }
  void SetUser(const std::string& AValue) { FUser = AValue; }
  const std::string& Password() const { return FPassword; }
  void SetPassword(const std::string& AValue) { FPassword = AValue; }
  const std::string& Host() const { return FHost; }
  void SetHost(const std::string& AValue) { FHost = AValue; }
  int Port() const { return FPort; }
  void SetPort(int AValue) { FPort = AValue; }
  const std::string& Path() const { return FPath; }
  void SetPath(const std::string& AValue) { FPath = AValue; }
  const std::string& Query() const { return FQuery; }
  void SetQuery(const std::string& AValue) { FQuery = AValue; }
  const std::string& Fragment() const { return FFragment; }
  void SetFragment(const std::string& AValue) { FFragment = AValue; }
  const std::string& CharSet() const { return FCharSet; }
  void SetCharSet(const std::string& AValue) { FCharSet = AValue; }

private:
  std::string FScheme;
  std::string FUser;
  std::string FPassword;
  std::string FHost;
  int FPort = 0;
  std::string FPath;
  std::string FQuery;
  std::string FFragment;
  std::string FCharSet;
};

}  // namespace qv
