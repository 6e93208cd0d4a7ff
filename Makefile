# The two everyday commands:
#   make run    install what is missing, build, start the program
#   make test   install what is missing, build, run every test, then build
#               and run every test again under the sanitizers, run each
#               fuzz target briefly, and print each step's time
BUILD ?= build
JOBS  ?= $(shell nproc)

.PHONY: all deps configure configure-asan build run test package bench fuzz clean format format-check \
	windows windows-package

all: build

deps:
	@scripts/install-deps.sh

# Release without debug information here, and -O1 -g1 under the sanitizers:
# debug information doubles the compile time of the test files, and a fresh
# machine builds both folders for `make test`.
$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release

configure: deps $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# Builds only what starting needs (the program, the demo and its firmware).
run: configure
	cmake --build $(BUILD) -j $(JOBS) --target kivo_demo
	@scripts/run.sh $(BUILD)

# The second pass builds the same suite with clang's AddressSanitizer and
# UndefinedBehaviorSanitizer in its own folder and runs it with leak checking
# on; any finding aborts its test, so it fails the run. No leak is suppressed.
# The same tree makes the libFuzzer targets (fuzz/CMakeLists.txt), which the
# last step runs briefly on their corpora. verify_asan_link_order=0 lets the
# umockdev tests preload their library whichever way the runtime is linked.
# A build-asan configured with another compiler has no fuzz targets (the
# fuzz step then finds no tests and fails): remove it to reconfigure.
ASAN_BUILD ?= build-asan
SANITIZER_ENV = ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:abort_on_error=1:verify_asan_link_order=0 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

$(ASAN_BUILD)/build.ninja:
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug \
		-DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DKIVO_SANITIZE=ON

# The C++ sources under the formatter (.clang-format at the top): everything
# in src, tools, tests, bench and fuzz but the fuzz corpora.
FORMAT_SOURCES = $(shell find src tools tests bench fuzz -path '*/corpus*' -prune -o \
	-type f \( -name '*.cpp' -o -name '*.h' \) -print | sort)

format: deps
	clang-format -i $(FORMAT_SOURCES)

format-check: deps
	clang-format --dry-run --Werror $(FORMAT_SOURCES)

# Every step goes through scripts/step.sh, which times it; the run ends with
# the table of step times. The format check runs first, as CI runs it;
# KIVO_SKIP_FORMAT_CHECK=1 skips it.
STEP_TIMES = $(BUILD)/step-times.tsv
STEP = @scripts/step.sh $(STEP_TIMES)
CTEST = QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j $(JOBS)

test:
	$(STEP) --start
	$(STEP) "install packages" scripts/install-deps.sh
	$(if $(KIVO_SKIP_FORMAT_CHECK),,$(STEP) "format check" clang-format --dry-run --Werror $(FORMAT_SOURCES))
	$(STEP) "configure build" $(MAKE) --no-print-directory $(BUILD)/build.ninja
	$(STEP) "compile build" cmake --build $(BUILD) -j $(JOBS)
	$(STEP) "tests in build" sh -c 'cd $(BUILD) && $(CTEST)'
	$(STEP) "configure build-asan" $(MAKE) --no-print-directory $(ASAN_BUILD)/build.ninja
	$(STEP) "compile build-asan" cmake --build $(ASAN_BUILD) -j $(JOBS)
	$(STEP) "tests in build-asan" sh -c 'cd $(ASAN_BUILD) && $(SANITIZER_ENV) $(CTEST) -LE fuzz_run'
	$(STEP) "fuzz targets, short run" sh -c 'cd $(ASAN_BUILD) && $(SANITIZER_ENV) $(CTEST) -L fuzz_run --no-tests=error'
	$(STEP) --report

# The Debian package: builds what the installation takes (the programs, the
# compressed manual pages and changelog), not the tests, and leaves one .deb
# in $(BUILD) (an earlier version's and CPack's working copy are removed).
package: configure
	cmake --build $(BUILD) -j $(JOBS) --target kivo_package_contents
	rm -f $(BUILD)/*.deb
	cd $(BUILD) && cpack
	rm -rf $(BUILD)/_CPack_Packages
	@ls $(BUILD)/*.deb

# Runs every libFuzzer target (built in the sanitizer tree) for FUZZ_SECONDS
# each; `make test` runs them only briefly.
FUZZ_SECONDS ?= 60
fuzz: configure-asan
	FUZZ_SECONDS=$(FUZZ_SECONDS) FUZZ_BUILD=$(ASAN_BUILD) JOBS=$(JOBS) $(SANITIZER_ENV) fuzz/run_fuzz.sh

configure-asan: deps $(ASAN_BUILD)/build.ninja

# Runs the benchmark programs: a table, the ratio lines and the goals.
bench: build
	@bench/run.sh $(BUILD)

# The Windows build (README: Windows): kivo-dfu.exe and the Qt-free
# libraries with their tests, cross-built with MinGW-w64 and run under Wine;
# the Wine run compares kivo-dfu.exe with the Linux build's kivo-dfu, so
# that one is built too. libusb and GoogleTest are built once per machine
# into WINDOWS_CACHE (scripts/windows/build-deps.sh); Wine's own folder and
# the Windows temporary folder are inside WINDOWS_BUILD.
WINDOWS_BUILD ?= build-windows
WINDOWS_CACHE ?= $(or $(XDG_CACHE_HOME),$(HOME)/.cache)/kivo-update/windows
WINDOWS_TOOLCHAIN = cmake/mingw-w64-x86_64.cmake
WINDOWS_STEP = @scripts/step.sh $(WINDOWS_BUILD)/step-times.tsv
WINDOWS_CONFIGURE = scripts/windows/configure.sh $(WINDOWS_BUILD) $(WINDOWS_TOOLCHAIN) \
	$(abspath $(BUILD))/tools/kivo-dfu/kivo-dfu

windows:
	$(WINDOWS_STEP) --start
	$(WINDOWS_STEP) "install packages" sh -c 'scripts/install-deps.sh && scripts/windows/install-deps.sh'
	$(WINDOWS_STEP) "libusb, GoogleTest (cached)" sh -c \
		'scripts/windows/build-deps.sh "$(WINDOWS_CACHE)" $(WINDOWS_TOOLCHAIN) > $(WINDOWS_BUILD)/deps-folder'
	$(WINDOWS_STEP) "configure build-windows" $(WINDOWS_CONFIGURE)
	$(WINDOWS_STEP) "compile build-windows" cmake --build $(WINDOWS_BUILD) -j $(JOBS)
	$(WINDOWS_STEP) "Linux kivo-dfu to compare" sh -c \
		'$(MAKE) --no-print-directory $(BUILD)/build.ninja && cmake --build $(BUILD) -j $(JOBS) --target kivo-dfu'
	$(WINDOWS_STEP) "tests under Wine" scripts/windows/with-wine.sh $(WINDOWS_BUILD) \
		sh -c 'cd $(WINDOWS_BUILD) && ctest --output-on-failure -j $(JOBS)'
	$(WINDOWS_STEP) --report

# The zip for Windows users (README: Windows), left in $(WINDOWS_BUILD).
windows-package:
	@scripts/install-deps.sh
	@scripts/windows/install-deps.sh
	@mkdir -p $(WINDOWS_BUILD)
	scripts/windows/build-deps.sh "$(WINDOWS_CACHE)" $(WINDOWS_TOOLCHAIN) > $(WINDOWS_BUILD)/deps-folder
	$(WINDOWS_CONFIGURE)
	cmake --build $(WINDOWS_BUILD) -j $(JOBS) --target kivo_windows_package
	@ls $(WINDOWS_BUILD)/*.zip

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(WINDOWS_BUILD) build-fuzz
