# make run  - install dependencies, build (Release) into build/, start the server
# make test - install dependencies and test peers, build with sanitizers, run every test
# make fuzz - build the fuzz targets and run each for FUZZ_SECONDS (60) on its seed corpus

JOBS ?= $(shell nproc)
BUILD ?= build
TEST_BUILD ?= build-test

.PHONY: deps build run test fuzz clean

deps:
	@./scripts/install-deps.sh

build: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DLUMBRA_TESTS=OFF >/dev/null
	@cmake --build $(BUILD) --target lumbra-server -j $(JOBS)

run: build
	LUMBRA_ADDR=:8080 LUMBRA_BASE_URL=http://localhost:8080 LUMBRA_DATA_DIR=./data ./$(BUILD)/lumbra-server -no-init

test: deps
	@cmake -S . -B $(TEST_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMBRA_SANITIZE=ON -DLUMBRA_TESTS=ON >/dev/null
	@cmake --build $(TEST_BUILD) -j $(JOBS)
	cd $(TEST_BUILD) && ctest --output-on-failure -j $(JOBS)

fuzz: deps
	@./scripts/fuzz.sh

clean:
	rm -rf $(BUILD) $(TEST_BUILD) build-fuzz
