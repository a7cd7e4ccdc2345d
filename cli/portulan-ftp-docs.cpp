// Writes portulan-ftp's man page and bash completion from the table that
// --help prints (a build step).
#include <cstdio>
#include <cstring>
#include <string>

#include "base/qvVersion.h"
#include "cli/qvCliHelp.h"

namespace {

bool WriteText(const char* APath, const std::string& AText) {
  std::FILE* f = std::fopen(APath, "wb");
  if (!f) return false;
  const bool ok = std::fwrite(AText.data(), 1, AText.size(), f) == AText.size();
  return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 || std::strcmp(argv[1], "--man") != 0 || std::strcmp(argv[3], "--bash-completion") != 0) {
    std::fprintf(stderr, "usage: portulan-ftp-docs --man FILE --bash-completion FILE\n");
    return 2;
  }
  if (!WriteText(argv[2], qv::cli::ManPage(qv::PortulanVersion())) ||
      !WriteText(argv[4], qv::cli::BashCompletion())) {
    std::perror("portulan-ftp-docs");
    return 1;
  }
  return 0;
}
