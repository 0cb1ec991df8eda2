#!/usr/bin/env bash
# Sets up the machine and runs the whole test suite twice: in an
# address/undefined-behaviour sanitizer build and in a warnings-as-errors build;
# then builds the Windows program and runs the suite a third time, under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --windows
bash scripts/check-includes.sh
# The credential-store tests talk to a real Secret Service on a private session bus.
exec dbus-run-session -- bash scripts/test-in-session.sh
