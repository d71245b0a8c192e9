"""The whole system as the example runs it (development server, nginx, two users, a container, a
sealed grant, a second process), with every logger at DEBUG: no secret of the run may appear in
any log record, any exception text it produced, or what it printed."""
import base64
import importlib.util
import logging
import pathlib
import sys
import traceback

import pytest

from zelto.crypto import to_pem_private
from zelto.crypto.hash import get_hash
from zelto.crypto.keys import KeyType

TOUR = pathlib.Path(__file__).resolve().parents[1] / "examples" / "tour.py"


@pytest.fixture
def tour_module():
    spec = importlib.util.spec_from_file_location("zelto_tour", TOUR)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def secrets_of(made, wire):
    found = {"api key": made.api_key}
    for who, values in made.secrets.items():
        for name in ("password", "passphrase"):
            found["%s %s" % (who, name)] = values[name]
        found["%s password digest" % who] = get_hash(values["password"])
    for user in made.users:
        for kind in (KeyType.AUTH, KeyType.DERIVATION):
            for index, key in user.keys[kind].items():
                pem = to_pem_private(key.private).decode()
                body = "".join(line for line in pem.splitlines() if not line.startswith("-----"))
                found["%s %s %d private key" % (user.id, kind, index)] = body
                for n, line in enumerate(pem.splitlines()[1:-1]):
                    found["%s %s %d private key line %d" % (user.id, kind, index, n)] = line
    keys = made.container_keys
    for name in ("cipher_key", "mac_key"):
        raw = getattr(keys, name)
        found["container %s (hex)" % name] = raw.hex()
        found["container %s (base64)" % name] = base64.b64encode(raw).decode()
        found["container %s (repr)" % name] = repr(raw)[2:-1]
    for n, value in enumerate(wire):
        if len(value) >= 16:  # credentials, login signatures and tokens seen on the wire
            found["wire secret %d" % n] = value
    return found


def test_no_secret_in_logs_errors_or_output(tour_module, tmp_path, caplog, capsys, zelto_debug, wire_secrets):
    caplog.set_level(logging.DEBUG)
    made = tour_module.tour(tmp_path)
    printed = capsys.readouterr()

    assert any(r.name.startswith("zelto.providers.server") for r in caplog.records)  # traffic was traced
    assert made.container_keys is not None and len(made.users) == 2
    assert len([v for v in wire_secrets if len(v) >= 16]) >= 6  # tokens, credentials and signatures seen

    formatter = logging.Formatter("%(name)s %(levelname)s %(message)s")
    texts = [formatter.format(r) + repr(r.args) for r in caplog.records]  # with tracebacks
    for error in made.errors:
        texts.append("".join(traceback.format_exception(error)) + repr(error) + repr(vars(error)))
    texts += [printed.out, printed.err]
    text = "\n".join(texts)

    secrets = secrets_of(made, wire_secrets)
    assert len(secrets) > 20
    leaked = sorted(name for name, value in secrets.items() if any(piece in text for piece in pieces(value)))
    assert leaked == []



def test_every_error_record_is_announced_first(tour_module, tmp_path, capsys):
    """As `make demo` shows it: the library's ERROR records interleaved with the story. A
    successful run has only the refused tampered copy's record, right after the line that says
    it is coming; FIPS mode is not tried and failed."""
    shown = logging.StreamHandler(sys.stdout)
    shown.setLevel(logging.ERROR)
    shown.setFormatter(logging.Formatter("[log %(name)s %(levelname)s] %(message)s"))
    logger = logging.getLogger("zelto")
    logger.addHandler(shown)
    try:
        tour_module.tour(tmp_path)
    finally:
        logger.removeHandler(shown)
    lines = capsys.readouterr().out.splitlines()
    records = [n for n, line in enumerate(lines) if line.startswith("[log ")]
    assert [lines[n] for n in records] == ["[log zelto.crypto.container ERROR] Container Digest verification failure."]
    announced = lines[records[0] - 1]
    assert "flipped" in announced and "ERROR" in announced


def pieces(value, size=24):
    """The value itself when short; else overlapping slices, so that a partial leak is found too."""
    if len(value) <= size:
        return [value]
    return [value[i:i + size] for i in range(0, len(value) - size + 1, size // 2)]
