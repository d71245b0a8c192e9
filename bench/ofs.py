"""Local-store costs against the same logic in plain Python: the column conversions that run for
every value written to or read from the local database, and the place of a seed in the OFS.
Prints a table; it never fails."""
import binascii
import datetime
import pathlib
import statistics
import time
import uuid

import arrow
from more_itertools import sliced

import zelto.crypto
from zelto.providers.ofs.burrow import ZeltoBurrow
from zelto.providers.ofs.models import GUID, Binary, DateTime

N = 20000


def interleaved(fns, repeat=7):
    """Median seconds per call of each function, the runs taken in turn so that all see the same
    machine."""
    times = [[] for _ in fns]
    for _ in range(repeat):
        for fn, ts in zip(fns, times):
            start = time.perf_counter()
            fn()
            ts.append((time.perf_counter() - start) / N)
    return [statistics.median(ts) for ts in times]


class PyGUID:
    def process_bind_param(self, value, dialect):
        if value is None:
            return None
        n = value.int if isinstance(value, uuid.UUID) else uuid.UUID(value).int
        return "%.32x" % n

    def process_result_value(self, value, dialect):
        return None if value is None else uuid.UUID(value)


class PyBinary:
    def process_bind_param(self, value, dialect):
        if value is None:
            return None
        if not isinstance(value, bytes):
            value = value.encode("utf-8")
        return binascii.hexlify(value).decode("utf-8")

    def process_result_value(self, value, dialect):
        return None if value is None else binascii.unhexlify(value)


class PyDateTime:
    def process_bind_param(self, value, dialect):
        if value is None:
            return None
        if not isinstance(value, arrow.Arrow):
            value = arrow.get(value)
        return value.isoformat()

    def process_result_value(self, value, dialect):
        return None if value is None else arrow.get(value).datetime


def py_hash_location(seed, filename_length=8, depth=12):
    path = pathlib.Path()
    for piece in list(sliced(zelto.crypto.SHA384(seed), filename_length))[:depth]:
        path = path.joinpath(piece)
    return path


def loop(fn, value):
    def run():
        for _ in range(N):
            fn(value, None)
    return run


def main():
    u = uuid.uuid4()
    now = datetime.datetime.now(datetime.timezone.utc)
    rows = [
        ("GUID bind (UUID)", PyGUID().process_bind_param, GUID().process_bind_param, u),
        ("GUID bind (text)", PyGUID().process_bind_param, GUID().process_bind_param, str(u)),
        ("GUID result", PyGUID().process_result_value, GUID().process_result_value, u.hex),
        ("Binary bind (300 B)", PyBinary().process_bind_param, Binary().process_bind_param, bytes(300)),
        ("Binary result (300 B)", PyBinary().process_result_value, Binary().process_result_value, "00" * 300),
        ("DateTime bind", PyDateTime().process_bind_param, DateTime().process_bind_param, now),
        ("DateTime result", PyDateTime().process_result_value, DateTime().process_result_value, now.isoformat()),
    ]
    b = ZeltoBurrow()
    rows.append(("OFS place of a seed", lambda s, d: py_hash_location(s), lambda s, d: b._hash_location(s),
                 b"seed" * 8))
    print(f"{'operation':26} {'python us':>10} {'zelto us':>10} {'ratio':>7}")
    for name, py_fn, ours, value in rows:
        assert py_fn(value, None) == ours(value, None)
        base, mine = interleaved([loop(py_fn, value), loop(ours, value)])
        print(f"{name:26} {base * 1e6:10.2f} {mine * 1e6:10.2f} {mine / base:7.2f}")


if __name__ == "__main__":
    main()
