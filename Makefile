# The two commands of the README:
#   make run [FILE=path]   install what is missing, build, start the editor
#   make test              install what is missing, build, run the whole suite

BUILD      := build
ASAN_BUILD := build-asan
JOBS       := $(shell nproc)

.PHONY: run test deps build build-asan

deps:
	@scripts/install-deps

build: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

# The engine tests again under AddressSanitizer and UndefinedBehaviorSanitizer;
# any report aborts the test that triggered it.
build-asan: deps
	@cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DTARVOLEN_SANITIZE=ON -DTARVOLEN_WINDOW=OFF -DTARVOLEN_BENCH=OFF >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)

run: build
	./$(BUILD)/tarvolen $(if $(FILE),"$(FILE)")

test: build build-asan
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)
