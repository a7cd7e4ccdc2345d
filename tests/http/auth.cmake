qv_add_test(test_http_auth SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_http_auth.cpp LIBS qv_http)
