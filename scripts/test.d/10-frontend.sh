#!/usr/bin/env bash
# Front-end tests: the unit tests (Vitest), then the end-to-end suite, which drives
# Debian's chromium against the built page with a mock bridge. Screenshots of every
# screen go to test-output/frontend/.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
fe="$root/frontend"

bash "$root/scripts/prebuild.d/10-frontend.sh"
cd "$fe"

echo "frontend: unit tests"
npx --no-install vitest run

if [ ! -x /usr/bin/chromium ]; then
  echo "frontend: /usr/bin/chromium is missing (run scripts/setup.sh)" >&2
  exit 1
fi
echo "frontend: end-to-end tests"
mkdir -p "$root/test-output/frontend"
VORN_TEST_OUTPUT="$root/test-output" node --test --test-concurrency=1 e2e/
