# make        configure and build everything into build/
# make run    install what is missing, build, start Tonebridge
# make demo   start the simulated WinKeyer and Tonebridge pointed at it
# make test   install what is missing, build, run every test, then the build without Qt (the
#             headless program and its tests), then every test again under ASan and UBSan,
#             then replay the fuzz corpora (fixed seed and run count)
# make bench  build and run the benchmarks
# make fuzz   build the libFuzzer targets with clang and run each for FUZZ_SECONDS (60)
# make package       build the Debian package(s) tonebridge_<version>_<arch>.deb in build-package/
# make package-test  lintian, then install them system-wide with apt, try them, purge them (CI)

BUILD      ?= build
ASAN_BUILD ?= build-asan
NOQT_BUILD ?= build-noqt
PKG_BUILD  ?= build-package
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_RUNS  ?= 30000
JOBS       ?= $(shell nproc)
CMAKE_FLAGS = -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(if $(CI),-DTONEBRIDGE_WERROR=ON)

.PHONY: all deps build run demo test test-plain test-noqt test-asan test-fuzz fuzz bench package package-test clean

all: build

deps:
	@scripts/install-deps.sh

build:
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

run: deps build
	$(BUILD)/bin/tonebridge

demo: deps build
	scripts/demo.sh $(BUILD)

test: deps test-plain test-noqt test-asan
	$(MAKE) --no-print-directory test-fuzz

test-plain: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# A station box without Qt: a fresh build directory (a reused one would keep Qt6_DIR in its
# cache), Qt out of reach, only the headless program; it builds, its tests pass, it packages
# without Qt. Then the same sources configure without GoogleTest when no test is built.
test-noqt:
	rm -rf $(NOQT_BUILD) $(NOQT_BUILD)-probe
	@cmake -S . -B $(NOQT_BUILD)-probe -G Ninja -DCMAKE_DISABLE_FIND_PACKAGE_Qt6=ON 2>&1 | \
	  grep -q "The window needs Qt 6" || \
	  { echo "FAIL: Qt 6 is still found with CMAKE_DISABLE_FIND_PACKAGE_Qt6"; exit 1; }
	rm -rf $(NOQT_BUILD)-probe
	cmake -S . -B $(NOQT_BUILD) $(CMAKE_FLAGS) -DTONEBRIDGE_APP=OFF -DCMAKE_DISABLE_FIND_PACKAGE_Qt6=ON
	@! grep -E '^Qt6[A-Za-z]*_DIR:PATH=/' $(NOQT_BUILD)/CMakeCache.txt || \
	  { echo "FAIL: the build without the window found Qt"; exit 1; }
	cmake --build $(NOQT_BUILD) -j $(JOBS)
	@test -x $(NOQT_BUILD)/bin/tonebridge-headless && test ! -e $(NOQT_BUILD)/bin/tonebridge || \
	  { echo "FAIL: the build without the window does not hold tonebridge-headless alone"; exit 1; }
	@! ldd $(NOQT_BUILD)/bin/tonebridge-headless | grep -i qt || \
	  { echo "FAIL: tonebridge-headless links Qt"; exit 1; }
	ctest --test-dir $(NOQT_BUILD) --output-on-failure -j $(JOBS)
	cd $(NOQT_BUILD) && cpack -G DEB >/dev/null
	@deb=$$(ls $(NOQT_BUILD)/tonebridge-headless_*.deb) && ! dpkg-deb -f "$$deb" Depends | grep -i qt || \
	  { echo "FAIL: no tonebridge-headless package without Qt"; exit 1; }
	rm -rf $(NOQT_BUILD)-probe
	cmake -S . -B $(NOQT_BUILD)-probe $(CMAKE_FLAGS) -DTONEBRIDGE_APP=OFF -DBUILD_TESTING=OFF \
	  -DCMAKE_DISABLE_FIND_PACKAGE_Qt6=ON -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON >/dev/null
	rm -rf $(NOQT_BUILD)-probe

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
	rm -rf $(BUILD) $(ASAN_BUILD) $(NOQT_BUILD) $(PKG_BUILD) $(FUZZ_BUILD)
