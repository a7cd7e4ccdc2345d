# Negotiate against a real Kerberos realm (tests/peers/krb5) and squid with
# negotiate_kerberos_auth; the test's own acceptor and ticket cache use GSSAPI.
find_package(PkgConfig REQUIRED)
pkg_check_modules(GSSAPI REQUIRED IMPORTED_TARGET krb5-gssapi)
qv_add_test(test_negotiate SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_negotiate.cpp
            LIBS qv_ftp qv_http qv_testpeers PkgConfig::GSSAPI TIMEOUT 300)
