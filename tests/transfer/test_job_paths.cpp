// The path rules of tree transfers: which listed names may become files,
// and how paths are joined and compared.
#include <gtest/gtest.h>

#include <string>

#include "transfer/qvJobPaths.h"

using namespace qv;

namespace {

TEST(JobPaths, EntryNames) {
  using namespace std::string_literals;
  // Names with a null byte use the s suffix, since a std::string made from a plain literal would
  // stop at the null. Literals are split after some escapes, as in "\x9F" "e", because a
  // hexadecimal escape would otherwise swallow the following e as another digit.
  const struct {
    std::string Name;
    TqvNameVerdict Verdict;
  } cases[] = {
      {"file.txt", nvSafe},
      {"file with spaces.txt", nvSafe},
      {" leading and trailing ", nvSafe},
      {"...", nvSafe},
      {"..x", nvSafe},
      {".hidden", nvSafe},
      {"-rf", nvSafe},
      {"Gr\xC3\xBC\xC3\x9F" "e-\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.txt", nvSafe},  // continuation bytes 0x97, 0x9C
      {"emoji-\xF0\x9F\x98\x80", nvSafe},
      {"nbsp\xC2\xA0name", nvSafe},                  // U+00A0 is no control
      {"latin1-caf\xE9", nvSafe},                    // not UTF-8: a single-byte name
      {"", nvEmpty},
      {".", nvDotName},
      {"..", nvDotName},
      {"../x", nvSeparator},
      {"..\\x", nvSeparator},
      {"/etc/x", nvSeparator},
      {"/", nvSeparator},
      {"a/b", nvSeparator},
      {"dir/", nvSeparator},
      {"C:\\Windows", nvSeparator},
      {"a\0b"s, nvNul},
      {"\0"s, nvNul},
      {"line\nbreak", nvControl},
      {"carriage\rreturn", nvControl},
      {"tab\there", nvControl},
      {"esc\x1B]0;title\x07", nvControl},
      {"\x01", nvControl},
      {"del\x7F", nvControl},
      {"c1-utf8-\xC2\x9B" "31m", nvControl},           // U+009B, CSI
      {"c1-utf8-\xC2\x80", nvControl},                 // U+0080
      {"c1-byte-\x9B" "31m", nvControl},               // CSI in a single-byte name
      {"c1-byte-\x85", nvControl},
      {"overlong-\xC0\xAF", nvSafe},                   // no UTF-8: bytes 0xC0 0xAF, neither a control
      {"overlong-slash-\xC0\xAF" "x\x80", nvControl},  // no UTF-8, and 0x80 is C1 there
  };
  for (const auto& c : cases) {
    // The escaped form goes into the trace, so a failing case does not send its control bytes to
    // the terminal.
    SCOPED_TRACE(EscapedName(c.Name));
    EXPECT_EQ(CheckEntryName(c.Name), c.Verdict);
    // The short form must agree with the full verdict: true for nvSafe and false for each of the
    // other verdicts in the table.
    EXPECT_EQ(IsSafeEntryName(c.Name), c.Verdict == nvSafe);
  }
}

TEST(JobPaths, EscapedNamesShowEveryHostileByte) {
  using namespace std::string_literals;
  const struct {
    std::string Name, Shown;
  } cases[] = {
      {"plain.txt", "plain.txt"},
      {"Gr\xC3\xBC\xC3\x9F" "e", "Gr\xC3\xBC\xC3\x9F" "e"},
      {"esc\x1B]0;x\x07", "esc\\x1B]0;x\\x07"},
      {"nl\n", "nl\\x0A"},
      {"nul\0x"s, "nul\\x00x"},
      {"back\\slash", "back\\\\slash"},
      {"c1\xC2\x9B", "c1\\xC2\\x9B"},
      {"latin1-caf\xE9", "latin1-caf\\xE9"},
  };
  // Valid UTF-8 stays readable while control characters and stray bytes become \xNN. A backslash
  // is doubled, so an escape can be told from a name that really contains those characters. The
  // lone byte E9 is escaped here although CheckEntryName accepts it.
  for (const auto& c : cases) EXPECT_EQ(EscapedName(c.Name), c.Shown);
}

TEST(JobPaths, JoiningAndSplitting) {
  const struct {
    const char* Path;
    const char* Normalized;
    const char* Parent;
    const char* Last;
  } cases[] = {
      {"/", "/", "/", ""},
      {"", "", "", ""},
      {"/a", "/a", "/", "a"},
      {"/a/b", "/a/b", "/a", "b"},
      {"/a/b/", "/a/b", "/a", "b"},
      {"//a///b//", "/a/b", "/a", "b"},
      {"a", "a", "", "a"},
      {"a/b", "a/b", "a", "b"},
  };
  // The parent and the last part are taken from the path as given, not from the normalized one, so
  // both functions have to cope with repeated and trailing slashes: "//a///b//" splits into "/a"
  // and "b". The root is its own parent and has an empty last part.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Path);
    EXPECT_EQ(NormalizeSlashes(c.Path), c.Normalized);
    EXPECT_EQ(ParentPath(c.Path), c.Parent);
    EXPECT_EQ(LastComponent(c.Path), c.Last);
  }
  EXPECT_EQ(JoinPath("/a", "b"), "/a/b");
  // A slash already at the end is not doubled, and an empty folder adds none, so a relative name
  // stays relative instead of moving to the root.
  EXPECT_EQ(JoinPath("/a/", "b"), "/a/b");
  EXPECT_EQ(JoinPath("/", "b"), "/b");
  EXPECT_EQ(JoinPath("", "b"), "b");
  EXPECT_EQ(JoinPath("a", "b c"), "a/b c");
}

TEST(JobPaths, InsideTheRoot) {
  const struct {
    const char* Root;
    const char* Path;
    bool Inside;
  } cases[] = {
      {"/srv/t", "/srv/t", true},
      {"/srv/t", "/srv/t/a", true},
      {"/srv/t/", "/srv/t/a/b", true},
      {"/srv/t", "/srv/tx", false},
      {"/srv/t", "/srv", false},
      {"/srv/t", "/etc/passwd", false},
      {"/", "/anything", true},
      {"/srv/t", "srv/t/a", false},  // relative: never
      {"", "/srv/t", false},
      {"/srv/t", "", false},
  };
  // The comparison has to respect whole path components: "/srv/tx" begins with the text "/srv/t"
  // but lies outside it. The root counts as inside itself, a trailing slash on it changes nothing,
  // and an empty root or path contains or matches nothing.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Root) + " " + c.Path);
    EXPECT_EQ(IsPathInside(c.Root, c.Path), c.Inside);
  }
}

}  // namespace
