# Functions used by the calculation server tests.
import os
import time


class lumoxEvent:
    def __init__(self, value, timestamp, flags):
        self.value = value
        self.timestamp = timestamp
        self.flags = flags


def add(*events):
    total = sum(e.value for e in events)
    flags = 0
    stamp = 0
    for e in events:
        flags |= e.flags
        stamp = max(stamp, e.timestamp)
    return lumoxEvent(total, stamp, flags)


def constant():
    return lumoxEvent(42.5, 0, 0)


def raises(*events):
    raise ValueError("broken on purpose")


def returns_none(*events):
    return None


def wrong_type(*events):
    return 7


def bad_flags(*events):
    return lumoxEvent(1.0, 0, -1)


def sleeper(*events):
    time.sleep(3600)


def stuck_while_flagged(*events):
    # does not return while the file that LUMOX_TEST_STUCK_FLAG names exists
    flag = os.environ.get("LUMOX_TEST_STUCK_FLAG", "")
    while flag and os.path.exists(flag):
        time.sleep(0.02)
    return lumoxEvent(7.0, 0, 0)


not_callable = 5
