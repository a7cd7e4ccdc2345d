#!/usr/bin/python3
"""Ends every process a peer's start left running.

    procs.py stop GRACE STATE PID[:START]...

The processes of a peer are its recorded PIDs (START: the start time of
/proc/PID/stat, so a reused PID is not taken for ours), all their
descendants, the members of their process groups and sessions, and every
process marked as the peer's: PEER_STATE=STATE in its environment (start_server
puts it there) or a descriptor or working directory inside STATE (its log, its
served tree). The marks find the session processes a killed server left
behind; vsftpd's are session leaders of their own, so neither the process
group nor the session of the server reaches them. The caller and its
ancestors are never taken.

The whole set is stopped (SIGSTOP) first and looked for again until it no
longer grows, so nothing forks away in between; then TERM and CONT to all,
a wait of at most GRACE seconds on their pidfds, KILL to what is left and
another wait. Exit 0 when all are gone, 1 (survivors on stderr) otherwise.
"""
import os
import select
import signal
import sys
import time


def stat_of(pid):
    """(state, ppid, pgid, sid, starttime) of /proc/PID/stat, or None."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except (OSError, IndexError):
        return None
    return fields[0], int(fields[1]), int(fields[2]), int(fields[3]), fields[19]


def marked(pid, state):
    """PEER_STATE=STATE in the environment (a process that rewrites its
    title, as proftpd does, loses that), or a descriptor or the working
    directory inside STATE."""
    try:
        with open("/proc/%d/environ" % pid, "rb") as f:
            if b"PEER_STATE=" + state.encode() in f.read().split(b"\0"):
                return True
    except OSError:
        pass
    state = os.path.realpath(state)  # what the links show
    inside = state + "/"
    links = ["/proc/%d/cwd" % pid]
    try:
        links += ["/proc/%d/fd/%s" % (pid, fd) for fd in os.listdir("/proc/%d/fd" % pid)]
    except OSError:
        pass
    for link in links:
        try:
            target = os.readlink(link)
        except OSError:
            continue
        if target == state or target.startswith(inside):
            return True
    return False


def ancestors():
    """This process and every process above it."""
    out = set()
    pid = os.getpid()
    while pid > 1 and pid not in out:
        out.add(pid)
        st = stat_of(pid)
        if st is None:
            break
        pid = st[1]
    return out


def all_pids():
    out = []
    for name in os.listdir("/proc"):
        if name.isdigit():
            out.append(int(name))
    return out


class Member:
    def __init__(self, pid, start):
        self.pid = pid
        self.start = start
        self.fd = None
        try:
            self.fd = os.pidfd_open(pid)
        except OSError:
            return
        # Opened after the start time was read: the same process, or it is gone.
        st = stat_of(pid)
        if st is None or st[4] != start:
            os.close(self.fd)
            self.fd = None

    def signal(self, sig):
        if self.fd is None:
            return
        try:
            signal.pidfd_send_signal(self.fd, sig)
        except OSError:
            pass

    def gone(self):
        if self.fd is None:
            return True
        return bool(select.select([self.fd], [], [], 0)[0])


def collect(roots, state):
    """Stops and returns every member, the roots first."""
    mine = ancestors()
    members = {}
    for pid, start in roots:
        st = stat_of(pid)
        if st is None or st[0] in "ZX" or (start and st[4] != start):
            continue
        m = Member(pid, st[4])
        if m.fd is not None:
            m.signal(signal.SIGSTOP)
            members[pid] = m
    # Only of roots that still run: a dead one's number may be reused.
    leaders = set(members)
    while True:
        table = {}
        for pid in all_pids():
            st = stat_of(pid)
            if st is not None and st[0] not in "ZX":
                table[pid] = st
        children = {}
        for pid, st in table.items():
            children.setdefault(st[1], []).append(pid)
        found = set()
        pending = list(members)
        while pending:
            for child in children.get(pending.pop(), []):
                if child not in members and child not in found:
                    found.add(child)
                    pending.append(child)
        for pid, st in table.items():
            if pid in members or pid in found or pid in mine:
                continue
            if st[2] in leaders or st[3] in leaders or (state and marked(pid, state)):
                found.add(pid)
        found -= mine
        new = False
        for pid in found:
            m = Member(pid, table[pid][4])
            if m.fd is not None:
                m.signal(signal.SIGSTOP)
                members[pid] = m
                new = True
        if not new:
            return list(members.values())


def wait_gone(members, seconds):
    deadline = time.monotonic() + seconds
    poller = select.poll()
    waiting = {}
    for m in members:
        if m.fd is not None and not m.gone():
            poller.register(m.fd, select.POLLIN)
            waiting[m.fd] = m
    while waiting:
        left = deadline - time.monotonic()
        if left <= 0:
            return False
        for fd, _ in poller.poll(left * 1000):
            poller.unregister(fd)
            waiting.pop(fd, None)
    return True


def stop(grace, state, specs):
    roots = []
    for spec in specs:
        pid, _, start = spec.partition(":")
        if pid.isdigit():
            roots.append((int(pid), start))
    members = collect(roots, state.rstrip("/") or state)
    for m in members:
        m.signal(signal.SIGTERM)
    for m in members:
        m.signal(signal.SIGCONT)
    if not wait_gone(members, grace):
        for m in members:
            if not m.gone():
                m.signal(signal.SIGKILL)
        wait_gone(members, 5)
    left = [m.pid for m in members if not m.gone()]
    for m in members:
        if m.fd is not None:
            os.close(m.fd)
    if left:
        print("still running: %s" % " ".join(map(str, left)), file=sys.stderr)
        return 1
    return 0


def main(argv):
    if len(argv) < 3 or argv[0] != "stop":
        print(__doc__, file=sys.stderr)
        return 2
    return stop(float(argv[1]), argv[2], argv[3:])


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
