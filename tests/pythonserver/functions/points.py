# Functions of the Python points in fixtures/pyfunctions.xml and of the access tests.
import os
import time


class lumoxEvent:
    def __init__(self, value, timestamp, flags):
        self.value = value
        self.timestamp = timestamp
        self.flags = flags


def power(u, i):
    return lumoxEvent(u.value * i.value, max(u.timestamp, i.timestamp), u.flags | i.flags)


def doubled_less(p, loss):
    return lumoxEvent(2 * p.value - loss.value, p.timestamp, p.flags)


def above(x, limit):
    # double-point states: 1 off, 2 on
    return lumoxEvent(2 if x.value > limit.value else 1, x.timestamp, 0)


def total(*events):
    return lumoxEvent(sum(e.value for e in events), 0, 0)


def stall(*events):
    time.sleep(3600)


def hang(*events):
    while True:
        time.sleep(1)


def stall_while_flagged(*events):
    # does not return while the file that LUMOX_TEST_STUCK_FLAG names exists
    flag = os.environ.get("LUMOX_TEST_STUCK_FLAG", "")
    while flag and os.path.exists(flag):
        time.sleep(0.02)
    return lumoxEvent(7.0, 0, 0)


# Three functions of their own names that answer until the flag of stall_while_flagged is there,
# then stop answering while it is.
def answers_until_flagged_1(*events):
    return stall_while_flagged(*events)


def answers_until_flagged_2(*events):
    return stall_while_flagged(*events)


def answers_until_flagged_3(*events):
    return stall_while_flagged(*events)
