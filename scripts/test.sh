#!/usr/bin/env bash
# Sets up the machine and runs the whole test suite three times: in an
# address/undefined-behaviour sanitizer build, in the Windows build under Wine
# and in an optimised warnings-as-errors build.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --windows
bash scripts/check-includes.sh
# The credential-store tests talk to a real Secret Service on a private session bus.
exec dbus-run-session -- bash scripts/test-in-session.sh
