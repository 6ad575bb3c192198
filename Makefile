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

.PHONY: setup build install demo test native-test r-test check document document-check sanitize fuzz valgrind bench scale clean

setup:
	@bash tools/setup.sh

build: setup
	@mkdir -p $(BUILD)
	cd $(BUILD) && MAKEFLAGS=-j$(JOBS) R CMD build --no-manual $(CURDIR)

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

# man/ and NAMESPACE from the roxygen comments in R/. roxygen loads the
# package by compiling it in place, so the objects it leaves in src/ go.
document: setup
	MAKEFLAGS=-j$(JOBS) Rscript --vanilla -e 'roxygen2::roxygenise()'
	rm -f src/*.o src/*.so

# Fails when man/ or NAMESPACE differ from what roxygen makes of R/: runs it
# on a copy of the tree and compares.
DOCCHECK := $(BUILD)/document-check
document-check: setup
	rm -rf $(DOCCHECK) && mkdir -p $(DOCCHECK)/tree
	tar -c --exclude=./.git --exclude=./build --exclude=./$(PKG).Rcheck \
	  --exclude='*.o' --exclude='*.so' . | tar -x -C $(DOCCHECK)/tree
	cd $(DOCCHECK)/tree && MAKEFLAGS=-j$(JOBS) Rscript --vanilla -e 'roxygen2::roxygenise()' \
	  > $(DOCCHECK)/roxygen.log 2>&1 || { cat $(DOCCHECK)/roxygen.log; exit 1; }
	@if diff -ru man $(DOCCHECK)/tree/man && diff -u NAMESPACE $(DOCCHECK)/tree/NAMESPACE; then \
	  echo "man/ and NAMESPACE are what roxygen generates"; \
	else echo "man/ or NAMESPACE differ from the roxygen comments in R/: run make document"; exit 1; fi

# Native and R tests again under AddressSanitizer and UndefinedBehaviorSanitizer;
# any sanitizer report fails the target. Leak detection is off (R keeps memory
# it never frees until exit); make valgrind looks for leaks.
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
	@if grep -E 'runtime error:|ERROR: AddressSanitizer' $(ASAN)/native.log $(ASAN)/r.log; then \
	  echo "sanitizer reports found"; exit 1; else echo "sanitizers: no reports"; fi

# libFuzzer targets (tests/fuzz), one per family of native functions, built
# with clang under AddressSanitizer and UndefinedBehaviorSanitizer. The
# targets that go through R load the package from $(FUZZ)/lib, installed from
# the same tarball with the same instrumentation. Each target first replays
# its committed corpus (tests/fuzz/corpus/<target>, which keeps the inputs of
# past faults), then fuzzes for its share of FUZZ_SECONDS, from seed
# FUZZ_SEED and for at most FUZZ_RUNS_<target> inputs, so that a run on a
# fast machine tries the very inputs a run here tried; new inputs go to a
# fresh $(FUZZ)/corpus/<target>. A crash, a failed invariant or a sanitizer
# report fails the target; the input is saved under $(FUZZ)/artifacts.
# The targets that run R skip the leak check at exit: R keeps memory to the
# end by design, and with its threads alive the check cannot stop them here.
# `make fuzz FUZZ_SEED=0 FUZZ_SECONDS=3600` explores instead (seed 0 means a
# new seed every run).
FUZZ         := $(BUILD)/fuzz
FUZZ_SECONDS ?= 60
FUZZ_SEED    ?= 1
FUZZ_RUNS_scores    ?= 30000
FUZZ_RUNS_sampling  ?= 140000
FUZZ_RUNS_proposals ?= 1000
FUZZ_RUNS_matrix    ?= 50000
FUZZ_RUNS_red       ?= 28000
FUZZ_RUNS_calls     ?= 20000
FUZZ_TARGETS := scores sampling proposals matrix red calls
FUZZ_CXX     ?= clang++-14
FUZZFLAGS    := -g -O1 -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer
fuzz: build
	@mkdir -p $(FUZZ)/lib $(FUZZ)/artifacts
	printf 'CXX17=$(FUZZ_CXX)\nCXX17FLAGS=$(FUZZFLAGS)\nSHLIB_CXX17LD=$(FUZZ_CXX)\n' > $(FUZZ)/Makevars
	R_MAKEVARS_USER=$(FUZZ)/Makevars MAKEFLAGS=-j$(JOBS) \
	  R CMD INSTALL --no-docs --no-test-load -l $(FUZZ)/lib $(TARBALL) > $(FUZZ)/install.log 2>&1 || \
	  { cat $(FUZZ)/install.log; exit 1; }
	cmake -S tests/fuzz -B $(FUZZ)/build -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) -DORVANEL_FUZZ_RLIB=$(FUZZ)/lib
	cmake --build $(FUZZ)/build -j $(JOBS)
	@per=$$(( $(FUZZ_SECONDS) / $(words $(FUZZ_TARGETS)) )); [ $$per -ge 1 ] || per=1; \
	for t in $(FUZZ_TARGETS); do \
	  rm -rf $(FUZZ)/corpus/$$t; mkdir -p $(FUZZ)/corpus/$$t; \
	  case $$t in scores) cap=$(FUZZ_RUNS_scores);; sampling) cap=$(FUZZ_RUNS_sampling);; \
	    proposals) cap=$(FUZZ_RUNS_proposals);; matrix) cap=$(FUZZ_RUNS_matrix);; \
	    calls) cap=$(FUZZ_RUNS_calls);; *) cap=$(FUZZ_RUNS_red);; esac; \
	  [ "$(FUZZ_SEED)" = 0 ] && cap=-1; \
	  leaks=1; case $$t in scores|red|calls) leaks=0;; esac; \
	  ASAN_OPTIONS=quarantine_size_mb=64:detect_leaks=$$leaks \
	    $(FUZZ)/build/fuzz_$$t -max_total_time=$$per -runs=$$cap -seed=$(FUZZ_SEED) \
	    -detect_leaks=0 -print_final_stats=1 \
	    -artifact_prefix=$(FUZZ)/artifacts/$$t- $(FUZZ)/corpus/$$t tests/fuzz/corpus/$$t \
	    > $(FUZZ)/$$t.log 2>&1; status=$$?; \
	  runs=$$(sed -n 's/^stat::number_of_executed_units: *//p' $(FUZZ)/$$t.log); \
	  if [ $$status -ne 0 ] || grep -qE 'runtime error:|ERROR: (AddressSanitizer|libFuzzer)' $(FUZZ)/$$t.log; then \
	    tail -n 60 $(FUZZ)/$$t.log; echo "fuzz_$$t failed (log: $(FUZZ)/$$t.log)"; exit 1; \
	  fi; \
	  echo "fuzz_$$t: $${runs:-0} inputs (seed $(FUZZ_SEED), at most $$cap or $$per s), no crash, no sanitizer report"; \
	done

# Both suites under valgrind's memcheck, on a -g -O0 build of the package and
# of the native tests. R and the system libraries have errors and leaks of
# their own; tools/valgrind.supp silences the known ones, and
# tools/valgrind-check.sh fails the target on any error or definite leak with
# a frame in Orvanel's code (src/, the public header, tests/native).
VALGRIND := $(BUILD)/valgrind
VGFLAGS  := --error-exitcode=0 --leak-check=full --show-leak-kinds=definite \
            --errors-for-leak-kinds=definite --num-callers=40 --fullpath-after= \
            --suppressions=$(CURDIR)/tools/valgrind.supp
valgrind: build
	@mkdir -p $(VALGRIND)/lib
	printf 'CXX17FLAGS=-g -O0\n' > $(VALGRIND)/Makevars
	R_MAKEVARS_USER=$(VALGRIND)/Makevars MAKEFLAGS=-j$(JOBS) \
	  R CMD INSTALL --no-docs -l $(VALGRIND)/lib $(TARBALL) > $(VALGRIND)/install.log 2>&1 || \
	  { cat $(VALGRIND)/install.log; exit 1; }
	cmake -S tests/native -B $(VALGRIND)/native -DCMAKE_BUILD_TYPE=Debug
	cmake --build $(VALGRIND)/native -j $(JOBS)
	rm -f $(VALGRIND)/*.log
	# valgrind puts its own malloc in place of the one the allocation-failure
	# test interposes, so that test cannot fail requests here (it runs in make test).
	valgrind $(VGFLAGS) --log-file=$(VALGRIND)/native.log $(VALGRIND)/native/orvanel_native_tests \
	  --gtest_filter=-ScoringAllocationFailure.*
	NOT_CRAN=true R_LIBS=$(VALGRIND)/lib R -d "valgrind $(VGFLAGS) --log-file=$(VALGRIND)/r.log" \
	  --vanilla --no-echo -e 'options(warn = 1); $(TESTTHAT)'
	bash tools/valgrind-check.sh $(VALGRIND)/native.log $(VALGRIND)/r.log

bench: install
	cmake -S bench -B $(BUILD)/bench -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD)/bench -j $(JOBS)
	$(BUILD)/bench/bench_red
	$(BUILD)/bench/bench_steps
	$(RUN_R) bench/red/dotc.R $(BUILD)/bench
	$(BUILD)/bench/bench_gibbs
	$(BUILD)/bench/bench_scoring
	$(BUILD)/bench/bench_score_tables
	$(RUN_R) bench/coupling/coupling_cost.R 2000 1000
	$(BUILD)/bench/machine_reads

# The whole workflow at genome scale in a fresh process: seconds and peak
# memory per step (make scale NODES=20000 THREADS=2 METHOD=gibbs).
NODES      ?= 5000
THREADS    ?= 2
ITERATIONS ?= 1000
METHOD     ?= red
scale: install
	$(RUN_R) bench/scale/scale.R $(NODES) $(THREADS) $(ITERATIONS) $(METHOD)

clean:
	rm -rf $(BUILD) $(PKG).Rcheck
