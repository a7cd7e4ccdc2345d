# Proxy authorization schemes (Basic, Digest); the client nonce comes from
# getrandom(2) in the C library, MD5 and Base64 from qv_util.
target_sources(qv_http PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/qvHttpAuth.cpp)
# Integrated authentication: our NTLMv2 (MD4 in qv_util, HMAC-MD5 from
# OpenSSL) and the security contexts over it and GSSAPI.
target_sources(qv_http PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/qvNtlm.cpp ${CMAKE_CURRENT_SOURCE_DIR}/qvSspiAuth.cpp)
