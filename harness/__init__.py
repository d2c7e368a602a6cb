"""The modules that the tests, the scripts and the benchmarks share.

They are imported as `from harness import runner, target`, with the
project's root on PYTHONPATH (CMake sets it for every test, and
scripts/common.sh for the scripts). The command-line tools run from the
root as `python3 -m harness.NAME`.
"""
