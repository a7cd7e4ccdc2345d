qv_add_test(test_http_auth SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_http_auth.cpp LIBS qv_http)
# NTLMv2 and the NTLM/Negotiate scheme: vectors, odd challenges, contexts.
qv_add_test(test_ntlm SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_ntlm.cpp LIBS qv_http)
# NTLM through the tunnel: a scripted proxy that checks the password, squid
# (ntlm_fake_auth) with vsftpd, and the command-line client.
qv_add_test(test_ntlm_proxy SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_ntlm_proxy.cpp
            ${PROJECT_SOURCE_DIR}/tests/cli/cliChildProcess.cpp LIBS qv_ftp qv_testpeers TIMEOUT 300)
target_compile_definitions(test_ntlm_proxy PRIVATE PORTULAN_FTP_PATH="$<TARGET_FILE:portulan-ftp>")
add_dependencies(test_ntlm_proxy portulan-ftp)
# Which of their cases run depends on whether the library has Negotiate.
if(QV_WITH_NEGOTIATE)
  target_compile_definitions(test_ntlm PRIVATE QV_HAVE_NEGOTIATE=1)
  target_compile_definitions(test_ntlm_proxy PRIVATE QV_HAVE_NEGOTIATE=1)
endif()
