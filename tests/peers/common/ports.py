#!/usr/bin/python3
"""Free loopback TCP ports for the test peers.

Peers start in parallel (ctest -j), so a port or a passive range handed to one
start is reserved until that peer's STATE directory is gone (stop.sh removes
it) or its server (STATE/pid) has died. A reservation is a symlink
RESERVATIONS/<port> -> STATE, made under one lock.

    ports.py STATE free            print one free port (kernel-chosen)
    ports.py STATE range COUNT     print "LO HI": COUNT free consecutive ports
    ports.py STATE check PORT      exit 0 if PORT is free (and reserve it), else 1
    ports.py STATE release         the reservations of STATE end (stop.sh)

Single ports and ranges come from below the ephemeral range, so that no
client's source port of an outgoing connection can take a port a server is
about to listen on or a passive port it announced.

A released port cools down for a while before "free" or "range" hand it out
again, so a test that stops a peer and starts another on the same port
("check") gets it back instead of finding it in some other peer's range.
"""
import fcntl
import os
import random
import socket
import sys
import time

RESERVATIONS = "/tmp/ftp-peers-ports"
RELEASED = "released:"  # a reservation's target once its peer stopped: released:<time>
COOL_DOWN = 5.0  # seconds: a restart on the same port comes at once


def ephemeral_low():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


def plain_range():
    """[low, high): the ports below the ephemeral range handed out here."""
    high = min(ephemeral_low(), 32768)
    return (20000 if high - 20000 >= 2000 else 10000), high


def bindable(port):
    """True if a listener could bind 127.0.0.1:port now (SO_REUSEADDR set,
    as servers do, so TIME_WAIT leftovers do not count as taken)."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("127.0.0.1", port))
        return True
    except OSError:
        return False
    finally:
        s.close()


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
        return state not in ("Z", "X")
    except (OSError, IndexError):
        return False


def released(target):
    """The time a released reservation was let go, else None."""
    if not target.startswith(RELEASED):
        return None
    try:
        return float(target[len(RELEASED):])
    except ValueError:
        return 0.0


def stale(link):
    """A reservation whose STATE is gone, or whose server has exited, or a
    released one that has cooled down."""
    try:
        state = os.readlink(link)
    except OSError:
        return False
    at = released(state)
    if at is not None:
        return time.time() - at > COOL_DOWN
    if not os.path.isdir(state):
        return True
    try:
        with open(os.path.join(state, "pid")) as f:
            pid = int(f.readline().strip())
    except (OSError, ValueError):
        return False  # still starting
    return not alive(pid)


def remove(link):
    # stop.sh removes the reservations of its STATE without the lock.
    # A stale one of another user cannot be removed in the sticky directory.
    try:
        os.unlink(link)
    except (FileNotFoundError, PermissionError):
        pass


def reserve(state, port, again=False):
    """again: a port asked for by number may be taken while it cools down."""
    link = os.path.join(RESERVATIONS, str(port))
    if os.path.lexists(link):
        if not stale(link) and not (again and cooling(link)):
            return False
        remove(link)
    try:
        os.symlink(state, link)
    except (FileExistsError, PermissionError):
        return False
    return True


def cooling(link):
    try:
        return released(os.readlink(link)) is not None
    except OSError:
        return False


def held(port):
    link = os.path.join(RESERVATIONS, str(port))
    return os.path.lexists(link) and not stale(link)


def release(state):
    """STATE's reservations turn into released ones, cooling down."""
    mark = RELEASED + "%.3f" % time.time()
    for name in os.listdir(RESERVATIONS):
        link = os.path.join(RESERVATIONS, name)
        try:
            if not name.isdigit() or os.readlink(link) != state:
                continue
            tmp = os.path.join(RESERVATIONS, ".%s.%d" % (name, os.getpid()))
            os.symlink(mark, tmp)
            os.replace(tmp, link)
        except OSError:
            remove(link)


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    state, what = os.path.abspath(sys.argv[1]), sys.argv[2]
    os.makedirs(RESERVATIONS, exist_ok=True)
    try:
        os.chmod(RESERVATIONS, 0o1777)
    except OSError:
        pass
    lock = os.open(os.path.join(RESERVATIONS, ".lock"), os.O_RDONLY | os.O_CREAT, 0o666)
    try:
        os.fchmod(lock, 0o666)  # every user's starts share the lock
    except OSError:
        pass
    fcntl.flock(lock, fcntl.LOCK_EX)
    if what == "release":  # before the sweep, which would drop them as stale
        release(state)
        return
    for name in os.listdir(RESERVATIONS):
        if name.isdigit() and stale(os.path.join(RESERVATIONS, name)):
            remove(os.path.join(RESERVATIONS, name))

    if what == "free":
        # Below the ephemeral range, as the ranges: a port the kernel hands
        # out could become some client's source port before the server binds.
        low, high = plain_range()
        for _ in range(400):
            port = random.randrange(low, high)
            if held(port) or not bindable(port):
                continue
            if reserve(state, port):
                print(port)
                return
        sys.exit("ports.py: no free port found")

    if what == "check":
        port = int(sys.argv[3])
        # reserve refuses one held by another peer (not one cooling down).
        if not bindable(port) or not reserve(state, port, again=True):
            sys.exit(1)
        return

    if what == "range":
        count = int(sys.argv[3])
        low, high = plain_range()
        blocks = (high - low) // count
        order = list(range(blocks))
        random.shuffle(order)
        for b in order:
            lo = low + b * count
            ports = range(lo, lo + count)
            if any(held(p) for p in ports):
                continue
            if not all(bindable(p) for p in ports):
                continue
            for p in ports:
                reserve(state, p)
            print(lo, lo + count - 1)
            return
        sys.exit("ports.py: no free range of %d ports found" % count)

    sys.exit(__doc__)


if __name__ == "__main__":
    main()
