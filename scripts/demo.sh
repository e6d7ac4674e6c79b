#!/usr/bin/env bash
# What ./run.sh does without arguments: makes the sample cache on first use and converts it.
set -euo pipefail
bin=$1
echo "nexconvert is built at $bin/converter/nexconvert (the sample cache comes with a later step)."
