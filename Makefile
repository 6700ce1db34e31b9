# make demo | make test | make bench: each starts from `make setup`.
SHELL := /bin/bash
VENV := .venv
PY := $(VENV)/bin/python
CMAKE := $(VENV)/bin/cmake
JOBS ?= $(shell nproc)
MODULE_SOURCES := $(shell find src -type f) CMakeLists.txt pyproject.toml
CPP_SOURCES := $(MODULE_SOURCES) $(shell find tests/cpp -type f 2>/dev/null)
SANITIZER_ENV := ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

.PHONY: setup apt wheel demo test test-cpp test-asan test-tsan test-fuzz test-py test-smoke fuzz bench clean

setup: apt $(VENV)/.module

apt:
	@tools/apt_setup.sh

# Rebuilt when the test dependencies change, so an existing venv gets them too.
$(VENV)/.tools: tests/requirements.txt
	@python=$$(tools/find_python.sh) && echo "using $$python" && "$$python" -m venv $(VENV)
	$(PY) -m pip install -q --upgrade pip
	$(PY) -m pip install -q "scikit-build-core>=0.10" "numpy>=2.0" cmake ninja -r tests/requirements.txt
	@touch $@

# One wheel (cp312-abi3: every CPython >= 3.12, NumPy 1.26 and 2.x), compiled
# once per change of the sources; .venv, the test venv and the smoke venvs all
# install this same file.
WHEEL_DIR := build/wheel
wheel: $(WHEEL_DIR)/.built
$(WHEEL_DIR)/.built: $(VENV)/.tools $(MODULE_SOURCES)
	rm -rf $(WHEEL_DIR)
	$(PY) -m pip wheel -q --no-build-isolation --no-deps -w $(WHEEL_DIR) .
	@touch $@

$(VENV)/.module: $(WHEEL_DIR)/.built
	$(PY) -m pip install -q --no-deps --force-reinstall $(WHEEL_DIR)/*.whl
	@touch $@

# The demo's own dependencies (scanpy, matplotlib), kept out of the module's.
$(VENV)/.demo: $(VENV)/.tools examples/requirements.txt
	$(PY) -m pip install -q -r examples/requirements.txt
	@touch $@

demo: setup $(VENV)/.demo
	$(PY) -B examples/demo.py

# Plain, then AddressSanitizer+UndefinedBehaviorSanitizer, then ThreadSanitizer
# on the parallel code, then a minute of fuzzing, then the Python surface
# against the installed wheel, then the smoke runs on Python 3.13 and NumPy 1.26.
test: setup test-cpp test-asan test-tsan test-fuzz test-py test-smoke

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
# The parallel code: the pool, the clustering, the motif scan, the scoring, the
# streaming pass.
TSAN_TESTS := test_threads test_leiden test_motif_scan test_scoring test_svd_pass
build/tsan/.built: TARGETS := $(TSAN_TESTS)

test-cpp: build/cpp/.built
	@set -e; for t in build/cpp/test_*; do echo "== $$t"; $$t --gtest_brief=1; done

test-asan: build/asan/.built
	@set -e; for t in build/asan/test_*; do echo "== $$t (asan+ubsan)"; $(SANITIZER_ENV) $$t --gtest_brief=1; done

test-tsan: build/tsan/.built
	@set -e; for t in $(addprefix build/tsan/,$(TSAN_TESTS)); do \
	  [ -x $$t ] || continue; echo "== $$t (tsan)"; $(SANITIZER_ENV) setarch -R $$t --gtest_brief=1; done

# libFuzzer over the chunk decoder (clang, AddressSanitizer+UBSan): `make
# test` runs it for a minute, `make fuzz FUZZ_SECONDS=<n>` as long as asked.
# New inputs go to build/fuzz/corpus; the seeds in git stay as they are.
FUZZ_SECONDS ?= 60
FUZZ_SOURCES := tests/fuzz/decode_chunk.cpp $(wildcard src/encoder/*.cpp) src/svd_pass/decode.cpp src/svd_pass/quoted.cpp
build/fuzz/decode_chunk: $(FUZZ_SOURCES) $(wildcard src/encoder/*.hpp src/svd_pass/*.hpp) | apt
	@mkdir -p build/fuzz/corpus
	clang++ -std=c++20 -O1 -g -ffp-contract=off -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
	  -Isrc $(FUZZ_SOURCES) -o $@ $$(pkg-config --libs libzstd liblz4 zlib)

test-fuzz fuzz: build/fuzz/decode_chunk
	$(SANITIZER_ENV) build/fuzz/decode_chunk -max_total_time=$(FUZZ_SECONDS) -max_len=12288 -timeout=20 \
	  -print_final_stats=1 build/fuzz/corpus tests/fuzz/corpus/decode_chunk

# The suite runs against the wheel installed, with its dependencies, into a
# venv made afresh for each new wheel; pytest's own script (not `python -m`)
# keeps the repository root off sys.path.
TEST_VENV := build/wheel-venv
$(TEST_VENV)/.ready: $(WHEEL_DIR)/.built tests/requirements.txt
	rm -rf $(TEST_VENV)
	@python=$$(tools/find_python.sh) && echo "test venv: $$python" && "$$python" -m venv $(TEST_VENV)
	$(TEST_VENV)/bin/python -m pip install -q $(WHEEL_DIR)/*.whl -r tests/requirements.txt
	@touch $@

test-py: setup $(TEST_VENV)/.ready
	$(TEST_VENV)/bin/pytest -q tests

# The smoke subset on another Python and another NumPy, each in a small venv
# holding only NumPy, pytest and the same wheel.
SMOKE := build/smoke-py3.13 build/smoke-numpy1.26
build/smoke-py3.13/.ready: SMOKE_PYTHON := 3.13
build/smoke-py3.13/.ready: SMOKE_NUMPY := numpy>=2
build/smoke-numpy1.26/.ready: SMOKE_PYTHON := 3.12
build/smoke-numpy1.26/.ready: SMOKE_NUMPY := numpy==1.26.*
build/smoke-%/.ready: $(WHEEL_DIR)/.built
	rm -rf build/smoke-$*
	@python=$$(tools/find_python.sh $(SMOKE_PYTHON)) && echo "smoke venv $*: $$python" && "$$python" -m venv build/smoke-$*
	build/smoke-$*/bin/python -m pip install -q "$(SMOKE_NUMPY)" pytest $(WHEEL_DIR)/*.whl
	@touch $@

test-smoke: $(addsuffix /.ready,$(SMOKE))
	@set -e; for venv in $(SMOKE); do \
	  echo "== smoke in $$venv: $$($$venv/bin/python -c 'import sys, numpy; print("Python", sys.version.split()[0], "NumPy", numpy.__version__)')"; \
	  $$venv/bin/pytest -q tests/test_smoke.py; done

# `make bench` writes BENCHMARKS.md and the plots under docs/bench from one run
# of every benchmark; `make bench QUICK=1` runs reduced sizes into build/bench_quick
# (proves the pipeline; its figures mean little).
BENCH_RESULTS := build/bench_results$(if $(QUICK),_quick)
BENCH_ARGS := $(if $(QUICK),--quick)
BENCH_MARKDOWN := $(if $(QUICK),build/bench_quick/BENCHMARKS.md,BENCHMARKS.md)
BENCH_PLOTS := $(if $(QUICK),build/bench_quick/plots,docs/bench)

$(VENV)/.bench: $(VENV)/.tools bench/requirements.txt
	$(PY) -m pip install -q -r bench/requirements.txt
	@touch $@

bench: setup $(VENV)/.bench
	$(CMAKE) -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DDOLVI_BUILD_TESTS=OFF -DDOLVI_BUILD_BENCH=ON >/dev/null
	$(CMAKE) --build build/bench -j $(JOBS)
	@rm -rf $(BENCH_RESULTS) && mkdir -p $(BENCH_RESULTS) $(dir $(BENCH_MARKDOWN))
	@set -e; for b in bench/bench_*.py; do echo "== $$b"; \
	  $(PY) $$b $(BENCH_ARGS) --json $(BENCH_RESULTS)/$$(basename $$b .py).json; done
	@set -e; for b in $(basename $(notdir $(wildcard bench/*.cpp))); do echo "== $$b"; \
	  $(PY) bench/cpp_bench.py build/bench/$$b --json $(BENCH_RESULTS)/$$b.json; done
	$(PY) bench/report.py $(BENCH_RESULTS) --markdown $(BENCH_MARKDOWN) --plots $(BENCH_PLOTS)

clean:
	rm -rf build $(VENV)
