/*
 * Looks up the login for a host in .netrc text, and reads that text from disk under strict
 * conditions. FindNetrcEntry first turns the tokens into a list of entries and then searches it,
 * so an entry's fields are complete before its login is compared. ReadNetrcFile shares no state
 * with it: it returns the text or nothing, and AWarning carries the reason for a refusal.
 */
#include "cli/qvCliNetrc.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/qvText.h"

namespace qv::cli {

namespace {

constexpr std::size_t kMaxNetrcSize = 1 << 20;  // no real .netrc comes near

bool IsSpace(char AChar) { return AChar == ' ' || AChar == '\t' || AChar == '\n' || AChar == '\r'; }

class Tokens {
public:
  // Keeps a reference, so the text must outlive the Tokens object.
  explicit Tokens(const std::string& AText) : FText(AText) {}

  std::optional<std::string> Next() {
    while (FAt < FText.size() && IsSpace(FText[FAt])) ++FAt;
    // Nothing means the end of the text; a quoted "" is a real, empty token.
    if (FAt >= FText.size()) return std::nullopt;
    std::string token;
    if (FText[FAt] == '"') {
      for (++FAt; FAt < FText.size() && FText[FAt] != '"'; ++FAt) {
        if (FText[FAt] == '\\' && FAt + 1 < FText.size()) ++FAt;
        token += FText[FAt];
      }
      // Steps over the closing quote. After an unclosed one FAt ends one past the size, which the
      // comparisons and find treat as the end.
      ++FAt;
      return token;
    }
    while (FAt < FText.size() && !IsSpace(FText[FAt])) token += FText[FAt++];
    return token;
  }

  // A macdef's body runs to the first empty line.
  void SkipMacro() {
    // Next stops before the newline that ends the macro's name, so a blank line right after the
    // name already ends the body.
    const std::size_t end = FText.find("\n\n", FAt);
    FAt = end == std::string::npos ? FText.size() : end + 2;
  }

private:
  const std::string& FText;
  std::size_t FAt = 0;
};

}  // namespace

std::optional<NetrcEntry> FindNetrcEntry(const std::string& AText, const std::string& AHost,
                                         const std::optional<std::string>& AUser) {
  struct Entry {
    bool Default = false;
    std::string Machine;
    NetrcEntry Fields;
  };
  std::vector<Entry> entries;
  Tokens tokens(AText);
  while (std::optional<std::string> token = tokens.Next()) {
    if (*token == "machine") {
      entries.push_back({false, tokens.Next().value_or(""), {}});
    } else if (*token == "default") {
      entries.push_back({true, "", {}});
    } else if (*token == "macdef") {
      tokens.Next();
      tokens.SkipMacro();
    } else if (!entries.empty() && (*token == "login" || *token == "password" || *token == "account")) {
      // The value is taken here whatever it says, so a password "machine" starts no new entry.
      const std::string value = tokens.Next().value_or("");
      NetrcEntry& e = entries.back().Fields;
      if (*token == "login")
        e.Login = value;
      else if (*token == "password")
        e.Password = value;
      else
        e.Account = value;
    }
  }
  auto fits = [&](const Entry& AEntry) {
    return !AUser || AEntry.Fields.Login.empty() || AEntry.Fields.Login == *AUser;
  };
  // Machine entries are searched first, so one wins even when a default stands before it.
  for (const Entry& e : entries)
    if (!e.Default && SameTextAscii(e.Machine, AHost) && fits(e)) return e.Fields;
  for (const Entry& e : entries)
    if (e.Default && fits(e)) return e.Fields;
  return std::nullopt;
}

std::optional<std::string> ReadNetrcFile(const std::string& APath, bool AMissingWarns, std::string& AWarning) {
  AWarning.clear();
  const int fd = open(APath.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (errno != ENOENT || AMissingWarns) AWarning = "cannot read " + APath + ": " + std::strerror(errno);
    return std::nullopt;
  }
  struct stat st {};
  std::optional<std::string> text;
  // Asked of the open descriptor, so the checks and the reads concern the same file even if the
  // path is replaced meanwhile.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    AWarning = "ignoring " + APath + ": not a regular file";
  } else if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    // It holds passwords: a file others can read (or change) is not used.
    AWarning = "ignoring " + APath + ": other users can read or change it (chmod 600 " + APath + ")";
  } else if (st.st_size > static_cast<off_t>(kMaxNetrcSize)) {
    AWarning = "ignoring " + APath + ": larger than 1 MiB";
  } else {
    text.emplace();
    char buffer[4096];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      // Counted again, because the file may grow after fstat.
      if (n < 0 || text->size() + static_cast<std::size_t>(n) > kMaxNetrcSize) {
        AWarning = "cannot read " + APath;
        text.reset();
        break;
      }
      text->append(buffer, static_cast<std::size_t>(n));
    }
  }
  close(fd);
  return text;
}

}  // namespace qv::cli
