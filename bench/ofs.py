"""Local-store costs against the same logic in plain Python: the column conversions that run for
every value written to or read from the local database, and the place of a seed in the OFS. A
second table: whole-file reads and writes of the OFS against the same logic in plain Python
(target: a ratio of 1 or less), with the bare open().read() and write() of the same file beside. A
third table: opening a user's existing database against the same steps in plain Python. Prints
tables; it never fails."""
import binascii
import datetime
import os
import pathlib
import statistics
import tempfile
import time
import uuid

import arrow
import sqlalchemy as sa
from alembic.command import upgrade
from alembic.config import Config
from more_itertools import sliced

import zelto.crypto
import zelto.providers.ofs as ofs
from zelto.providers.ofs import database, models  # noqa: F401 (models: the tables on Base)
from zelto.providers.ofs.burrow import ZeltoBurrow
from zelto.providers.ofs.models import GUID, Binary, DateTime

N = 20000


def interleaved(fns, repeat=7, n=N):
    """Median seconds per call of each function, the runs taken in turn so that all see the same
    machine."""
    times = [[] for _ in fns]
    for _ in range(repeat):
        for fn, ts in zip(fns, times):
            start = time.perf_counter()
            fn()
            ts.append((time.perf_counter() - start) / n)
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


def repeated(fn, n):
    def run():
        for _ in range(n):
            fn()
    return run


def py_inside_root(b, path):
    place = pathlib.Path(os.path.realpath(path))
    assert place.is_relative_to(b.root)
    return place


def py_get(b, seed):
    """The burrow's read in plain Python: the place of the seed, kept inside the root, read whole."""
    place = py_inside_root(b, b.get_file_path(seed))
    fd = os.open(place, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
    with open(fd, "rb") as f:
        return f.read()


def py_write_bytes(b, data, seed):
    """The burrow's write in plain Python: the same place and checks, the file made private."""
    place = py_inside_root(b, b.get_file_path(seed))
    if not place.exists():
        place.parent.mkdir(mode=0o700, parents=True, exist_ok=True)
    fd = os.open(place, os.O_WRONLY | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
    os.fchmod(fd, 0o600)
    os.ftruncate(fd, 0)
    with open(fd, "wb") as f:
        f.write(data)
    return place


def repeated(fn, n):
    def run():
        for _ in range(n):
            fn()
    return run


def files():
    """Whole-file reads and writes: the burrow's against the same logic in plain Python, and
    against the bare open(...).read() and open(..., "wb").write() of the same file."""
    print()
    print(f"{'file operation':26} {'open() us':>10} {'python us':>10} {'zelto us':>10} {'ratio':>7}")
    with tempfile.TemporaryDirectory() as tmp:
        b = ZeltoBurrow()
        b.ROOT_DIR = tmp
        b.initialize()
        for label, size, n in (("1 KiB", 1 << 10, 2000), ("64 KiB", 64 << 10, 1000), ("4 MiB", 4 << 20, 50)):
            data, seed = os.urandom(size), label.encode()
            path = b.write_bytes(data, seed=seed)

            def bare_read(path=path):
                with open(path, "rb") as f:
                    return f.read()

            def bare_write(path=path, data=data):
                with open(path, "wb") as f:
                    f.write(data)

            assert bare_read() == py_get(b, seed) == b.get(seed) == data
            assert py_write_bytes(b, data, seed) == b.write_bytes(data, seed=seed) == path
            for name, bare, py_fn, ours in (
                    (f"read {label}", bare_read, lambda: py_get(b, seed), lambda: b.get(seed)),
                    (f"write {label}", bare_write, lambda: py_write_bytes(b, data, seed),
                     lambda: b.write_bytes(data, seed=seed))):
                plain, base, mine = interleaved([repeated(bare, n), repeated(py_fn, n), repeated(ours, n)], n=n)
                print(f"{name:26} {plain * 1e6:10.2f} {base * 1e6:10.2f} {mine * 1e6:10.2f} {mine / base:7.2f}")


def py_open(user_id):
    """Opening a user's database in plain Python: the steps of ZeltoDatabase.initialize (the
    file's checks and the private modes left out)."""
    path = database.get_file_path(user_id)
    engine = sa.create_engine(sa.engine.URL.create("sqlite", database=str(path)))

    @sa.event.listens_for(engine, "connect")
    def set_sqlite_pragma(dbapi_connection, connection_record):
        cursor = dbapi_connection.cursor()
        cursor.execute("PRAGMA foreign_keys=ON")
        cursor.close()

    database.Base.metadata.create_all(engine)
    here = pathlib.Path(database.__file__).parent
    cfg = Config()
    cfg.set_section_option("alembic", "sqlalchemy.url", str(engine.url).replace("%", "%%"))
    cfg.set_section_option("alembic", "here", str(here).replace("%", "%%"))
    cfg.set_section_option("alembic", "script_location", str(here / "alembic").replace("%", "%%"))
    with engine.begin() as connection:
        cfg.attributes["connection"] = connection
        upgrade(cfg, "head")
    session = sa.orm.scoped_session(sa.orm.sessionmaker(engine))
    session.execute(sa.text("select version_num from alembic_version")).fetchone()
    session.remove()
    engine.dispose()


def zelto_open(user_id):
    d = database.ZeltoDatabase()
    d.initialize(user_id)
    d.session.remove()
    d.engine.dispose()


def databases(n=40):
    """Opening a user's existing database, as every login after the first does."""
    print()
    print(f"{'database operation':26} {'python ms':>10} {'zelto ms':>10} {'ratio':>7}")
    with tempfile.TemporaryDirectory() as tmp:
        ofs.client.ROOT_DIR = tmp
        ofs.client.initialize()
        user_id = uuid.uuid4()
        zelto_open(user_id)
        base, mine = interleaved([repeated(lambda: py_open(user_id), n), repeated(lambda: zelto_open(user_id), n)],
                                 n=n)
        print(f"{'open an existing database':26} {base * 1e3:10.2f} {mine * 1e3:10.2f} {mine / base:7.2f}")


if __name__ == "__main__":
    main()
    files()
    databases()
