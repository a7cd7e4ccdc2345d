#!/usr/bin/python3
"""The most a receiving FTP server takes on this machine: login, TYPE I,
PASV, STOR, the file sent straight from a memory map in 256 KiB send()s,
226, QUIT and its reply. No client logic, no progress, no checks: a figure
for what the server's side allows, next to the clients' uploads.

    stor_ceiling.py HOST PORT USER PASSWORD LOCAL_FILE REMOTE_NAME
"""
import mmap
import os
import socket
import sys


def reply(f):
    while True:
        line = f.readline()
        if not line:
            sys.exit("stor_ceiling: the server closed the connection")
        if len(line) > 3 and line[3] == " ":
            return line


def command(s, f, text, ok):
    s.sendall((text + "\r\n").encode())
    line = reply(f)
    if not line.startswith(ok):
        sys.exit(f"stor_ceiling: {text.split()[0]}: {line.strip()}")
    return line


def main():
    host, port, user, password, local, remote = sys.argv[1:7]
    s = socket.create_connection((host, int(port)))
    f = s.makefile("r", newline="\r\n")
    reply(f)
    command(s, f, "USER " + user, "3")
    command(s, f, "PASS " + password, "2")
    command(s, f, "TYPE I", "2")
    line = command(s, f, "PASV", "227")
    n = line[line.index("(") + 1:line.index(")")].split(",")
    data = socket.create_connection((host, int(n[4]) * 256 + int(n[5])))
    command(s, f, "STOR " + remote, "1")
    fd = os.open(local, os.O_RDONLY)
    size = os.fstat(fd).st_size
    view = memoryview(mmap.mmap(fd, 0, prot=mmap.PROT_READ))
    sent = 0
    while sent < size:
        sent += data.send(view[sent:sent + 262144])
    data.close()
    line = reply(f)
    if not line.startswith("226"):
        sys.exit("stor_ceiling: " + line.strip())
    # The goodbye is awaited as curl awaits it: a server that writes the
    # file out when it closes it (ext4 after STOR's truncate) answers late.
    command(s, f, "QUIT", "221")


if __name__ == "__main__":
    main()
