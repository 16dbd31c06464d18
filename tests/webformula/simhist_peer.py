#!/usr/bin/env python3
"""An independent reader and writer of simulation history files, from their documented format.

  simhist_peer.py format FILE...   every file holds exactly what Python writes for its JSON:
                                   two-space indentation, sorted members, no trailing newline
  simhist_peer.py make DIR         writes the archives the tests unpack into DIR
"""
import bz2
import json
import os
import sys

SCHEMA = "simhist-archive/v1"


def check_format(paths):
    bad = 0
    for path in paths:
        with open(path, encoding="utf-8") as f:
            text = f.read()
        expected = json.dumps(json.loads(text), indent=2, sort_keys=True, ensure_ascii=False)
        if text != expected:
            print(f"{path}: not in the history file form", file=sys.stderr)
            bad += 1
    return 1 if bad else 0


def entry(ident, vtype, value, apply=True, assert_=False):
    return {"apply": apply, "assert": assert_, "bits": 0, "id": ident, "ts_us": 1700000000000000,
            "value": value, "vtype": vtype}


def snapshot(index, stamp, entries, label=None, extra=None):
    values = {"entries": entries, "schema": "simhist/v1"}
    if extra:
        values.update(extra)
    return {
        "dir_name": "snap_%03d_%s" % (index, stamp),
        "meta": {"index": index, "is_final": False, "label": label or "snap_%d" % index,
                 "schema": "simhist/v1", "session_id": "0123456789ABCDEF0123456789ABCDEF",
                 "timestamp_utc": stamp},
        "values": values,
    }


def session(label="Pumpe Süd ✓", **extra):
    s = {"ended_utc": "20240101T000200", "is_complete": True, "label": label, "schema": "simhist/v1",
         "session_id": "0123456789ABCDEF0123456789ABCDEF", "snapshot_count": 2,
         "started_utc": "20240101T000000"}
    s.update(extra)
    return s


def pack(doc):
    return bz2.compress(json.dumps(doc, separators=(",", ":"), sort_keys=True, ensure_ascii=False).encode("utf-8"), 9)


def make(out):
    good = {
        "schema": SCHEMA,
        "session": session(operator={"name": "night shift"}),
        "snapshots": [
            snapshot(0, "20240101T000000", [entry("AI_1", "AI", 12.5), entry("DO_1", "DO", 1.0, apply=False)],
                     extra={"comment": "kept through unpack"}),
            snapshot(1, "20240101T000100", [entry("AI_1", "AI", -3.25, assert_=True)], label="after trip"),
        ],
    }
    files = {
        "good.bz2": pack(good),
        "empty.bz2": b"",
        "notbzip2.bz2": b"BZh9 this is not a bzip2 stream at all",
        "notjson.bz2": bz2.compress(b"{\"schema\": \"simhist-archive/v1\", "),
        "trailing.bz2": bz2.compress(b"{\"schema\":\"simhist-archive/v1\"} x"),
        "truncated.bz2": pack(good)[:60],
        "wrongschema.bz2": pack(dict(good, schema="simhist/v1")),
        "noschema.bz2": pack({"session": session(), "snapshots": []}),
        "emptyobject.bz2": pack({}),
        "emptyarray.bz2": pack([]),
        "text.bz2": pack("simhist-archive/v1"),
        "onlyschema.bz2": pack({"schema": SCHEMA}),
        "nosnapshots.bz2": pack({"schema": SCHEMA, "session": session()}),
        "traversal.bz2": pack(dict(good, snapshots=[good["snapshots"][0],
                                                    dict(good["snapshots"][1], dir_name="../x")])),
        "dotdotslash.bz2": pack(dict(good, snapshots=[dict(good["snapshots"][0], dir_name="../snap_000")])),
        "absolute.bz2": pack(dict(good, snapshots=[dict(good["snapshots"][0], dir_name="/tmp/snap_abs")])),
        "emptyname.bz2": pack(dict(good, snapshots=[dict(good["snapshots"][0], dir_name="")])),
        "nometa.bz2": pack(dict(good, snapshots=[{"dir_name": "snap_000_x", "values": {}}])),
        "snapnotobject.bz2": pack(dict(good, snapshots=[7])),
        # Expands far more than 320 times its size and stays well under the read limit.
        "expanding.bz2": pack({"schema": SCHEMA, "session": session(label="a" * (8 << 20)), "snapshots": []}),
    }
    os.makedirs(out, exist_ok=True)
    for name, data in files.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
    return 0


if __name__ == "__main__":
    if len(sys.argv) >= 3 and sys.argv[1] == "format":
        sys.exit(check_format(sys.argv[2:]))
    if len(sys.argv) == 3 and sys.argv[1] == "make":
        sys.exit(make(sys.argv[2]))
    print(__doc__, file=sys.stderr)
    sys.exit(2)
