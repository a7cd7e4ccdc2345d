# Machine-readable listings and times (ftp/qvFtpMlsd); MLSD, MLST, MDTM,
# MFMT and upload resume against real servers.
qv_add_test(test_ftp_mlsd SOURCES test_mlsd.cpp LIBS qv_ftp)
qv_add_test(test_ftp_mlsd_peers SOURCES test_ftp_mlsd_peers.cpp LIBS qv_ftp qv_testpeers TIMEOUT 300)
qv_add_test(test_ftp_mlsd_scripted SOURCES test_ftp_mlsd_scripted.cpp LIBS qv_ftp)
