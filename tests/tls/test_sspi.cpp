/*
 * Checks the texts of SSPI, errno and internal error codes, the exceptions built from them, and
 * the loading of the security library. GetSspiErrorText reports in its second argument whether the
 * code has a text; if it has none, RaiseSspiError takes the text of a fallback code.
 */
#include <gtest/gtest.h>

#include "tls/qvSspi.h"

namespace qv {
namespace {

// Turns the exception into a value to compare. The last return only satisfies the compiler after
// the failure is recorded.
EqvSSPIError Raised(std::int32_t ACode, std::int32_t AFallback) {
  try {
    RaiseSspiError(ACode, AFallback);
  } catch (const EqvSSPIError& e) {
    return e;
  }
  ADD_FAILURE() << "no exception";
  return EqvSSPIError("", 0);
}

TEST(SspiError, TextsOfTheCodes) {
  // Unknown codes appear as 32-bit two's complement in hex: -7 becomes FFFFFFF9.
  struct Case {
    std::int32_t Code;
    const char* Text;
    bool Found;
  } cases[] = {
      {-1, "Could not load the dll (schannel.dll, security.dll or secur32.dll)", true},
      {-6, "Could not query package information", true},
      {-11, "Error occured when authenticating server credentials", true},
      {20, "Out of memory", true},
      {0, "The operation completed successfully", true},
      // Statuses end without the full stop of the message text.
      {SEC_E_INCOMPLETE_MESSAGE, "The supplied message is incomplete. The signature was not verified", true},
      {-7, "The unknown error was occured: FFFFFFF9", false},
      {SecStatus(0x80091234), "The unknown error was occured: 80091234", false},
  };
  for (const Case& c : cases) {
    // Starts as the opposite of the expected value, so a call that leaves it unset fails the test.
    bool found = !c.Found;
    EXPECT_EQ(GetSspiErrorText(c.Code, found), c.Text) << c.Code;
    EXPECT_EQ(found, c.Found) << c.Code;
  }
  // errno values have the system's text.
  bool found = false;
  EXPECT_FALSE(GetSspiErrorText(ECONNRESET, found).empty());
  EXPECT_TRUE(found);
}

TEST(SspiError, RaiseKeepsTheCodeAndFallsBackForTheText) {
  const std::int32_t unknown = SecStatus(0x80091234);
  EqvSSPIError plain = Raised(unknown, unknown);
  EXPECT_EQ(plain.ErrorCode(), unknown);
  EXPECT_STREQ(plain.what(), "The unknown error was occured: 80091234");

  // The fallback lends its text only; the code stays the raised one.
  EqvSSPIError fallback = Raised(unknown, qvSspiQueryPackageFailed);
  EXPECT_EQ(fallback.ErrorCode(), unknown);
  EXPECT_STREQ(fallback.what(), "Could not query package information");

  // A code with its own text ignores the fallback.
  EqvSSPIError own = Raised(SEC_E_ILLEGAL_MESSAGE, qvSspiAcquireFailed);
  EXPECT_STREQ(own.what(), "The message received was unexpected or badly formatted");

  // The third argument, a detail, follows the text in parentheses.
  try {
    RaiseSspiError(SEC_E_ILLEGAL_MESSAGE, SEC_E_ILLEGAL_MESSAGE, "record mac");
    FAIL();
  } catch (const EqvSSPIError& e) {
    EXPECT_STREQ(e.what(), "The message received was unexpected or badly formatted (record mac)");
  }
}

TEST(SspiError, LibraryLoadsOnce) {
  TqvSspi sspi;
  EXPECT_FALSE(sspi.LibraryLoaded());
  sspi.LoadSecurityLibrary();
  // Loading again is allowed and leaves the library loaded.
  sspi.LoadSecurityLibrary();
  EXPECT_TRUE(sspi.LibraryLoaded());
}

}  // namespace
}  // namespace qv
