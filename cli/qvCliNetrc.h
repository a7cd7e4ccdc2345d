// ~/.netrc as curl and lftp read it: "machine HOST login USER password
// SECRET account ACCT" entries, a "default" entry for every other host,
// "macdef" blocks skipped.
#pragma once

#include <optional>
#include <string>

namespace qv::cli {

struct NetrcEntry {
  std::string Login;
  std::optional<std::string> Password;
  std::optional<std::string> Account;
};

// The entry for AHost: its first machine entry (with AUser, the first whose
// login is AUser or that names none), else the default entry; nothing when
// neither exists. Tokens are separated by white space; a token may be
// quoted ("a b", with \" and \\ inside).
std::optional<NetrcEntry> FindNetrcEntry(const std::string& AText, const std::string& AHost,
                                         const std::optional<std::string>& AUser);

// The text of the .netrc at APath; nothing when it is missing (AMissingWarns:
// with a warning) or cannot be read, or when others may read or change it
// (a warning says so: it holds passwords).
std::optional<std::string> ReadNetrcFile(const std::string& APath, bool AMissingWarns, std::string& AWarning);

}  // namespace qv::cli
