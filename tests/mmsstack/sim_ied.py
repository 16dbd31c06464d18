#!/usr/bin/env python3
"""Drives a simulated IED through its state directory, as a test or a person would.

    sim_ied.py STATE set NAME VALUE [NAME VALUE ...]   change values at once (value texts)
    sim_ied.py STATE timeout SERVICE|* [COUNT]          the next request(s) get no answer
    sim_ied.py STATE access-error NAME CODE [COUNT]     reads and writes of NAME fail with CODE
    sim_ied.py STATE refuse CONTROL ADDCAUSE [COUNT]    refuse the next select or operate
    sim_ied.py STATE fail CONTROL ADDCAUSE [COUNT]      accept the next operate, leave the status as
                                                    it was and, with enhanced security, end it
                                                    with a negative termination (LastApplError)
    sim_ied.py STATE silent CONTROL [COUNT]             the next operate gets no answer, operates nothing
    sim_ied.py STATE abort|drop|malformed SERVICE [COUNT]   test IED over ISO-on-TCP only: abort
                                                    the association, close the connection, or
                                                    answer with a malformed PDU at that request
    sim_ied.py STATE clear-faults
    sim_ied.py STATE writes                             print what clients wrote
    sim_ied.py STATE value NAME                         print the value text the journal last gave
                                                    NAME (nothing when it never changed)
    sim_ied.py STATE record-requests                    from now on, record each request clients start
    sim_ied.py STATE requests                           print the recorded requests: ORIGIN SERVICE

NAME is <device>/<item>, e.g. LD0/MMXU1$MX$TotW$mag$f; CONTROL is <device>/<LN>$CO$<DO>.
A COUNT of -1 keeps the fault until clear-faults. Every change holds the state's lock.
"""
import contextlib
import fcntl
import os
import sys


class SimIed:
    def __init__(self, state_dir):
        self.dir = state_dir
        os.makedirs(state_dir, exist_ok=True)
        for name in ("journal", "faults", "writes"):
            open(os.path.join(state_dir, name), "a").close()

    @contextlib.contextmanager
    def _locked(self):
        with open(os.path.join(self.dir, "lock"), "a+") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            try:
                yield
            finally:
                fcntl.flock(lock, fcntl.LOCK_UN)

    def set_values(self, changes):
        """changes: a list of (name, value text); all reach the clients as one batch."""
        lines = "".join("helper set %s %s\n" % (name, value) for name, value in changes)
        with self._locked():
            with open(os.path.join(self.dir, "journal"), "a") as journal:
                journal.write(lines)

    def _add_fault(self, kind, target, arg, count):
        with self._locked():
            with open(os.path.join(self.dir, "faults"), "a") as faults:
                faults.write("%s %s %s %d\n" % (kind, target, arg, count))

    def inject_timeout(self, service="*", count=1):
        self._add_fault("timeout", service, "-", count)

    def inject_access_error(self, name, code, count=1):
        self._add_fault("access-error", name, str(code), count)

    def inject_refusal(self, control, add_cause, count=1):
        self._add_fault("refuse", control, str(add_cause), count)

    def inject_failure(self, control, add_cause, count=1):
        self._add_fault("fail", control, str(add_cause), count)

    def inject_silence(self, control, count=1):
        self._add_fault("silent", control, "-", count)

    def clear_faults(self):
        with self._locked():
            open(os.path.join(self.dir, "faults"), "w").close()

    def record_requests(self):
        with self._locked():
            open(os.path.join(self.dir, "requests"), "a").close()

    def requests(self):
        """The requests recorded since record_requests: (origin, service) pairs."""
        with self._locked():
            path = os.path.join(self.dir, "requests")
            if not os.path.exists(path):
                return []
            with open(path) as f:
                return [tuple(line.split()) for line in f if line.strip()]

    def value(self, name):
        """The value text the journal last gave the name; None when it gives none."""
        last = None
        with self._locked():
            with open(os.path.join(self.dir, "journal")) as f:
                for line in f:
                    parts = line.rstrip("\n").split(" ", 3)
                    if len(parts) == 4 and parts[1] == "set" and parts[2] == name:
                        last = parts[3]
        return last

    def writes(self):
        """What clients wrote: dicts of origin, what, name and value."""
        result = []
        with self._locked():
            with open(os.path.join(self.dir, "writes")) as f:
                for line in f:
                    parts = line.rstrip("\n").split(" ", 3)
                    while len(parts) < 4:
                        parts.append("")
                    result.append(dict(zip(("origin", "what", "name", "value"), parts)))
        return result


def main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    ied, command, args = SimIed(argv[1]), argv[2], argv[3:]
    count = lambda i: int(args[i]) if len(args) > i else 1
    if command == "set" and args and len(args) % 2 == 0:
        ied.set_values(list(zip(args[0::2], args[1::2])))
    elif command == "timeout" and args:
        ied.inject_timeout(args[0], count(1))
    elif command == "access-error" and len(args) >= 2:
        ied.inject_access_error(args[0], int(args[1]), count(2))
    elif command == "refuse" and len(args) >= 2:
        ied.inject_refusal(args[0], int(args[1]), count(2))
    elif command == "fail" and len(args) >= 2:
        ied.inject_failure(args[0], int(args[1]), count(2))
    elif command == "silent" and args:
        ied.inject_silence(args[0], count(1))
    elif command in ("abort", "drop", "malformed") and args:
        ied._add_fault(command, args[0], "-", count(1))
    elif command == "clear-faults":
        ied.clear_faults()
    elif command == "record-requests":
        ied.record_requests()
    elif command == "requests":
        for origin, service in ied.requests():
            print(origin, service)
    elif command == "value" and args:
        value = ied.value(args[0])
        if value is not None:
            print(value)
    elif command == "writes":
        for w in ied.writes():
            print(w["origin"], w["what"], w["name"], w["value"])
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
