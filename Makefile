# Thin wrapper over the CMake presets. Every target installs what it needs first.
.PHONY: all bootstrap build test test-unit test-tsan test-fuzz test-fuzz-stream demo clean

# Test programs that also run under ThreadSanitizer (each test carries its program's name as a label).
TSAN_TESTS ?= broker_test order_log_test dxtrade_transport_test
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

test-tsan: bootstrap
	@if [ -n "$(TSAN_TESTS)" ]; then \
	  cmake --preset tsan >/dev/null && \
	  cmake --build --preset tsan --target $(TSAN_TESTS) && \
	  ctest --preset tsan -L "^($(subst $(space),|,$(strip $(TSAN_TESTS))))$$"; \
	fi

# libFuzzer run of the TWS message decoder: a small clang build of just the decoder.
FUZZ_SECONDS ?= 60
test-fuzz: bootstrap
	CC=clang CXX=clang++ cmake -S tws/fuzz -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build build-fuzz
	mkdir -p build-fuzz/corpus
	@echo "fuzzing the TWS decoder for $(FUZZ_SECONDS) s (log: build-fuzz/fuzz.log)"
	@build-fuzz/tws_decode_fuzz -max_total_time=$(FUZZ_SECONDS) -rss_limit_mb=2048 -max_len=65536 -print_final_stats=1 \
	  build-fuzz/corpus tws/fuzz/seeds >build-fuzz/fuzz.log 2>&1 || { tail -60 build-fuzz/fuzz.log; exit 1; }
	@grep -E '^(Done|stat::number_of_executed_units|stat::peak_rss_mb)' build-fuzz/fuzz.log || true

# libFuzzer run of the DXtrade stream decoder, built by clang 16 (see core/fuzz).
test-fuzz-stream: bootstrap
	CC=clang-16 CXX=clang++-16 cmake -S core/fuzz -B build-fuzz-stream -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build build-fuzz-stream
	mkdir -p build-fuzz-stream/corpus
	@echo "fuzzing the DXtrade stream decoder for $(FUZZ_SECONDS) s (log: build-fuzz-stream/fuzz.log)"
	@build-fuzz-stream/dxtrade_stream_fuzz -max_total_time=$(FUZZ_SECONDS) -rss_limit_mb=2048 -max_len=65536 -print_final_stats=1 \
	  build-fuzz-stream/corpus core/fuzz/seeds >build-fuzz-stream/fuzz.log 2>&1 || { tail -60 build-fuzz-stream/fuzz.log; exit 1; }
	@grep -E '^(Done|stat::number_of_executed_units|stat::peak_rss_mb)' build-fuzz-stream/fuzz.log || true

# The main suite runs last so that its summary closes the output.
test: test-fuzz test-fuzz-stream test-tsan test-unit

# make demo runs the DXtrade side; make demo BROKER=ibkr the TWS side.
BROKER ?= dxtrade
demo: build
	BROKER=$(BROKER) scripts/demo

clean:
	rm -rf build build-tsan build-fuzz build-fuzz-stream
