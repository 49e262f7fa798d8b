# Puts the installer SETUP and the update feed "latest.json" that names it (VERSION, the URL
# under SERVER's /download/, its SHA-256 and size) into the folder OUT, which
# tarnex-control --downloads serves. Run by cmake -P for the target tarnex-setup-feed.
get_filename_component(name "${SETUP}" NAME)
file(MAKE_DIRECTORY "${OUT}")
file(COPY_FILE "${SETUP}" "${OUT}/${name}" ONLY_IF_DIFFERENT)
file(SHA256 "${SETUP}" sha256)
file(SIZE "${SETUP}" size)
string(STRIP "${VERSION}" version)
file(WRITE "${OUT}/latest.json" "{\"version\": \"${version}\", \"linux\": {\"file\": \"${name}\", \"url\": \"${SERVER}/download/${name}\", \"sha256\": \"${sha256}\", \"size\": ${size}}}\n")
