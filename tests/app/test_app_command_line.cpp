// portulan's command line: what it answers without a display, and the
// window it chooses.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/qvAppOptions.h"
#include "base/qvVersion.h"

namespace {

struct ProgramRun {
  int ExitCode = -1;
  std::string Output;
};

// The binary with no display to talk to: the xcb platform needs one and
// ends the program when there is none, so an answer proves that no
// application object was made.
ProgramRun RunWithoutDisplay(const std::string& AArguments) {
  const std::string command = "env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb timeout 30 '" +
                              std::string(QV_PORTULAN_BIN) + "' " + AArguments + " 2>&1";
  ProgramRun run;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return run;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) run.Output.append(buffer, n);
  const int status = pclose(pipe);
  run.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

TEST(AppCommandLine, HelpAndVersionNeedNoDisplay) {
  const struct {
    const char* Arguments;
    std::vector<std::string> Says;
  } cases[] = {
      {"--help",
       {"Usage: portulan [options]", "--sample", "--server <host>", "--login", "--version", "--screenshot <file>",
        "PORTULAN_SCREENSHOT_SCENE"}},
      {"-h", {"Usage: portulan [options]", "--sample"}},
      {"--sample --help", {"--sample"}},
      {"--version", {std::string("portulan ") + qv::PortulanVersion()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Arguments);
    const ProgramRun run = RunWithoutDisplay(c.Arguments);
    EXPECT_EQ(run.ExitCode, 0) << run.Output;
    for (const std::string& text : c.Says)
      EXPECT_NE(run.Output.find(text), std::string::npos) << text << "\n" << run.Output;
  }
  // The check itself: a window asked for without a display fails.
  EXPECT_NE(RunWithoutDisplay("--sample").ExitCode, 0);
}

TEST(AppCommandLine, SampleSwitchChoosesTheSampleWindow) {
  const struct {
    QStringList Arguments;
    bool Sample;
  } cases[] = {{{"portulan"}, false},
               {{"portulan", "--sample"}, true},
               {{"portulan", "--server", "127.0.0.1", "--sample", "--login"}, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Arguments.join(' ').toStdString());
    qv::TqvAppOptions options;
    QString error;
    ASSERT_TRUE(qv::ParseAppOptions(c.Arguments, options, error)) << error.toStdString();
    EXPECT_EQ(options.Sample, c.Sample);
  }
  EXPECT_TRUE(qv::AsksForHelp({"portulan", "--sample", "--help"}));
  EXPECT_FALSE(qv::AsksForHelp({"portulan", "--sample"}));
  // A file named like an option after "--" is no request for help.
  EXPECT_FALSE(qv::AsksForHelp({"portulan", "--", "--help"}));
}

}  // namespace
