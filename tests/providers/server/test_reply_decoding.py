"""A 200 reply's JSON body, decoded by the session straight from its bytes: the same objects as the
HTTP library's json() gives (value and type at every level, member order), and every body the
native decoder does not take, and every reply whose encoding is not UTF-8, left to json(), its
errors included."""
import decimal
import io
import json
import math
import random
import sys
import types

import pytest
import requests
from requests.structures import CaseInsensitiveDict
from requests.utils import get_encoding_from_headers

from zelto.providers.server.session import ZeltoSession

from server_support import API_KEY
from site_support import json_reply

LIBRARY_JSON = requests.models.Response.json


def constants_taken():
    """Whether the library's decoder takes NaN, Infinity and -Infinity (simplejson of late does
    not, the standard library's json does)."""
    try:
        requests.models.complexjson.loads("NaN")
        return True
    except ValueError:
        return False


def same(a, b):
    """Equal in value and in type at every level, member order included; NaN equals NaN and -0.0
    differs from 0.0."""
    if type(a) is not type(b):
        return False
    if isinstance(a, dict):
        return len(a) == len(b) and all(ka == kb and same(va, vb) for (ka, va), (kb, vb) in zip(a.items(), b.items()))
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, float):
        return math.isnan(a) and math.isnan(b) or a == b and math.copysign(1, a) == math.copysign(1, b)
    return a == b


def canned(body, content_type):
    """A reply as the HTTP library's adapter makes it from the wire: headers, the encoding they
    name, the body waiting in its raw stream."""
    response = requests.Response()
    response.status_code = 200
    response.headers = CaseInsensitiveDict({"Content-Type": content_type} if content_type else {})
    response.encoding = get_encoding_from_headers(response.headers)
    response.raw = io.BytesIO(body)
    return response


class Outcome:
    """What a decoding gave: a value or an exception, and whether the library's json() ran."""

    def __init__(self, call):
        self.library_ran = False

        def profile(frame, event, arg):
            if event == "call" and frame.f_code is LIBRARY_JSON.__code__:
                self.library_ran = True

        sys.setprofile(profile)
        try:
            self.value, self.error = call(), None
        except Exception as error:  # noqa: BLE001 - the error is what is compared
            self.value, self.error = None, error
        finally:
            sys.setprofile(None)

    def agrees_with(self, expected):
        if expected.error is not None:
            return (type(self.error) is type(expected.error) and str(self.error) == str(expected.error)
                    and getattr(self.error, "pos", None) == getattr(expected.error, "pos", None))
        return self.error is None and same(self.value, expected.value)


@pytest.fixture
def decode(monkeypatch):
    """decode(body, content_type) -> (what the session gave, what the library's json() gives)."""
    replies = []
    monkeypatch.setattr(requests.Session, "request", lambda self, method, url, **kwargs: replies.pop())
    session = ZeltoSession()
    session.initialize(API_KEY, "http://x/")

    def run(body, content_type, **kwargs):
        replies.append(canned(body, content_type))
        # The reply is gone before its json() is called, as in `client.get(...).json()`.
        ours = Outcome(lambda: session.request("GET", "http://x/r", auth=False).json(**kwargs))
        reference = canned(body, content_type)
        reference.content  # read outside the profile: only json() itself is looked for
        return ours, Outcome(lambda: reference.json(**kwargs))

    return run


# Content types and whether the library decodes the body as UTF-8 with them (none: when the body
# is over 3 bytes and starts with neither a byte order mark nor a NUL).
CONTENT_TYPES = [("application/json", True), ("application/json; charset=UTF8", True), (None, True),
                 ("application/json; charset=ISO-8859-1", False), ("text/plain", False)]

NATIVE = "native"  # the session decodes it itself
LIBRARY = "library"  # json() decodes it (or refuses it)
CONSTANTS = NATIVE if constants_taken() else LIBRARY

DOCUMENTS = [
    ("members", b'{"b": 1, "a": [true, false, null], "c": "x", "": {}}', NATIVE),
    ("repeated-name", b'{"a": 1, "b": 2, "a": [3]}', NATIVE),  # first place, last value
    ("whitespace", b' \t\r\n{ "a" :\n[ 1 ,2 ] }\r\n ', NATIVE),
    ("empty-containers", b'[[], {}, "", [[{}]]]', NATIVE),
    ("simple-escapes", rb'"\"\\\/\b\f\n\r\t"', NATIVE),
    ("unicode-escapes", rb'["\u0041\u00e9\u20AC\u0000\u007f", "\ud83d\ude00", "\uD83D\uDE00"]', NATIVE),
    ("lone-surrogates", rb'["\ud800", "\udc00", "\ud800\u0041", "\udc00\ud800", "\ud800\n", "x\udbff"]', NATIVE),
    # Two low surrogates, or a low one before another, are no pair: each stays a lone one.
    ("low-surrogates-in-a-row", rb'["\udc00\udc00", "\udfff\udc01", "\udbff\udfff"]', NATIVE),
    ("storage-widths", '["é", "ÿ", "Ā", "€", "😀", "a\ufeffb", "\x7f"]'.encode(), NATIVE),
    ("long-text", b'"' + b"0123456789" * 50 + rb'\n' + b"x" * 33 + b'"', NATIVE),
    ("names-seen-again", b'[{"k": 1}, {"k": 2}, {"\\u006b": 3}, {"' + b"n" * 40 + b'": 4}, {"' + b"n" * 40 + b'": 5}]',
     NATIVE),
    ("integers", b"[0, -0, 12, -7, 123456789012345678, 1234567890123456789, -9223372036854775809]", NATIVE),
    ("digit-limit", b"[" + b"9" * 4300 + b", -" + b"1" * 700 + b"]", NATIVE),  # at the interpreter's limit
    ("floats", b"[1.5, -0.0, 0.0, 1e5, 1E400, -1e400, 2.5e-3, 1e-400, 0.1, 1.7976931348623157e308, 5e-324]", NATIVE),
    ("long-floats", b"[0." + b"1" * 100 + b"e-5, 123456789012345678901234567890.5]", NATIVE),
    ("depth-bound", b"[" * 200 + b"]" * 200, NATIVE),
    ("depth-bound-objects", b'{"a":' * 199 + b"[]" + b"}" * 199, NATIVE),
    ("constants", b"[NaN, Infinity, -Infinity]", CONSTANTS),
    ("minus-infinity", b"-Infinity", CONSTANTS),
    ("short-number", b"12", NATIVE),  # 3 bytes or fewer, without an encoding: the library guesses
    ("short-text", b'"x"', NATIVE),
    # Not taken: the library's own outcome, whatever it is.
    ("beyond-depth", b"[" * 201 + b"]" * 201, LIBRARY),
    ("beyond-depth-objects", b'{"a":' * 201 + b"1" + b"}" * 201, LIBRARY),
    ("beyond-digit-limit", b"[" + b"9" * 4301 + b"]", LIBRARY),  # the interpreter's ValueError
    ("empty", b"", LIBRARY),
    ("whitespace-only", b" \n ", LIBRARY),
    ("trailing-comma", b"[1,]", LIBRARY),
    ("trailing-comma-object", b'{"a": 1,}', LIBRARY),
    ("missing-colon", b'{"a" 1}', LIBRARY),
    ("trailing-garbage", b"[1] x", LIBRARY),
    ("two-values", b"[1] [2]", LIBRARY),
    ("leading-zero", b"01", LIBRARY),
    ("bare-point", b"[1.]", LIBRARY),
    ("fraction-and-plus", b"[.5, +1]", LIBRARY),
    ("single-quotes", b"['a']", LIBRARY),
    ("short-literal", b"[tru]", LIBRARY),
    ("unterminated-text", b'"abc', LIBRARY),
    ("unclosed", b"[1, [2]", LIBRARY),
    ("minus-nan", b"-NaN", LIBRARY),
    ("byte-order-mark", b'\xef\xbb\xbf{"a": 1}', LIBRARY),  # simplejson skips it, json refuses it
    ("control-character", b'"a\x01b"', LIBRARY),
    ("unit-separator", b'"a\x1fb"', LIBRARY),  # the last control character
    ("raw-line-feed", b'"a\nb"', LIBRARY),
    ("raw-nul", b'"\x00 nul"', LIBRARY),
    ("raw-tab", b'"\t"', LIBRARY),
    ("unknown-escape", rb'"\x41"', LIBRARY),
    ("bad-hex", rb'"\u12G4"', LIBRARY),
    ("cut-escape-after-surrogate", rb'"\ud800\u12"', LIBRARY),
    ("latin-1", b'["caf\xe9"]', LIBRARY),  # the library replaces or guesses
    ("stray-bytes", b'["\xff\xfe"]', LIBRARY),
    ("encoded-surrogate", b'["\xed\xa0\x80"]', LIBRARY),
    ("overlong-and-beyond-unicode", b'["\xc0\xaf", "\xf4\x90\x80\x80"]', LIBRARY),
    ("cut-sequence", b'["\xe2\x82"]', LIBRARY),
    ("utf-16", b"\xff\xfe[\x001\x00]\x00", LIBRARY),
    ("no-break-space", b"[1]\xc2\xa0", LIBRARY),  # no JSON whitespace
    ("form-feed", b"\x0c[1]", LIBRARY),
]


@pytest.mark.parametrize("name, body, decoder", DOCUMENTS, ids=[row[0] for row in DOCUMENTS])
def test_a_reply_decodes_as_the_library_decodes_it(decode, name, body, decoder):
    for content_type, utf8 in CONTENT_TYPES:
        ours, library = decode(body, content_type)
        assert ours.agrees_with(library), (content_type, ours.value, ours.error, library.value, library.error)
        native = decoder == NATIVE and utf8 and (content_type is not None or len(body) > 3)
        assert ours.library_ran is not native, content_type
        if native:  # what both decoders give for the text
            text = body.decode("utf-8")
            assert same(ours.value, requests.models.complexjson.loads(text)) and same(ours.value, json.loads(text))


def random_text(rng, depth=0):
    """A small JSON text of random values, spaced at random."""
    space = lambda: rng.choice(["", "", " ", "\n", "\t ", "\r\n"])
    kind = rng.randrange(9 if depth < 4 else 6)
    if kind == 0:
        return rng.choice(["true", "false", "null", "NaN", "-Infinity", "0", "-0"])
    if kind == 1:
        return str(rng.randint(-10 ** rng.randrange(1, 25), 10 ** rng.randrange(1, 25)))
    if kind == 2:
        digits = lambda: str(rng.randrange(10 ** rng.randrange(1, 20)))
        mantissa = rng.choice(["", "-"]) + digits() + rng.choice(["", "." + digits()])
        exponent = rng.choice("eE") + rng.choice(["", "+", "-"]) + str(rng.randrange(400))
        return mantissa + rng.choice(["", exponent])
    if kind in (3, 4, 5):
        pieces = ["a", "é", "€", "😀", "\x7f", "x" * rng.randrange(20), "\\n", "\\t", "\\\"", "\\\\", "\\/",
                  "\\u00e9", "\\u0000", "\\ud83d\\ude00", "\\ud800", "\\udc00"]
        return '"%s"' % "".join(rng.choice(pieces) for _ in range(rng.randrange(6)))
    items = [random_text(rng, depth + 1) for _ in range(rng.randrange(4))]
    if kind in (6, 7):
        return "[" + ",".join(space() + item + space() for item in items) + "]"
    names = ['"k"', '"a"', '"k"', '"\\u006b"', '"é"', '""']
    return "{" + ",".join(space() + rng.choice(names) + space() + ":" + space() + item for item in items) + "}"


def mutated(rng, body):
    """The body with a byte changed, removed or put in, at random."""
    at = rng.randrange(len(body) + 1)
    byte = bytes([rng.choice(b'",:[]{}\\ \x01\x80\xc3\xe2\xed\xff0eE.-+u')])
    return rng.choice([body[:at] + byte + body[at + 1:], body[:at] + body[at + 1:], body[:at] + byte + body[at:]])


def test_random_documents_decode_as_the_library_decodes_them(decode):
    rng = random.Random(20240605)
    natives = 0
    for i in range(2000):
        body = random_text(rng).encode("utf-8")
        if i % 3 == 0:
            body = mutated(rng, body)
        ours, library = decode(body, "application/json")
        assert ours.agrees_with(library), (body, ours.value, ours.error, library.value, library.error)
        natives += not ours.library_ran
    assert natives > 1000  # the run exercises the native decoder, not only the library's


# ---------------------------------------------------------------------------------------------
# Over the wire, and what stays the library's
# ---------------------------------------------------------------------------------------------

def test_a_reply_from_a_server_is_decoded_natively(site):
    body = json.dumps({"items": ["x" * 5000 + str(i) for i in range(200)], "n": [1, 2.5, None]}).encode()
    site.replies = [json_reply(200, body), json_reply(200, body, **{"Content-Type": "application/json; charset=utf-8"})]
    session = ZeltoSession()
    session.initialize(API_KEY, site.url)
    for _ in range(2):
        outcome = Outcome(lambda: session.request("GET", site.url + "r", auth=False))
        reply = outcome.value
        assert not outcome.library_ran
        assert same(reply.json(), requests.models.complexjson.loads(body.decode()))
        # Keywords decode the bytes afresh with the library's decoder.
        assert reply.json(parse_int=str)["n"][0] == "1"


# ---------------------------------------------------------------------------------------------
# json() with keywords and called again: what the library's json() gives for that call
# ---------------------------------------------------------------------------------------------

CAFE = '{"a": "café", "n": 1.5, "b": [2.25, "€"]}'
LATIN_1 = CAFE.replace("€", "x").encode("latin-1")
ENCODED = [
    ("latin-1-charset", LATIN_1, "application/json; charset=ISO-8859-1"),
    ("utf-8", CAFE.encode("utf-8"), "application/json"),
    ("utf-8-no-type", CAFE.encode("utf-8"), None),
    ("utf-8-bom", b"\xef\xbb\xbf" + CAFE.encode("utf-8"), None),
    ("utf-16-bom", CAFE.encode("utf-16"), None),
    ("utf-16-le", CAFE.encode("utf-16-le"), None),
    ("utf-16-be", CAFE.encode("utf-16-be"), None),
    ("utf-32-bom", CAFE.encode("utf-32"), None),
    ("utf-32-le", CAFE.encode("utf-32-le"), None),
    ("utf-16-charset", CAFE.encode("utf-16"), "application/json; charset=UTF-16"),
    ("latin-1-no-charset", LATIN_1, None),  # the library guesses
    ("text-plain", CAFE.encode("utf-8"), "text/plain"),  # ISO-8859-1 by the type's default
]
KEYWORDS = [("parse-float", {"parse_float": decimal.Decimal}), ("parse-int", {"parse_int": str}),
            ("object-hook", {"object_hook": lambda d: sorted(d)}), ("none", {})]


@pytest.mark.parametrize("name, body, content_type", ENCODED, ids=[row[0] for row in ENCODED])
@pytest.mark.parametrize("keywords", [k for _, k in KEYWORDS], ids=[n for n, _ in KEYWORDS])
def test_json_honours_the_replys_encoding_with_or_without_keywords(decode, name, body, content_type, keywords):
    ours, library = decode(body, content_type, **keywords)
    assert library.error is None or name == "latin-1-no-charset"
    assert ours.agrees_with(library), (ours.value, ours.error, library.value, library.error)


def test_json_with_keywords_on_a_reply_still_held(monkeypatch):
    reply = canned(LATIN_1, "application/json; charset=ISO-8859-1")
    monkeypatch.setattr(requests.Session, "request", lambda self, method, url, **kwargs: reply)
    session = ZeltoSession()
    session.initialize(API_KEY, "http://x/")
    ours = session.request("GET", "http://x/r", auth=False)
    assert ours.json(parse_float=decimal.Decimal) == {"a": "café", "n": decimal.Decimal("1.5"),
                                                      "b": [decimal.Decimal("2.25"), "x"]}
    # Arguments json() does not take fail as the library's json() fails on them.
    for args, kwargs in [((1,), {}), ((), {"no_such_keyword": 1})]:
        with pytest.raises(TypeError) as ours_error:
            ours.json(*args, **kwargs)
        with pytest.raises(TypeError) as library_error:
            LIBRARY_JSON(reply, *args, **kwargs)
        assert str(ours_error.value) == str(library_error.value)


@pytest.mark.parametrize("body, content_type", [(CAFE.encode(), "application/json"),
                                                (CAFE.encode("utf-16"), None)], ids=["native", "library"])
def test_every_json_call_returns_a_new_object(monkeypatch, body, content_type):
    """A caller's change to what json() gave does not show on the next call, as with the library."""
    monkeypatch.setattr(requests.Session, "request", lambda self, method, url, **kwargs: canned(body, content_type))
    session = ZeltoSession()
    session.initialize(API_KEY, "http://x/")
    reply = session.request("GET", "http://x/r", auth=False)
    first = reply.json()
    first["a"] = "changed"
    first["b"].append("added")
    second = reply.json()
    assert second == json.loads(CAFE) and second is not first and second["b"] is not first["b"]
    assert reply.json() is not second


def test_a_reply_read_once_is_decoded_once(monkeypatch):
    """The first json() takes the body the session decoded for its DEBUG line; later calls decode
    again, and a change of the reply's encoding is honoured."""
    body = LATIN_1
    decodes = []
    real_loads = requests.models.complexjson.loads
    monkeypatch.setattr(requests.models.complexjson, "loads", lambda *a, **k: decodes.append(1) or real_loads(*a, **k))
    monkeypatch.setattr(requests.Session, "request", lambda self, method, url, **kwargs: canned(body, "application/json"))
    session = ZeltoSession()
    session.initialize(API_KEY, "http://x/")
    reply = session.request("GET", "http://x/r", auth=False)
    assert reply.json()["a"] == "caf\ufffd" and len(decodes) == 1  # the UTF-8 the type names replaces the byte
    assert reply.json()["a"] == "caf\ufffd" and len(decodes) == 2
    reply = session.request("GET", "http://x/r", auth=False)
    reply.encoding = "ISO-8859-1"  # before its first json()
    assert reply.json()["a"] == "café" and len(decodes) == 4


class TextOfItsOwn(requests.Response):
    @property
    def text(self):
        return '{"from": "text"}'


def stand_in_decoder(monkeypatch, reply):
    monkeypatch.setattr(requests.models, "complexjson", types.SimpleNamespace(loads=lambda *a, **k: {"from": "module"}))


@pytest.mark.parametrize("replace, expected", [
    (lambda monkeypatch, reply: monkeypatch.setattr(requests.models.complexjson, "loads",
                                                    lambda *a, **k: {"from": "loads"}), "loads"),
    (stand_in_decoder, "module"),
    (lambda monkeypatch, reply: monkeypatch.setattr(requests.Response, "json", lambda self, **k: {"from": "class"}),
     "class"),
    (lambda monkeypatch, reply: setattr(reply, "json", lambda **k: {"from": "reply"}), "reply"),
    (lambda monkeypatch, reply: setattr(reply, "__class__", TextOfItsOwn), "text"),
], ids=["decoder-loads", "decoder-module", "class-json", "reply-json", "reply-text"])
def test_a_replaced_decoder_or_json_is_the_one_that_decodes(monkeypatch, replace, expected):
    """An application or a test that replaced the library's decoder, the json() of replies or the
    text of a reply gets what its replacement gives, as before the session decoded bytes itself."""
    reply = canned(b'{"from": "bytes"}', "application/json")
    monkeypatch.setattr(requests.Session, "request", lambda self, method, url, **kwargs: reply)
    replace(monkeypatch, reply)
    session = ZeltoSession()
    session.initialize(API_KEY, "http://x/")
    assert session.request("GET", "http://x/r", auth=False).json() == {"from": expected}


CHILD_WITH_STANDARD_JSON = """
import io, json, math, sys
import requests
requests.models.complexjson = json  # as when simplejson is not installed
from zelto.providers.server.session import ZeltoSession

ran = []
sys.setprofile(lambda frame, event, arg: event == "call" and frame.f_code is requests.Response.json.__code__
               and ran.append(1))
body = b'[NaN, Infinity, -Infinity, {"a": -Infinity}, 1.5]'

def canned(self, method, url, **kwargs):
    reply = requests.Response()
    reply.status_code, reply.encoding, reply.raw = 200, "utf-8", io.BytesIO(body)
    return reply

requests.Session.request = canned
session = ZeltoSession()
session.initialize("k", "http://x/")
nan, inf, minus_inf, member, real = session.request("GET", "http://x/r", auth=False).json()
sys.setprofile(None)
print(len(ran), type(nan).__name__, math.isnan(nan), inf, minus_inf, member, real)
"""


def test_with_a_decoder_that_takes_constants_they_are_decoded_natively():
    """The standard library's json takes NaN, Infinity and -Infinity: the session, loaded with it as
    the library's decoder, decodes them itself, as floats."""
    import subprocess

    child = subprocess.run([sys.executable, "-c", CHILD_WITH_STANDARD_JSON], capture_output=True, text=True,
                           timeout=60)
    assert child.returncode == 0, child.stderr[-2000:]
    assert child.stdout.split() == ["0", "float", "True", "inf", "-inf", "{'a':", "-inf}", "1.5"]
