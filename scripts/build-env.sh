# Sourced by the build scripts: how many compile jobs run at once
# ($build_jobs) and the compiler launcher for CMake ($compiler_launcher).
build_jobs="${BUILD_JOBS:-$(nproc)}"
compiler_launcher=()
if command -v ccache >/dev/null 2>&1 && [ "${LUMEWAY_CCACHE:-1}" != 0 ]; then
  export CCACHE_DIR="${CCACHE_DIR:-$here/.ccache}"
  # Build folders differ between builds of one checkout; objects are shared
  # when only the folder differs.
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$here}"
  export CCACHE_NOHASHDIR=1
  compiler_launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
