"""Functions and classes made in C++ behave like Python's own where Python users rely on it."""
import decimal
import functools
import gc
import hashlib
import inspect
import logging
import pickle
import subprocess
import sys
import textwrap
import traceback
import types
import uuid

import pytest

import zelto
import zelto.crypto._root
import zelto.crypto.aes
from zelto.crypto import aes, hash as zhash, pbkdf2


def test_function_attributes():
    f = pbkdf2.create_key
    assert (f.__name__, f.__qualname__, f.__module__) == ("create_key", "create_key", "zelto.crypto.pbkdf2")
    assert f.__defaults__ == (None, 32) and f.__kwdefaults__ is None
    assert str(inspect.signature(f)) == "(secret, salt=None, length=32)"
    f.marker = 1  # functions have a __dict__
    assert vars(f)["marker"] == 1
    del f.marker


def test_pickles_by_reference():
    assert pickle.loads(pickle.dumps(aes.encrypt)) is aes.encrypt


def test_binds_as_a_method():
    class Holder:
        encrypt = aes.encrypt

    h = Holder()
    with pytest.raises(TypeError, match=r"^encrypt\(\) missing 1 required positional argument: 'iv'$"):
        h.encrypt(b"k" * 32)  # self takes the place of data
    assert Holder.encrypt is aes.encrypt
    assert inspect.signature(h.encrypt).parameters.keys() == {"cipher_key", "iv"}


def test_decorators_work_on_it():
    wrapped = functools.wraps(zhash.get_hash)(lambda *a, **k: zhash.get_hash(*a, **k))
    assert wrapped.__name__ == "get_hash" and wrapped.__wrapped__ is zhash.get_hash
    cached = functools.lru_cache(maxsize=None)(zhash.get_hash)
    assert cached("x") == cached("x") and cached.cache_info().hits == 1


@pytest.mark.parametrize("call, message", [
    (lambda: pbkdf2.create_key(), r"create_key\(\) missing 1 required positional argument: 'secret'"),
    (lambda: pbkdf2.create_key(b"s", b"", 32, 4), r"create_key\(\) takes from 1 to 3 positional arguments but 4 were given"),
    (lambda: pbkdf2.create_key(b"s", secret=b"s"), r"create_key\(\) got multiple values for argument 'secret'"),
    (lambda: aes.encrypt(), r"encrypt\(\) missing 3 required positional arguments: 'data', 'cipher_key', and 'iv'"),
    (lambda: aes.encrypt(b""), r"encrypt\(\) missing 2 required positional arguments: 'cipher_key' and 'iv'"),
])
def test_argument_errors(call, message):
    with pytest.raises(TypeError, match="^" + message + "$"):
        call()


def test_classes_are_ordinary_python_classes():
    class Mine(aes.DecryptionError):
        pass

    err = Mine("text")
    assert isinstance(err, aes.DecryptionError) and err.args == ("text",)
    assert pickle.loads(pickle.dumps(aes.DecryptionError("m"))).args == ("m",)


# ---------------------------------------------------------------------------------------------
# Soundness: nothing a Python user does with the function type may crash or leak
# ---------------------------------------------------------------------------------------------

def test_function_type_cannot_make_an_empty_function():
    # Run in a child: a fault here kills the interpreter rather than failing the test.
    script = textwrap.dedent("""
        from zelto.crypto import aes
        t = type(aes.encrypt)
        made = []
        for make in (lambda: t(), lambda: object.__new__(t), lambda: t.__new__(t)):
            try:
                f = make()
            except TypeError:
                continue
            made.append(f)
            repr(f), f.__name__, f.__qualname__, f.__defaults__, f.__kwdefaults__, f.__signature__
        print("made", len(made))
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stdout.strip()) == (0, "made 0"), done.stderr


def test_one_function_type_for_the_whole_package():
    from zelto import access, permissions
    from zelto.crypto import container, hmac

    types_seen = {type(f) for f in (aes.encrypt, hmac.digest, permissions.Permissions.__init__,
                                    container.Container.encrypt, access.Access.__eq__)}
    assert len(types_seen) == 1
    assert next(iter(types_seen)).__qualname__ == "function"


def test_threads_racing_the_first_use_of_a_shared_object_all_get_the_one_kept():
    # In a child, two loads of the object-store module race the making of the one filter on the
    # HTTP library's loggers: the record of it is taken out of the interpreter's dictionary first,
    # and the class the filter is made of waits until both loads are making one.
    script = textwrap.dedent("""
        import ctypes, importlib.util, logging, threading
        import zelto.providers.server.aws as aws

        get_dict = ctypes.pythonapi.PyInterpreterState_GetDict
        get_dict.restype, get_dict.argtypes = ctypes.py_object, [ctypes.c_void_p]
        ctypes.pythonapi.PyInterpreterState_Get.restype = ctypes.c_void_p
        shared = get_dict(ctypes.pythonapi.PyInterpreterState_Get())
        names = ("urllib3.connectionpool", "urllib3.poolmanager", "urllib3.util.retry", "urllib3.connection")
        loggers = [logging.getLogger(name) for name in names]
        first = shared.pop("zelto.http_log_filter")
        for logger in loggers:
            logger.removeFilter(first)
        both = threading.Barrier(2, timeout=30)
        logging.Filter.__init_subclass__ = classmethod(lambda cls, **kwargs: both.wait())

        def load(name):
            spec = importlib.util.spec_from_file_location(name, aws.__file__)
            spec.loader.exec_module(importlib.util.module_from_spec(spec))

        loads = [threading.Thread(target=load, args=("racing%d.aws" % n,)) for n in range(2)]
        for thread in loads:
            thread.start()
        for thread in loads:
            thread.join()
        kept = shared["zelto.http_log_filter"]
        print([[type(f).__name__ for f in logger.filters if f is kept] for logger in loggers],
              sum(len(logger.filters) for logger in loggers))
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stdout.strip()) == (0, "[['_HttpLogMask'], ['_HttpLogMask'], "
                                                         "['_HttpLogMask'], ['_HttpLogMask']] 4"), done.stderr


@pytest.mark.parametrize("function, held", [
    ("zelto.permissions:Permissions.__init__", lambda m: [m]),
    ("zelto.access:Access.__eq__", lambda m: [m]),
    ("zelto.crypto.container:Container.encrypt", lambda m: [m]),
    ("zelto.crypto.pbkdf2:create_key", lambda m: [m, m.V1_PBKDF2]),
    ("zelto.crypto.ies:encrypt", lambda m: [m, zelto.crypto.aes.encrypt, zelto.crypto._root.KDF2]),
    ("zelto.crypto.wallet:Wallet.decrypt", lambda m: [m]),
])
def test_what_functions_hold_is_visible_to_the_collector(function, held):
    # What implementations hold (their module, stock functions and classes) is reachable through
    # the function objects, so reference cycles through them can be collected.
    import importlib

    module_name, path = function.split(":")
    module = importlib.import_module(module_name)
    target = module
    for part in path.split("."):
        target = getattr(target, part)
    states = [r for r in gc.get_referents(target) if type(r).__qualname__ == "module_state"]
    assert len(states) == 1
    seen = {id(r) for r in gc.get_referents(states[0])}
    assert all(id(obj) in seen for obj in held(module))


# ---------------------------------------------------------------------------------------------
# Scopes driven from native code
# ---------------------------------------------------------------------------------------------

class RecordingScope:
    def __init__(self, provider):
        self.provider, self.exits = provider, []

    def __enter__(self):
        return self.provider

    def __exit__(self, *exc_info):
        self.exits.append(exc_info)
        return False


def test_scope_exit_receives_the_traceback_of_a_native_error(monkeypatch):
    # Reading a grant's key with nobody logged in fails natively inside the provider scope.
    from zelto import access, providers

    scope = RecordingScope(types.SimpleNamespace(session=types.SimpleNamespace(user=None)))
    monkeypatch.setattr(providers, "get", lambda: scope)
    grant = access.Access(uuid.uuid4())
    with pytest.raises(AssertionError) as caught:
        grant.key_blob
    [(exc_type, exc, trace)] = scope.exits
    assert exc_type is AssertionError and exc is caught.value
    assert isinstance(trace, types.TracebackType)
    # The propagated traceback names this frame once, as for a `with` written here.
    frames = [f.name for f in traceback.extract_tb(caught.value.__traceback__)]
    assert frames.count("test_scope_exit_receives_the_traceback_of_a_native_error") == 1


def test_scope_exit_can_suppress_a_native_error(monkeypatch):
    from zelto import access, providers

    class Suppressing(RecordingScope):
        def __exit__(self, *exc_info):
            super().__exit__(*exc_info)
            return True

    scope = Suppressing(types.SimpleNamespace(session=types.SimpleNamespace(user=None)))
    monkeypatch.setattr(providers, "get", lambda: scope)
    grant = access.Access(uuid.uuid4())
    assert grant.key_blob is None  # suppressed: the getter goes on and finds no key
    assert scope.exits[0][0] is AssertionError


class CallableMember:
    """A callable class member without __get__: found on the type and called as it is."""

    def __init__(self, f):
        self.f = f

    def __call__(self, *args):
        return self.f(*args)


SCOPE_MEMBER_KINDS = {"function": lambda f: f, "staticmethod": staticmethod, "classmethod": classmethod,
                      "callable object": CallableMember}


def scope_with_members(kind, provider, log):
    """A provider scope whose __enter__ and __exit__ are class members of `kind`; both record the
    arguments they were called with (the exception by its class, the traceback by its presence)."""

    def enter(*args):
        log.append(("enter",) + args)
        return provider

    def exit(*args):
        *bound, exc_type, exc, trace = args
        log.append(("exit", *bound, exc_type, type(exc), trace is None))
        return False

    wrap = SCOPE_MEMBER_KINDS[kind]
    return type("Scope", (), {"__enter__": wrap(enter), "__exit__": wrap(exit)})()


def scope_provider():
    def op(result=None):
        return lambda *args, **kwargs: result

    return types.SimpleNamespace(
        session=types.SimpleNamespace(user=types.SimpleNamespace(id=uuid.uuid4())),
        initialize=op(), login=op(), logout=op(),
        user=types.SimpleNamespace(delete=op(), get_backup_reminder=op("reminder"), change_credentials=op()))


def grant_key_without_container():
    from zelto.access import Access

    return Access(uuid.uuid4()).key_blob


# Each provider scope of the package: the call, how many scopes it enters, the error it ends with.
SCOPE_USES = {
    "initialize": (lambda: zelto.initialize("api key", fips=False), 1, None),
    "login": (lambda: zelto.login(str(uuid.uuid4()), "password"), 1, None),
    "logout": (lambda: zelto.logout(), 1, None),
    "login_required": (lambda: zelto.decorators.login_required()(lambda: 1)(), 1, None),
    "user.delete": (lambda: zelto.user.delete(), 2, None),
    "user.get_backup_reminder": (lambda: zelto.user.get_backup_reminder(), 1, None),
    "user.change_credentials": (lambda: zelto.user.change_credentials("pw", "pp"), 2, None),
    "Container()": (lambda: zelto.crypto.container.Container(header={"a": 1}, content=b"x"), 1, None),
    "Access.key_blob": (grant_key_without_container, 1, AttributeError),
}


@pytest.mark.parametrize("kind", SCOPE_MEMBER_KINDS)
@pytest.mark.parametrize("use", SCOPE_USES)
def test_scopes_are_driven_through_their_members_as_a_with_statement_drives_them(monkeypatch, kind, use):
    import zelto._lobby
    import zelto.crypto.container
    import zelto.decorators
    import zelto.providers
    import zelto.user

    run, entered, error = SCOPE_USES[use]
    log = []
    scope = scope_with_members(kind, scope_provider(), log)
    try:
        with scope:
            if error is not None:
                raise error()
    except BaseException as e:
        assert type(e) is error
    reference = log[:]
    del log[:]

    monkeypatch.setattr(zelto.providers, "get", lambda: scope)
    monkeypatch.setattr(zelto._lobby, "providers_get", lambda: scope)
    if error is None:
        run()
    else:
        with pytest.raises(error):
            run()
    assert log == reference * entered


@pytest.mark.parametrize("members", ["__enter__", "__exit__", ""], ids=["no __exit__", "no __enter__", "neither"])
def test_a_scope_missing_a_member_fails_as_a_with_statement_does(monkeypatch, members):
    import zelto._lobby

    entered = []
    namespace = {"__enter__": lambda self: entered.append(self), "__exit__": lambda self, *exc: False}
    scope = type("Scope", (), {name: namespace[name] for name in members.split()})()
    with pytest.raises(TypeError) as expected:
        with scope:
            pass
    monkeypatch.setattr(zelto._lobby, "providers_get", lambda: scope)
    with pytest.raises(TypeError) as caught:
        zelto.logout()
    assert str(caught.value) == str(expected.value)
    assert entered == []  # both members are found before the scope is entered


# ---------------------------------------------------------------------------------------------
# The trace gate
# ---------------------------------------------------------------------------------------------


class Ten(int):
    pass


def compare_grants():
    from zelto.access import Access

    user_id = uuid.uuid4()
    a, b = Access(user_id), Access(user_id)
    a._key_blob = b._key_blob = "sealed"  # no provider needed to read the key
    assert a == b
    return "zelto.access"


def compare_containers():
    from zelto.crypto.container import Container

    box = Container(header={"a": 1}, content=b"abc")
    assert box == box
    return "zelto.crypto.container"


def call_logged():
    from zelto.decorators import logged

    assert logged(logging.getLogger("zelto.tests.gate"))(lambda: 7)() == 7
    return "zelto.tests.gate"


@pytest.mark.parametrize("level, traced", [
    (10, True), (10.0, True), (Ten(10), True), (decimal.Decimal(10), True),
    (2**70, False), (2**64 + 10, False), (-2**70, False), (-10, False), ("DEBUG", False), (None, False),
], ids=repr)
@pytest.mark.parametrize("operation", [compare_grants, compare_containers, call_logged])
def test_the_trace_gate_compares_any_level_as_the_interpreter_does(caplog, level, traced, operation):
    # The loggers written to are open for DEBUG whatever "zelto" says: only the gate decides.
    for name in ("zelto.access", "zelto.crypto.container", "zelto.tests.gate"):
        caplog.set_level(logging.DEBUG, logger=name)
    zelto_logger = logging.getLogger("zelto")
    old = zelto_logger.level
    zelto_logger.level = level  # setLevel() would refuse most of these
    try:
        written_to = operation()
    finally:
        zelto_logger.setLevel(old)
    lines = [r for r in caplog.records if r.name == written_to and r.levelno == logging.DEBUG]
    assert bool(lines) is traced


# ---------------------------------------------------------------------------------------------
# Buffers handed to Python code
# ---------------------------------------------------------------------------------------------

@pytest.mark.parametrize("data", ["text to hash", b"bytes to hash", bytearray(b"a bytearray")])
def test_hash_hands_out_no_view_of_freed_memory(monkeypatch, data):
    from cryptography.hazmat.primitives import hashes

    from zelto.crypto import _root

    kept, real_hash = [], hashes.Hash

    class KeepingHash:
        def __init__(self, algorithm):
            self.ctx = real_hash(algorithm)

        def update(self, chunk):
            kept.append(chunk)
            self.ctx.update(chunk)

        def finalize(self):
            return self.ctx.finalize()

    monkeypatch.setattr(hashes, "Hash", KeepingHash)
    expected = data.encode() if isinstance(data, str) else bytes(data)
    digest = _root._hash(data, hashes.SHA256())
    churn = [bytes([i]) * len(expected) for i in range(256)]  # reuse freed memory
    assert bytes(kept[0]) == expected and digest == hashlib.sha256(expected).hexdigest()
    del churn
