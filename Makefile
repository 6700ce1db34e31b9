# make demo | make test | make bench: each starts from `make setup`.
SHELL := /bin/bash
VENV := .venv
PY := $(VENV)/bin/python
CMAKE := $(VENV)/bin/cmake
JOBS ?= $(shell nproc)
MODULE_SOURCES := $(shell find src -type f) CMakeLists.txt pyproject.toml
CPP_SOURCES := $(MODULE_SOURCES) $(shell find tests/cpp -type f 2>/dev/null)
SANITIZER_ENV := ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

.PHONY: setup apt demo test test-cpp test-asan test-tsan test-py bench clean

setup: apt $(VENV)/.module

apt:
	@tools/apt_setup.sh

$(VENV)/.tools:
	@python=$$(tools/find_python.sh) && echo "using $$python" && "$$python" -m venv $(VENV)
	$(PY) -m pip install -q --upgrade pip
	$(PY) -m pip install -q "scikit-build-core>=0.10" "numpy>=2.0" cmake ninja "pytest>=8" "hypothesis>=6" python-igraph scikit-learn
	@touch $@

$(VENV)/.module: $(VENV)/.tools $(MODULE_SOURCES)
	$(PY) -m pip install -q --no-build-isolation --no-deps .
	@touch $@

demo: setup
	$(PY) examples/demo.py

# Plain, then AddressSanitizer+UndefinedBehaviorSanitizer, then ThreadSanitizer
# on the parallel code, then the Python surface.
test: setup test-cpp test-asan test-tsan test-py

build/%/.built: $(VENV)/.tools $(CPP_SOURCES)
	@mkdir -p build/$*
	$(CMAKE) -S . -B build/$* -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DDOLVI_SANITIZE=$(SANITIZE) >/dev/null
	$(CMAKE) --build build/$* -j $(JOBS) $(if $(TARGETS),--target $(TARGETS))
	@touch $@

build/cpp/.built: BUILD_TYPE := Release
build/cpp/.built: SANITIZE :=
build/asan/.built: BUILD_TYPE := RelWithDebInfo
build/asan/.built: SANITIZE := address,undefined
build/tsan/.built: BUILD_TYPE := RelWithDebInfo
build/tsan/.built: SANITIZE := thread
# The parallel code: the pool, the clustering, the motif scan.
TSAN_TESTS := test_threads test_leiden test_motif_scan
build/tsan/.built: TARGETS := $(TSAN_TESTS)

test-cpp: build/cpp/.built
	@set -e; for t in build/cpp/test_*; do echo "== $$t"; $$t --gtest_brief=1; done

test-asan: build/asan/.built
	@set -e; for t in build/asan/test_*; do echo "== $$t (asan+ubsan)"; $(SANITIZER_ENV) $$t --gtest_brief=1; done

test-tsan: build/tsan/.built
	@set -e; for t in $(addprefix build/tsan/,$(TSAN_TESTS)); do \
	  [ -x $$t ] || continue; echo "== $$t (tsan)"; $(SANITIZER_ENV) setarch -R $$t --gtest_brief=1; done

test-py: setup
	$(PY) -m pytest -q tests

bench: setup
	$(PY) -m pip install -q -r bench/requirements.txt
	@set -e; for b in bench/bench_*.py; do echo "== $$b"; $(PY) $$b; done
	$(CMAKE) -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DDOLVI_BUILD_TESTS=OFF -DDOLVI_BUILD_BENCH=ON >/dev/null
	$(CMAKE) --build build/bench -j $(JOBS)
	@set -e; for b in $(basename $(notdir $(wildcard bench/*.cpp))); do echo "== $$b"; build/bench/$$b; done

clean:
	rm -rf build $(VENV)
