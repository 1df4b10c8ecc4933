# Sourced by the scripts that build through a preset of CMakePresets.json, from the checkout's
# root:
#   preset_folder NAME                       the preset's build folder, relative to the root
#   preset_made_elsewhere NAME               status 0, printing the checkout it names, when the
#                                            folder was configured for another checkout
#   preset_configure NAME [CMAKE_ARGUMENT...]  cmake --preset NAME, afresh when the folder was
#                                            made for another checkout, saying so on stderr
#   parameters_help PROGRAM                  for a script's --help, the table of the ten
#                                            parameters and their ranges that PROGRAM, a
#                                            built blobule-headless, prints, or where to find it
# A checkout copied or moved with its ignored build folders takes caches that name the old
# place, where CMake refuses to go on, and build files that would build the old sources: such a
# folder is configured afresh (cmake --fresh), and built again in full.

preset_folder() {
    awk -v name="$1" '
    /"configurePresets"/ { within = 1 }
    /"buildPresets"/ { within = 0 }
    within && /"name":/ {
        preset = $0
        sub(/.*"name": *"/, "", preset)
        sub(/".*/, "", preset)
    }
    within && /"binaryDir":/ && preset == name {
        folder = $0
        sub(/.*"binaryDir": *"\$\{sourceDir\}\//, "", folder)
        sub(/".*/, "", folder)
        print folder
        exit
    }' CMakePresets.json
}

preset_made_elsewhere() {
    local folder made_for made_in
    folder=$(preset_folder "$1")
    [ -n "$folder" ] && [ -f "$folder/CMakeCache.txt" ] || return 1
    made_for=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$folder/CMakeCache.txt")
    made_in=$(sed -n 's/^CMAKE_CACHEFILE_DIR:INTERNAL=//p' "$folder/CMakeCache.txt")
    [ -n "$made_for" ] && { [ ! "$made_for" -ef . ] || [ ! "$made_in" -ef "$folder" ]; } ||
        return 1
    echo "$made_for"
}

preset_configure() {
    local name=$1 made_for
    shift
    if made_for=$(preset_made_elsewhere "$name"); then
        echo "$(preset_folder "$name")/ was made for $made_for: configuring it afresh" >&2
        cmake --preset "$name" --fresh "$@"
    else
        cmake --preset "$name" "$@"
    fi
}

parameters_help() {
    local help table=
    if [ -x "$1" ] && help=$("$1" --help 2>/dev/null); then
        table=$(awk '/^  name  / { on = 1 } on && /^$/ { exit } on' <<<"$help")
    fi
    if [ -n "$table" ]; then
        echo "The ten parameters:"
        echo "$table"
        return
    fi
    echo "The ten parameters and their ranges: blobule-headless --help (built by scripts/headless.sh)."
}
