#include "ftp/qvFtpMlsd.h"

#include <cmath>
#include <cstdio>
#include <cstdint>

#include "base/qvText.h"
#include "util/qvUtils.h"

namespace qv {

void TqvFtpMlsdFileInfo::Assign(const TqvFtpFileInfo* AOther) {
  TqvFtpFileInfo::Assign(AOther);
  if (const auto* other = dynamic_cast<const TqvFtpMlsdFileInfo*>(AOther)) {
    FUnique = other->FUnique;
    FTypeFact = other->FTypeFact;
  } else {
    FUnique.clear();
    FTypeFact.clear();
  }
}

namespace {

bool AllDigits(std::string_view AText) {
  if (AText.empty()) return false;
  for (char c : AText)
    if (c < '0' || c > '9') return false;
  return true;
}

int Digits(std::string_view AText, std::size_t APos, std::size_t ACount) {
  int value = 0;
  for (std::size_t i = APos; i < APos + ACount; ++i) value = value * 10 + (AText[i] - '0');
  return value;
}

// Octal, at most the twelve permission and mode bits; -1 otherwise.
int OctalMode(std::string_view AText) {
  if (AText.empty() || AText.size() > 5) return -1;
  int value = 0;
  for (char c : AText) {
    if (c < '0' || c > '7') return -1;
    value = value * 8 + (c - '0');
  }
  return value <= 07777 ? value : -1;
}

void ApplyUnixMode(TqvFtpFileInfo& AInfo, int AMode) {
  // rwx order of the bits is read 4, write 2, execute 1; the set's bits are 1, 2, 4.
  auto set = [](int ATriple) {
    TqvFtpFilePermissions p;
    if (ATriple & 4) p.Include(fpRead);
    if (ATriple & 2) p.Include(fpWrite);
    if (ATriple & 1) p.Include(fpExecute);
    return p;
  };
  AInfo.SetOwnerPermissions(set((AMode >> 6) & 7));
  AInfo.SetGroupPermissions(set((AMode >> 3) & 7));
  AInfo.SetOtherPermissions(set(AMode & 7));
}

// perm letters that let a client change the entry (RFC 3659 7.5.5).
bool PermAllowsChange(std::string_view APerm) {
  return APerm.find_first_of("acdfmpwACDFMPW") != std::string_view::npos;
}

// Letters only; servers add their own (pyftpdlib's M and T) to the RFC's.
bool ValidPerm(std::string_view APerm) {
  for (char c : APerm)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  return true;
}

}  // namespace

bool ParseFtpTimeVal(std::string_view AText, TqvDateTime& ATime) {
  if (AText.size() < 14 || !AllDigits(AText.substr(0, 14))) return false;
  int msec = 0;
  if (AText.size() > 14) {
    const std::string_view fraction = AText.substr(15);
    if (AText[14] != '.' || !AllDigits(fraction)) return false;
    // Milliseconds from the first three digits; the rest is finer than a TqvDateTime keeps.
    int scale = 100;
    for (std::size_t i = 0; i < fraction.size() && i < 3; ++i, scale /= 10) msec += (fraction[i] - '0') * scale;
  }
  TqvDateTime date = 0, time = 0;
  if (!TryEncodeDate(Digits(AText, 0, 4), Digits(AText, 4, 2), Digits(AText, 6, 2), date)) return false;
  if (!TryEncodeTime(Digits(AText, 8, 2), Digits(AText, 10, 2), Digits(AText, 12, 2), msec, time)) return false;
  // Before 30 December 1899 the time of day is the absolute fraction.
  ATime = date >= 0 ? date + time : date - time;
  return true;
}

std::string FormatFtpTimeVal(TqvDateTime ATime) {
  // The whole seconds of the millisecond the value holds, so that a time just
  // below the next second is not rounded up into it; the time of day is the
  // absolute fraction, also before 30 December 1899.
  const double days = std::trunc(ATime);
  const double seconds = std::floor(std::round(std::fabs(ATime - days) * MSecsPerDay) / 1000.0);
  const TqvDateTime whole = ATime < 0 ? days - seconds / 86400.0 : days + seconds / 86400.0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, msec = 0;
  DecodeDate(whole, year, month, day);
  DecodeTime(whole, hour, minute, second, msec);
  char text[32];
  std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d", year, month, day, hour, minute, second);
  return text;
}

TqvMlsdLineKind ParseMlsdLine(std::string_view ALine, TqvFtpMlsdFileInfo& AInfo) {
  AInfo.Assign(nullptr);
  while (!ALine.empty() && (ALine.back() == '\r' || ALine.back() == '\n')) ALine.remove_suffix(1);
  // The facts end at the first "; " (a value holds no ';', but a link
  // target may hold spaces); a line that begins with the space has none.
  // Everything after the space is the name, spaces and all.
  const bool noFacts = ALine.starts_with(' ');
  const std::size_t space = noFacts ? 0 : ALine.find("; ");
  if (space == std::string_view::npos) return mkInvalid;
  // "; name" is an empty fact, not a line without facts.
  const std::size_t factsEnd = noFacts ? 0 : space + 1;
  const std::string_view facts = ALine.substr(0, factsEnd);
  const std::string_view name = ALine.substr(factsEnd + 1);
  if (name.empty()) return mkInvalid;

  TqvFtpMlsdFileInfo info;
  bool reference = false;
  std::int64_t size = -1, dirSize = -1;
  std::size_t pos = 0;
  while (pos < facts.size()) {
    const std::size_t end = facts.find(';', pos);
    const std::string_view fact = facts.substr(pos, end - pos);
    pos = end + 1;
    const std::size_t equals = fact.find('=');
    if (equals == std::string_view::npos || equals == 0) return mkInvalid;
    const std::string key = LowerCaseAscii(fact.substr(0, equals));
    const std::string_view value = fact.substr(equals + 1);
    if (key == "type") {
      const std::string type = LowerCaseAscii(value);
      if (type.empty()) return mkInvalid;
      info.SetTypeFact(type);
      if (type == "cdir" || type == "pdir") {
        reference = true;
      } else if (type == "dir") {
        info.SetIsDirectory(true);
      } else if (type.starts_with("os.unix=slink") || type.starts_with("os.unix=symlink")) {
        info.SetIsLink(true);
      }
    } else if (key == "size" || key == "sizd") {
      std::int64_t number = 0;
      if (!AllDigits(value) || value.size() > 18 || !ParseDecimal(value, number)) return mkInvalid;
      (key == "size" ? size : dirSize) = number;
    } else if (key == "modify") {
      TqvDateTime time = 0;
      if (!ParseFtpTimeVal(value, time)) return mkInvalid;
      info.SetModifiedDate(time);
    } else if (key == "perm") {
      if (!ValidPerm(value)) return mkInvalid;
      info.SetIsReadOnly(!PermAllowsChange(value));
    } else if (key == "unique") {
      if (value.empty()) return mkInvalid;
      info.SetUnique(std::string(value));
    } else if (key == "unix.mode") {
      const int mode = OctalMode(value);
      if (mode < 0) return mkInvalid;
      ApplyUnixMode(info, mode);
    }
  }
  if (reference) return mkDirReference;
  // sizd is what a directory's entries take; only a directory reports it as its size.
  if (size >= 0)
    info.SetSize(size);
  else if (info.IsDirectory() && dirSize >= 0)
    info.SetSize(dirSize);
  info.SetFileName(std::string(name));
  AInfo.Assign(&info);
  return mkEntry;
}

}  // namespace qv
