"""README's usage block, run as a newcomer would run it: in a fresh interpreter, in an empty
directory, against the development server and nginx, with nothing but the three environment
names that README says it reads."""
import os
import pathlib
import re
import subprocess
import sys

import pytest

REPO = pathlib.Path(__file__).resolve().parents[1]
if str(REPO) not in sys.path:
    sys.path.insert(0, str(REPO))

from devserver.launch import DevServerProcess, Nginx  # noqa: E402

README = REPO / "README.md"


def usage_block(text):
    """The one Python code block of the "Usage" section."""
    section = re.search(r"^## Usage\n(.*?)(?=^## )", text, re.M | re.S)
    assert section, "README has no Usage section"
    blocks = re.findall(r"^```python\n(.*?)^```$", section.group(1), re.M | re.S)
    assert len(blocks) == 1, "the Usage section should hold exactly one Python block"
    return blocks[0]


@pytest.fixture
def servers(tmp_path):
    server = DevServerProcess(tmp_path / "server.db")
    try:
        store = Nginx(tmp_path / "nginx")
    except RuntimeError as error:
        server.stop()
        pytest.fail(str(error))
    yield server, store
    store.stop()
    server.stop()


def test_usage_block_runs_and_reads_the_shared_content(servers, tmp_path):
    server, store = servers
    code = usage_block(README.read_text())
    env = {name: value for name, value in os.environ.items() if not name.startswith("ZELTO_")}
    env.update(ZELTO_SERVER_URL=server.url, ZELTO_API_KEY=server.api_key, ZELTO_STORE_URL=store.url)
    work = tmp_path / "app"
    work.mkdir()
    # Every warning shows once (the default is once per place): a newcomer's run prints none.
    run = subprocess.run([sys.executable, "-W", "default", "-c", code], cwd=work, env=env, capture_output=True,
                         text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    assert run.stderr == ""
    assert run.stdout == "Friday\n"
    # The local store was made under the root_dir the block names, relative to where it ran.
    assert any(path.is_file() for path in (work / "zelto-data").rglob("*"))
    # Both objects went to the object store; nothing was written beside it.
    assert sorted(path.name for path in store.root.rglob("*") if path.is_file()) == ["data", "grant-for-bob"]
