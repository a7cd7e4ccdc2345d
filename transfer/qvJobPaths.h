// The path rules of tree transfers, as pure functions of their text (no
// file system, no network), so that they can be tested by tables and fuzzed:
// which names from a listing may become a file or folder in the target, and
// how paths are joined and compared.
//
// A name is one component. It is refused when it is empty, "." or "..",
// holds a '/' (so also every absolute path) or a '\' (a separator on the
// servers and file systems of the other platform: a mirror must come back
// the same way), a NUL, or a control character: C0 (0x01-0x1F), DEL (0x7F)
// and C1 (U+0080-U+009F in a name that is UTF-8; the bytes 0x80-0x9F in one
// that is not, as ISO 8859 reads them). Such a name could leave the target
// folder, or carry a line break into an FTP command or an escape sequence
// onto a terminal.
#pragma once

#include <string>
#include <string_view>

namespace qv {

enum TqvNameVerdict : int {
  nvSafe,
  nvEmpty,
  nvDotName,     // "." or ".."
  nvSeparator,   // '/' or '\' (an absolute path or one with folders)
  nvNul,
  nvControl,     // C0, DEL or C1
};

TqvNameVerdict CheckEntryName(std::string_view AName);
inline bool IsSafeEntryName(std::string_view AName) { return CheckEntryName(AName) == nvSafe; }
// Why a name is refused, for warnings ("the name holds a control character").
const char* NameVerdictText(TqvNameVerdict AVerdict);

// AName with every byte that is not printable ASCII or part of a valid
// UTF-8 sequence of a printable character written as \xHH (and '\' as
// "\\"), so that a hostile name can be shown or logged as it is.
std::string EscapedName(std::string_view AName);

// APath without repeated and trailing slashes ("/" stays "/", "" stays "").
std::string NormalizeSlashes(std::string_view APath);
// AParent + "/" + AName, without a doubled slash; an empty parent gives AName.
std::string JoinPath(std::string_view AParent, std::string_view AName);
// The part after the last slash ("/a/b/" gives "b").
std::string LastComponent(std::string_view APath);
// The part before the last component ("/a/b" gives "/a", "/a" gives "/",
// "a" gives "").
std::string ParentPath(std::string_view APath);
// APath is ARoot or lies below it; both absolute, without "." or ".."
// components (as realpath gives them). "/a/bc" is not below "/a/b".
bool IsPathInside(std::string_view ARoot, std::string_view APath);

}  // namespace qv
