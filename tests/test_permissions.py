"""Permission flags: mask to flags and back, the text form, comparison by mask, the default
recipient permissions and the documentation."""
import doctest
import subprocess
import sys
import types

import pytest

import zelto.permissions
from zelto.permissions import DEFAULT_RECIP_PERMISSIONS, Permissions

# Listing order: the order of construction, of the mask and of the text form.
FLAGS = [
    ("container.download", "_container_download_bit", 0),
    ("container.decrypt", "_container_decrypt_bit", 1),
    ("container.upload", "_container_upload_bit", 2),
    ("container.access_events", "_container_access_events_bit", 7),
    ("container.type.view", "_container_type_view_bit", 6),
    ("container.type.modify", "_container_type_modify_bit", 5),
    ("access.view", "_access_view_bit", 3),
    ("access.modify", "_access_modify_bit", 4),
]
ALL = [name for name, _, _ in FLAGS]
FULL_TEXT = (
    "<Permission(container.download|container.decrypt|container.upload|container.access_events|"
    "container.type.view|container.type.modify|access.view|access.modify) int=255>"
)


def flag(p, path):
    obj = p
    for part in path.split("."):
        obj = getattr(obj, part)
    return obj


def set_flag(p, path, value):
    *parents, leaf = path.split(".")
    obj = p
    for part in parents:
        obj = getattr(obj, part)
    setattr(obj, leaf, value)


def set_flags(p):
    return [path for path in ALL if flag(p, path) is True]


def text_of(names, mask):
    return "<Permission({}) int={}>".format("|".join(names), mask)


@pytest.mark.parametrize("name, attr, bit", FLAGS)
def test_bit_numbers(name, attr, bit):
    assert getattr(Permissions, attr) == bit
    # That bit alone sets exactly that flag, and nothing else.
    p = Permissions(value=1 << bit)
    assert set_flags(p) == [name]
    assert int(p) == 1 << bit


@pytest.mark.parametrize(
    "value, names, mask",
    [
        (255, ALL, 255),
        (0, [], 0),
        (42, ["container.decrypt", "container.type.modify", "access.view"], 42),
        (139, ["container.download", "container.decrypt", "container.access_events", "access.view"], 139),
        # Bits 5..7 visit in listing order, not bit order.
        (224, ["container.access_events", "container.type.view", "container.type.modify"], 224),
        # Only the low eight bits count, read in two's complement.
        (256, [], 0),
        (300, ["container.upload", "container.type.modify", "access.view"], 44),
        (511, ALL, 255),
        (-1, ALL, 255),
        (-2, ALL[1:], 254),
        (-256, [], 0),
        ((1 << 200) | 5, ["container.download", "container.upload"], 5),
        (-(1 << 200) + 8, ["access.view"], 8),
        (True, ["container.download"], 1),
        (False, [], 0),
    ],
)
def test_mask_to_flags_int_and_text(value, names, mask):
    p = Permissions(value)
    assert set_flags(p) == names
    # Every leaf is a real boolean, set or clear.
    assert all(flag(p, path) in (True, False) and type(flag(p, path)) is bool for path in ALL)
    assert int(p) == mask and type(int(p)) is int
    assert repr(p) == str(p) == format(p) == text_of(names, mask)
    assert Permissions(value=value) == p


def test_default_is_every_flag():
    p = Permissions()
    assert int(p) == 255
    assert repr(p) == FULL_TEXT


@pytest.mark.parametrize(
    "start, changes, mask, text",
    [
        (255, {"container.download": False, "container.decrypt": False}, 252,
         "<Permission(container.upload|container.access_events|container.type.view|"
         "container.type.modify|access.view|access.modify) int=252>"),
        (0, {"access.view": True}, 8, "<Permission(access.view) int=8>"),
        (0, {"container.access_events": True}, 128, "<Permission(container.access_events) int=128>"),
        (255, {path: False for path in ALL}, 0, "<Permission() int=0>"),
    ],
)
def test_flag_changes_reach_mask_text_and_equality(start, changes, mask, text):
    p = Permissions(value=start)
    for path, value in changes.items():
        set_flag(p, path, value)
    assert int(p) == mask
    assert repr(p) == text
    assert p == mask and p != start


def test_namespaces_are_plain_writable_records():
    p = Permissions()
    assert set(vars(p)) == {"container", "access"}
    assert type(p.container) is types.SimpleNamespace
    assert type(p.container.type) is types.SimpleNamespace
    assert type(p.access) is types.SimpleNamespace
    assert list(vars(p.container)) == ["download", "decrypt", "upload", "access_events", "type"]
    assert list(vars(p.container.type)) == ["view", "modify"]
    assert list(vars(p.access)) == ["view", "modify"]
    # Each object has its own records.
    q = Permissions()
    p.access.view = False
    assert q.access.view is True


def test_truthy_non_boolean_flags_print_as_set():
    p = Permissions(value=0)
    p.container.upload = 1
    assert repr(p) == "<Permission(container.upload) int=4>"


@pytest.mark.parametrize("value", [None, 1.5, "255", b"255", Permissions(), object()])
def test_constructor_refuses_non_integers(value):
    with pytest.raises(TypeError):
        Permissions(value)


@pytest.mark.parametrize(
    "call",
    [
        lambda: Permissions(1, 2),
        lambda: Permissions(mask=3),
        lambda: Permissions(1, value=1),
    ],
)
def test_constructor_takes_only_value(call):
    with pytest.raises(TypeError):
        call()


@pytest.mark.parametrize("bad", [None, "yes", 1.0])
def test_unshiftable_flag_breaks_mask_text_and_equality(bad):
    p = Permissions()
    p.container.type.view = bad
    with pytest.raises(TypeError):
        int(p)
    with pytest.raises(TypeError):
        repr(p)
    with pytest.raises(TypeError):
        p == 255
    with pytest.raises(TypeError):
        p != 255


@pytest.mark.parametrize(
    "left, right, equal",
    [
        (Permissions(), 255, True),
        (Permissions(), 254, False),
        (Permissions(value=139), DEFAULT_RECIP_PERMISSIONS, True),
        (Permissions(value=256), Permissions(value=0), True),
        (Permissions(value=-1), Permissions(), True),
        (Permissions(value=1), True, True),
        (Permissions(value=0), False, True),
        (Permissions(value=42), 42.9, True),
        (Permissions(value=42), "42", True),
        (Permissions(value=42), " 42\n", True),
        (Permissions(value=42), b"42", True),
        (Permissions(value=42), "0x2a", False),
        # No integer form: unequal rather than an error.
        (Permissions(), None, False),
        (Permissions(), object(), False),
        (Permissions(), "all", False),
        (Permissions(), "", False),
        (Permissions(), float("nan"), False),
        (Permissions(), float("inf"), False),
        (Permissions(), [255], False),
    ],
)
def test_equality_in_both_orders(left, right, equal):
    assert (left == right) is equal
    assert (right == left) is equal
    assert (left != right) is (not equal)
    assert (right != left) is (not equal)


def test_membership_and_lists_with_foreign_values():
    p = Permissions(value=8)
    assert p in [None, "x", object(), 8]
    assert p not in [None, "x", object()]
    assert [p, None] == [Permissions(value=8), None]


def test_inequality_goes_through_the_instance_equality():
    p = Permissions()
    p.__eq__ = lambda other: True
    assert (p != 0) is False


def test_bits_and_bit_test_are_read_from_the_instance():
    class Swapped(Permissions):
        _container_download_bit = 7
        _container_access_events_bit = 0

    p = Swapped(value=128)
    assert p.container.download is True and p.container.access_events is False
    assert int(p) == 128
    assert repr(p) == "<Permission(container.download) int=128>"

    class Inverted(Permissions):
        def _test_bit(self, value, offset):
            return not Permissions._test_bit(self, value, offset)

    assert int(Inverted(value=255)) == 0


@pytest.mark.parametrize(
    "value, offset, expected",
    [(5, 0, True), (5, 1, False), (5, 2, True), (-1, 100, True), (1 << 100, 100, True), (True, 0, True)],
)
def test_test_bit(value, offset, expected):
    assert Permissions()._test_bit(value, offset) is expected


def test_unhashable():
    with pytest.raises(TypeError):
        hash(Permissions())
    with pytest.raises(TypeError):
        {Permissions()}


def test_default_recipient_permissions():
    assert type(DEFAULT_RECIP_PERMISSIONS) is Permissions
    assert int(DEFAULT_RECIP_PERMISSIONS) == 139
    assert repr(DEFAULT_RECIP_PERMISSIONS) == text_of(
        ["container.download", "container.decrypt", "container.access_events", "access.view"], 139
    )
    assert zelto.permissions.DEFAULT_RECIP_PERMISSIONS is DEFAULT_RECIP_PERMISSIONS


def test_class_documentation_examples_hold():
    doc = Permissions.__doc__
    assert doc.startswith("An easy way to set access permissions.")
    assert "Access" in doc
    test = doctest.DocTestParser().get_doctest(doc, {"Permissions": Permissions}, "Permissions", None, 0)
    assert len(test.examples) >= 10
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    runner.run(test, out=lambda text: None)
    assert runner.failures == 0


def test_module_documentation_carries_table_defaults_and_adverse_combinations():
    doc = zelto.permissions.__doc__
    for name in ALL:
        assert name in doc
    for word in ("255", "139", "DEFAULT_RECIP_PERMISSIONS", "without access.view", "re-keys", "OFS"):
        assert word in doc
    assert Permissions.__repr__.__doc__ == "Prints the flags of all permissions that are set."


def test_loads_no_other_module_of_the_package():
    # The package root loads what it re-exports; the module itself adds nothing beyond that.
    code = ("import sys, zelto; before = set(sys.modules); import zelto.permissions; "
            "print(sorted(m for m in set(sys.modules) - before if m.startswith('zelto')))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.strip() == "['zelto.permissions']"
