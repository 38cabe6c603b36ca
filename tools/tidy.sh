#!/usr/bin/env bash
# Runs clang-tidy (the checks of .clang-tidy) over the sources kept clean of its findings; other
# files may be named as arguments.  clang-tidy: Debian's clang-tidy package or `pip install
# clang-tidy`.  The compile commands come from a CMake configure in build/tidy (engine only).
set -euo pipefail
cd "$(dirname "$0")/.."
CLEAN=(engine/kinematic/*.cpp engine/builder/dpgen*.cpp engine/builder/stereo.cpp
       engine/builder/mxtal*.cpp engine/builder/dpdb.cpp engine/crystal/util.cpp
       engine/crystal/report.cpp)
cmake -S . -B build/tidy -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DKYROS_MODULES=OFF > /dev/null
clang-tidy -p build/tidy --quiet --warnings-as-errors="*" "${@:-${CLEAN[@]}}" \
    2> >(grep -v "warnings generated" >&2)
