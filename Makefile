# Commands for developers and CI. `make demo` and `make test` do all set-up on a
# fresh machine (R and the Debian packages it needs are installed when missing).

SHELL    := /bin/bash
.SHELLFLAGS := -o pipefail -c

PKG      := Orvanel
VERSION  := $(shell sed -n 's/^Version: *//p' DESCRIPTION)
BUILD    := $(CURDIR)/build
TARBALL  := $(BUILD)/$(PKG)_$(VERSION).tar.gz
RLIB     := $(BUILD)/lib
ASAN     := $(BUILD)/asan
JOBS     ?= $(shell nproc 2>/dev/null || echo 2)
RUN_R    := NOT_CRAN=true R_LIBS=$(RLIB) Rscript --vanilla
TESTTHAT := testthat::test_dir("tests/testthat", package = "$(PKG)", \
            load_package = "installed", stop_on_failure = TRUE)

.PHONY: setup build install demo test native-test r-test check sanitize bench clean

setup:
	@bash tools/setup.sh

build: setup
	@mkdir -p $(BUILD)
	cd $(BUILD) && R CMD build --no-build-vignettes --no-manual $(CURDIR)

install: build
	@mkdir -p $(RLIB)
	MAKEFLAGS=-j$(JOBS) R CMD INSTALL --no-docs -l $(RLIB) $(TARBALL)

demo: install
	$(RUN_R) inst/scripts/run_example.R $(BUILD)/demo

test: native-test r-test

native-test: setup
	cmake -S tests/native -B $(BUILD)/native -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD)/native -j $(JOBS)
	ctest --test-dir $(BUILD)/native --output-on-failure

r-test: install
	$(RUN_R) -e 'options(warn = 1); $(TESTTHAT)'

check: build
	cd $(BUILD) && NOT_CRAN=true _R_CHECK_FORCE_SUGGESTS_=false _R_CHECK_CRAN_INCOMING_REMOTE_=false \
	  R CMD check --as-cran --no-manual $(TARBALL)
	@grep -q '^Status: OK' $(BUILD)/$(PKG).Rcheck/00check.log || \
	  grep -q '^Status: [0-9]* NOTE' $(BUILD)/$(PKG).Rcheck/00check.log || \
	  { echo "R CMD check reported a WARNING or ERROR"; exit 1; }

# Native and R tests again under AddressSanitizer and UndefinedBehaviorSanitizer;
# any sanitizer report fails the target.
SANFLAGS := -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g -O1
sanitize: build
	@mkdir -p $(ASAN)/lib
	printf 'CXXFLAGS=$(SANFLAGS)\nCXX17FLAGS=$(SANFLAGS)\nLDFLAGS=-fsanitize=address,undefined\n' > $(ASAN)/Makevars
	R_MAKEVARS_USER=$(ASAN)/Makevars MAKEFLAGS=-j$(JOBS) \
	  R CMD INSTALL --no-docs --no-test-load -l $(ASAN)/lib $(TARBALL)
	cmake -S tests/native -B $(ASAN)/native -DORVANEL_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
	cmake --build $(ASAN)/native -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=0 $(ASAN)/native/orvanel_native_tests 2>&1 | tee $(ASAN)/native.log
	LD_PRELOAD=$$(gcc -print-file-name=libasan.so) ASAN_OPTIONS=detect_leaks=0 \
	  NOT_CRAN=true R_LIBS=$(ASAN)/lib Rscript --vanilla -e 'options(warn = 1); $(TESTTHAT)' 2>&1 | tee $(ASAN)/r.log
	@if grep -E 'runtime error:|ERROR: AddressSanitizer|LeakSanitizer' $(ASAN)/native.log $(ASAN)/r.log; then \
	  echo "sanitizer reports found"; exit 1; else echo "sanitizers: no reports"; fi

bench: setup
	cmake -S bench -B $(BUILD)/bench -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD)/bench -j $(JOBS)
	$(BUILD)/bench/bench_red
	$(BUILD)/bench/bench_gibbs
	$(BUILD)/bench/bench_scoring
	$(BUILD)/bench/bench_score_tables

clean:
	rm -rf $(BUILD) $(PKG).Rcheck
