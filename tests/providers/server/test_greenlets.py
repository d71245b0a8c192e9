"""Object-store transfers under gevent: greenlets share one thread and swap their stacks, so what a
running call keeps must live with the call, not with the thread. Each scenario runs in a child
process, so that a hang or a crash fails its row and not the run."""
import subprocess
import sys
import textwrap

SIGNATURE = "9f3a" * 16

PRELUDE = """
    from gevent import monkey
    monkey.patch_all()
    import io, logging, operator, sys
    import gevent, requests, retrying
    from zelto.providers.server import aws

    retrying.time.sleep = lambda seconds: None  # the retry waits
    store, signature = sys.argv[1], sys.argv[2]
    shown = []

    class Keep(logging.Handler):
        def emit(self, record):
            shown.append(record.getMessage())

    root = logging.getLogger()
    root.setLevel(logging.DEBUG)
    root.addHandler(Keep())
"""

MANY_TRANSFERS = """
    def transfer(n, depth):
        if depth:  # each greenlet runs its calls on a C stack of its own depth
            return operator.call(transfer, n, depth - 1)
        url = "%sblob%d?X-Amz-Algorithm=A&X-Amz-Signature=%s%d" % (store, n, signature, n)
        body = b"%d" % n * 1000
        aws.put(url, body)
        assert aws.get(url).content == body

    gevent.joinall([gevent.spawn(transfer, n, 3 + 11 * n) for n in range(24)], raise_error=True)
    print(len(shown), sum(signature in line for line in shown))
"""

REWIND_BESIDE_A_PLAIN_UPLOAD = """
    class RefusesRewind(io.BytesIO):
        # Seeks until read, then refuses; it lets the other greenlet run first.
        read_from = False

        def read(self, *args):
            self.read_from = True
            return super().read(*args)

        def seek(self, *args):
            if self.read_from:
                gevent.sleep(0)
                raise OSError("seek refused")
            return super().seek(*args)

    def stream(depth):
        if depth:
            return operator.call(stream, depth - 1)
        try:
            aws.put(store + "stream?X-Amz-Signature=" + signature, RefusesRewind(b"s" * 1000))
        except requests.HTTPError as error:
            return error.response.status_code
        return "stored"

    def plain(depth):
        if depth:
            return operator.call(plain, depth - 1)
        return aws.put(store + "plain?X-Amz-Signature=" + signature, b"p" * 1000).status_code

    first, second = gevent.spawn(stream, 5), gevent.spawn(plain, 60)
    gevent.joinall([first, second], raise_error=True)
    print(first.value, second.value, sum(signature in line for line in shown))
"""


def run_child(script, store):
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(PRELUDE) + textwrap.dedent(script), store.url,
                           SIGNATURE], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    return done.stdout.split()


def test_many_greenlets_transfer_at_debug_without_showing_a_signature(store):
    records, leaks = run_child(MANY_TRANSFERS, store)
    assert int(records) > 48 * 2 and leaks == "0"
    assert len(store.requests) == 48


def test_an_upload_that_cannot_be_rewound_gets_one_attempt_beside_another_greenlet(store):
    # Every request to the stream's place fails with 503; the plain upload, on a deeper stack, is
    # stored meanwhile.
    store.replies = [lambda request: 503 if request.path.startswith("/stream") else None] * 12
    status, plain_status, leaks = run_child(REWIND_BESIDE_A_PLAIN_UPLOAD, store)
    assert (status, plain_status, leaks) == ("503", "200", "0")
    assert [r.path.split("?")[0] for r in store.requests].count("/stream") == 1
