# Thin wrapper over the CMake presets. Every target installs what it needs first.
.PHONY: all bootstrap build soak test test-unit test-tsan test-asan fuzz test-fuzz demo clean

# Test programs that also run under ThreadSanitizer: every one that starts
# threads (each test carries its program's name as a label).
TSAN_TESTS ?= broker_test order_log_test app_test startup_test ibkr_broker_test client_peer_test client_sim_test \
  dxtrade_session_test dxtrade_transport_test dxtrade_connect_test dxtrade_ready_connection_test dx_platform_test \
  market_panel_test dialogs_test \
  quit_stress_test
empty :=
space := $(empty) $(empty)

all: build

bootstrap:
	@scripts/bootstrap

build: bootstrap
	cmake --preset default >/dev/null
	cmake --build --preset default

test-unit: build
	ctest --preset default

# The sanitizer trees are built by clang 16; a tree an older layout built with
# GCC is made anew rather than reconfigured with another compiler.
fresh-tree = grep -qs '^CMAKE_CXX_COMPILER:.*clang++-16' $(1)/CMakeCache.txt || rm -rf $(1)

test-tsan: bootstrap
	@$(call fresh-tree,build-tsan)
	@if [ -n "$(TSAN_TESTS)" ]; then \
	  cmake --preset tsan >/dev/null && \
	  cmake --build --preset tsan --target $(TSAN_TESTS) && \
	  ctest --preset tsan -L "^($(subst $(space),|,$(strip $(TSAN_TESTS))))$$"; \
	fi

# The whole suite once more with AddressSanitizer, UndefinedBehaviorSanitizer
# and LeakSanitizer (options in the asan test preset).
test-asan: bootstrap
	@$(call fresh-tree,build-asan)
	cmake --preset asan >/dev/null
	cmake --build --preset asan
	ctest --preset asan

# libFuzzer runs of the fuzzers in fuzz/ (one clang 16 build in build-fuzz),
# FUZZ_JOBS at a time (one core each) for FUZZ_SECONDS each: every fuzzer
# grows its own corpus in build-fuzz/corpus/NAME from the seeds in
# fuzz/seeds/NAME and logs to build-fuzz/NAME.log. `make fuzz FUZZ_SECONDS=3600` runs them longer. A
# build-fuzz left by an older layout (another source folder) is made anew.
FUZZERS := tws_decode dxtrade_stream config key_spec key_decoder
FUZZ_SECONDS ?= 30
FUZZ_JOBS ?= 2
fuzz: bootstrap
	@grep -qsx 'CMAKE_HOME_DIRECTORY:INTERNAL=$(CURDIR)/fuzz' build-fuzz/CMakeCache.txt || rm -rf build-fuzz
	CC=clang-16 CXX=clang++-16 cmake -S fuzz -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build build-fuzz
	@scripts/run-fuzzers $(FUZZ_SECONDS) $(FUZZ_JOBS) $(FUZZERS)

# The fuzz stage of make test: 30 s a fuzzer.
test-fuzz:
	$(MAKE) --no-print-directory fuzz FUZZ_SECONDS=30

# Stages, quickest feedback first and the slow sanitizer builds last; each
# stage's time is printed as it ends and all of them once more at the end.
TEST_STAGES := test-unit test-fuzz test-tsan test-asan
test: bootstrap
	@: >.test-times; t0=$$(date +%s); \
	for stage in $(TEST_STAGES); do \
	  s=$$(date +%s); \
	  $(MAKE) --no-print-directory $$stage; rc=$$?; \
	  line="$$(printf '%-10s %5d s' $$stage $$(( $$(date +%s) - s )))"; \
	  echo "$$line" >>.test-times; echo "== stage $$line"; \
	  [ $$rc = 0 ] || { echo "make test: stage $$stage failed"; cat .test-times; exit $$rc; }; \
	done; \
	echo "== stage times"; cat .test-times; echo "total      $$(( $$(date +%s) - t0 )) s"

# The chaos soak: a seeded random trader against kestrel-sim on each broker,
# SOAK_SECONDS a broker, a fault about every minute, then one line per
# promise; SOAK_SEED replays a run. make test runs a 60-second one a broker.
SOAK_SECONDS ?= 900
soak: build
	SOAK_SECONDS=$(SOAK_SECONDS) SOAK_SEED=$(SOAK_SEED) scripts/soak build

# Builds the benchmarks and the programs they drive (through the build lock, as
# others may be building in build/), runs each once and prints one table of
# figures and goals; exits non-zero when a figure is missing or a goal fails.
.PHONY: bench
BENCH_TARGETS := $(basename $(notdir $(wildcard bench/*_bench.cpp))) kestrel-sim kestrel-tui
bench: bootstrap
	flock /tmp/kestrel-build.lock cmake --preset default >/dev/null
	flock /tmp/kestrel-build.lock cmake --build --preset default --target $(BENCH_TARGETS)
	python3 bench/run.py build

# make demo runs the DXtrade side; make demo BROKER=ibkr the TWS side.
BROKER ?= dxtrade
demo: build
	BROKER=$(BROKER) scripts/demo

# The Debian package of the default build (RelWithDebInfo, stripped by cpack):
# the two programs, their manual pages and the example configuration, in
# build/kestrel-tui_VERSION_ARCH.deb.
.PHONY: package
package: bootstrap
	flock /tmp/kestrel-build.lock cmake --preset default >/dev/null
	flock /tmp/kestrel-build.lock cmake --build --preset default --target kestrel-tui kestrel-sim man_pages
	flock /tmp/kestrel-build.lock cpack --config build/CPackConfig.cmake -B build
	@echo "package: $$(ls -t build/kestrel-tui_*.deb | head -1)"

clean:
	rm -rf build build-tsan build-asan build-fuzz build-fuzz-stream
