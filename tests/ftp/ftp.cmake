# The FTP client: a scripted server for odd replies, real servers for real behaviour.
qv_add_test(test_ftp SOURCES test_ftp_scripted.cpp LIBS qv_ftp)
# Limits on what replies and listings make the client hold; a close mid-reply.
qv_add_test(test_ftp_limits SOURCES test_ftp_limits.cpp LIBS qv_ftp)
# EPSV and EPRT against a scripted server, over IPv4 and IPv6.
qv_add_test(test_ftp_extended SOURCES test_ftp_extended.cpp LIBS qv_ftp)
# SHA-256 of downloads: OpenSSL's EVP, for this test only.
find_package(OpenSSL REQUIRED)
qv_add_test(test_ftp_peers SOURCES test_ftp_peers.cpp LIBS qv_ftp qv_testpeers OpenSSL::Crypto TIMEOUT 300)
# The same against servers listening on ::1 only, and through proxies to them.
qv_add_test(test_ftp_peers_ipv6 SOURCES test_ftp_peers_ipv6.cpp LIBS qv_ftp qv_testpeers OpenSSL::Crypto TIMEOUT 300)
