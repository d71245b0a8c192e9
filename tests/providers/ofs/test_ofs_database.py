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


def waits_for_lock_on(directory):
    """Whether some process waits for a lock on `directory` (the kernel's table of locks)."""
    inode = f":{os.stat(directory).st_ino}"
    with open("/proc/locks") as table:
        return any("->" in line and any(f.endswith(inode) for f in line.split()) for line in table)


def test_an_opener_that_found_no_file_never_writes_over_one_made_meanwhile(burrow):
    # The first opener is held after finding no file and before writing it; the second opens the
    # same database meanwhile and adds a table. Whichever order the lock lets them run in, the
    # table stays.
    user_id = uuid.uuid4()
    place = database.get_file_path(user_id)
    real_write = burrow.write_bytes
    found_nothing, go_on, second_done = threading.Event(), threading.Event(), threading.Event()
    failures = []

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
        second_done.set()

    burrow.write_bytes = held_write
    first = threading.Thread(target=open_database)
    second = threading.Thread(target=open_database, args=(add_table,))
    first.start()
    assert found_nothing.wait(timeout=60)
    second.start()
    # The second either waits for the first's lock or, unguarded, makes and fills the database.
    for _ in range(6000):
        if second_done.is_set() or waits_for_lock_on(place.parent):
            break
        second_done.wait(timeout=0.01)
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
