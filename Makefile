# Developer and CI entry points. `make setup` is idempotent on a fresh Debian machine.
SHELL := /bin/bash
VENV  ?= .venv
PY    := $(VENV)/bin/python
BUILD ?= build
# Build only some targets (e.g. TARGETS="lorsa_runtime_phase_keeper"); empty builds all.
TARGETS ?=
JOBS  ?= $(shell nproc)
# Host interpreter: CPython 3.12 from pyenv, else python3.12 on PATH, else the newest python3
# (the highest python3.N among pyenv's versions and the PATH), else plain python3.
NEWEST_PYTHON3 = $(shell { ls -d $(HOME)/.pyenv/versions/3.*/bin/python3.* 2>/dev/null; \
  IFS=:; for d in $$PATH; do ls -d "$$d"/python3.* 2>/dev/null; done; } \
  | grep -E '/python3[.][0-9]+$$' | awk -F'python3[.]' '{ print $$NF, $$0 }' | sort -n -k1,1 | tail -n 1 | cut -d' ' -f2-)
PYTHON312 ?= $(firstword $(wildcard $(HOME)/.pyenv/versions/3.12*/bin/python3.12) $(shell command -v python3.12) $(NEWEST_PYTHON3) $(shell command -v python3))

APT_PACKAGES := build-essential pkg-config libopencv-dev libcurl4-openssl-dev libssl-dev libarchive-dev curl

# The one dependency list is pyproject.toml: what the build needs, what lorsa needs and the
# extras a developer's checkout uses (the GenICam consumer, the tests, the in-place build's tools).
define PYPROJECT_REQUIREMENTS
import tomllib
doc = tomllib.load(open("pyproject.toml", "rb"))
extras = doc["project"]["optional-dependencies"]
print("\n".join(doc["build-system"]["requires"] + doc["project"]["dependencies"]
                + extras["genicam"] + extras["test"] + extras["dev"]))
endef
export PYPROJECT_REQUIREMENTS

.PHONY: setup apt venv build develop test bench clean wheel stubs

setup: apt venv build develop

apt:
	@missing=""; for p in $(APT_PACKAGES); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing >/dev/null; \
	fi

venv: $(VENV)/.deps-stamp

$(VENV)/.deps-stamp: pyproject.toml Makefile
	@test -x $(PY) || { echo "creating $(VENV) with $(PYTHON312)"; $(PYTHON312) -m venv $(VENV); }
	$(PY) -m pip install -q --upgrade pip
	$(PY) -c "$$PYPROJECT_REQUIREMENTS" > $(VENV)/requirements.txt
	$(PY) -m pip install -q -r $(VENV)/requirements.txt
	touch $@

build: venv
	@$(PY) -c 'import pybind11' >/dev/null
	$(VENV)/bin/cmake -S . -B $(BUILD) -G Ninja -DLORSA_INPLACE=ON \
	  -DPython_EXECUTABLE=$(abspath $(PY)) -Dpybind11_DIR=$$($(PY) -m pybind11 --cmakedir) >/dev/null
	$(VENV)/bin/cmake --build $(BUILD) -j $(JOBS) $(if $(TARGETS),--target $(TARGETS))

# The checkout as the venv's lorsa: a path file puts src/ on the venv's path and a small
# launcher stands in for the console script, so `.venv/bin/lorsa` runs the in-place build.
develop: build
	@echo "$(abspath src)" > "$$($(PY) -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')/lorsa-checkout.pth"
	@printf '#!%s\nimport sys\nfrom lorsa.cli import main\nsys.exit(main())\n' "$(abspath $(PY))" > $(VENV)/bin/lorsa
	@chmod +x $(VENV)/bin/lorsa

test: build
	PYTHONPATH=src $(PY) -m pytest -q $(PYTEST_ARGS)

bench: build
	PYTHONPATH=src $(PY) bench/run.py $(BENCH_ARGS)

# Compares the kept type stubs with the built modules (see tools/stubs.py), then runs stubtest.
stubs: build
	$(PY) tools/stubs.py check
	$(PY) tools/stubs.py stubtest

# Installable wheel through scikit-build-core (not needed for the in-place loop).
wheel: venv
	$(PY) -m pip wheel --no-deps -w dist .

clean:
	rm -rf $(BUILD) dist
	find src -name '*.so' -delete
