#!/bin/sh
# Installs what the benchmarks need besides a build of the project: a C++
# compiler for the table generator, GNU time for peak memory, and the peer
# tools (python3-dbf, the xbase64 utilities).
set -e
apt-get install -y -o DPkg::Lock::Timeout=600 g++ python3 time coreutils python3-dbf libxbase64-bin
