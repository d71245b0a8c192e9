"""The user's database file: its place, opening and migrating it, foreign keys, deletion."""
import builtins
import json
import logging
import os
import sqlite3
import stat
import subprocess
import sys
import threading
import time
import uuid

import pytest
import sqlalchemy as sa

import zelto.providers.ofs as ofs
from zelto.providers.ofs import database
from zelto.providers.ofs.burrow import ZeltoBurrow

LOGGER = "zelto.providers.ofs.database"
QUESTION = "Are you sure you want to delete the OFS's database? [y|N]"


def records(caplog):
    return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == LOGGER]


def head_revision():
    from alembic.script import ScriptDirectory
    from alembic.config import Config

    cfg = Config()
    cfg.set_main_option("script_location", str(database.pathlib.Path(database.__file__).parent / "alembic"))
    return ScriptDirectory.from_config(cfg).get_current_head()


def test_module_surface():
    names = [n for n in vars(database) if not n.startswith("__")]
    assert names == ["logging", "pathlib", "sa", "Config", "upgrade", "declarative_base", "Base", "log",
                     "get_file_path", "ZeltoDatabase"]
    assert database.log.name == LOGGER
    assert database.ZeltoDatabase.__doc__ == "The encrypted database that is stored in the OFS."
    assert vars(database.ZeltoDatabase()) == {}
    tables = set(database.Base.metadata.tables)
    assert {"users", "keys", "containers", "container_accesses", "events"} <= tables


def test_file_place_follows_the_user_id(burrow):
    uid = uuid.uuid4()
    expected = burrow.get_file_path(seed=f"{uid}SdkDatabase".encode())
    assert database.get_file_path(uid) == database.get_file_path(user_id=str(uid)) == expected
    assert database.get_file_path(str(uid).upper()) != expected
    assert database.get_file_path(uuid.uuid4()) != expected
    assert not expected.exists()


def test_file_place_reads_the_client_at_each_call(burrow, monkeypatch, tmp_path):
    other = ZeltoBurrow()
    other.ROOT_DIR = tmp_path / "other"
    other.initialize()
    monkeypatch.setattr(ofs, "client", other)
    assert database.get_file_path("u").is_relative_to(other.root)


def test_file_place_is_the_same_in_another_process(burrow):
    uid = uuid.uuid4()
    code = ("import sys, uuid; import zelto.providers.ofs as ofs; from zelto.providers.ofs import database; "
            "ofs.client.ROOT_DIR = sys.argv[1]; ofs.client.initialize(); "
            "print(database.get_file_path(uuid.UUID(sys.argv[2])))")
    out = subprocess.run([sys.executable, "-c", code, str(burrow.ROOT_DIR), str(uid)], capture_output=True,
                         text=True, check=True)
    assert out.stdout.strip() == str(database.get_file_path(uid))


def test_initialize_creates_file_tables_and_version(burrow, user, caplog):
    caplog.set_level(logging.DEBUG, LOGGER)
    d = database.ZeltoDatabase()
    assert d.initialize(user_id=user.id) is None
    path = database.get_file_path(user.id)
    assert list(vars(d)) == ["path", "engine", "alembic_cfg", "session"]
    assert d.path == path and path.is_file()
    assert str(d.engine.url) == f"sqlite:///{path}"
    assert isinstance(d.session, sa.orm.scoped_session)
    assert d.alembic_cfg.get_main_option("sqlalchemy.url") == f"sqlite:///{path}"
    assert d.alembic_cfg.get_main_option("script_location") == str(
        database.pathlib.Path(database.__file__).parent / "alembic")
    assert d.alembic_cfg.config_file_name is None
    head = head_revision()
    with d.engine.connect() as c:
        names = {r[0] for r in c.execute(sa.text("select name from sqlite_master where type='table'"))}
        versions = [r[0] for r in c.execute(sa.text("select version_num from alembic_version"))]
    assert names == {"users", "keys", "containers", "container_accesses", "events", "alembic_version"}
    assert versions == [head]
    assert records(caplog) == [("DEBUG", f"OFS DB has been created at @ {path}"), ("INFO", f"OFS DB Version: {head}")]

    caplog.clear()
    again = database.ZeltoDatabase()
    again.initialize(user.id)
    assert records(caplog)[-1] == ("INFO", f"OFS DB Version: {head}")
    with again.engine.connect() as c:
        assert [r[0] for r in c.execute(sa.text("select version_num from alembic_version"))] == [head]
    d.engine.dispose()
    again.engine.dispose()


def test_version_without_a_row_reads_head(burrow, user, caplog, monkeypatch):
    def empty_version_table(cfg, revision):
        engine = sa.create_engine(cfg.get_main_option("sqlalchemy.url"))
        with engine.begin() as c:
            c.execute(sa.text("create table alembic_version (version_num varchar(32) not null)"))
        engine.dispose()

    monkeypatch.setattr(database, "upgrade", empty_version_table)
    caplog.set_level(logging.INFO, LOGGER)
    d = database.ZeltoDatabase()
    d.initialize(user.id)
    assert records(caplog) == [("INFO", "OFS DB Version: head")]
    d.engine.dispose()


def test_failed_version_query_follows_the_debug_line(burrow, user, caplog, monkeypatch):
    monkeypatch.setattr(database, "upgrade", lambda cfg, revision: None)
    caplog.set_level(logging.DEBUG, LOGGER)
    d = database.ZeltoDatabase()
    with pytest.raises(sa.exc.OperationalError):
        d.initialize(user.id)
    assert [lvl for lvl, _ in records(caplog)] == ["DEBUG"]
    assert list(vars(d)) == ["path", "engine", "alembic_cfg", "session"]
    d.engine.dispose()


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


@pytest.mark.parametrize("journal", ["persist", "wal"])
def test_the_file_and_its_journals_are_private_whatever_the_umask(burrow, user, umask, journal):
    d = database.ZeltoDatabase()
    d.initialize(user.id)
    with d.engine.begin() as c:
        c.execute(sa.text(f"PRAGMA journal_mode={journal}"))
        c.execute(sa.text("INSERT INTO keys (user_id, active, key_type, pub_key, \"index\") "
                          "VALUES ('u', 't', 'k', 'p', 'i')"))
    companions = {"persist": ["-journal"], "wal": ["-wal", "-shm"]}[journal]
    files = [d.path] + [d.path.with_name(d.path.name + suffix) for suffix in companions]
    assert {mode(f) for f in files} == {0o600}
    assert {mode(burrow.root / p) for p in d.path.relative_to(burrow.root).parents if str(p) != "."} == {0o700}
    d.session.remove()
    d.engine.dispose()


def test_an_older_open_file_is_made_private(burrow, user):
    path = database.get_file_path(user.id)
    path.parent.mkdir(parents=True)
    path.write_bytes(b"")
    path.chmod(0o644)
    d = database.ZeltoDatabase()
    d.initialize(user.id)
    assert mode(path) == 0o600
    d.engine.dispose()


@pytest.mark.parametrize("inside", [False, True], ids=["link-out", "link-in"])
def test_a_link_at_the_users_place_is_refused(burrow, user, tmp_path, inside):
    path = database.get_file_path(user.id)
    target = (burrow.root if inside else tmp_path) / "other.db"
    path.parent.mkdir(parents=True)
    path.symlink_to(target)
    with pytest.raises(ValueError, match="must be a file below the OFS root, not a link"):
        database.ZeltoDatabase().initialize(user.id)
    assert not target.exists()


@pytest.mark.parametrize("name", ["data?v=1", "data#part", "data%41", "da ta", "données-ß",
                                  os.fsdecode(b"data-\xff")],  # bytes that are not UTF-8, as text
                         ids=["question-mark", "hash", "percent-escape", "space", "non-ascii", "not-utf8"])
def test_the_database_is_the_file_at_its_place_whatever_the_root_is_called(tmp_path, monkeypatch, name):
    client = ZeltoBurrow()
    client.ROOT_DIR = tmp_path / name
    client.initialize()
    monkeypatch.setattr(ofs, "client", client)
    users = [uuid.uuid4(), uuid.uuid4()]
    for user_id in users:
        d = database.ZeltoDatabase()
        d.initialize(user_id)
        with d.engine.begin() as c:
            c.execute(sa.text("INSERT INTO keys (user_id, active, key_type, pub_key, \"index\") "
                              "VALUES (:u, 't', 'k', 'p', 'i')"), {"u": str(user_id)})
        d.session.remove()
        d.engine.dispose()
    places = [database.get_file_path(user_id) for user_id in users]
    assert {p for p in tmp_path.rglob("*") if not p.is_dir()} == set(places)
    for user_id, place in zip(users, places):
        assert place.is_relative_to(tmp_path / name) and mode(place) == 0o600
        with sqlite3.connect(place) as raw:
            assert raw.execute("SELECT user_id FROM keys").fetchall() == [(str(user_id),)]
            assert raw.execute("SELECT version_num FROM alembic_version").fetchall() == [(head_revision(),)]
        raw.close()


# A deployment whose worker processes share one OFS root, forked after the package is loaded (a
# fresh interpreter, so that forking is safe): for each user id given, the workers meet at a
# barrier and all open that user's database at once. Prints each open's outcome.
OPENERS = """
import json, multiprocessing, queue, sys
import zelto.providers.ofs as ofs
from zelto.providers.ofs import database, models

def opener(barrier, users, outcomes):
    for user_id in users:
        barrier.wait(timeout=60)
        try:
            database.ZeltoDatabase().initialize(user_id)
            outcome = "opened"
        except Exception as error:
            outcome = f"{type(error).__name__}: {error}".splitlines()[0]
        outcomes.put([user_id, outcome])

ofs.client.ROOT_DIR = sys.argv[1]
ofs.client.initialize()
users = sys.argv[2:]
fork = multiprocessing.get_context("fork")
barrier, outcomes = fork.Barrier(6), fork.Queue()
workers = [fork.Process(target=opener, args=(barrier, users, outcomes)) for _ in range(6)]
for w in workers:
    w.start()
results = []
try:
    while len(results) < 6 * len(users):
        results.append(outcomes.get(timeout=60))
except queue.Empty:
    pass
for w in workers:
    w.join(timeout=10)
    w.kill()
print(json.dumps(results))
"""


def test_processes_opening_a_new_users_database_together(burrow):
    # One of them makes each database, the others wait for it and open what it made.
    users = [str(uuid.uuid4()) for _ in range(6)]
    child = subprocess.run([sys.executable, "-c", OPENERS, str(burrow.root), *users], capture_output=True,
                           text=True, timeout=300)
    assert child.returncode == 0, child.stderr
    outcomes = {user_id: [] for user_id in users}
    for user_id, outcome in json.loads(child.stdout):
        outcomes[user_id].append(outcome)
    assert outcomes == {user_id: ["opened"] * 6 for user_id in users}
    places = [database.get_file_path(user_id) for user_id in users]
    assert {p for p in burrow.root.rglob("*") if not p.is_dir()} == set(places)
    for place in places:
        with sqlite3.connect(place) as raw:
            tables = sorted(r[0] for r in raw.execute("SELECT name FROM sqlite_master WHERE type = 'table'"))
            versions = raw.execute("SELECT version_num FROM alembic_version").fetchall()
        raw.close()
        assert tables == sorted(["alembic_version", *database.Base.metadata.tables])
        assert versions == [(head_revision(),)]
        assert mode(place) == 0o600


def whole(place):
    """The tables and version rows of the database file at `place`."""
    with sqlite3.connect(place) as raw:
        tables = sorted(r[0] for r in raw.execute("SELECT name FROM sqlite_master WHERE type = 'table'"))
        versions = raw.execute("SELECT version_num FROM alembic_version").fetchall()
    raw.close()
    return tables, versions


def is_whole(place, *extra):
    return whole(place) == (sorted(["alembic_version", *database.Base.metadata.tables, *extra]), [(head_revision(),)])


def test_an_opener_that_found_no_file_never_writes_over_one_made_meanwhile(burrow, monkeypatch):
    # The first opener is held after finding no file and before writing it; the second opens the
    # same database meanwhile and adds a table. Whichever order the lock lets them run in, the
    # table stays.
    user_id = uuid.uuid4()
    place = database.get_file_path(user_id)
    real_write = burrow.write_bytes
    real_sleep = time.sleep
    found_nothing, go_on, second_on = threading.Event(), threading.Event(), threading.Event()
    failures = []

    def waiting_sleep(seconds):  # the lock's wait pauses here between its tries
        if threading.current_thread() is second:
            second_on.set()
        real_sleep(seconds)

    def held_write(*args, **kwargs):
        if threading.current_thread() is first:
            found_nothing.set()
            go_on.wait(timeout=60)
        return real_write(*args, **kwargs)

    def open_database(then=None):
        try:
            d = database.ZeltoDatabase()
            d.initialize(user_id)
            if then:
                then(d)
            d.session.remove()
            d.engine.dispose()
        except BaseException as error:  # reported by the assertion below
            failures.append(error)

    def add_table(d):
        with d.engine.begin() as c:
            c.execute(sa.text("CREATE TABLE extra (note TEXT)"))
            c.execute(sa.text("INSERT INTO extra VALUES ('kept')"))
        second_on.set()

    burrow.write_bytes = held_write
    monkeypatch.setattr(time, "sleep", waiting_sleep)
    first = threading.Thread(target=open_database)
    second = threading.Thread(target=open_database, args=(add_table,))
    first.start()
    assert found_nothing.wait(timeout=60)
    second.start()
    # The second either waits for the first's lock or, unguarded, makes and fills the database.
    second_on.wait(timeout=60)
    go_on.set()
    first.join(timeout=60)
    second.join(timeout=60)
    assert failures == []
    assert is_whole(place, "extra")
    with sqlite3.connect(place) as raw:
        assert raw.execute("SELECT note FROM extra").fetchall() == [("kept",)]
    raw.close()


# Opens a new user's database in a process of its own while the file system refuses every flock
# with the errno given (the shim below, preloaded); prints the database logger's records, or the
# error that the open raised.
REFUSED_OPENER = """
import json, logging, sys
import zelto.providers.ofs as ofs
from zelto.providers.ofs import database, models

class Records(logging.Handler):
    seen = []
    def emit(self, record):
        self.seen.append([record.levelname, record.getMessage()])

logging.getLogger("zelto.providers.ofs.database").addHandler(Records())
logging.getLogger("zelto.providers.ofs.database").setLevel(logging.INFO)
ofs.client.ROOT_DIR = sys.argv[1]
ofs.client.initialize()
try:
    database.ZeltoDatabase().initialize(sys.argv[2])
    print(json.dumps(Records.seen))
except OSError as error:
    print(json.dumps([type(error).__name__, error.errno, str(error.filename)]))
"""

FLOCK_REFUSED = r"""
#include <errno.h>
#include <stdlib.h>

int flock(int fd, int operation) {
  (void)fd;
  (void)operation;
  errno = atoi(getenv("FLOCK_ERRNO"));
  return -1;
}
"""


@pytest.fixture(scope="module")
def flock_refused(tmp_path_factory):
    """A library that, preloaded, makes flock fail with the errno in FLOCK_ERRNO."""
    import shutil

    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip("no C compiler to build the flock shim")
    where = tmp_path_factory.mktemp("shim")
    (where / "flock.c").write_text(FLOCK_REFUSED)
    subprocess.run([compiler, "-shared", "-fPIC", "-o", where / "flock.so", where / "flock.c"], check=True)
    return where / "flock.so"


@pytest.mark.parametrize("refusal", ["ENOLCK", "EOPNOTSUPP", "ENOSYS", "EBADF"])
def test_a_file_system_that_refuses_the_lock_opens_the_database_with_a_warning(burrow, flock_refused, refusal):
    import errno

    user_id = str(uuid.uuid4())
    place = database.get_file_path(user_id)
    env = dict(os.environ, LD_PRELOAD=str(flock_refused), FLOCK_ERRNO=str(getattr(errno, refusal)))
    child = subprocess.run([sys.executable, "-c", REFUSED_OPENER, str(burrow.root), user_id], capture_output=True,
                           text=True, timeout=120, env=env)
    assert child.returncode == 0, child.stderr
    warning = (f"The file system of {place.parent} refuses locks ({os.strerror(getattr(errno, refusal))}): "
               "concurrent first opens of a user's database there are not guarded.")
    assert json.loads(child.stdout) == [["WARNING", warning], ["INFO", f"OFS DB Version: {head_revision()}"]]
    assert is_whole(place) and mode(place) == 0o600


def test_a_lock_failure_other_than_a_refusal_is_raised(burrow, flock_refused):
    import errno

    user_id = str(uuid.uuid4())
    env = dict(os.environ, LD_PRELOAD=str(flock_refused), FLOCK_ERRNO=str(errno.EIO))
    child = subprocess.run([sys.executable, "-c", REFUSED_OPENER, str(burrow.root), user_id], capture_output=True,
                           text=True, timeout=120, env=env)
    assert child.returncode == 0, child.stderr
    assert json.loads(child.stdout) == ["OSError", errno.EIO, str(database.get_file_path(user_id).parent)]
    assert not database.get_file_path(user_id).exists()


# Opens a new user's database, forking while it holds the lock (from inside the migrations): the
# forked child, a worker that lives on, sleeps; this process then finishes the open, or is killed
# before it lets the lock go. Or the open runs in a greenlet that gives way while it holds the lock,
# and the other greenlet forks from a stack deeper than the opener's, over the place the opener's
# frames had before they were moved aside; then this process is killed. Prints the child's pid
# first.
FORKING_OPENER = """
import operator, os, signal, sys, time
import zelto.providers.ofs as ofs
from zelto.providers.ofs import database, models

ofs.client.ROOT_DIR = sys.argv[1]
ofs.client.initialize()
real_upgrade = database.upgrade

def fork_a_worker():
    pid = os.fork()
    if pid == 0:
        quiet = os.open(os.devnull, os.O_WRONLY)
        os.dup2(quiet, 1)
        os.dup2(quiet, 2)
        time.sleep(600)
        os._exit(0)
    print(pid, flush=True)

def forking_upgrade(*args, **kwargs):
    fork_a_worker()
    if sys.argv[3] == "killed":
        os.kill(os.getpid(), signal.SIGKILL)
    return real_upgrade(*args, **kwargs)

def giving_way_upgrade(*args, **kwargs):
    greenlet.getcurrent().parent.switch()
    return real_upgrade(*args, **kwargs)

def deep(levels):
    return operator.call(deep, levels - 1) if levels else fork_a_worker()

if sys.argv[3] == "greenlet-killed":
    import greenlet
    database.upgrade = giving_way_upgrade
    opener = greenlet.greenlet(lambda: database.ZeltoDatabase().initialize(sys.argv[2]))
    opener.switch()  # back here while the opener holds the lock
    deep(200)
    os.kill(os.getpid(), signal.SIGKILL)
else:
    database.upgrade = forking_upgrade
    database.ZeltoDatabase().initialize(sys.argv[2])
"""

OPENER = """
import sys
import zelto.providers.ofs as ofs
from zelto.providers.ofs import database, models

ofs.client.ROOT_DIR = sys.argv[1]
ofs.client.initialize()
database.ZeltoDatabase().initialize(sys.argv[2])
"""


@pytest.mark.parametrize("ending", ["finished", "killed", "greenlet-killed"])
def test_a_child_forked_while_the_lock_is_held_does_not_keep_it(burrow, ending):
    import signal

    user_id = str(uuid.uuid4())
    forking = subprocess.run([sys.executable, "-c", FORKING_OPENER, str(burrow.root), user_id, ending],
                             capture_output=True, text=True, timeout=120)
    child = int(forking.stdout.split()[0])
    try:
        assert forking.returncode == (-signal.SIGKILL if ending.endswith("killed") else 0), forking.stderr
        # The child still runs; the next opener goes ahead at once (and completes what a killed
        # opener left).
        os.kill(child, 0)
        third = subprocess.run([sys.executable, "-c", OPENER, str(burrow.root), user_id], capture_output=True,
                               text=True, timeout=60)
        assert third.returncode == 0, third.stderr
        assert is_whole(database.get_file_path(user_id))
    finally:
        os.kill(child, signal.SIGKILL)


# Opens a new user's database and forks while the lock is held, from inside the holder's migrations
# ("holder"), or, the open running in a greenlet that gives way there, while a second greenlet
# waits for the lock ("waiter"). Once this process's opens are done, the child carries on the code
# it was forked in: the holder's, with a file of its own at the number that the lock's descriptor
# had, or the waiter's. The child ends with 0 when, its open done, that file is still open there,
# or its open logged no WARNING; this process prints that code.
CARRYING_ON = """
import logging, os, sys, time
import greenlet
import zelto.providers.ofs as ofs
from zelto.providers.ofs import database, models

class Warnings(logging.Handler):
    seen = []
    def emit(self, record):
        self.seen.append(record.getMessage())

logging.getLogger("zelto.providers.ofs.database").addHandler(Warnings(logging.WARNING))
ofs.client.ROOT_DIR = sys.argv[1]
ofs.client.initialize()
user_id, place = sys.argv[2], sys.argv[3]
directory = database.get_file_path(user_id).parent
real_upgrade, real_sleep = database.upgrade, time.sleep
parent_done, done = os.pipe()
children, moved = [], []

def fork():
    pid = os.fork()
    if pid == 0:
        os.close(done)
        os.read(parent_done, 1)  # b"" once this process's opens are over
    children.append(pid)
    return pid

def lock_descriptor():
    fds = [f"/proc/self/fd/{fd}" for fd in os.listdir("/proc/self/fd")]
    [fd] = [f for f in fds if os.path.exists(f) and os.path.samestat(os.stat(f), os.stat(directory))]
    return int(os.path.basename(fd))

def forking_upgrade(*args, **kwargs):
    lock = lock_descriptor()
    if fork() == 0:
        os.dup2(os.open(os.devnull, os.O_RDONLY), lock)
        moved.append(lock)
        return None  # the migrations are the parent's
    return real_upgrade(*args, **kwargs)

def giving_way_upgrade(*args, **kwargs):
    main.switch()
    return real_upgrade(*args, **kwargs)

def open_database():
    database.ZeltoDatabase().initialize(user_id)

def run(opener):
    while not opener.dead:
        opener.switch()
        real_sleep(0.01)

main = greenlet.getcurrent()
if place == "holder":
    database.upgrade = forking_upgrade
    try:
        open_database()
    finally:
        if moved:
            try:
                os._exit(0 if os.path.samestat(os.fstat(moved[0]), os.stat(os.devnull)) else 3)
            except OSError:
                os._exit(3)
else:
    database.upgrade = giving_way_upgrade
    time.sleep = lambda seconds: main.switch()  # the waiter's pauses give way to this greenlet
    holder, waiter = greenlet.greenlet(open_database), greenlet.greenlet(open_database)
    holder.switch()  # back here while the holder is in its migrations
    waiter.switch()  # back here at the waiter's first pause
    if fork() == 0:
        try:
            run(waiter)
        finally:
            os._exit(3 if Warnings.seen else 0)
    run(holder)
    run(waiter)
os.close(done)
print(os.waitstatus_to_exitcode(os.waitpid(children[0], 0)[1]))
"""


@pytest.mark.parametrize("place", ["holder", "waiter"])
def test_a_child_forked_during_an_open_carries_on_with_no_descriptor_of_the_parents_lock(burrow, place):
    # The fork handler clears the opener's slot as it closes the child's copy: a child that carried
    # on with the number would release a file that has taken it since, or take the closed
    # descriptor for a file system's refusal and open unguarded.
    user_id = str(uuid.uuid4())
    opener = subprocess.run([sys.executable, "-c", CARRYING_ON, str(burrow.root), user_id, place],
                            capture_output=True, text=True, timeout=120)
    assert opener.returncode == 0, opener.stderr
    assert opener.stdout.split() == ["0"], opener.stderr
    assert is_whole(database.get_file_path(user_id))


def descriptors_of(directory):
    """The numbers of this process's descriptors open on `directory`."""
    found = []
    for name in os.listdir("/proc/self/fd"):
        try:
            if os.path.samestat(os.stat(f"/proc/self/fd/{name}"), os.stat(directory)):
                found.append(int(name))
        except OSError:  # the listing's own descriptor, closed since
            pass
    return found


def test_a_signal_handler_that_raises_ends_the_wait_and_closes_the_descriptor(burrow):
    # A worker's timeout: the opener waits for a lock that this test holds, and SIGALRM's handler
    # raises. The error goes on, and the opener's descriptor is closed.
    import fcntl
    import signal

    class Timeout(Exception):
        pass

    def alarm(signum, frame):
        waiting.append(len(descriptors_of(directory)))
        raise Timeout

    user_id = uuid.uuid4()
    directory = database.get_file_path(user_id).parent
    directory.mkdir(parents=True)
    waiting = []
    holder = os.open(directory, os.O_RDONLY)
    fcntl.flock(holder, fcntl.LOCK_EX)
    old = signal.signal(signal.SIGALRM, alarm)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.2)
        with pytest.raises(Timeout):
            database.ZeltoDatabase().initialize(user_id)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)
        os.close(holder)
    assert waiting == [2]  # the holder's and the opener's
    assert descriptors_of(directory) == []
    assert not database.get_file_path(user_id).exists()


def test_a_copy_of_the_lock_made_without_the_fork_handlers_does_not_keep_it(burrow, monkeypatch):
    # A child spawned while the lock is held shares the lock's open file description, and no fork
    # handler closes its copy (here it keeps it past its exec): the opener unlocks before closing.
    import fcntl
    import signal

    user_id = uuid.uuid4()
    directory = database.get_file_path(user_id).parent
    real_upgrade = database.upgrade
    spawned = []

    def spawning_upgrade(*args, **kwargs):
        [lock] = descriptors_of(directory)
        spawned.append(os.posix_spawn(sys.executable, [sys.executable, "-c", "import time; time.sleep(120)"],
                                      os.environ, file_actions=[(os.POSIX_SPAWN_DUP2, lock, 100)]))
        return real_upgrade(*args, **kwargs)

    monkeypatch.setattr(database, "upgrade", spawning_upgrade)
    try:
        d = database.ZeltoDatabase()
        d.initialize(user_id)
        d.session.remove()
        d.engine.dispose()
        assert os.path.samestat(os.stat(f"/proc/{spawned[0]}/fd/100"), os.stat(directory))
        probe = os.open(directory, os.O_RDONLY)
        try:
            fcntl.flock(probe, fcntl.LOCK_EX | fcntl.LOCK_NB)  # BlockingIOError while the child keeps it
        finally:
            os.close(probe)
    finally:
        for pid in spawned:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)


# Two greenlets of one thread, under gevent's monkey patching, open the same new user's database;
# the first gives way while it holds the lock (its migrations sleep). Prints the time both took.
GREENLET_OPENERS = """
from gevent import monkey
monkey.patch_all()
import sys, time
import gevent
import zelto.providers.ofs as ofs
from zelto.providers.ofs import database, models

ofs.client.ROOT_DIR = sys.argv[1]
ofs.client.initialize()
real_upgrade = database.upgrade
gave_way = []

def giving_way_upgrade(*args, **kwargs):
    if not gave_way:
        gave_way.append(True)
        gevent.sleep(0.2)
    return real_upgrade(*args, **kwargs)

database.upgrade = giving_way_upgrade
start = time.monotonic()
openers = [gevent.spawn(database.ZeltoDatabase().initialize, sys.argv[2]) for _ in range(2)]
gevent.joinall(openers, raise_error=True)
print(time.monotonic() - start)
"""


def test_a_greenlet_waiting_for_the_lock_lets_its_holder_run(burrow):
    # A wait that blocked the thread would never let the holder resume: the child is killed.
    user_id = str(uuid.uuid4())
    try:
        child = subprocess.run([sys.executable, "-c", GREENLET_OPENERS, str(burrow.root), user_id],
                               capture_output=True, text=True, timeout=60)
    except subprocess.TimeoutExpired:
        pytest.fail("the second opener blocked the thread that the first needed")
    assert child.returncode == 0, child.stderr
    assert 0.2 <= float(child.stdout) < 30
    assert is_whole(database.get_file_path(user_id))


def test_every_connection_enforces_foreign_keys(db):
    def foreign_keys():
        with db.engine.connect() as c:
            return c.execute(sa.text("PRAGMA foreign_keys")).scalar()

    results = [foreign_keys()]
    t = threading.Thread(target=lambda: results.append(foreign_keys()))
    t.start()
    t.join()
    db.engine.dispose()  # connections opened after this are new ones
    results.append(foreign_keys())
    assert results == [1, 1, 1]


def test_each_thread_has_its_own_session(db):
    mine = db.session()
    theirs = []
    t = threading.Thread(target=lambda: theirs.append(db.session()))
    t.start()
    t.join()
    assert mine is db.session() and theirs[0] is not mine and theirs[0].bind is mine.bind is db.engine


@pytest.fixture
def answer(monkeypatch):
    asked = []

    def set_answer(text):
        def fake_input(question):
            asked.append(question)
            return text

        monkeypatch.setattr(builtins, "input", fake_input)
        return asked

    return set_answer


@pytest.mark.parametrize("reply", ["y", "Y"])
def test_delete_confirmed(db, answer, capsys, caplog, reply):
    caplog.set_level(logging.INFO, LOGGER)
    asked = answer(reply)
    assert db.delete() is None
    assert asked == [QUESTION] and not db.path.exists() and db.path.parent.is_dir()
    assert capsys.readouterr().out == "OFS DB has been removed.\n"
    assert records(caplog) == [("INFO", "Removed the OFS DB.")]


@pytest.mark.parametrize("reply", ["", "n", "yes", " y", "y "])
def test_delete_refused(db, answer, capsys, caplog, reply):
    caplog.set_level(logging.INFO, LOGGER)
    answer(reply)
    db.delete(prompt=True)
    assert db.path.exists()
    assert capsys.readouterr().out == "OFS DB has not been removed.\n"
    assert records(caplog) == []


def test_delete_without_prompt_and_of_a_missing_file(db, answer, capsys, caplog):
    caplog.set_level(logging.INFO, LOGGER)
    asked = answer("n")
    db.delete(prompt=False)
    db.delete(prompt=0)
    assert asked == [] and not db.path.exists() and capsys.readouterr().out == ""
    assert records(caplog) == [("INFO", "Removed the OFS DB.")] * 2
    answer("y")
    db.delete()
    assert capsys.readouterr().out == "OFS DB has been removed.\n"


def test_delete_of_a_directory_fails_without_the_info_line(db, caplog):
    caplog.set_level(logging.INFO, LOGGER)
    db.session.remove()
    db.engine.dispose()
    db.path.unlink()
    db.path.mkdir()
    with pytest.raises(IsADirectoryError) as raised:
        db.delete(prompt=False)
    assert raised.value.filename == db.path and db.path.is_dir()
    assert records(caplog) == []


def test_delete_refuses_a_path_with_a_nul(burrow, tmp_path):
    victim = tmp_path / "victim"
    victim.write_bytes(b"keep me")
    d = database.ZeltoDatabase()
    d.path = database.pathlib.Path(f"{victim}\0.db")
    with pytest.raises(ValueError) as raised:
        d.delete(prompt=False)
    assert raised.value.args == ("embedded null byte",) and victim.read_bytes() == b"keep me"


def test_delete_errors(answer):
    fresh = database.ZeltoDatabase()
    asked = answer("y")
    with pytest.raises(AttributeError):
        fresh.delete()
    assert asked == [QUESTION]
    with pytest.raises(TypeError):
        fresh.delete(True, True)
