# Sourced by the package tests that need a copy of the source tree.
#
# source_snapshot SRC DEST: the files of the source tree SRC as they are now
# (committed or not, without what git ignores; without build directories
# when SRC is not a git work tree) into the directory DEST.
source_snapshot() {
    local src="$1" dest="$2" toplevel
    mkdir -p "$dest"
    toplevel="$(git -C "$src" rev-parse --show-toplevel 2>/dev/null || true)"
    if [[ -n "$toplevel" && "$(readlink -f "$toplevel")" == "$(readlink -f "$src")" ]]; then
        (cd "$src" && git ls-files -z --cached --others --exclude-standard |
            while IFS= read -r -d '' f; do if [[ -e "$f" ]]; then printf '%s\0' "$f"; fi; done |
            tar -cf - --null -T -) | tar -xf - -C "$dest"
    else
        (cd "$src" && tar -cf - --exclude='./build' --exclude='./build-*' --exclude='./.git' .) |
            tar -xf - -C "$dest"
    fi
    [[ -f "$dest/CMakeLists.txt" ]]
}
