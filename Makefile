# make        install what is missing, then build build/qel-encoder (release with debug info)
# make test   the same, then run the whole test suite
# make demo   the same (its log in a file), then encode a sample at 30 frames/s and check its frames and duration
# make bench  the same, then the side-by-side benchmark against ffmpeg (bench/results/)
# make install    the same, then install the stripped program, its manual page, its bash
#                 completion and the README under $(DESTDIR)$(PREFIX) (PREFIX=/usr/local)
# make uninstall  remove what make install put in place from this build, and nothing else
# make deb        the same as make, then the Debian package $(BUILD)/qel-encoder_<version>_amd64.deb
BUILD ?= build
JOBS ?= $(shell nproc)
# Extra arguments for CMake when it configures a new build directory (CI:
# -DCMAKE_COMPILE_WARNING_AS_ERROR=ON); the sanitizer and fuzz builds read
# the same variable from the environment.
CMAKE_ARGS ?=
PREFIX ?= /usr/local
DESTDIR ?=

.PHONY: all deps configure test demo bench clean install uninstall deb

all: deps configure
	cmake --build $(BUILD) -j$(JOBS)

deps:
	@scripts/install-deps

configure: deps
	@[ -f $(BUILD)/CMakeCache.txt ] || cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_ARGS)

test: all
	VIREON_PATH=$${VIREON_PATH:-/usr/bin/chromium} ctest --test-dir $(BUILD) --output-on-failure -j$(JOBS)

# The build's log goes to a file: the demo prints its summary, and the log's
# end only when the build fails.
demo:
	@mkdir -p $(BUILD)
	@echo "demo: building $(BUILD)/qel-encoder (log: $(BUILD)/demo-build.log)"
	@$(MAKE) --no-print-directory all > $(BUILD)/demo-build.log 2>&1 || \
	  { tail -n 30 $(BUILD)/demo-build.log; echo "demo: the build failed" >&2; exit 1; }
	@VIREON_PATH=$${VIREON_PATH:-/usr/bin/chromium} scripts/demo $(BUILD)

bench: all
	VIREON_PATH=$${VIREON_PATH:-/usr/bin/chromium} bench/encode/run

clean:
	rm -rf $(BUILD)

# CMake's install_manifest.txt lists what an install put in place, without
# DESTDIR; the next install, and cpack's own (make deb), rewrite it. So make
# install adds its files, DESTDIR in front, to a list of its own, which
# uninstall reads.
install: all
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)" --strip
	@{ cat $(BUILD)/installed_files.txt 2>/dev/null || true; \
	   awk -v d="$(DESTDIR)" '{ print d $$0 }' $(BUILD)/install_manifest.txt; } | \
	  sort -u > $(BUILD)/installed_files.new && mv $(BUILD)/installed_files.new $(BUILD)/installed_files.txt

uninstall:
	@[ -f $(BUILD)/installed_files.txt ] || { echo "uninstall: nothing installed from $(BUILD)" >&2; exit 1; }
	@while IFS= read -r f; do \
	  if [ -e "$$f" ] || [ -L "$$f" ]; then echo "removing $$f"; rm -f -- "$$f"; fi; \
	done < $(BUILD)/installed_files.txt
	@# The one directory that is the program's own, once empty; those that
	@# other programs share (bin, share/man/man1, ...) stay, as automake's do.
	@sed -n 's|\(/share/doc/qel-encoder\)/.*|\1|p' $(BUILD)/installed_files.txt | sort -u | \
	  while IFS= read -r d; do rmdir -- "$$d" 2>/dev/null || true; done
	rm -f $(BUILD)/installed_files.txt

deb: all
	cd $(BUILD) && cpack -G DEB

# make tidy   the same, then clang-tidy (.clang-tidy's checks) over the project's sources
# make fuzz   every libFuzzer target for FUZZ_SECONDS (clang; build-fuzz/)
# make asan   the unit tests under AddressSanitizer + UBSan (build-asan/)
# make tsan   the unit tests under ThreadSanitizer (build-tsan/)
FUZZ_SECONDS ?= 60

.PHONY: fuzz asan tsan tidy

# The project's own files, not the build's generated ones or the system's.
TIDY_FILES = ^$(CURDIR)/(base|browser|recording|pipeline|fuzz|bench)/
tidy: all
	run-clang-tidy-16 -p $(BUILD) -quiet -extra-arg=-Wthread-safety -j$(JOBS) -header-filter='$(TIDY_FILES)' '$(TIDY_FILES)'

fuzz: deps
	scripts/fuzz $(FUZZ_SECONDS)

asan: deps
	scripts/sanitize asan

tsan: deps
	scripts/sanitize tsan
