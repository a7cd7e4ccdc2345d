# Proxy authorization schemes (Basic, Digest); the client nonce comes from
# getrandom(2) in the C library, MD5 and Base64 from qv_util.
target_sources(qv_http PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/qvHttpAuth.cpp)
