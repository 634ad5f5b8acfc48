#!/usr/bin/env bash
# Bundles the dashboard into a build tree: copies data/dashboard_dist (index.html, its script
# and stylesheet; nothing to compile) to lib/tallymere/dashboard_dist beside the modules,
# where `tallymere dashboard` serves it from. The build runs this itself.
#
#   scripts/bundle_dashboard.sh [BUILD_DIR]      (default: build)
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
target="$build/lib/tallymere/dashboard_dist"

if [ ! -f "$source_dir/data/dashboard_dist/index.html" ]; then
  echo "No dashboard in $source_dir/data/dashboard_dist" >&2
  exit 1
fi
mkdir -p "$build/lib/tallymere"
# A fresh copy, so a file removed from the dashboard is not served from an old bundle.
rm -rf "$target.new"
cp -R --preserve=mode,timestamps "$source_dir/data/dashboard_dist" "$target.new"
rm -rf "$target"
mv "$target.new" "$target"
