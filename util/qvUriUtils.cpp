#include "util/qvUriUtils.h"

#include "util/qvUtils.h"

namespace qv {

namespace {

// Moves the text from the first ADelimiter on into APart.
void SplitOff(std::string& AText, char ADelimiter, std::string& APart) {
  const std::size_t p = AText.find(ADelimiter);
  if (p == std::string::npos) return;
  APart = AText.substr(p);
  AText.erase(p);
}

// Decimal digits only; false for anything else or a value beyond int.
bool ParsePort(const std::string& AText, int& APort) { return ParseDecimal(AText, APort); }

}  // namespace

// --- TqvUrlEncoder

TqvUrlEncoder::TqvUrlEncoder() {
  SetKeepEscapes(true);
  SetUnsafeChars(" <>\"#%{}|\\^~[]`");
}

std::string TqvUrlEncoder::Encode(const std::string& AText, const std::string& ACharSet) {
  std::string r = TqvPercentEncoder::Encode(AText, ACharSet);
  if (AText.empty() || !r.empty()) return r;
  // The text has no bytes in ACharSet (the conversion stops at a NUL): its
  // own bytes, trimmed, are encoded instead. Copied raw, a CR LF or a
  // control byte in it would reach a request line.
  const std::string trimmed = TrimText(AText);
  return EncodeBytes(TqvByteArray(trimmed.begin(), trimmed.end()));
}

std::string TqvUrlEncoder::UrlEncode(const std::string& AText, const std::string& ACharSet) {
  TqvUrlEncoder encoder;
  return encoder.Encode(AText, ACharSet);
}

// --- TqvUrlParser

void TqvUrlParser::Assign(const TqvUrlParser& ASource) {
  FScheme = ASource.FScheme;
  FUser = ASource.FUser;
  FPassword = ASource.FPassword;
  FHost = ASource.FHost;
  FPort = ASource.FPort;
  FPath = ASource.FPath;
  FQuery = ASource.FQuery;
  FFragment = ASource.FFragment;
}

void TqvUrlParser::Clear() {
  FScheme.clear();
  FUser.clear();
  FPassword.clear();
  FHost.clear();
  FPort = 0;
  FPath.clear();
  FQuery.clear();
  FFragment.clear();
}

void TqvUrlParser::Parse(const std::string& AUrl) {
  Clear();
  std::string s = AUrl;
  SplitOff(s, '#', FFragment);
  SplitOff(s, '?', FQuery);

  if (const std::size_t p = s.find("://"); p != std::string::npos) {
    FScheme = LowerCaseAscii(s.substr(0, p));
    s.erase(0, p + 3);
  } else if (s.size() >= 7 && LowerCaseAscii(s.substr(0, 7)) == "mailto:") {
    FScheme = "mailto";
    s.erase(0, 7);
  }

  if (std::size_t p = s.find('/'); p != std::string::npos) {
    // A leading ./ or ../ belongs to the path.
    if (p > 0 && s[p - 1] == '.') {
      --p;
      if (p > 0 && s[p - 1] == '.') --p;
    }
    FPath = s.substr(p);
    s.erase(p);
  }

  if (const std::size_t p = s.find('@'); p != std::string::npos) {
    FUser = s.substr(0, p);
    s.erase(0, p + 1);
    if (const std::size_t c = FUser.find(':'); c != std::string::npos) {
      FPassword = FUser.substr(c + 1);
      FUser.erase(c);
    }
  }

  // An IPv6 address in brackets holds colons of its own (RFC 3986).
  std::size_t portSearch = 0;
  if (!s.empty() && s[0] == '[') {
    if (const std::size_t close = s.find(']'); close != std::string::npos) portSearch = close + 1;
  }
  if (const std::size_t p = s.find(':', portSearch); p != std::string::npos) {
    ParsePort(s.substr(p + 1), FPort);
    s.erase(p);
  }
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  FHost = s;

  if (FScheme.empty() && !FHost.empty()) FScheme = "http";
  if (FPort == 0) FPort = DefaultPort(FScheme);
}

int TqvUrlParser::DefaultPort(const std::string& AScheme) {
  if (AScheme == "ftp") return 21;
  if (AScheme == "gopher") return 70;
  if (AScheme == "http") return 80;
  if (AScheme == "https") return 443;
  if (AScheme == "mailto") return 25;
  return 0;
}

std::string TqvUrlParser::GetUri() const {
  if (FHost == "*") return "*";
  std::string r;
  if ((!FHost.empty() && FPath.empty() && LowerCaseAscii(FScheme) != "mailto") || (!FPath.empty() && FPath[0] != '/'))
    r = "/";
  r += FPath;
  if (!FQuery.empty() && FQuery[0] != '?') r += '?';
  r += FQuery;
  r = TqvUrlEncoder::UrlEncode(r, FCharSet);
  if (!FFragment.empty()) {
    const std::string fragment = FFragment[0] == '#' ? FFragment.substr(1) : FFragment;
    r += '#';
    r += TqvUrlEncoder::UrlEncode(fragment, FCharSet);
  }
  return r;
}

}  // namespace qv
