# The targets behind ./run and ./test (which first install what is missing,
# make included):
#   make run   - install dependencies, build, start the server on the CPU engine
#   make test  - install dependencies, build with sanitizers, run every test
#                (AddressSanitizer tree, then the ThreadSanitizer tree); the
#                AddressSanitizer tree builds the benchmarks too, unrun; each
#                fuzz target replays its seeds and regression inputs, then
#                runs a fixed count of inputs from a fixed seed
#   make bench - build the benchmarks in a Release tree and run each; fails
#                when any of them fails
#   make examples - rebuild the program that writes the example packages and
#                rewrite them in examples/packages
#   make fuzz  - build the AddressSanitizer tree's fuzzers and search with
#                every one at once for FUZZ_SECONDS (default 600) from random
#                seeds on FUZZ_JOBS processes (default JOBS), over corpora
#                kept in build/fuzz/corpus/<target> that no test reads; what
#                it finds is in build/fuzz/artifacts/<target>/, and then it
#                fails. FUZZ_TARGETS names fewer targets.
JOBS ?= $(shell nproc)
RELEASE_DIR := build/release
TEST_DIR := build/test
TSAN_DIR := build/tsan
BENCH_DIR := build/bench
EXAMPLES_DIR := build/examples
FUZZ_DIR := build/fuzz
ARGS ?=
FUZZ_SECONDS ?= 600
FUZZ_JOBS ?= $(JOBS)
FUZZ_TARGETS ?= fuzz_linker_push fuzz_function_graph fuzz_gpu_shader fuzz_shader_compiler fuzz_engine_binary \
  fuzz_gl_engine_binary fuzz_jpeg_stream fuzz_font_text fuzz_pipeline_cache_blob fuzz_request_intake

.PHONY: run test bench fuzz examples deps build-release configure-test build-test build-tsan

deps:
	scripts/install-deps

build-release: deps
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVALITH_BUILD_TESTS=OFF
	cmake --build $(RELEASE_DIR) -j $(JOBS)

run: build-release
	$(RELEASE_DIR)/bin/qvr_server $(ARGS)

# The sanitizer trees keep line tables only (-g1): their reports still name
# file and line of every frame, inlined ones included, and the full debug
# information cost a large part of each compile and link. Without variables
# in the debug information, GCC's tracking of their locations is work for
# nothing (a tenth of a compile): SAN_DEBUG turns it off, and the objects'
# code and line tables stay the same.
SAN_DEBUG := -g1 -fno-var-tracking -fno-var-tracking-assignments
# The AddressSanitizer tree is compiled by Clang (installed for the fuzzers
# anyway): with the same sanitizers it compiles the tests' unoptimised code
# in about half GCC's time and the optimised libraries in three quarters.
# The ThreadSanitizer tree stays with GCC, which compiles its -O2 code
# faster than Clang does.
ASAN_COMPILERS := -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
# The AddressSanitizer tree also builds every benchmark, so that a change
# that breaks one fails the test run; CTest never runs them.
configure-test: deps
	cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(ASAN_COMPILERS) \
	  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1" \
	  -DKORVALITH_SANITIZE=ON -DKORVALITH_BUILD_TESTS=ON -DKORVALITH_BUILD_BENCH=ON

build-test: configure-test
	cmake --build $(TEST_DIR) -j $(JOBS)

# The concurrency tree: only the test programs listed in tests/CMakeLists.txt
# and what they link, optimised and built with ThreadSanitizer.
build-tsan: deps
	cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 $(SAN_DEBUG)" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 $(SAN_DEBUG)" \
	  -DKORVALITH_TSAN=ON -DKORVALITH_BUILD_TESTS=ON
	cmake --build $(TSAN_DIR) --target korvalith_tsan_tests -j $(JOBS)

test: build-test
	ctest --test-dir $(TEST_DIR) --output-on-failure -j $(JOBS)
	$(MAKE) --no-print-directory build-tsan JOBS=$(JOBS)
	ctest --test-dir $(TSAN_DIR) -L tsan --output-on-failure -j $(JOBS)

# The open-ended search: only the fuzzers and the seed writer are built.
fuzz: configure-test
	cmake --build $(TEST_DIR) -j $(JOBS) --target make_fuzz_seeds $(addsuffix _build,$(FUZZ_TARGETS))
	tests/fuzz/search.sh $(TEST_DIR)/tests/fuzz $(TEST_DIR)/bin/make_fuzz_seeds $(FUZZ_DIR) \
	  $(FUZZ_SECONDS) $(FUZZ_JOBS) $(FUZZ_TARGETS)

bench: deps
	cmake -S . -B $(BENCH_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVALITH_BUILD_TESTS=OFF -DKORVALITH_BUILD_BENCH=ON
	cmake --build $(BENCH_DIR) -j $(JOBS)
	status=0; for b in $(BENCH_DIR)/bin/bench_*; do $$b || { echo "$$b failed"; status=1; }; done; exit $$status

# The program is a test tool (it links the test support's package writers),
# so it lives in a Release tree of its own with the tests configured, of
# which it builds only that program.
examples: deps
	cmake -S . -B $(EXAMPLES_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVALITH_BUILD_TESTS=ON
	cmake --build $(EXAMPLES_DIR) --target make_example_packages -j $(JOBS)
	$(EXAMPLES_DIR)/bin/make_example_packages examples/packages
