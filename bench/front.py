"""Per-call cost of the front's decorators against the same decorators written in plain Python:
tracing off (the common case: one logger lookup and one comparison, no text), tracing on with a
secret to mask, the login check on a given provider and on the current one, and the two stacked
as the user operations wear them. Prints a table of nanoseconds per call."""
import functools
import inspect
import logging
import statistics
import time
import types

import zelto.providers
from zelto.decorators import logged, login_required

LOG = logging.getLogger("zelto.bench")
LOG.propagate = False  # records are made, but go nowhere
CALLS = 20000


# The plain-Python reference: what the decorators do, written the obvious way.
def py_login_required(provider=None):
    def decorator(f):
        @functools.wraps(f)
        def wrapped(*args, **kwargs):
            if provider is None:
                from zelto.providers import get

                with get() as current:
                    session = current.session
            else:
                session = provider.session
            if session.user is None:
                raise RuntimeError("Must login!")
            return f(*args, **kwargs)

        return wrapped

    return decorator


def py_logged(log):
    def decorator(f):
        @functools.wraps(f)
        def wrapped(*args, **kwargs):
            trace = logging.getLogger("zelto").level == logging.DEBUG
            if trace:
                params = list(inspect.signature(inspect.unwrap(f), follow_wrapped=False).parameters)
                shown = ["***" if i < len(params) and params[i] in ("password", "passphrase") else str(a)
                         for i, a in enumerate(args)]
                keywords = {k: "***" if k in ("password", "passphrase") else v for k, v in kwargs.items()}
                log.debug("%s(%s, %s)", f.__name__, ",".join(shown), keywords)
            result = f(*args, **kwargs)
            if trace:
                log.debug("%s(...) --> %s", f.__name__, result)
            return result

        return wrapped

    return decorator


def change_credentials(password, passphrase, reminder=None):
    return None


def interleaved(fns, repeat=15):
    """Median nanoseconds per call of each function, the runs taken in turn."""
    times = [[] for _ in fns]
    for _ in range(repeat):
        for fn, ts in zip(fns, times):
            start = time.perf_counter()
            for _ in range(CALLS):
                fn()
            ts.append((time.perf_counter() - start) / CALLS * 1e9)
    return [statistics.median(ts) for ts in times]


def cases():
    holder = types.SimpleNamespace(session=types.SimpleNamespace(user="someone"))
    zelto.providers.provider.session.user = "someone"
    ours_logged = logged(LOG)(change_credentials)
    py_logged_fn = py_logged(LOG)(change_credentials)
    call = lambda fn: (lambda: fn("new password", "new passphrase", reminder="r"))  # noqa: E731
    yield "logged, tracing off", call(py_logged_fn), call(ours_logged), None
    yield "logged, tracing on (masking)", call(py_logged_fn), call(ours_logged), logging.DEBUG
    yield ("login_required(provider)", call(py_login_required(holder)(change_credentials)),
           call(login_required(holder)(change_credentials)), None)
    yield ("login_required() (scope)", call(py_login_required()(change_credentials)),
           call(login_required()(change_credentials)), None)
    yield ("logged + login_required()", call(py_logged(LOG)(py_login_required()(change_credentials))),
           call(logged(LOG)(login_required()(change_credentials))), None)


def main():
    zelto_logger = logging.getLogger("zelto")
    print(f"{'decorated call':32} {'plain Python ns':>16} {'zelto ns':>10} {'ratio':>7}")
    for name, reference, ours, level in cases():
        old = zelto_logger.level
        if level is not None:
            zelto_logger.setLevel(level)
            LOG.setLevel(logging.DEBUG)
        try:
            py_ns, our_ns = interleaved([reference, ours])
        finally:
            zelto_logger.setLevel(old)
        print(f"{name:32} {py_ns:16.0f} {our_ns:10.0f} {our_ns / py_ns:7.2f}")
    zelto.providers.provider.session.user = None


if __name__ == "__main__":
    main()
