/*
 * Judges names and takes paths apart as text alone, without asking the file system. CheckEntryName
 * and EscapedName share the decoder Utf8Sequence and the test IsControl, so they agree on what a
 * control character is. The path functions look only at '/' and leave "." and ".." as they are,
 * which is why IsPathInside needs paths that are already resolved.
 */
#include "transfer/qvJobPaths.h"

#include <cstdint>
#include <cstdio>

namespace qv {

namespace {

// The length of the valid UTF-8 sequence at AText[APos] and its code
// point; 0 when the bytes there are no valid sequence (overlong forms,
// surrogates and values above U+10FFFF are not).
std::size_t Utf8Sequence(std::string_view AText, std::size_t APos, char32_t& ACode) {
  // APos must lie inside AText; ACode is set only when the result is not 0.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(AText[i]); };
  const unsigned char lead = byte(APos);
  std::size_t length;
  char32_t code;
  if (lead < 0x80) {
    ACode = lead;
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code = lead & 0x07;
  } else {
    // 0x80 to 0xBF only continue a sequence, 0xC0 and 0xC1 could start only overlong forms, and
    // 0xF5 and above lie past U+10FFFF.
    return 0;
  }
  if (APos + length > AText.size()) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char next = byte(APos + i);
    if ((next & 0xC0) != 0x80) return 0;
    // Each further byte adds six bits: C3 A9 gives 0x03, then 0x03 << 6 | 0x29 = 0xE9.
    code = (code << 6) | (next & 0x3F);
  }
  // Indexed by length: the least code point that needs that many bytes. E0 80 AF decodes to 0x2F,
  // a slash, and is refused because it is below 0x800.
  const char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < smallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  ACode = code;
  return length;
}

bool IsUtf8(std::string_view AText) {
  char32_t code;
  for (std::size_t i = 0; i < AText.size();) {
    const std::size_t n = Utf8Sequence(AText, i, code);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

bool IsControl(char32_t ACode) { return ACode < 0x20 || ACode == 0x7F || (ACode >= 0x80 && ACode <= 0x9F); }

}  // namespace

TqvNameVerdict CheckEntryName(std::string_view AName) {
  if (AName.empty()) return nvEmpty;
  if (AName == "." || AName == "..") return nvDotName;
  // A NUL would cut the name short wherever it is passed on as a C string.
  if (AName.find('\0') != std::string_view::npos) return nvNul;
  if (AName.find_first_of("/\\") != std::string_view::npos) return nvSeparator;
  // The encoding is settled for the whole name first, since the same byte can mean different
  // things: C3 89 is the letter U+00C9 in UTF-8, though 0x89 alone would be a control character.
  if (IsUtf8(AName)) {
    char32_t code;
    for (std::size_t i = 0; i < AName.size();) {
      // Cannot add 0 and loop forever, because IsUtf8 has accepted each sequence.
      i += Utf8Sequence(AName, i, code);
      if (IsControl(code)) return nvControl;
    }
    return nvSafe;
  }
  // Not UTF-8: a single-byte character set, whose C1 range is 0x80-0x9F.
  for (char c : AName)
    if (IsControl(static_cast<unsigned char>(c))) return nvControl;
  return nvSafe;
}

const char* NameVerdictText(TqvNameVerdict AVerdict) {
  switch (AVerdict) {
    case nvSafe: return "the name is safe";
    case nvEmpty: return "the name is empty";
    case nvDotName: return "the name refers to the folder itself or its parent";
    case nvSeparator: return "the name holds a path separator";
    case nvNul: return "the name holds a NUL character";
    case nvControl: return "the name holds a control character";
  }
  // Reached only by a value outside the enumeration.
  return "the name is refused";
}

std::string EscapedName(std::string_view AName) {
  std::string out;
  out.reserve(AName.size());
  char32_t code;
  for (std::size_t i = 0; i < AName.size();) {
    const std::size_t n = Utf8Sequence(AName, i, code);
    if (n > 0 && !IsControl(code) && code != '\\') {
      out.append(AName.substr(i, n));
      i += n;
      continue;
    }
    // Doubling the backslash keeps a real one distinct from the start of an escape.
    if (n == 1 && code == '\\') {
      out += "\\\\";
      ++i;
      continue;
    }
    char hex[8];
    // Without the cast a negative char would print as eight digits. Only one byte is consumed, so
    // decoding resumes at the next: U+0085, stored as C2 85, becomes \xC2\x85.
    std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(AName[i]));
    out += hex;
    ++i;
  }
  return out;
}

std::string NormalizeSlashes(std::string_view APath) {
  std::string out;
  out.reserve(APath.size());
  for (char c : APath) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out += c;
  }
  // One trailing slash at most is left after the loop; "//a///b/" gives "/a/b".
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::string JoinPath(std::string_view AParent, std::string_view AName) {
  if (AParent.empty()) return std::string(AName);
  std::string out(AParent);
  if (out.back() != '/') out += '/';
  out.append(AName);
  return out;
}

std::string LastComponent(std::string_view APath) {
  while (APath.size() > 1 && APath.back() == '/') APath.remove_suffix(1);
  const std::size_t slash = APath.rfind('/');
  if (slash == std::string_view::npos) return std::string(APath);
  // Only the root is left as a single slash, and it has no last component.
  if (APath.size() == 1) return {};
  return std::string(APath.substr(slash + 1));
}

std::string ParentPath(std::string_view APath) {
  while (APath.size() > 1 && APath.back() == '/') APath.remove_suffix(1);
  const std::size_t slash = APath.rfind('/');
  if (slash == std::string_view::npos) return {};
  // The root is its own parent, so code that walks upwards must test for that to stop.
  if (slash == 0) return "/";
  return NormalizeSlashes(APath.substr(0, slash));
}

bool IsPathInside(std::string_view ARoot, std::string_view APath) {
  while (ARoot.size() > 1 && ARoot.back() == '/') ARoot.remove_suffix(1);
  if (ARoot.empty() || APath.empty() || ARoot.front() != '/' || APath.front() != '/') return false;
  if (APath.substr(0, ARoot.size()) != ARoot) return false;
  if (APath.size() == ARoot.size()) return true;
  // The character after the prefix must be a slash: for "/a/b" and "/a/bc" it is 'c'. The root "/"
  // needs its own case because its slash is already part of the prefix.
  return ARoot == "/" || APath[ARoot.size()] == '/';
}

}  // namespace qv
