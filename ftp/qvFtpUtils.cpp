/*
 * Converts between FTP protocol values and the text of the control connection: transfer parameter
 * letters, proxy type names, and the addresses and ports of data connections. The two reply
 * parsers report failure through their result and write their output arguments only on success,
 * while the formatters return an empty string for input they cannot express. The proxy lookups
 * share one constant table whose order is checked at compile time. The download file at the end
 * holds back its stream until an operation needs one.
 */
#include "ftp/qvFtpUtils.h"

#include <arpa/inet.h>

#include <algorithm>
#include <iterator>
#include <vector>

#include "base/qvFormat.h"
#include "util/qvUtils.h"

namespace qv {

namespace {

// AValue is the position in ALetters, so each letter string below must follow the order of its
// enumeration: value 1 in "BCSZ" gives "C". A value outside the string gives an empty text.
std::string Letter(int AValue, std::string_view ALetters) {
  if (AValue < 0 || static_cast<std::size_t>(AValue) >= ALetters.size()) return {};
  return std::string(1, ALetters[static_cast<std::size_t>(AValue)]);
}

// The digits at AText[AAt...] as a byte value (-1 above 255); AAt moves past
// them. -1 too when there are none.
int ByteValueAt(std::string_view AText, std::size_t& AAt) {
  const std::size_t start = AAt;
  int value = 0;
  // Capping at 256 keeps a long run of digits from overflowing the int, and a capped value can
  // never fall back into range because 256 * 10 is capped again. The loop still consumes the whole
  // run.
  for (; AAt < AText.size() && IsDigitAscii(AText[AAt]); ++AAt) value = std::min(value * 10 + (AText[AAt] - '0'), 256);
  return AAt > start && value <= 255 ? value : -1;
}

// Past blanks and commas; false unless there was at least one comma.
bool SkipSeparator(std::string_view AText, std::size_t& AAt) {
  bool comma = false;
  // AAt moves even when the result is false, so the caller passes a copy of its position.
  for (; AAt < AText.size() && (AText[AAt] == ',' || AText[AAt] == ' ' || AText[AAt] == '\t'); ++AAt)
    comma = comma || AText[AAt] == ',';
  return comma;
}

}  // namespace

namespace {

constexpr TqvFtpProxyTypeName kProxyTypeNames[] = {
    {ptNone, "none", "None"},
    {ptUserSite, "usersite", "UserSite"},
    {ptSite, "site", "Site"},
    {ptOpen, "open", "Open"},
    {ptUserPass, "userpass", "UserPass"},
    {ptTransparent, "transparent", "Transparent"},
    {ptCustomProxy, "customproxy", "Custom (OnCustomFtpProxy event handler required)"},
    {ptAccount, "account", "Account"},
    {ptHttpConnect, "httpconnect", "HTTP Connect"},
};

// FindFtpProxyType uses the enumerator as an index, so a misplaced or missing row would return the
// wrong entry; the assertion below stops the build instead.
constexpr bool InEnumerationOrder() {
  for (std::size_t i = 0; i < std::size(kProxyTypeNames); ++i)
    if (kProxyTypeNames[i].Type != static_cast<TqvFtpProxyType>(i)) return false;
  return true;
}
static_assert(InEnumerationOrder() && std::size(kProxyTypeNames) == ptHttpConnect + 1,
              "one entry per proxy type, in the order of the enumeration");

}  // namespace

std::span<const TqvFtpProxyTypeName> FtpProxyTypeNames() { return kProxyTypeNames; }

const TqvFtpProxyTypeName* FindFtpProxyType(TqvFtpProxyType AType) {
  // A negative value turns into a huge index here and so fails the same bounds check.
  const auto index = static_cast<std::size_t>(AType);
  return index < std::size(kProxyTypeNames) ? &kProxyTypeNames[index] : nullptr;
}

const TqvFtpProxyTypeName* FindFtpProxyTypeByName(std::string_view AName) {
  for (const TqvFtpProxyTypeName& entry : kProxyTypeNames)
    if (SameTextAscii(entry.Name, AName)) return &entry;
  return nullptr;
}

std::string FtpTransferModeLetter(TqvFtpTransferMode AValue) { return Letter(AValue, "BCSZ"); }
std::string FtpTransferStructureLetter(TqvFtpTransferStructure AValue) { return Letter(AValue, "FRP"); }
std::string FtpTransferTypeLetter(TqvFtpTransferType AValue) { return Letter(AValue, "AI"); }

void TqvFtpProxySettings::Assign(const TqvPersistent& ASource) {
  if (const auto* source = dynamic_cast<const TqvFtpProxySettings*>(&ASource)) {
    FProxyType = source->FProxyType;
    FUserName = source->FUserName;
    FPassword = source->FPassword;
    FServer = source->FServer;
    FPort = source->FPort;
    return;
  }
  TqvPersistent::Assign(ASource);
}

bool ParsePassiveReply(std::string_view AReply, std::string& AHost, int& APort) {
  // RFC 1123 4.1.2.6: the numbers may stand anywhere in the text. The first
  // run of six numbers decides; the reply code, followed by a space, is
  // never one.
  for (std::size_t i = 0; i < AReply.size(); ++i) {
    // Start only at the first digit of a number, or "227" would be tried again as "27" and "7".
    if (!IsDigitAscii(AReply[i]) || (i > 0 && IsDigitAscii(AReply[i - 1]))) continue;
    int numbers[6];
    int count = 0;
    bool inRange = true;
    std::size_t at = i;
    for (;;) {
      const int value = ByteValueAt(AReply, at);
      inRange = inRange && value >= 0;
      numbers[count++] = value;
      std::size_t next = at;
      // The count is tested first, so numbers never gets a seventh element. A comma without a
      // digit after it also ends the run.
      if (count == 6 || !SkipSeparator(AReply, next) || next >= AReply.size() || !IsDigitAscii(AReply[next])) break;
      at = next;
    }
    if (count < 6) continue;
    // Six numbers with one above 255 fail the whole reply; no later run is tried.
    if (!inRange) return false;
    AHost = Format("%d.%d.%d.%d", numbers[0], numbers[1], numbers[2], numbers[3]);
    // High byte first: "19,137" gives 19 * 256 + 137 = 5001.
    APort = numbers[4] * 256 + numbers[5];
    return true;
  }
  return false;
}

std::string FormatPortArgument(const std::string& AHost, int APort) {
  in_addr address{};
  // c_str() ends at the first NUL, so a host with text after one would otherwise pass as the
  // address before it.
  if (APort < 0 || APort > 65535 || AHost.find('\0') != std::string::npos ||
      inet_pton(AF_INET, AHost.c_str(), &address) != 1)
    return {};
  // s_addr is in network byte order, so its bytes in memory already stand in dotted order on any
  // machine.
  const auto* b = reinterpret_cast<const unsigned char*>(&address.s_addr);
  return Format("%d,%d,%d,%d,%d,%d", b[0], b[1], b[2], b[3], APort / 256, APort % 256);
}

bool ParseExtendedPassiveReply(std::string_view AReply, int& APort) {
  std::string_view text = TrimChars(AReply, " \t\r\n");
  const std::size_t open = text.find('(');
  if (open == std::string_view::npos) return false;
  text = text.substr(open + 1);
  if (text.empty()) return false;
  const char d = text[0];
  // The server picks the delimiter. A digit could not be told from the port, nor a parenthesis
  // from the enclosing ones.
  if (d < 33 || d > 126 || IsDigitAscii(d) || d == '(' || d == ')') return false;
  // Four delimiters: before the protocol, the address, the port, and after it.
  std::size_t at[4];
  std::size_t from = 0;
  for (std::size_t& pos : at) {
    pos = text.find(d, from);
    if (pos == std::string_view::npos) return false;
    from = pos + 1;
  }
  if (at[0] != 0 || at[3] + 1 >= text.size() || text[at[3] + 1] != ')') return false;
  // For "(|||6446|)" the delimiters are at 0, 1, 2 and 7, leaving the four characters from 3. The
  // protocol and address fields are not examined.
  const std::string_view digits = text.substr(at[2] + 1, at[3] - at[2] - 1);
  int port = 0;
  if (digits.empty() || digits.size() > 5 || !std::all_of(digits.begin(), digits.end(), IsDigitAscii) ||
      !ParseDecimal(digits, port) || port < 1 || port > 65535)
    return false;
  APort = port;
  return true;
}

std::string FormatExtendedPortArgument(const std::string& AHost, int APort) {
  // Port 0 is refused here, though FormatPortArgument accepts it.
  if (APort < 1 || APort > 65535 || AHost.find('\0') != std::string::npos) return {};
  in_addr v4{};
  in6_addr v6{};
  char text[INET6_ADDRSTRLEN] = {};
  // Written back from the binary form, so the argument is canonical.
  if (inet_pton(AF_INET, AHost.c_str(), &v4) == 1 && inet_ntop(AF_INET, &v4, text, sizeof text))
    return Format("|1|%s|%d|", text, APort);
  if (inet_pton(AF_INET6, AHost.c_str(), &v6) == 1 && inet_ntop(AF_INET6, &v6, text, sizeof text))
    return Format("|2|%s|%d|", text, APort);
  return {};
}

TqvFileStream& TqvFtpDownloadFile::File() {
  if (!FFile) FFile = std::make_unique<TqvFileStream>(FFileName, fmCreate);
  return *FFile;
}

std::int64_t TqvFtpDownloadFile::Read(void* ABuffer, std::int64_t ACount) {
  // Reading does not create the file; before the first write there is simply nothing to read.
  return FFile ? FFile->Read(ABuffer, ACount) : 0;
}

std::int64_t TqvFtpDownloadFile::Write(const void* ABuffer, std::int64_t ACount) {
  return File().Write(ABuffer, ACount);
}

std::int64_t TqvFtpDownloadFile::Seek(std::int64_t AOffset, TqvSeekOrigin AOrigin) {
  // Asking for the current position must not create the file. Any other seek does, even one to the
  // start.
  if (!FFile && AOffset == 0 && AOrigin == soCurrent) return 0;
  return File().Seek(AOffset, AOrigin);
}

}  // namespace qv
