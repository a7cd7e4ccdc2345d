# Negotiate against a real Kerberos realm (tests/peers/krb5) and squid with
# negotiate_kerberos_auth; the test's own acceptor and ticket cache use GSSAPI.
find_package(PkgConfig REQUIRED)
pkg_check_modules(GSSAPI REQUIRED IMPORTED_TARGET krb5-gssapi)
qv_add_test(test_negotiate SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_negotiate.cpp
            LIBS qv_ftp qv_http qv_testpeers PkgConfig::GSSAPI TIMEOUT 300)
# squid's NTLM helper that checks the password with gss-ntlmssp's acceptor.
# squid runs it as its own user for as long as squid runs: no sanitizer
# runtime in it.
add_executable(squid_ntlm_helper ${CMAKE_CURRENT_SOURCE_DIR}/squid_ntlm_helper.cpp)
target_link_libraries(squid_ntlm_helper PRIVATE PkgConfig::GSSAPI OpenSSL::Crypto)
target_compile_options(squid_ntlm_helper PRIVATE -fno-sanitize=all)
target_link_options(squid_ntlm_helper PRIVATE -fno-sanitize=all)
target_compile_definitions(test_negotiate PRIVATE SQUID_NTLM_HELPER="$<TARGET_FILE:squid_ntlm_helper>")
add_dependencies(test_negotiate squid_ntlm_helper)
