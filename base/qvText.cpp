/*
 * Implements the ASCII case and trimming helpers on top of the per-character functions of the
 * header. Case conversions return new strings, while the view functions only narrow the caller's
 * view, so its text must outlive the result.
 */
#include "base/qvText.h"

namespace qv {

bool SameTextAscii(std::string_view A, std::string_view B) {
  if (A.size() != B.size()) return false;
  for (std::size_t i = 0; i < A.size(); ++i)
    if (UpperAscii(A[i]) != UpperAscii(B[i])) return false;
  return true;
}

std::string UpperCaseAscii(std::string_view AText) {
  std::string r(AText);
  for (char& c : r) c = UpperAscii(c);
  return r;
}

std::string LowerCaseAscii(std::string_view AText) {
  std::string r(AText);
  for (char& c : r) c = LowerAscii(c);
  return r;
}

std::string_view TrimView(std::string_view AText) {
  while (!AText.empty() && IsBlankOrControl(AText.front())) AText.remove_prefix(1);
  return TrimRightView(AText);
}

std::string_view TrimRightView(std::string_view AText) {
  while (!AText.empty() && IsBlankOrControl(AText.back())) AText.remove_suffix(1);
  return AText;
}

std::string TrimText(std::string_view AText) { return std::string(TrimView(AText)); }

// With AChars "-", "--a-b-" has its first kept byte at 2 and its last at 4, giving the 3 bytes
// "a-b".
std::string_view TrimChars(std::string_view AText, std::string_view AChars) {
  const std::size_t first = AText.find_first_not_of(AChars);
  if (first == std::string_view::npos) return {};
  return AText.substr(first, AText.find_last_not_of(AChars) - first + 1);
}

}  // namespace qv
