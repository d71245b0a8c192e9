"""Functions and classes made in C++ behave like Python's own where Python users rely on it."""
import functools
import inspect
import pickle

import pytest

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
