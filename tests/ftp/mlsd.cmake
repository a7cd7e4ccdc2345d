# Machine-readable listings and times (ftp/qvFtpMlsd); MLSD, MLST, MDTM,
# MFMT and upload resume against real servers.
qv_add_test(test_ftp_mlsd SOURCES test_mlsd.cpp LIBS qv_ftp)
