#!/usr/bin/env bash
# Builds the page into frontend/dist, which the program embeds. Installs the npm
# packages when node_modules is missing or package-lock.json changed since the last
# install, and skips the build when dist is newer than every source file and the build
# settings (VITE_* variables) are unchanged.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
fe="$root/frontend"
cd "$fe"

if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "frontend: node and npm are needed (Node >= 20.19)" >&2
  exit 1
fi
if ! node -e 'const [a,b]=process.versions.node.split(".").map(Number); process.exit(a>20||(a===20&&b>=19)?0:1)'; then
  echo "frontend: Node >= 20.19 is needed, found $(node --version)" >&2
  exit 1
fi

installed="node_modules/.vorn-installed"
if [ ! -f "$installed" ] || ! cmp -s package-lock.json "$installed"; then
  echo "frontend: installing npm packages"
  npm ci --no-audit --no-fund --loglevel=error
  cp package-lock.json "$installed"
fi

settings="node_modules/.vorn-build-settings"
current_settings="$(env | grep '^VITE_' | sort || true)"
sources=(index.html vite.config.js package.json package-lock.json src public tools)
for f in .env .env.local .env.production .env.production.local; do
  [ -e "$f" ] && sources+=("$f")
done
if [ -f dist/index.html ] && [ -f "$settings" ] && [ "$(cat "$settings")" = "$current_settings" ] &&
  [ -z "$(find "${sources[@]}" -newer dist/index.html -print -quit)" ]; then
  echo "frontend: dist is up to date"
  exit 0
fi

echo "frontend: building the page"
npx --no-install vite build --logLevel warn
printf '%s' "$current_settings" >"$settings"
