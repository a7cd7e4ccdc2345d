// Both front ends tell the version the project was configured with, and the
// window does so without a display.
#include <gtest/gtest.h>

#include <string>

#include "tests/cli/cliChildProcess.h"

namespace {

struct Program {
  const char* Name;
  const char* Path;
};

TEST(FrontEndVersion, BothPrintTheProjectVersion) {
  const Program programs[] = {
      {"portulan-ftp", PORTULAN_FTP_PATH},
#ifdef PORTULAN_APP_PATH
      {"portulan", PORTULAN_APP_PATH},
#endif
  };
  qvtest::ChildOptions options;
  // An unreachable display: the window must answer before it needs one.
  options.Env = {{"DISPLAY", ":none"}, {"QT_QPA_PLATFORM", "xcb"}, {"WAYLAND_DISPLAY", ""}};
  options.TimeOutMs = 20000;
  for (const Program& p : programs) {
    const qvtest::ChildResult r = qvtest::RunChild(p.Path, {"--version"}, options);
    EXPECT_EQ(r.ExitCode, 0) << p.Name << ": " << r.Err;
    EXPECT_EQ(r.Out, std::string(p.Name) + " " + QV_PROJECT_VERSION + "\n") << p.Name;
  }
}

}  // namespace
