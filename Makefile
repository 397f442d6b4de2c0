# The two commands that work on a fresh Debian machine (as root):
#   make test   installs what is missing, builds both targets, runs every test
#               (the long runs at smaller counts; `make test-full` runs them at
#               a release's counts)
#   make demo   builds both targets and runs the sample host under Wine
# the benchmarks and the release archives:
#   make bench
#   make dist   dist/vextra-<version>-windows-x64.zip and -linux-x64.tar.gz
# and the fuzzers, each for VEXTRA_FUZZ_SECONDS (default 60):
#   make fuzz
.PHONY: test test-full demo bench dist fuzz clean

test:
	bash scripts/run_tests.sh

test-full:
	bash scripts/run_full_counts.sh

demo:
	bash scripts/run_demo.sh

bench:
	bash scripts/run_bench.sh

dist:
	bash scripts/make_dist.sh dist

fuzz:
	bash scripts/run_fuzz.sh

clean:
	rm -rf build dist
