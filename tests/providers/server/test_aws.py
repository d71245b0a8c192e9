"""Object-store transfers: whole and ranged through nginx, and the retry rule against a
fault-injecting store with the waits patched out."""
import gzip
import importlib
import io
import logging

import pytest
import requests

from zelto.providers.server import aws, client

aws_module = importlib.import_module("zelto.providers.server.aws")
AWS_LOG = "zelto.providers.server.aws"


def test_module_names_in_load_order():
    names = [n for n in vars(aws_module) if not n.startswith("__")]
    assert names == ["logging", "requests", "retry", "_retry_on_exception", "_retry_exceptions", "log",
                     "_make_request", "get", "put"]
    assert aws._retry_on_exception is client._retry_on_exception
    assert aws._retry_exceptions is client._retry_exceptions


def test_put_then_get_whole_and_ranged_through_nginx(nginx, caplog):
    url = nginx.url + "objects/deep/path/blob?X-Signature=s3cr3t"
    data = bytes(range(256)) * 40
    with caplog.at_level(logging.DEBUG, AWS_LOG):
        assert aws.put(url, data).status_code in (200, 201, 204)
        whole = aws.get(url)
        part = aws.get(url, 100, 199)
    assert (nginx.root / "objects/deep/path/blob").read_bytes() == data
    assert whole.content == data and part.status_code == 206 and part.content == data[100:200]
    messages = [r.getMessage() for r in caplog.records]
    assert messages == ["PUTing data to %sobjects/deep/path/blob" % nginx.url,
                        "GETing data from %sobjects/deep/path/blob, headers: None" % nginx.url,
                        "GETing data from %sobjects/deep/path/blob, headers: {'Range': 'bytes=100-199'}" % nginx.url]


def test_missing_object_is_not_retried(nginx, no_waits):
    with pytest.raises(requests.HTTPError) as raised:
        aws.get(nginx.url + "nothing-here")
    assert raised.value.response.status_code == 404 and no_waits == []


@pytest.mark.parametrize("start, end, error", [(5, 5, AssertionError), (-1, 5, AssertionError), (5, None, TypeError)])
def test_bad_ranges_fail_before_any_request(store, start, end, error):
    with pytest.raises(error):
        aws.get(store.url, start, end)
    assert store.requests == []


@pytest.mark.parametrize("start, end", [(0, None), (0, 0), (None, None)])
def test_false_range_ends_fetch_the_whole_object(store, start, end):
    assert aws.get(store.url, start, end).content == store.payload
    assert "Range" not in store.requests[0].headers


@pytest.mark.parametrize("fault", [503, 500, "drop", "short", "wrong-length"])
def test_transient_faults_are_retried(store, no_waits, fault):
    store.replies = [fault, fault]
    reply = aws.get(store.url, 0, 99)
    assert reply.content == store.payload[:100]
    assert len(store.requests) == 3 and no_waits == [2.0, 4.0]
    assert all(r.headers["Range"] == "bytes=0-99" for r in store.requests)


@pytest.mark.parametrize("fault", [400, 403, 404])
def test_client_errors_fail_at_once(store, no_waits, fault):
    store.replies = [fault]
    with pytest.raises(requests.HTTPError):
        aws.get(store.url, 0, 99)
    assert len(store.requests) == 1 and no_waits == []


def test_ten_attempts_with_capped_exponential_waits(store, no_waits):
    store.replies = [502] * 20
    with pytest.raises(requests.HTTPError) as raised:
        aws.put(store.url, b"abc")
    assert raised.value.response.status_code == 502
    assert len(store.requests) == 10 and all(r.body == b"abc" for r in store.requests)
    assert no_waits == [2.0, 4.0, 8.0] + [10.0] * 6


def test_mapped_status_raises_the_mapped_exception_even_for_200(store, no_waits, monkeypatch):
    class Gone(Exception):
        pass

    instance = LookupError("held")
    monkeypatch.setitem(client._retry_exceptions, 200, Gone)
    with pytest.raises(Gone):
        aws.get(store.url)
    monkeypatch.setitem(client._retry_exceptions, 200, instance)
    with pytest.raises(LookupError) as raised:
        aws.put(store.url)
    assert raised.value is instance and no_waits == []


def test_every_attempt_has_a_timeout(store, monkeypatch):
    seen = []
    real = requests.request

    def spy(method, url, **kwargs):
        seen.append(kwargs.get("timeout"))
        return real(method, url, **kwargs)

    monkeypatch.setattr(requests, "request", spy)
    monkeypatch.setattr(client, "timeout", 2.5)
    aws.put(store.url, b"x")
    aws.get(store.url)
    assert seen == [2.5, 2.5]


@pytest.mark.parametrize("error, retried", [
    (requests.ConnectionError(), True),
    (requests.Timeout(), True),
    (requests.exceptions.ChunkedEncodingError(), True),
    (AssertionError(), True),
    (KeyError("Content-Length"), False),
    (ValueError(), False),
])
def test_retry_rule(error, retried):
    assert bool(client._retry_on_exception(error)) is retried


@pytest.mark.parametrize("status, retried", [(500, True), (503, True), (599, True), (404, False), (429, False)])
def test_retry_rule_by_status(status, retried):
    response = requests.Response()
    response.status_code = status
    assert bool(client._retry_on_exception(requests.HTTPError(response=response))) is retried


CHILD_UNDER_O = """
import sys
from zelto.providers.server import aws
assert not __debug__
failures = []
for call in (lambda: aws.get(sys.argv[1], 5, 5), lambda: aws.get(sys.argv[1], -1, 5),
             lambda: aws._make_request.__wrapped__("get", sys.argv[1], headers={"Range": "bytes=0-99"})):
    try:
        call()
    except AssertionError:
        failures.append("AssertionError")
print(failures)
"""


def test_range_and_length_checks_hold_under_optimisation(store):
    import subprocess
    import sys

    store.replies = ["wrong-length"]
    child = subprocess.run([sys.executable, "-O", "-c", CHILD_UNDER_O, store.url], capture_output=True,
                           text=True, timeout=60)
    assert child.returncode == 0, child.stderr
    assert child.stdout.strip() == str(["AssertionError"] * 3)
    assert len(store.requests) == 1


# ---------------------------------------------------------------------------------------------
# Uploads follow no redirect; ranged reads take only the range asked for
# ---------------------------------------------------------------------------------------------

@pytest.mark.parametrize("status", [301, 302, 303, 307, 308])
def test_a_redirected_upload_is_an_error(sites, no_waits, status):
    here, elsewhere = sites
    here.replies = [(status, {"Location": elsewhere.url + "object"}, b"")]
    with pytest.raises(requests.HTTPError) as raised:
        aws.put(here.url + "object?X-Amz-Signature=abcdef0123", b"data")
    assert raised.value.response.status_code == status and "not stored" in str(raised.value)
    assert "abcdef0123" not in str(raised.value)
    assert len(here.requests) == 1 and elsewhere.requests == [] and no_waits == []


OBJECT = bytes(range(256)) * 4


@pytest.mark.parametrize("reply", [
    (200, {}, OBJECT),
    (206, {"Content-Range": "bytes 20-29/1024"}, OBJECT[20:30]),
    (206, {}, OBJECT[10:20]),
    (206, {"Content-Range": "bytes 10-19/1024"}, OBJECT[10:30]),
    (206, {"Content-Range": "bytes 10-19/15"}, OBJECT[10:20]),
    (206, {"Content-Range": "bytes 10-19"}, OBJECT[10:20]),
    (200, {"Content-Range": "bytes 10-19/1024"}, OBJECT[10:20]),
    (206, {"Content-Range": "bytes 10-19/19"}, OBJECT[10:20]),
], ids=["whole-object", "other-range", "no-content-range", "longer-body", "size-before-range", "no-size",
        "exact-bytes-as-200", "size-within-range"])
def test_only_the_range_asked_for_is_accepted(store, no_waits, reply):
    store.replies = [reply]
    got = aws.get(store.url + "object", 10, 19)
    assert got.status_code == 206 and got.content == OBJECT[10:20]
    assert len(store.requests) == 2 and no_waits == [2.0]  # refused as a wrong length is: tried again
    assert all(r.headers["Accept-Encoding"] == "identity" and r.headers["Range"] == "bytes=10-19"
               for r in store.requests)


@pytest.mark.parametrize("content_range", ["bytes 10-19/1024", "bytes 10-19/*", "Bytes 10-19/20"])
def test_a_range_named_exactly_is_accepted(store, no_waits, content_range):
    store.replies = [(206, {"Content-Range": content_range}, OBJECT[10:20])]
    assert aws.get(store.url + "object", 10, 19).content == OBJECT[10:20]
    assert len(store.requests) == 1 and no_waits == []


# Each row: what the store answers at every attempt for the bytes 10 to 19, and what the error of
# the last attempt says of it.
@pytest.mark.parametrize("reply, said", [
    ((200, {}, OBJECT), "status 200 and 1024 bytes"),
    ((206, {"Content-Range": "bytes 20-29/1024"}, OBJECT[20:30]), "status 206 and 10 bytes, Content-Range 'bytes 20-29/1024'"),
    ((206, {}, OBJECT[10:20]), "status 206 and 10 bytes, without a Content-Range"),
    ((206, {"Content-Range": "bytes 10-19/1024"}, OBJECT[10:25]), "status 206 and 15 bytes"),
    ((206, {"Content-Range": "bytes 10-19/1024", "Content-Encoding": "gzip"}, gzip.compress(OBJECT[10:20], mtime=0)),
     "status 206 and 10 bytes (%d announced)" % len(gzip.compress(OBJECT[10:20], mtime=0))),
    ((206, {"Content-Range": "bytes 10-19/" + "9" * 100}, OBJECT[10:20]),
     "status 206 and 10 bytes, Content-Range 'bytes 10-19/%s...'" % ("9" * 48)),
], ids=["whole-object", "other-range", "no-content-range", "longer-body", "length-of-another-encoding",
        "long-content-range"])
def test_a_wrong_range_fails_after_the_last_attempt_saying_what_came_back(store, no_waits, reply, said):
    store.replies = [reply] * 10
    with pytest.raises(AssertionError) as raised:
        aws.get(store.url + "object?X-Amz-Signature=5e8d0c1f2a3b4c5d", 10, 19)
    assert raised.value.args == ("A ranged read of 10 bytes was answered with " + said,)
    assert len(store.requests) == 10 and no_waits == [2.0, 4.0, 8.0] + [10.0] * 6


# ---------------------------------------------------------------------------------------------
# Uploads from streams: every attempt sends the whole body, or the upload is not retried
# ---------------------------------------------------------------------------------------------

DATA = bytes(range(256)) * 40 + b"tail"


def bytes_body(tmp_path):
    return DATA


def bytes_io_body(tmp_path):
    return io.BytesIO(DATA)


def bytes_io_read_in_part(tmp_path):
    # Sent from where the caller left it, at each attempt.
    body = io.BytesIO(b"header" + DATA)
    body.read(6)
    return body


def file_body(tmp_path):
    path = tmp_path / "upload"
    path.write_bytes(DATA)
    return path.open("rb")


@pytest.mark.parametrize("make_body", [bytes_body, bytes_io_body, bytes_io_read_in_part, file_body])
def test_a_retried_upload_sends_the_whole_body_again(store, no_waits, tmp_path, make_body):
    store.replies = [503, 500]
    body = make_body(tmp_path)
    assert aws.put(store.url + "object", body).status_code == 200
    assert store.objects == {"/object": DATA}
    assert [r.body for r in store.requests] == [DATA] * 3 and no_waits == [2.0, 4.0]
    if hasattr(body, "close"):
        body.close()


def chunks():
    for at in range(0, len(DATA), 1000):
        yield DATA[at:at + 1000]


class Unseekable(io.RawIOBase):
    """A stream read once, as a pipe or a socket is."""

    def __init__(self):
        self.inner = io.BytesIO(DATA)

    def readable(self):
        return True

    def readinto(self, buffer):
        return self.inner.readinto(buffer)


@pytest.mark.parametrize("make_body", [chunks, lambda: iter([DATA]), Unseekable],
                         ids=["generator", "iterator", "unseekable-stream"])
def test_a_body_that_cannot_be_read_again_is_sent_once(store, no_waits, make_body):
    store.replies = [503]
    with pytest.raises(requests.HTTPError) as raised:
        aws.put(store.url + "object", make_body())
    assert raised.value.response.status_code == 503
    assert store.objects == {} and [r.body for r in store.requests] == [DATA] and no_waits == []


def test_a_body_that_cannot_be_read_again_is_stored_when_the_store_takes_it(store, no_waits):
    assert aws.put(store.url + "object", chunks()).status_code == 200
    assert store.objects == {"/object": DATA} and no_waits == []


# ---------------------------------------------------------------------------------------------
# A stream that cannot be rewound; ranged replies without a length
# ---------------------------------------------------------------------------------------------

class RefusesRewind(io.BytesIO):
    """A stream that seeks until it has been read, then refuses, as a stream closed or turned into
    a pipe by its owner meanwhile would."""

    def __init__(self, error):
        super().__init__(DATA)
        self.error, self.read_from = error, False

    def read(self, *args):
        self.read_from = True
        return super().read(*args)

    def seek(self, *args):
        if self.read_from:
            raise self.error
        return super().seek(*args)


@pytest.mark.parametrize("seek_error", [OSError("seek refused"), ValueError("I/O operation on closed file.")])
def test_a_stream_that_cannot_be_rewound_is_not_sent_again_and_its_error_is_raised(store, no_waits, seek_error):
    store.replies = [503]
    with pytest.raises(requests.HTTPError) as raised:
        aws.put(store.url + "object", RefusesRewind(seek_error))
    assert raised.value.response.status_code == 503
    # Sent again, it would go from where the first attempt left it: nothing, stored as the object.
    assert [r.body for r in store.requests] == [DATA] and store.objects == {} and no_waits == []


def chunked(body):
    """A 206 naming the bytes 10 to 19 of OBJECT, whose body is sent in chunks without a length."""
    return 206, {"Content-Range": "bytes 10-19/1024", "Transfer-Encoding": "chunked"}, body


# Each row: the replies to a ranged read, and the waits before the one accepted. A reply without a
# length is judged by the bytes it holds, as one with a length is.
@pytest.mark.parametrize("replies, waits", [
    ([chunked(OBJECT[10:20])], []),
    (["no-length"], []),  # the end shown by hanging up
    ([chunked(OBJECT[10:15]), chunked(OBJECT[10:20])], [2.0]),
    ([chunked(OBJECT[10:30]), chunked(OBJECT[10:20])], [2.0]),
], ids=["chunked", "until-closed", "chunked-too-few", "chunked-too-many"])
def test_a_range_without_a_length_is_judged_by_the_bytes_received(store, no_waits, replies, waits):
    store.replies = replies
    got = aws.get(store.url + "object", 10, 19)
    assert got.status_code == 206 and "Content-Length" not in got.headers and got.content == OBJECT[10:20]
    assert len(store.requests) == len(waits) + 1 and no_waits == waits


def test_a_mapped_exception_object_is_raised_afresh_at_each_call(store, no_waits, monkeypatch, leak_scan):
    """The application maps a status to one exception object: each failing transfer raises it with
    a traceback of its own, which keeps neither the earlier calls' frames (their bodies) nor a
    pre-signed URL."""
    import gc
    import tracemalloc

    class Gone(Exception):
        pass

    gone = Gone("object gone", {"kept": "as made"})
    args = gone.args
    monkeypatch.setitem(client._retry_exceptions, 404, gone)
    store.replies = [404] * 10
    signature = "5e8d0c1f2a3b4c5d" * 4
    depths, sizes = [], []
    tracemalloc.start()
    try:
        for n in range(10):
            with pytest.raises(Gone) as raised:
                aws.put("%sblob%d?X-Amz-Signature=%s%02d" % (store.url, n, signature, n), bytes(1 << 20))
            assert raised.value is gone
            del raised
            store.requests.clear()  # the site's own record of each body
            tb, depth = gone.__traceback__, 0
            while tb is not None:
                tb, depth = tb.tb_next, depth + 1
            depths.append(depth)
            gc.collect()
            sizes.append(tracemalloc.get_traced_memory()[0])
    finally:
        tracemalloc.stop()
    assert len(set(depths)) == 1, depths
    assert sizes[-1] - sizes[1] < (1 << 20), sizes  # a body per call would add 1 MiB each
    assert gone.args is args and gone.args == ("object gone", {"kept": "as made"})
    assert leak_scan({"signature": signature}, gone) == []

