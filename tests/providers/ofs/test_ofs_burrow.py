"""The OFS tree: places derived from seeds, random places, whole-file reads and writes, kept
inside the root (links included) and private whatever the umask."""
import errno
import logging
import os
import pathlib
import stat
import subprocess
import sys
import types

import pytest

import zelto.crypto
from zelto.providers.ofs import burrow as burrow_module
from zelto.providers.ofs.burrow import ZeltoBurrow

LOGGER = "zelto.providers.ofs.ofs"


def records(caplog):
    return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == LOGGER]


def test_module_surface():
    names = [n for n in vars(burrow_module) if not n.startswith("__")]
    assert names == ["logging", "pathlib", "sliced", "crypto", "log", "ZeltoBurrow"]
    assert burrow_module.log.name == LOGGER and burrow_module.crypto is zelto.crypto
    assert ZeltoBurrow.__bases__ == (object,)
    assert (ZeltoBurrow.MAX_FILE_CREATION_ATTEMPTS, ZeltoBurrow.MAX_FILE_NAME_LENGTH,
            ZeltoBurrow.MAX_LEVELS_DEEP) == (10, 8, 12)
    fresh = ZeltoBurrow()
    assert vars(fresh) == {"ROOT_DIR": "."}


@pytest.mark.parametrize("filename_length, depth, lengths", [
    (8, 12, [8] * 12),
    (8, 1, [8]),
    (16, 12, [16] * 6),
    (10, 12, [10] * 9 + [6]),
    (8, 0, []),
])
def test_hash_location_cuts_the_digest(filename_length, depth, lengths):
    seed = b"some seed"
    place = ZeltoBurrow()._hash_location(seed, filename_length, depth)
    digest = zelto.crypto.SHA384(seed)
    assert not place.is_absolute()
    assert [len(p) for p in place.parts] == lengths
    assert "".join(place.parts) == digest[:sum(lengths)]


def test_hash_location_defaults_give_the_whole_digest():
    place = ZeltoBurrow()._hash_location(b"")
    assert len(place.parts) == 12 and "".join(place.parts) == zelto.crypto.SHA384(b"")


def test_hash_random_source_and_logger_are_read_at_each_call(burrow, monkeypatch, caplog):
    monkeypatch.setattr(burrow_module, "crypto",
                        types.SimpleNamespace(SHA384=lambda seed: "0123abcd" * 12, random=lambda n: b"r"))
    monkeypatch.setattr(burrow_module, "log", logging.getLogger("zelto.test.burrow"))
    caplog.set_level(logging.DEBUG)
    place = burrow.root.joinpath(*["0123abcd"] * 12)
    assert burrow.get_file_path(b"any") == burrow.get_file_path() == place
    assert burrow.write_bytes(b"x", seed=b"other") == place
    assert [(r.name, r.getMessage()) for r in caplog.records] == [("zelto.test.burrow", f"Wrote data at {place}")]


def test_depth_above_the_limit_is_refused(caplog):
    b = ZeltoBurrow()
    assert len(b._hash_location(b"s", depth=12).parts) == 12
    message = "depth cannot exceed the maximum value: 12"
    for filename_length in (8, 16):
        with pytest.raises(ValueError) as info:
            b._hash_location(b"s", filename_length=filename_length, depth=13)
        assert str(info.value) == message
    assert records(caplog) == [("WARNING", message)] * 2


def test_limits_are_read_from_the_class(monkeypatch, tmp_path):
    b = ZeltoBurrow()
    b.MAX_LEVELS_DEEP = 100
    with pytest.raises(ValueError):
        b._hash_location(b"s", depth=13)
    monkeypatch.setattr(ZeltoBurrow, "MAX_LEVELS_DEEP", 20)
    assert len(b._hash_location(b"s", filename_length=4, depth=13).parts) == 13
    # The default depth was fixed when the class was built.
    assert len(b._hash_location(b"s", filename_length=4).parts) == 12


def test_bad_argument_lists_are_type_errors():
    b = ZeltoBurrow()
    with pytest.raises(TypeError):
        b._hash_location()
    with pytest.raises(TypeError):
        b._hash_location(b"s", depth="3")
    with pytest.raises(TypeError):
        b.get_file_path(b"s", seed=b"s")


@pytest.mark.parametrize("sub_dir_seed", [None, b""])
def test_initialize_without_sub_directory_takes_root_dir(tmp_path, caplog, sub_dir_seed):
    caplog.set_level(logging.INFO, LOGGER)
    b = ZeltoBurrow()
    b.ROOT_DIR = str(tmp_path / "a 50%" / "b")
    assert b.initialize(sub_dir_seed) is None
    assert b.root == (tmp_path / "a 50%" / "b").resolve() and b.root.is_dir()
    assert records(caplog) == [("INFO", f"OFS created at {b.root}")]
    assert [r.msg for r in caplog.records if r.name == LOGGER] == [f"OFS created at {b.root}"]


def test_sub_directories_are_siblings_below_root_dir(tmp_path):
    b = ZeltoBurrow()
    b.ROOT_DIR = tmp_path
    b.initialize(b"app one")
    first = b.root
    b.initialize(sub_dir_seed=b"app two")
    assert first == tmp_path.resolve() / zelto.crypto.SHA384(b"app one")[:8]
    assert b.root == tmp_path.resolve() / zelto.crypto.SHA384(b"app two")[:8]
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted([first.name, b.root.name])


def test_relative_root_is_fixed_at_initialize(tmp_path, monkeypatch):
    (tmp_path / "elsewhere").mkdir()
    (tmp_path / "link").symlink_to(tmp_path / "elsewhere")
    monkeypatch.chdir(tmp_path)
    b = ZeltoBurrow()
    b.ROOT_DIR = "link/tree"
    b.initialize()
    monkeypatch.chdir(tmp_path / "elsewhere")
    assert b.root == (tmp_path / "elsewhere" / "tree").resolve()
    assert b.write_bytes(b"x", seed=b"s").is_relative_to(tmp_path / "elsewhere" / "tree")


def test_initialize_failure_leaves_the_unresolved_root(tmp_path):
    (tmp_path / "file").write_bytes(b"")
    b = ZeltoBurrow()
    b.ROOT_DIR = tmp_path / "file"
    with pytest.raises(OSError):
        b.initialize(b"sub")
    assert b.root == tmp_path / "file" / zelto.crypto.SHA384(b"sub")[:8]


def test_operations_before_initialize_lack_root():
    b = ZeltoBurrow()
    with pytest.raises(AttributeError):
        b.get_file_path(b"s")
    with pytest.raises(AttributeError):
        b.write_bytes(b"x", path="a")


def test_seed_place_is_stable_and_an_empty_seed_is_a_seed(burrow):
    place = burrow.get_file_path(b"")
    assert place == burrow.get_file_path(seed=b"") == burrow.root / burrow._hash_location(b"")
    assert not place.parent.exists()


def test_random_places_are_fresh(burrow):
    places = {burrow.get_file_path() for _ in range(5)}
    assert len(places) == 5
    for p in places:
        assert len(p.relative_to(burrow.root).parts) == 12 and not p.exists()


def test_random_places_give_up_after_the_class_limit(burrow, monkeypatch, caplog):
    drawn = []

    def fixed_random(n):
        drawn.append(n)
        return b"\x01" * n

    taken = burrow.write_bytes(b"", seed=b"\x01" * 64)
    monkeypatch.setattr(zelto.crypto, "random", fixed_random)
    with pytest.raises(OSError) as info:
        burrow.get_file_path()
    assert info.value.args == ("Cannot find a suitable file.",)
    assert drawn == [64] * 10 and taken.exists()
    assert records(caplog) == []


def test_write_then_get_by_seed(burrow, caplog):
    caplog.set_level(logging.DEBUG, LOGGER)
    path = burrow.write_bytes(b"\x00payload", seed=b"seed")
    assert path == burrow.get_file_path(b"seed") and path.is_absolute()
    rel = path.relative_to(burrow.root)
    assert len(rel.parts) == 12 and all(burrow.root.joinpath(*rel.parts[:i]).is_dir() for i in range(1, 12))
    assert burrow.get(b"seed") == b"\x00payload"
    burrow.write_bytes(b"new", b"seed")
    assert burrow.get(seed=b"seed") == b"new"
    assert records(caplog) == [("DEBUG", f"Wrote data at {path}"), ("DEBUG", f"Fetched from {path}"),
                               ("DEBUG", f"Wrote data at {path}"), ("DEBUG", f"Fetched from {path}")]


def test_the_same_seed_is_found_by_another_process(burrow):
    path = burrow.write_bytes(b"shared", seed=b"across processes")
    code = ("import sys; from zelto.providers.ofs.burrow import ZeltoBurrow; b = ZeltoBurrow(); "
            "b.ROOT_DIR = sys.argv[1]; b.initialize(); print(b.get_file_path(b'across processes')); "
            "sys.stdout.flush(); assert b.get(b'across processes') == b'shared'")
    out = subprocess.run([sys.executable, "-c", code, str(burrow.ROOT_DIR)], capture_output=True, text=True,
                         check=True)
    assert out.stdout.strip() == str(path)


# A pipe planted at a seed's place: opening it waits for the other end, which the main thread
# opens once the worker has logged the call's line, the last step before the system calls. The
# worker keeps the interpreter until it lets it go itself (the switch interval is long): if the
# waiting calls hold it, the main thread never runs.
PIPE_AT_THE_PLACE = """
import errno, logging, os, sys, threading
from zelto.providers.ofs.burrow import ZeltoBurrow
b = ZeltoBurrow()
b.ROOT_DIR = sys.argv[1]
b.initialize()
place = b.get_file_path(b"pipe")
place.parent.mkdir(parents=True)
os.mkfifo(place)
data = bytes(range(256)) * 4000  # more than the pipe holds: reader and writer take turns
outcome, logged = [], threading.Event()

class Started(logging.Handler):
    def emit(self, record):
        logged.set()

log = logging.getLogger("zelto.providers.ofs.ofs")
log.setLevel(logging.DEBUG)
log.addHandler(Started())

def call():
    try:
        outcome.append(b.get(b"pipe") if sys.argv[2] == "read" else b.write_bytes(data, seed=b"pipe"))
    except OSError as error:
        outcome.append(errno.errorcode[error.errno])

sys.setswitchinterval(30)
worker = threading.Thread(target=call)
worker.start()
logged.wait()
if sys.argv[2] == "read":
    with open(place, "wb") as end:
        end.write(data)
    worker.join()
    print(outcome == [data])
else:
    with open(place, "rb") as end:
        received = end.read()
    worker.join()
    print(received, outcome)  # a pipe cannot be cut to nothing: nothing is written, the write fails
"""


@pytest.mark.parametrize("operation, printed", [("read", "True"), ("write", "b'' ['EINVAL']")])
def test_a_waiting_read_or_write_lets_other_threads_run(burrow, operation, printed):
    try:
        child = subprocess.run([sys.executable, "-c", PIPE_AT_THE_PLACE, str(burrow.root), operation],
                               capture_output=True, text=True, timeout=60)
    except subprocess.TimeoutExpired:
        pytest.fail("the other thread never ran: the %s held the interpreter while it waited" % operation)
    assert child.returncode == 0, child.stderr
    assert child.stdout.strip() == printed


def test_write_without_seed_or_path_goes_to_a_random_place(burrow):
    path = burrow.write_bytes(b"loose")
    assert len(path.relative_to(burrow.root).parts) == 12 and path.read_bytes() == b"loose"
    # The caller keeps the path; it reaches the same file again.
    assert burrow.write_bytes(b"again", path=path) == path and path.read_bytes() == b"again"
    assert burrow.write_bytes(b"rel", path="x/y") == burrow.root / "x" / "y"


def test_get_without_seed_finds_nothing(burrow, caplog):
    caplog.set_level(logging.DEBUG, LOGGER)
    with pytest.raises(FileNotFoundError):
        burrow.get()
    assert [lvl for lvl, msg in records(caplog)] == ["DEBUG"]


# Each row: the path given, relative to the root's parent P, and where it leads, below P.
@pytest.mark.parametrize("given, victim", [
    (lambda root: root.parent / "victim", "victim"),
    (lambda root: "../victim", "victim"),
    (lambda root: pathlib.Path("a/../../victim"), "victim"),
    # Beside the root under a name that begins with the root's: outside, whatever the text says.
    (lambda root: pathlib.Path(f"{root}-x") / "victim", "{root}-x/victim"),
    (lambda root: f"../{root.name}x/victim", "{root}x/victim"),
    # Named by bytes that are not UTF-8: the refusal names it all the same.
    (lambda root: "../" + os.fsdecode(b"victim-\xff"), os.fsdecode(b"victim-\xff")),
], ids=["absolute-elsewhere", "parent", "nested-parent", "root-name-prefix-absolute", "root-name-prefix-relative",
        "not-utf8"])
def test_paths_outside_the_root_are_refused(burrow, given, victim):
    victim = burrow.root.parent / victim.format(root=burrow.root.name)
    victim.parent.mkdir(exist_ok=True)
    victim.write_bytes(b"keep me")
    for call in (lambda: burrow.write_bytes(b"overwrite", path=given(burrow.root)),
                 lambda: burrow.delete(path=given(burrow.root))):
        with pytest.raises(ValueError, match="^path must lie inside the OFS root: "):
            call()
    assert victim.read_bytes() == b"keep me"
    assert not (burrow.root / "a").exists()


@pytest.mark.parametrize("call", [
    lambda b: b.delete(path="victim\0.tmp"),
    lambda b: b.delete(path=b.root / "victim\0"),
    lambda b: b.write_bytes(b"overwrite", path="victim\0.tmp"),
    lambda b: b.write_bytes(b"overwrite", path="new\0/victim"),
], ids=["delete", "delete-absolute", "write", "write-making-directories"])
def test_a_path_with_a_nul_is_refused_before_anything_is_touched(burrow, call, caplog):
    caplog.set_level(logging.DEBUG, LOGGER)
    victim = burrow.root / "victim"
    victim.write_bytes(b"keep me")
    with pytest.raises(ValueError) as raised:
        call(burrow)
    assert raised.value.args == ("embedded null byte",)
    assert victim.read_bytes() == b"keep me" and list(burrow.root.iterdir()) == [victim]
    assert records(caplog) == []


def test_a_root_with_a_nul_is_refused_before_anything_is_made(tmp_path):
    b = ZeltoBurrow()
    b.ROOT_DIR = tmp_path / "root\0tail" / "tree"
    with pytest.raises(ValueError) as raised:
        b.initialize()
    assert raised.value.args == ("embedded null byte",) and list(tmp_path.iterdir()) == []


def first_directory_linked_out(burrow, outside):
    """A link planted where the seed's first directory goes: the place resolves below `outside`."""
    place = burrow._hash_location(b"seed")
    (burrow.root / place.parts[0]).symlink_to(outside, target_is_directory=True)
    return outside.joinpath(*place.parts[1:])


def file_linked_out(burrow, outside):
    """The seed's own file is a link to a file outside."""
    place = burrow.get_file_path(b"seed")
    place.parent.mkdir(parents=True)
    place.symlink_to(outside / "victim")
    return outside / "victim"


def dangling_file_link(burrow, outside):
    """As above, to a file that does not exist yet: a write would create it outside."""
    place = burrow.get_file_path(b"seed")
    place.parent.mkdir(parents=True)
    place.symlink_to(outside / "created")
    return outside / "created"


@pytest.mark.parametrize("plant", [first_directory_linked_out, file_linked_out, dangling_file_link])
def test_links_out_of_the_root_are_not_followed(burrow, tmp_path, plant):
    outside = tmp_path / "outside"
    outside.mkdir()
    victim = plant(burrow, outside)
    existed = plant is not dangling_file_link
    if existed:
        victim.parent.mkdir(parents=True, exist_ok=True)
        victim.write_bytes(b"secret outside")
    for call in (lambda: burrow.get(b"seed"), lambda: burrow.write_bytes(b"planted", seed=b"seed")):
        with pytest.raises(ValueError, match="^path must lie inside the OFS root: "):
            call()
    assert victim.exists() == existed and (not existed or victim.read_bytes() == b"secret outside")
    # Removing the seed's file takes a link in the tree away, never what it points to; through a
    # linked directory it is refused.
    if plant is first_directory_linked_out:
        with pytest.raises(ValueError, match="^path must lie inside the OFS root: "):
            burrow.delete(seed=b"seed")
    else:
        burrow.delete(seed=b"seed")
        assert not os.path.lexists(burrow.get_file_path(b"seed"))
    assert victim.exists() == existed


@pytest.mark.parametrize("existing", [False, True], ids=["new-file", "older-file"])
def test_a_link_planted_at_the_place_after_the_check_is_not_followed(burrow, tmp_path, caplog, existing):
    # The link appears while the write logs its line: after the place was resolved and its
    # directories made, before the file is opened.
    victim = tmp_path / "victim"
    victim.write_bytes(b"keep me")
    place = burrow.get_file_path(b"seed")
    if existing:
        burrow.write_bytes(b"older", seed=b"seed")

    class Plant(logging.Handler):
        def emit(self, record):
            if record.getMessage().startswith("Wrote data at"):
                place.unlink(missing_ok=True)
                place.symlink_to(victim)

    caplog.set_level(logging.DEBUG, LOGGER)
    plant = Plant()
    logging.getLogger(LOGGER).addHandler(plant)
    try:
        with pytest.raises(OSError) as raised:
            burrow.write_bytes(b"planted", seed=b"seed")
    finally:
        logging.getLogger(LOGGER).removeHandler(plant)
    assert raised.value.errno == errno.ELOOP and raised.value.filename == place
    assert victim.read_bytes() == b"keep me" and place.is_symlink()


def test_links_inside_the_root_stay_usable(burrow):
    (burrow.root / "real").mkdir()
    (burrow.root / "alias").symlink_to(burrow.root / "real")
    path = burrow.write_bytes(b"x", path="alias/file")
    assert (burrow.root / "real" / "file").read_bytes() == b"x" and path == burrow.root / "real" / "file"


def test_the_tree_is_private_whatever_the_umask(tmp_path, umask):
    b = ZeltoBurrow()
    b.ROOT_DIR = tmp_path / "new" / "root"
    b.initialize(b"sub")
    seeded = b.write_bytes(b"x", seed=b"seed")
    loose = b.write_bytes(b"y")
    older = b.root / "older"
    older.write_bytes(b"")
    older.chmod(0o644)
    b.write_bytes(b"z", path="older")
    made = [tmp_path / "new", *(tmp_path / "new").rglob("*")]
    assert {p for p in made if not p.is_dir()} == {seeded, loose, older}
    assert {stat.S_IMODE(p.stat().st_mode) for p in made if p.is_dir()} == {0o700}
    assert {stat.S_IMODE(f.stat().st_mode) for f in (seeded, loose, older)} == {0o600}


def test_inner_parent_components_are_allowed(burrow):
    path = burrow.write_bytes(b"x", path="a/b/../c")
    assert path.read_bytes() == b"x" and os.path.normpath(path) == str(burrow.root / "a" / "c")


def test_delete_removes_the_file_and_keeps_directories(burrow, caplog):
    caplog.set_level(logging.INFO, LOGGER)
    path = burrow.write_bytes(b"x", seed=b"gone")
    assert burrow.delete(b"gone") is None
    assert not path.exists() and path.parent.is_dir()
    assert burrow.delete(path=path) is None
    assert records(caplog) == [("INFO", f"Removed file from OFS @ {path}"),
                               ("WARNING", f"File in OFS @ {path} is already gone."),
                               ("INFO", f"Removed file from OFS @ {path}")]


def test_delete_of_a_directory_fails_without_the_info_line(burrow, caplog):
    caplog.set_level(logging.INFO, LOGGER)
    (burrow.root / "dir").mkdir()
    with pytest.raises(OSError):
        burrow.delete(path="dir")
    assert records(caplog) == []


def test_methods_reach_each_other_through_the_instance(burrow, tmp_path):
    class Fixed(ZeltoBurrow):
        def _hash_location(self, seed, filename_length=8, depth=12):
            return pathlib.Path("fixed", seed.decode())

    b = Fixed()
    b.ROOT_DIR = tmp_path / "fixed-root"
    b.initialize(b"sub")
    assert b.root == (tmp_path / "fixed-root" / "fixed" / "sub").resolve()
    assert b.write_bytes(b"x", seed=b"name") == b.root / "fixed" / "name"
    assert b.get(b"name") == b"x"
