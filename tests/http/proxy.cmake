# The HTTP CONNECT proxy against real proxies (tests/peers) and a scripted one.
qv_add_test(test_http_proxy SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_http_proxy.cpp LIBS qv_ftp qv_testpeers TIMEOUT 300)
