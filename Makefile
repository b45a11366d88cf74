# The two commands: `make run` builds in release mode and starts the service on port 8080;
# `make test` builds and runs every test (clang with ASan+UBSan, the concurrency tests again
# under TSan, and a g++ release build that must compile warning-free).

JOBS := $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS := -DCMAKE_EXPORT_COMPILE_COMMANDS=ON

.PHONY: run service test release asan tsan deps build-deps observe clean

run: service
	exec build/release/cmd/service

# The service alone, in the release tree: no test framework needed, nothing else built.
service: build-deps
	cmake -S . -B build/release $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=g++ \
	  -DBUILD_TESTING=OFF
	cmake --build build/release --parallel $(JOBS) --target service

# tools/test-deps runs once per command: `make test` installs everything the tests drive (deps)
# before the release build; any other release build only what the build itself needs.
release: $(if $(filter test,$(MAKECMDGOALS)),deps,build-deps)
	cmake -S . -B build/release $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=g++ \
	  -DBUILD_TESTING=ON
	cmake --build build/release --parallel $(JOBS)

asan:
	cmake -S . -B build/asan $(CMAKE_FLAGS) -DBUILD_TESTING=ON -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ -DSANITIZE=address
	cmake --build build/asan --parallel $(JOBS)

tsan:
	cmake -S . -B build/tsan $(CMAKE_FLAGS) -DBUILD_TESTING=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DSANITIZE=thread
	cmake --build build/tsan --parallel $(JOBS)

# The service and a Prometheus on loopback with the monitoring kit; prints the page of graphs'
# address; Ctrl-C stops both.
observe: service
	exec monitoring/observe build/release/cmd/service

# Tools the end-to-end tests drive; installed when missing (as root), otherwise named.
deps:
	./tools/test-deps

build-deps:
	./tools/test-deps --build

# deps has run tools/test-deps, so the ctest that runs it for a ctest run by hand is left out.
test: deps asan tsan release
	cd build/asan && ctest --output-on-failure --parallel $(JOBS) --timeout 600 --output-junit ctest.xml \
	  -E '^e2e_prometheus_deps$$' -FS prometheus_deps; \
	  s=$$?; ../../tools/show-skipped ctest.xml; exit $$s
	cd build/tsan && ctest --output-on-failure --parallel $(JOBS) --timeout 600 -L concurrency --output-junit ctest.xml; \
	  s=$$?; ../../tools/show-skipped ctest.xml; exit $$s
	cd build/release && ctest --output-on-failure --parallel $(JOBS) --timeout 600 -L release --output-junit ctest.xml; \
	  s=$$?; ../../tools/show-skipped ctest.xml; exit $$s

clean:
	rm -rf build
