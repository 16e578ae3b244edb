# Sourced by the setup scripts. Installing a PyTorch CUDA build takes about 6 GB
# once unpacked, and pip holds the downloaded wheels (about 3 GB more) while it
# installs them, so a full disk would otherwise stop pip halfway with a bare
# "No space left on device".
require_free_space() {  # <what> <GiB> <folder>...
    local what="$1" need_gib="$2"; shift 2
    local folder avail_kib
    for folder in "$@"; do
        avail_kib="$(df -Pk "$folder" | awk 'NR == 2 { print $4 }')"
        if [ "$avail_kib" -lt $((need_gib * 1024 * 1024)) ]; then
            printf '%s needs about %d GiB free in %s, but %d MiB are free there; free some space (an old clone'\''s .venv folders take about 6 GiB each) and run again\n' \
                "$what" "$need_gib" "$folder" $((avail_kib / 1024)) >&2
            return 1
        fi
    done
}
