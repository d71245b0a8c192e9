"""login_required and logged: the login check read at each call, the trace gate on the "zelto"
logger's own level, masked secrets, and wrappers that keep the operation's identity."""
import functools
import inspect
import logging
import types

import pytest

from zelto.decorators import logged, login_required

LOG = logging.getLogger("zelto.tests.front")


def trace_lines(records):
    return [r.getMessage() for r in records if r.name == LOG.name and r.levelno == logging.DEBUG]


# --------------------------------------------------------------------------------------------
# login_required
# --------------------------------------------------------------------------------------------


@pytest.mark.parametrize("user, passes", [(None, False), ("someone", True), ("", True), (0, True)])
def test_login_required_checks_the_current_provider_at_each_call(provider, user, passes):
    ran = []
    guarded = login_required()(lambda *a, **k: ran.append((a, k)) or "result")
    provider.session.user = user
    if passes:
        assert guarded(1, x=2) == "result"
        assert ran == [((1,), {"x": 2})]
    else:
        with pytest.raises(RuntimeError) as caught:
            guarded(1, x=2)
        assert caught.value.args == ("Must login!",)
        assert ran == []


def test_login_required_follows_login_and_logout_without_redecorating(provider):
    guarded = login_required()(lambda: "ran")
    with pytest.raises(RuntimeError, match="^Must login!$"):
        guarded()
    provider.session.user = "someone"
    assert guarded() == "ran"
    provider.session.user = None
    with pytest.raises(RuntimeError):
        guarded()


def test_login_required_with_a_provider_reads_its_session_at_each_call(provider, scopes):
    holder = types.SimpleNamespace(session=types.SimpleNamespace(user=None))
    guarded = login_required(provider=holder)(lambda: "ran")
    with pytest.raises(RuntimeError):
        guarded()
    holder.session = types.SimpleNamespace(user="someone")
    assert guarded() == "ran"
    assert scopes.gets == 0  # the given provider replaces the current one entirely


def test_login_required_runs_the_operation_after_leaving_its_scope(provider, scopes):
    provider.session.user = "someone"

    def operation():
        scopes.log.append(("operation",))

    login_required()(operation)()
    assert scopes.log == [("enter",), ("exit", None, None), ("operation",)]


def test_login_required_hands_a_failing_session_read_to_the_scope_exit(install_provider, scopes):
    install_provider(types.SimpleNamespace())  # no session at all
    ran = []
    with pytest.raises(AttributeError):
        login_required()(lambda: ran.append(1))()
    assert scopes.log[0] == ("enter",)
    assert scopes.log[1][0] == "exit" and scopes.log[1][1] is AttributeError
    assert ran == []


def test_login_required_imports_get_at_each_call(provider, monkeypatch):
    import zelto.providers

    guarded = login_required()(lambda: "ran")
    monkeypatch.delattr(zelto.providers, "get")
    with pytest.raises(ImportError, match="cannot import name 'get' from 'zelto.providers'"):
        guarded()


# --------------------------------------------------------------------------------------------
# logged
# --------------------------------------------------------------------------------------------


@pytest.fixture
def traced(records):
    """The "zelto" logger at DEBUG (tracing on) and the test logger open for DEBUG."""
    zelto_logger = logging.getLogger("zelto")
    old = zelto_logger.level
    zelto_logger.setLevel(logging.DEBUG)
    yield records
    zelto_logger.setLevel(old)


def test_trace_lines_of_a_call_without_arguments(traced):
    def delete():
        return None

    assert logged(LOG)(delete)() is None
    assert trace_lines(traced) == ["delete(, {})", "delete(...) --> None"]


def test_trace_lines_show_positional_text_and_keyword_mapping(traced):
    def op(*args, **kwargs):
        return [args, kwargs]

    logged(LOG)(op)(1, "a", None, x=1)
    assert trace_lines(traced) == ["op(1,a,None, {'x': 1})", "op(...) --> [(1, 'a', None), {'x': 1}]"]


@pytest.mark.parametrize("zelto_level", [logging.INFO, logging.NOTSET, 5, logging.WARNING])
def test_no_trace_unless_the_zelto_logger_itself_is_at_debug(records, zelto_level):
    zelto_logger = logging.getLogger("zelto")
    old, old_log = zelto_logger.level, LOG.level
    zelto_logger.setLevel(zelto_level)
    LOG.setLevel(logging.DEBUG)  # the using module's logger and the root are wide open
    try:
        assert logged(LOG)(lambda: 7)() == 7
    finally:
        zelto_logger.setLevel(old)
        LOG.setLevel(old_log)
    assert trace_lines(records) == []


def test_the_gate_is_read_at_each_call(records):
    op = logged(LOG)(lambda: 1)
    op()
    zelto_logger = logging.getLogger("zelto")
    old = zelto_logger.level
    zelto_logger.setLevel(logging.DEBUG)
    try:
        op()
    finally:
        zelto_logger.setLevel(old)
    assert len(trace_lines(records)) == 2


class Counted:
    """An argument that counts how often its text form is built."""

    def __init__(self):
        self.str_calls = 0

    def __str__(self):
        self.str_calls += 1
        return "counted"

    def __repr__(self):
        self.str_calls += 1
        return "Counted()"


def test_no_text_is_built_while_tracing_is_off(records):
    arg, kwarg, result = Counted(), Counted(), Counted()
    assert logged(LOG)(lambda a, k: result)(arg, k=kwarg) is result
    assert (arg.str_calls, kwarg.str_calls, result.str_calls) == (0, 0, 0)


def test_a_failing_operation_leaves_only_the_first_line(traced):
    failure = KeyError("boom")

    def broken(x):
        raise failure

    with pytest.raises(KeyError) as caught:
        logged(LOG)(broken)(3)
    assert caught.value is failure
    assert trace_lines(traced) == ["broken(3, {})"]


def test_an_argument_whose_text_fails_stops_the_call_before_the_operation(traced):
    class Unprintable:
        def __str__(self):
            raise ArithmeticError("no text")

    ran = []
    with pytest.raises(ArithmeticError):
        logged(LOG)(lambda x: ran.append(x))(Unprintable())
    assert ran == []


def create(password, reminder, passphrase, password_validator=None):
    return (password, reminder, passphrase, password_validator)


@pytest.mark.parametrize(
    "args, kwargs, line",
    [
        (("pw-secret", "my reminder", "pp-secret"), {}, "create(***,my reminder,***, {})"),
        ((), {"password": "pw-secret", "reminder": "r", "passphrase": "pp-secret"},
         "create(, {'password': '***', 'reminder': 'r', 'passphrase': '***'})"),
        (("pw-secret",), {"passphrase": "pp-secret", "reminder": "r"},
         "create(***, {'passphrase': '***', 'reminder': 'r'})"),
    ],
    ids=["positional", "keyword", "mixed"],
)
def test_secrets_are_masked_by_position_and_keyword(traced, args, kwargs, line):
    result = logged(LOG)(create)(*args, **kwargs)
    assert "pw-secret" in result and "pp-secret" in result  # the operation gets the real values
    assert trace_lines(traced)[0] == line
    assert kwargs.get("password", "pw-secret") == "pw-secret"  # the caller's mapping is untouched


def test_masking_follows_the_wrapped_chain_to_the_innermost_signature(traced, provider):
    provider.session.user = "someone"

    def plain(f):  # a decorator of the application's own, between ours
        @functools.wraps(f)
        def wrapper(*args, **kwargs):
            return f(*args, **kwargs)

        return wrapper

    op = logged(LOG)(plain(login_required()(create)))
    with pytest.raises(TypeError):  # one argument too many: the operation itself refuses
        op("pw-secret", "a reminder", "pp-secret", "v", "beyond")
    # An argument past the named parameters has no name and shows as given.
    assert trace_lines(traced)[0] == "create(***,a reminder,***,v,beyond, {})"


def test_a_secret_named_parameter_beyond_star_args_is_not_positional(traced):
    def op(first, *rest, password=None):
        return rest

    logged(LOG)(op)("a", "b", password="pw-secret")
    assert trace_lines(traced)[0] == "op(a,b, {'password': '***'})"


def test_stacked_wrappers_trace_before_the_login_check(traced, provider):
    def delete():
        """Deletes."""

    op = logged(LOG)(login_required()(delete))
    with pytest.raises(RuntimeError, match="Must login!"):
        op()
    assert trace_lines(traced) == ["delete(, {})"]


@pytest.mark.parametrize("factory", [lambda: logged(LOG), lambda: login_required()], ids=["logged", "login_required"])
def test_wrappers_keep_the_identity_of_the_operation(factory, provider):
    provider.session.user = "someone"

    def operation(a, b=2):
        """The operation's documentation."""
        return a + b

    operation.marker = "kept"
    wrapper = factory()(operation)
    assert wrapper is not operation
    assert (wrapper.__name__, wrapper.__qualname__, wrapper.__module__, wrapper.__doc__) == (
        operation.__name__, operation.__qualname__, operation.__module__, operation.__doc__)
    assert wrapper.__wrapped__ is operation
    assert wrapper.marker == "kept"
    assert str(inspect.signature(wrapper)) == "(a, b=2)"
    assert wrapper(1) == 3


@pytest.mark.parametrize(
    "call",
    [
        lambda: logged(),
        lambda: logged(LOG, LOG),
        lambda: logged(logger=LOG),
        lambda: login_required(None, None),
        lambda: login_required(session=None),
        lambda: logged(LOG)(),
        lambda: login_required()(len, len),
    ],
)
def test_bad_arguments_to_factories_and_decorators_are_type_errors(call):
    with pytest.raises(TypeError):
        call()


def test_factories_read_nothing_when_called():
    class Untouchable:
        def __getattr__(self, name):
            raise AssertionError("read " + name)

    decorated = login_required(Untouchable())(len)
    assert decorated.__wrapped__ is len
    logged(Untouchable())(len)


def test_a_looping_wrapped_chain_still_masks_keywords(traced):
    def op(password):
        return password

    wrapper = logged(LOG)(op)
    op.__wrapped__ = wrapper  # the chain now loops: tracing must neither hang nor fail
    assert wrapper(password="pw-secret") == "pw-secret"
    assert trace_lines(traced)[0] == "op(, {'password': '***'})"


@pytest.mark.parametrize("factory", [lambda: logged(LOG), lambda: login_required(types.SimpleNamespace(
    session=types.SimpleNamespace(user="u")))], ids=["logged", "login_required"])
def test_wrappers_bind_as_methods_and_pass_arguments_unchanged(factory):
    class Owner:
        @factory()
        def method(self, *args, **kwargs):
            kwargs["touched"] = True  # the callee's mapping is its own
            return self, args, kwargs

    owner, given = Owner(), {"k": 1}
    assert owner.method(1, 2, **given) == (owner, (1, 2), {"k": 1, "touched": True})
    assert given == {"k": 1}


@pytest.mark.parametrize("factory", [lambda: logged(LOG), lambda: login_required()], ids=["logged", "login_required"])
def test_a_wrapper_in_a_reference_cycle_is_collected(factory):
    import gc
    import weakref

    def operation():
        pass

    wrapper = factory()(operation)
    operation.wrapper = wrapper  # operation -> wrapper -> operation (kept by the wrapper)
    gone = weakref.ref(operation)
    del operation, wrapper
    gc.collect()
    assert gone() is None
