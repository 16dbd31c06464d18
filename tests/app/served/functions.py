# The Python functions of the served unit.


class lumoxEvent:
    def __init__(self, value, timestamp, flags):
        self.value = value
        self.timestamp = timestamp
        self.flags = flags


def difference(a, b):
    """a - b, with the later time and the flags of both."""
    return lumoxEvent(a.value - b.value, max(a.timestamp, b.timestamp), a.flags | b.flags)
