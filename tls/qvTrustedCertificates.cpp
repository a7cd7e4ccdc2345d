/*
 * Keeps one certificate fingerprint per server in a text file and tells whether a presented one
 * matches it. Lookup, Add and Remove take the same path: Key builds the server's name, ReadLines
 * loads the whole file and ParseLine picks out the entries. Nothing is cached between calls, as
 * the object holds only the file name. Add and Remove collect the lines to keep and hand them to
 * WriteLines, which replaces the file in one step. NormalizedFingerprint brings stored and
 * presented values to one form, so they compare as plain strings.
 */
#include "tls/qvTrustedCertificates.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "tls/qvCertificate.h"
#include "tls/qvCertificatePrivate.h"

namespace qv {

namespace {

// The error code comes in as an argument because cleanup such as close or unlink may change errno
// before the throw.
[[noreturn]] void RaiseStoreError(const std::string& AWhat, const std::string& AFile, int AError) {
  throw EqvTrustStoreError(AWhat + " " + AFile + ": " + std::strerror(AError), AError);
}

// A bare name gives "." and a file directly under the root gives "/", so the recursion in
// MakeFolders ends at a folder that exists.
std::string Folder(const std::string& AFileName) {
  const std::size_t slash = AFileName.rfind('/');
  return slash == std::string::npos ? std::string(".") : AFileName.substr(0, slash == 0 ? 1 : slash);
}

// Makes the folder and the missing ones above it; the ones made are only
// the user's (0700): the file inside tells which servers the user trusts.
void MakeFolders(const std::string& AFolder) {
  struct stat st {};
  if (AFolder.empty() || ::stat(AFolder.c_str(), &st) == 0) return;
  MakeFolders(Folder(AFolder));
  // EEXIST is fine: another process may have made the folder since the stat above.
  if (::mkdir(AFolder.c_str(), 0700) != 0 && errno != EEXIST) RaiseStoreError("Cannot make the folder", AFolder, errno);
}

// The lines of the file; none when it does not exist.
std::vector<std::string> ReadLines(const std::string& AFileName) {
  std::vector<std::string> lines;
  const int fd = ::open(AFileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return lines;
    RaiseStoreError("Cannot read", AFileName, errno);
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      const int error = errno;
      ::close(fd);
      RaiseStoreError("Cannot read", AFileName, error);
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // A last line without a newline still counts: "a\nb" gives "a" and "b", and start then becomes
    // 4, past the size of 3, which ends the loop.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    // A carriage return left at the end would reach NormalizedFingerprint and make it refuse the
    // entry.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

// A new file beside the old one, renamed over it once complete: a reader
// sees the old file or the new one, never half of one.
void WriteLines(const std::string& AFileName, const std::vector<std::string>& ALines) {
  MakeFolders(Folder(AFileName));
  // mkostemp fills in the X's in place, so temp then names the real file for rename and unlink.
  // The same folder also means the same file system, which rename needs.
  std::string temp = AFileName + ".XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) RaiseStoreError("Cannot write beside", AFileName, errno);
  std::string text;
  for (const std::string& line : ALines) text += line + "\n";
  int error = ::fchmod(fd, 0600) == 0 ? 0 : errno;
  // write may take only part of the text: done counts what has been written, and an interrupted
  // call is repeated from there.
  for (std::size_t done = 0; error == 0 && done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno != EINTR) error = errno;
    if (n > 0) done += static_cast<std::size_t>(n);
  }
  // The data must be on disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  // A failing close counts too, since it can report a write that failed late, but it does not
  // replace an earlier error.
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(temp.c_str(), AFileName.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temp.c_str());
    RaiseStoreError("Cannot write", AFileName, error);
  }
}

// The key and fingerprint of a line of the store; false for comments,
// blank and malformed lines.
bool ParseLine(const std::string& ALine, std::string& AKey, std::string& AFingerprint) {
  std::size_t start = ALine.find_first_not_of(" \t");
  if (start == std::string::npos || ALine[start] == '#') return false;
  const std::size_t gap = ALine.find_first_of(" \t", start);
  if (gap == std::string::npos) return false;
  const std::size_t value = ALine.find_first_not_of(" \t", gap);
  if (value == std::string::npos) return false;
  // Text after the fingerprint is ignored; when there is none, end is npos and substr takes the
  // rest of the line.
  std::size_t end = ALine.find_first_of(" \t", value);
  AKey = ALine.substr(start, gap - start);
  for (char& c : AKey) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // AKey is already set when the fingerprint turns out malformed, so callers must look at the
  // result before the key.
  AFingerprint = TqvTrustedCertificates::NormalizedFingerprint(ALine.substr(value, end == std::string::npos ? end : end - value));
  return !AFingerprint.empty();
}

// Refuses hosts that ParseLine could not read back: a blank would split the key, a line break the
// entry, and a leading '#' would turn it into a comment.
void CheckServer(const std::string& AHost, int APort) {
  bool bad = AHost.empty() || APort < 1 || APort > 65535;
  for (unsigned char c : AHost) bad |= c <= ' ' || c == 0x7F || c == '#';
  if (bad) throw EqvTrustStoreError("Not a server to remember: \"" + AHost + "\" port " + std::to_string(APort), EINVAL);
}

}  // namespace

std::string Sha256Fingerprint(const TqvCertificate& ACertificate) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // The empty result of a failure is refused by Add, and Lookup reports it as tvChanged when the
  // server has an entry.
  if (X509_digest(ACertificate.Impl().Cert, EVP_sha256(), digest, &length) != 1) return {};
  static const char digits[] = "0123456789ABCDEF";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex += digits[digest[i] >> 4];
    hex += digits[digest[i] & 0x0F];
  }
  return GroupedThumbprint(hex);
}

TqvTrustedCertificates::TqvTrustedCertificates(std::string AFileName)
    : FFileName(AFileName.empty() ? DefaultFileName() : std::move(AFileName)) {}

std::string TqvTrustedCertificates::DefaultFileName() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  std::string folder;
  // Testing for the slash covers the empty value as well as a relative one.
  if (config && config[0] == '/') {
    folder = config;
  } else {
    const char* home = std::getenv("HOME");
    folder = std::string(home && *home ? home : ".") + "/.config";
  }
  return folder + "/portulan/trusted-certificates";
}

std::string TqvTrustedCertificates::Key(const std::string& AHost, int APort) {
  std::string host = AHost;
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Brackets keep the colons of the address apart from the one before the port: "::1" and 21 give
  // "[::1]:21". A host that already starts with a bracket is left alone.
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  return host + ":" + std::to_string(APort);
}

// Colons are skipped wherever they stand; any other character that is no hexadecimal digit empties
// the result. ParseLine relies on this to drop malformed lines, and Add to refuse its argument.
std::string TqvTrustedCertificates::NormalizedFingerprint(const std::string& AText) {
  std::string hex;
  for (unsigned char c : AText) {
    if (c == ':') continue;
    if (!std::isxdigit(c)) return {};
    hex += static_cast<char>(std::toupper(c));
  }
  return hex.size() == 64 ? GroupedThumbprint(hex) : std::string();
}

TqvTrustLookup TqvTrustedCertificates::Lookup(const std::string& AHost, int APort,
                                              const std::string& AFingerprint) const {
  const std::string key = Key(AHost, APort);
  TqvTrustLookup result;
  std::string lineKey, remembered;
  // The last line of a server counts (Add leaves only one).
  for (const std::string& line : ReadLines(FFileName))
    if (ParseLine(line, lineKey, remembered) && lineKey == key) result.Remembered = remembered;
  if (result.Remembered.empty()) return result;
  // A malformed AFingerprint normalizes to the empty string, which cannot equal the remembered
  // one, so it ends as tvChanged.
  result.Verdict = result.Remembered == NormalizedFingerprint(AFingerprint) ? TqvTrustVerdict::tvTrusted
                                                                           : TqvTrustVerdict::tvChanged;
  return result;
}

void TqvTrustedCertificates::Add(const std::string& AHost, int APort, const std::string& AFingerprint) {
  // Both values are checked before the file is read, so a bad one leaves the file untouched.
  CheckServer(AHost, APort);
  const std::string fingerprint = NormalizedFingerprint(AFingerprint);
  if (fingerprint.empty()) throw EqvTrustStoreError("Not a SHA-256 fingerprint: \"" + AFingerprint + "\"", EINVAL);
  const std::string key = Key(AHost, APort);
  // Each valid entry of this server is left out, even if there are several; comments and lines
  // ParseLine refuses are kept. The new entry goes last.
  std::vector<std::string> kept;
  std::string lineKey, remembered;
  for (std::string& line : ReadLines(FFileName))
    if (!ParseLine(line, lineKey, remembered) || lineKey != key) kept.push_back(std::move(line));
  kept.push_back(key + " " + fingerprint);
  WriteLines(FFileName, kept);
}

bool TqvTrustedCertificates::Remove(const std::string& AHost, int APort) {
  const std::string key = Key(AHost, APort);
  std::vector<std::string> kept;
  std::string lineKey, remembered;
  bool found = false;
  for (std::string& line : ReadLines(FFileName)) {
    if (ParseLine(line, lineKey, remembered) && lineKey == key)
      found = true;
    else
      kept.push_back(std::move(line));
  }
  // Without a match nothing is written, so a missing file is not created here.
  if (found) WriteLines(FFileName, kept);
  return found;
}

}  // namespace qv
