# One entry point for building, testing and the example. Works on a fresh Debian machine: the
# system packages are installed when missing (as root) and everything else lives in .venv.
PYTHON ?= python3
VENV ?= .venv
PY := $(VENV)/bin/python
BIN := $(abspath $(VENV)/bin)
APT_PACKAGES := libssl-dev pkg-config g++ googletest libgtest-dev clang libclang-rt-14-dev nginx
FUZZ_RUNS ?= 20000
# A long bounded run: make fuzz-smoke FUZZ_RUNS=-1 FUZZ_SECONDS=600
FUZZ_SECONDS ?= 0
# `make test` runs the Python tests on each of these CPythons that the machine has (.ci/find-python),
# each beside $(VENV)'s own in a venv (.venv-3.12) and build tree (build/cp312-...) of its own.
PYTHON_VERSIONS ?= 3.11 3.12 3.13
# The build tree of $(VENV)'s interpreter (scikit-build-core's build/{wheel_tag}) and the package
# staged in it.
BUILD_DIR = build/$(shell $(PY) -c 'import sys, sysconfig; v = "cp%d%d" % sys.version_info[:2]; print(v + "-" + v + "-" + sysconfig.get_platform().replace("-", "_").replace(".", "_"))')

.PHONY: test demo system venv install dev core-test fuzz-smoke python-test python-test-all bench clean

system:
	@missing=""; for p in $(APT_PACKAGES); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" = 0 ]; then \
	    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing >/dev/null; \
	  else echo "Please install these Debian packages:$$missing"; exit 1; fi; \
	fi

venv: system
	@test -x $(PY) || $(PYTHON) -m venv $(VENV)
	@$(PY) -m pip install -q --disable-pip-version-check scikit-build-core pybind11 cmake ninja

install: venv
	$(PY) -m pip install -q --disable-pip-version-check --no-build-isolation '.[test]'

core-test: venv
	PATH="$(BIN):$$PATH" cmake -S . -B build/core -G Ninja -DZELTO_PYTHON=OFF -DZELTO_TESTS=ON >/dev/null
	PATH="$(BIN):$$PATH" ninja -C build/core
	PATH="$(BIN):$$PATH" ctest --test-dir build/core --output-on-failure

# A short, bounded run of every record parser under ASan/UBSan.
fuzz-smoke: venv
	PATH="$(BIN):$$PATH" CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DZELTO_PYTHON=OFF -DZELTO_FUZZ=ON >/dev/null
	PATH="$(BIN):$$PATH" ninja -C build/fuzz
	@for f in build/fuzz/fuzz_*; do \
	  n=$$(basename $$f); work=$$(mktemp -d); \
	  $$f -runs=$(FUZZ_RUNS) -max_total_time=$(FUZZ_SECONDS) -seed=1 $$work tests/fuzz/corpus/$$n > $$work.log 2>&1 \
	    || { tail -n 40 $$work.log; exit 1; }; \
	  echo "$$n: $$(grep -E '^Done' $$work.log)"; rm -rf $$work $$work.log; \
	done

# Rebuilds what changed since the last build of $(VENV)'s tree and stages it; then run tests on it:
#   PYTHONPATH=$PWD/$(BUILD_DIR)/python $(PY) -m pytest -q tests/crypto
dev:
	@test -f $(BUILD_DIR)/build.ninja || $(MAKE) --no-print-directory install
	PATH="$(BIN):$$PATH" nice ninja -C $(BUILD_DIR)

python-test: install
	$(PY) -m pytest -q tests

python-test-all: python-test
	@ran="$$($(PY) -c 'import platform; print(platform.python_version())')"; absent=""; \
	for v in $(PYTHON_VERSIONS); do \
	  case " $$ran" in *" $$v."*) continue;; esac; \
	  exe=$$(.ci/find-python $$v) || { absent="$$absent $$v"; continue; }; \
	  $(MAKE) --no-print-directory python-test PYTHON=$$exe VENV=.venv-$$v || exit 1; \
	  ran="$$ran $$($$exe -c 'import platform; print(platform.python_version())')"; \
	done; \
	echo "Python tests ran on CPython $$ran$${absent:+; not on this machine:$$absent}"

test: core-test fuzz-smoke python-test-all

demo: install
	$(PY) examples/tour.py

# Every benchmark table of bench/, each with its targets; they never fail a build.
bench: install
	@for b in bench/*.py; do echo "== $$b"; $(PY) $$b || echo "(benchmark $$b failed)"; done

clean:
	rm -rf build $(VENV) .venv-*
