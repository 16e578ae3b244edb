# Sourced by the setup scripts. Installing a PyTorch CUDA build takes about 6 GiB
# once unpacked, and pip holds the downloaded wheels (about 3 GiB more) in its
# temporary folder while it installs them, so a full disk would otherwise stop
# pip halfway with a bare "No space left on device".
free_mib() { df -Pk "$1" | awk 'NR == 2 { print int($4 / 1024) }'; }
mount_point() { df -P "$1" | awk 'NR == 2 { print $6 }'; }

require_gib() {  # <what> <GiB> <folder>
    local avail
    avail="$(free_mib "$3")"
    if [ "$avail" -lt $(($2 * 1024)) ]; then
        printf '%s needs about %d GiB free in %s, but %d MiB are free there; free some space (an old clone'\''s .venv folders take about 6 GiB each) and run again\n' \
            "$1" "$2" "$3" "$avail" >&2
        return 1
    fi
}

require_free_space() {  # <what> <folder the environment goes into>
    local tmp="${TMPDIR:-/tmp}"
    [ -d "$tmp" ] || tmp=/tmp  # pip's temporary files fall back to /tmp as well
    if [ "$(mount_point "$2")" = "$(mount_point "$tmp")" ]; then
        require_gib "$1" 9 "$2"
    else
        require_gib "$1" 6 "$2" && require_gib "$1 (its temporary files)" 3 "$tmp"
    fi
}
