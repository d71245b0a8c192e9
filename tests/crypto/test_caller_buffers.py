"""Buffers a caller keeps and may change: key buffers rewritten while a section is sealed or
opened, and a record buffer changed after a container was made from it."""
import os
import sys
import threading
import types

import pytest

from zelto.crypto import container as ct
from zelto.crypto.aes import DecryptionError


@pytest.fixture(scope="module")
def two_key_sets():
    return ct.ContainerKeys(), ct.ContainerKeys()


def test_encrypt_uses_the_keys_as_they_were_read(two_key_sets):
    keys, _ = two_key_sets

    class RewritesTheCipherKeyOnceRead:
        """The caller's cipher key (a bytearray) is zeroed when the MAC key is read, that is
        after the cipher key was read and before the section is sealed."""

        def __init__(self):
            self._cipher_key = bytearray(keys.cipher_key)

        @property
        def cipher_key(self):
            return self._cipher_key

        @property
        def mac_key(self):
            self._cipher_key[:] = bytes(len(self._cipher_key))
            return keys.mac_key

    section = ct._encrypt(b"sealed under the key that was read", RewritesTheCipherKeyOnceRead())
    assert ct._decrypt(section, keys) == b"sealed under the key that was read"


@pytest.fixture
def flipping_keys(two_key_sets):
    """Keys whose bytes another thread swaps between two whole key sets, both keys in one
    assignment, for as long as the test runs."""
    a, b = two_key_sets
    images = [a.cipher_key + a.mac_key, b.cipher_key + b.mac_key]
    store = bytearray(images[0])
    view = memoryview(store)
    live = types.SimpleNamespace(cipher_key=view[:32], mac_key=view[32:])
    stop = threading.Event()

    def rewrite():
        # Each call is a point where the thread may be switched out: with either set in place.
        while not stop.is_set():
            store[:] = images[1]
            if stop.is_set():
                break
            store[:] = images[0]

    # Frequent switches make the rewriting thread run while the sections are at work.
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    thread = threading.Thread(target=rewrite)
    thread.start()
    try:
        yield live
    finally:
        stop.set()
        thread.join()
        sys.setswitchinterval(interval)
        view.release()


# Large enough for the native work to run with the GIL released.
PLAINTEXT = os.urandom(256 * 1024)
RUNS = 60


def test_sections_sealed_while_keys_change_open_under_one_key_set(two_key_sets, flipping_keys):
    for _ in range(RUNS):
        section = ct._encrypt(PLAINTEXT, flipping_keys)
        opened = []
        for keys in two_key_sets:
            try:
                opened.append(ct._decrypt(section, keys))
            except DecryptionError:
                pass
        assert opened == [PLAINTEXT]


def test_sections_opened_while_keys_change_give_the_plaintext_or_fail(two_key_sets, flipping_keys):
    section = ct._encrypt(PLAINTEXT, two_key_sets[0])
    for _ in range(RUNS):
        try:
            assert ct._decrypt(section, flipping_keys) == PLAINTEXT
        except DecryptionError:
            pass  # the other key set was read: its MAC key refuses the section


# ---------------------------------------------------------------------------------------------
# The record of a container
# ---------------------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def record():
    box = ct.Container(header={"h": 1}, content=b"the content")
    keys = box.encrypt()
    return box.data, keys


@pytest.mark.parametrize("kind", [bytearray, lambda b: memoryview(bytearray(b))])
@pytest.mark.parametrize("assign", ["constructor", "property"])
def test_a_record_buffer_is_copied_when_assigned(record, kind, assign):
    data, keys = record
    given = kind(data)
    if assign == "constructor":
        box = ct.Container(data=given)
    else:
        box = ct.Container(data=data)
        box.data = given
    given[:] = bytes(len(data))
    assert type(box.data) is bytes and box.data == data and box._enc_data is box.data
    box.decrypt(keys)
    assert box.content.data == b"the content"
