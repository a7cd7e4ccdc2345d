// portulan-ftp: list, get and put over the Portulan FTP library.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/qvVersion.h"
#include "cli/qvCliCommands.h"
#include "cli/qvCliOptions.h"

namespace {

// An unset variable gives nullopt, while one set to nothing gives an empty string, so the parser
// can tell them apart.
std::optional<std::string> GetEnv(const char* AName) {
  const char* value = std::getenv(AName);
  if (!value) return std::nullopt;
  return std::string(value);
}

// ps(1) shows argv: overwrite the secrets given there in place.
void HideSecretsInArgv(int argc, char** argv, const qv::cli::Settings& ASettings) {
  const std::vector<std::string> secrets = ASettings.Secrets();
  for (int i = 1; i < argc; ++i) {
    const std::string hidden = qv::cli::HideAddressPassword(argv[i]);
    // Copied without a terminator, so the masked text must be exactly as long as the argument: a
    // longer one would write past it, a shorter one would leave its old tail.
    std::memcpy(argv[i], hidden.data(), hidden.size());
    // "SECRET" as an option's value, or "--password=SECRET".
    const std::size_t length = std::strlen(argv[i]);
    for (const std::string& secret : secrets) {
      if (secret.size() > length || std::memcmp(argv[i] + length - secret.size(), secret.data(), secret.size()) != 0)
        continue;
      // For "--password=abc" and the secret "abc", 14 - 3 - 1 = 10 is the index of '=', so the
      // last three bytes become "***"; "xabc" stays as it is.
      if (secret.size() == length || argv[i][length - secret.size() - 1] == '=')
        std::memset(argv[i] + length - secret.size(), '*', secret.size());
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qv::cli;
  Settings settings;
  try {
    settings = ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc), GetEnv);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "portulan-ftp: %s (see --help)\n", e.what());
    return ExitUsage;
  }
  // Only after parsing, which works on string copies of the arguments: masked earlier, the login
  // would get asterisks.
  HideSecretsInArgv(argc, argv, settings);
  if (settings.Version) {
    std::printf("portulan-ftp %s\n", qv::PortulanVersion());
    return ExitOk;
  }
  if (settings.Help) {
    std::fputs(UsageText().c_str(), stdout);
    return ExitOk;
  }
  return RunCommand(settings, stdout, stderr);
}
