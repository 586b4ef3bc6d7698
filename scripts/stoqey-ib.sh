# Sourced by the scripts that drive @stoqey/ib, an independent TWS API client
# for Node.js. The package is installed once into a cache folder (under the
# build directory) and reused by later runs.

stoqey_ib_version=1.6.10

# usage: stoqey_ib_install <cache dir> <caller's name for messages>
# Returns 77 after a SKIPPED line when npm or node is missing.
stoqey_ib_install() {
  local cache=$1 tag=$2 installed
  if ! command -v npm >/dev/null 2>&1 || ! command -v node >/dev/null 2>&1; then
    echo "$tag: SKIPPED: npm (Node.js) is not installed, so @stoqey/ib cannot be fetched"
    return 77
  fi
  mkdir -p "$cache"
  installed=$(node -p "require('$cache/node_modules/@stoqey/ib/package.json').version" 2>/dev/null || true)
  if [ "$installed" != "$stoqey_ib_version" ]; then
    # On standard error: the callers' standard output carries their results.
    {
      echo "$tag: installing @stoqey/ib@$stoqey_ib_version into $cache"
      npm install --no-audit --no-fund --loglevel=error --prefix "$cache" "@stoqey/ib@$stoqey_ib_version"
    } >&2
  fi
}
