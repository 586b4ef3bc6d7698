# Thin wrapper over the CMake presets. Every target installs what it needs first.
.PHONY: all bootstrap build test test-unit test-tsan demo clean

# Test programs that also run under ThreadSanitizer (each test carries its program's name as a label).
TSAN_TESTS ?=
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

test: test-unit test-tsan

demo: build
	scripts/demo

clean:
	rm -rf build build-tsan
