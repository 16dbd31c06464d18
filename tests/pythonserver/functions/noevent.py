# A module without lumoxEvent.
def add(*events):
    return None
