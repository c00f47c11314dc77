"""Ending what a test started in a process group of its own, waiting on the members' exits."""
import os
import select
import signal
import time


def members(pgid):
    """Processes of group `pgid` that have not ended (zombies have)."""
    pids = []
    for entry in os.listdir('/proc'):
        if not entry.isdigit():
            continue
        try:
            with open('/proc/%s/stat' % entry) as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rindex(')') + 2:].split()  # state, ppid, pgrp, ...
        if int(fields[2]) == pgid and fields[0] not in 'ZX':
            pids.append(int(entry))
    return pids


def wait_gone(pgid, seconds):
    """True once every member of `pgid` has ended, within `seconds`; woken by each exit (pidfds)."""
    end = time.monotonic() + seconds
    while True:
        pids = members(pgid)
        if not pids:
            return True
        left = end - time.monotonic()
        if left <= 0:
            return False
        fds = []
        try:
            for pid in pids:
                try:
                    fds.append(os.pidfd_open(pid))
                except ProcessLookupError:
                    pass
            if len(fds) == len(pids):
                select.select(fds, [], [], left)  # a pidfd reads ready when its process has ended
        finally:
            for fd in fds:
                os.close(fd)


def end_group(pgid, grace=10.0):
    """SIGTERM to the group, SIGKILL to what is left after `grace` s. (whether anything was
    running, whether all of it ended)."""
    found = False
    for sig, wait in ((signal.SIGTERM, grace), (signal.SIGKILL, 5.0)):
        try:
            os.killpg(pgid, sig)
        except ProcessLookupError:
            return found, True
        found = True
        if wait_gone(pgid, wait):
            return found, True
    return found, False
