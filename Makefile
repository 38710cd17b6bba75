# make        configure and build everything into build/
# make run    install what is missing, build, start Tonebridge
# make demo   start the simulated WinKeyer and Tonebridge pointed at it
# make test   install what is missing, build, run every test, then again under ASan and UBSan,
#             then replay the fuzz corpora (fixed seed and run count)
# make bench  build and run the benchmarks
# make fuzz   build the libFuzzer targets with clang and run each for FUZZ_SECONDS (60)
# make package       build the Debian package(s) tonebridge_<version>_<arch>.deb in build-package/
# make package-test  lintian, then install them system-wide with apt, try them, purge them (CI)

BUILD      ?= build
ASAN_BUILD ?= build-asan
PKG_BUILD  ?= build-package
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_RUNS  ?= 30000
JOBS       ?= $(shell nproc)
CMAKE_FLAGS = -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(if $(CI),-DTONEBRIDGE_WERROR=ON)

.PHONY: all deps build run demo test test-plain test-asan test-fuzz fuzz bench package package-test clean

all: build

deps:
	@scripts/install-deps.sh

build:
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

run: deps build
	$(BUILD)/app/tonebridge

demo: deps build
	scripts/demo.sh $(BUILD)

test: deps test-plain test-asan
	$(MAKE) --no-print-directory test-fuzz

test-plain: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-asan:
	cmake -S . -B $(ASAN_BUILD) $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Debug -DTONEBRIDGE_SANITIZE=ON
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  LSAN_OPTIONS=suppressions=$(CURDIR)/scripts/lsan.supp \
	  ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

# After the other tests, never beside them: the corpora replayed under ASan and UBSan.
test-fuzz:
	JOBS=$(JOBS) FUZZ_RUNS=$(FUZZ_RUNS) scripts/fuzz.sh replay $(FUZZ_BUILD) $(if $(CI),-DTONEBRIDGE_WERROR=ON)

fuzz: deps
	JOBS=$(JOBS) FUZZ_SECONDS=$(FUZZ_SECONDS) scripts/fuzz.sh run $(FUZZ_BUILD) $(if $(CI),-DTONEBRIDGE_WERROR=ON)

bench: build
	scripts/bench.sh $(BUILD)

# The packages are built apart, with all of Debian's hardening flags and the prefix /usr.
package: export DEB_BUILD_MAINT_OPTIONS = hardening=+all
package: deps
	cmake -S . -B $(PKG_BUILD) $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=None -DCMAKE_INSTALL_PREFIX=/usr \
	  "-DCMAKE_CXX_FLAGS=$$(dpkg-buildflags --get CPPFLAGS) $$(dpkg-buildflags --get CXXFLAGS)" \
	  "-DCMAKE_EXE_LINKER_FLAGS=$$(dpkg-buildflags --get LDFLAGS)"
	cmake --build $(PKG_BUILD) -j $(JOBS)
	cd $(PKG_BUILD) && cpack -G DEB

package-test: package
	dist/package_test.sh $(PKG_BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(PKG_BUILD) $(FUZZ_BUILD)
