# Sourced by the scripts that run sanitized programs (scripts/test, fuzz/run):
# the sanitizers' reports name files and lines through llvm-symbolizer, which
# clang's runtime looks for beside its own version and Debian may install
# under another; found here on PATH, a path the caller set stays.
for symbolizer in llvm-symbolizer-19 llvm-symbolizer; do
  if command -v "$symbolizer" >/dev/null; then
    export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-$(command -v "$symbolizer")}
    break
  fi
done
