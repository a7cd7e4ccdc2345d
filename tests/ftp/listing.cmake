# tests of the listing parsers (ftp/qvFtpFileInfo)
qv_add_test(test_ftp_listing SOURCES test_listing.cpp LIBS qv_ftp)
