"""What a user of the released package relies on beyond its API: importing and using it emits no
warning and leaves the process's warning filters as they were; the "zelto" logger keeps the
library's records off stderr unless the application configures logging."""
import pathlib
import subprocess
import sys
import textwrap

REPO = pathlib.Path(__file__).resolve().parents[1]


def run_python(code, *options, cwd=None):
    return subprocess.run([sys.executable, *options, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, timeout=300, cwd=cwd)


def test_import_emits_no_warning():
    child = run_python("import zelto", "-W", "error")
    assert child.returncode == 0, child.stderr
    assert child.stderr == ""


def test_whole_tour_emits_no_warning_and_keeps_the_filters(tmp_path):
    # The example's path: containers, the local database with its encrypted columns and Alembic
    # migration, marshmallow schemas, the server and the object store, a second process.
    child = run_python(f"""
        import importlib.util, pathlib, warnings
        import requests  # requests and urllib3 add filters of their own when imported
        filters, before = warnings.filters, list(warnings.filters)
        spec = importlib.util.spec_from_file_location("zelto_tour", {str(REPO / "examples" / "tour.py")!r})
        tour = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(tour)
        tour.tour(pathlib.Path({str(tmp_path)!r}))
        assert warnings.filters is filters and warnings.filters == before, (before, warnings.filters)
        """, "-W", "error")
    assert child.returncode == 0, child.stdout + child.stderr
    assert "Warning" not in child.stderr, child.stderr
    assert "servers stopped; done." in child.stdout


# A refused operation that logs an ERROR record with its traceback: a container whose content
# section was changed after encryption.
REFUSED = """
    import logging, sys
    import zelto
    from zelto.crypto.aes import DecryptionError
    from zelto.crypto.container import Container
    {configure}
    box = Container(header={{"title": "report"}}, content=b"content bytes")
    keys = box.encrypt()
    tampered = bytearray(box.data)
    tampered[-10] ^= 0x01
    try:
        Container(bytes(tampered)).decrypt(keys)
    except DecryptionError:
        print("refused")
    """


def test_library_records_stay_off_stderr_without_logging_configuration():
    child = run_python(REFUSED.format(configure=""))
    assert (child.returncode, child.stdout, child.stderr) == (0, "refused\n", "")


def test_records_reach_the_applications_handler():
    configure = 'logging.basicConfig(stream=sys.stdout, format="%(name)s %(levelname)s %(message)s")'
    child = run_python(REFUSED.format(configure=configure))
    assert child.returncode == 0, child.stderr
    assert child.stdout.splitlines() == ["zelto.crypto.container ERROR Container Digest verification failure.",
                                         "refused"]
