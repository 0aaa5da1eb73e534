# make run     - install dependencies, build (Release) into build/, start the server with the
#                console's token sign-in on (see README, Running)
# make test    - install dependencies and test peers, build with sanitizers, run every test
#                (the Windows build's tests under wine included)
# make windows - cross-build build-windows/lumbra-server.exe and lumbra-server-setup.exe for Windows x86-64
# make fuzz    - build the fuzz targets and run each for FUZZ_SECONDS (60) on its seed corpus
#                (`make test FUZZ_SECONDS=60` runs them too, right after the tests: CI does)
# make check T=NAME [F=FILTER] - build and run the test suites whose name contains NAME
#                (e.g. T=queues, T=browser_share_pages), only the cases FILTER names (gtest's --gtest_filter)

JOBS ?= $(shell nproc)
BUILD ?= build
TEST_BUILD ?= build-test
WIN_BUILD ?= build-windows
# The Windows tests share one wine prefix, kept in the build tree.
WINE_ENV = WINEPREFIX=$(abspath $(WIN_BUILD))/wine-test/wineprefix HOME=$(abspath $(WIN_BUILD))/wine-test/home \
  WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=,winemenubuilder.exe=d" LANG=C.UTF-8 DISPLAY=

# The sanitizer build: the tests, the fuzz targets, and what `make check` runs.
CONFIGURE_TEST = cmake -S . -B $(TEST_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMBRA_SANITIZE=ON \
  -DLUMBRA_TESTS=ON -DLUMBRA_FUZZ=ON >/dev/null
# Each step prints how long it took, so a CI log shows where the time went.
PHASE = $(CURDIR)/scripts/phase.sh

.PHONY: deps build run test fuzz check clean windows windows-test

deps:
	@$(PHASE) packages ./scripts/install-deps.sh

build: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DLUMBRA_TESTS=OFF >/dev/null
	@cmake --build $(BUILD) --target lumbra-server -j $(JOBS)

# A trial run on LUMBRA_ADDR (:8080) with the base URL that address gives
# (http://localhost:8080; a named host stays in it): the console takes the
# administrator token, signed in under the placeholder address, unless
# these are set (in the environment or on the command line) to something
# else.
run: LUMBRA_ADDR ?= :8080
run: RUN_PORT = $(lastword $(subst :, ,$(LUMBRA_ADDR)))
run: RUN_HOST = $(patsubst %:$(RUN_PORT),%,$(LUMBRA_ADDR))
run: LUMBRA_BASE_URL ?= http://$(if $(filter-out 0.0.0.0 [::],$(RUN_HOST)),$(RUN_HOST),localhost):$(RUN_PORT)
run: LUMBRA_DATA_DIR ?= ./data
run: LUMBRA_ADMIN_TOKEN_LOGIN ?= true
run: LUMBRA_ADMIN_EMAILS ?= admin@example.invalid
run: build
	@echo "lumbra: console $(LUMBRA_BASE_URL)/admin/"
	@echo "lumbra: administrator token $(if $(LUMBRA_ADMIN_TOKEN),in LUMBRA_ADMIN_TOKEN,in $(LUMBRA_DATA_DIR)/server-token.txt (written at the first start))"
	LUMBRA_ADDR='$(LUMBRA_ADDR)' LUMBRA_BASE_URL='$(LUMBRA_BASE_URL)' LUMBRA_DATA_DIR='$(LUMBRA_DATA_DIR)' \
	  LUMBRA_ADMIN_TOKEN_LOGIN='$(LUMBRA_ADMIN_TOKEN_LOGIN)' LUMBRA_ADMIN_EMAILS='$(LUMBRA_ADMIN_EMAILS)' \
	  ./$(BUILD)/lumbra-server -no-init

# scripts/test.sh: the build, the tests, the Windows side (beside the tests
# where there are cores to spare) and, with FUZZ_SECONDS set, the fuzz runs.
test: deps
	@$(CONFIGURE_TEST)
	@TEST_BUILD=$(TEST_BUILD) WIN_BUILD=$(WIN_BUILD) JOBS=$(JOBS) MAKE="$(MAKE)" FUZZ_SECONDS="$(FUZZ_SECONDS)" \
	  ./scripts/test.sh

check:
	@[ -d $(TEST_BUILD) ] || $(CONFIGURE_TEST)
	@TEST_BUILD=$(TEST_BUILD) JOBS=$(JOBS) ./scripts/check.sh "$(T)" "$(F)"

# The libraries are cross-built once into ~/.cache/lumbra/win-deps/<key>;
# with nothing changed this is a no-op.
windows:
	@$(PHASE) "windows packages" ./scripts/install-windows-deps.sh
	@prefix=$$($(PHASE) "windows libraries" ./scripts/build-windows-deps.sh) && \
	  cmake -S . -B $(WIN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	    -DCMAKE_TOOLCHAIN_FILE=$(abspath cmake/toolchains/mingw-w64-x86_64.cmake) -DWIN_DEPS_PREFIX="$$prefix" \
	    -DLUMBRA_TESTS=ON >/dev/null
	@$(PHASE) "windows build" cmake --build $(WIN_BUILD) --target lumbra-server server_release lumbra-server-setup -j $(JOBS)

# Started warm: right after the wine server comes up, several wine programs
# started at once can hang; one plain start first avoids that.
windows-test: windows
	@$(PHASE) "windows test build" cmake --build $(WIN_BUILD) -j $(JOBS)
	@mkdir -p $(WIN_BUILD)/wine-test/home $(WIN_BUILD)/wine-test/wineprefix
	@$(WINE_ENV) wineserver -p 900 </dev/null >/dev/null 2>&1
	@$(WINE_ENV) wine cmd /c exit </dev/null >$(WIN_BUILD)/wine-test/warmup.log 2>&1
	cd $(WIN_BUILD) && $(WINE_ENV) $(PHASE) "wine tests" ctest --output-on-failure --timeout 600 -j 4 -E server_under_wine </dev/null; \
	  rc=$$?; $(WINE_ENV) wineserver -k; exit $$rc
	cd $(WIN_BUILD) && $(WINE_ENV) $(PHASE) "wine server test" ctest --output-on-failure --timeout 1800 -R server_under_wine </dev/null

fuzz: deps
	@$(CONFIGURE_TEST)
	@BUILD=$(TEST_BUILD) JOBS=$(JOBS) ./scripts/fuzz.sh

clean:
	rm -rf $(BUILD) $(TEST_BUILD) $(WIN_BUILD)
