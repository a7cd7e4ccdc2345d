// FTP over TLS without a server: what switching TLS on does to the other
// settings, in code and while stored settings are loaded.
#include <gtest/gtest.h>

#include "ftp/qvFtp.h"

using namespace qv;

TEST(FtpsSettings, TlsSwitchesPassiveModeAndDataProtectionOn) {
  for (TqvClientTlsMode mode :
       {TqvClientTlsMode::ctAutomatic, TqvClientTlsMode::ctImplicit, TqvClientTlsMode::ctExplicit}) {
    TqvFtp ftp;
    int changes = 0;
    ftp.OnChanged = [&](void*) { ++changes; };
    ftp.SetUseTLS(mode);
    EXPECT_EQ(ftp.UseTLS(), mode);
    EXPECT_TRUE(ftp.PassiveMode());
    EXPECT_TRUE(ftp.DataProtection());
    EXPECT_EQ(changes, 3);
    // The same mode again changes nothing.
    ftp.SetPassiveMode(false);
    ftp.SetUseTLS(mode);
    EXPECT_FALSE(ftp.PassiveMode());
    // Back to no TLS: the other two stay as they are.
    ftp.SetUseTLS(TqvClientTlsMode::ctNone);
    EXPECT_FALSE(ftp.PassiveMode());
    EXPECT_TRUE(ftp.DataProtection());
  }
}

TEST(FtpsSettings, LoadedSettingsKeepTheirPassiveModeAndProtection) {
  TqvFtp ftp;
  ftp.BeginLoading();
  ftp.SetPassiveMode(false);
  ftp.SetUseTLS(TqvClientTlsMode::ctExplicit);
  ftp.EndLoading();
  EXPECT_EQ(ftp.UseTLS(), TqvClientTlsMode::ctExplicit);
  EXPECT_FALSE(ftp.PassiveMode());
  EXPECT_FALSE(ftp.DataProtection());
  EXPECT_EQ(ftp.GetDefaultPort(), 21);
}
