# The HTTP CONNECT proxy against real proxies (tests/peers) and a scripted one;
# zlib makes the compressed reply bodies of the scripted proxy.
find_package(ZLIB REQUIRED)
qv_add_test(test_http_proxy SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_http_proxy.cpp LIBS qv_ftp qv_testpeers ZLIB::ZLIB TIMEOUT 300)
