#!/bin/sh
# make-install.sh BUILD_DIR DEST: lays out an installation folder: the
# program, and the installation files from install/ (templates, keys,
# sample settings). Existing settings are kept.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=$1
dest=$2
mkdir -p "$dest/_private"
cp "$build/quorvel.cgi" "$dest/quorvel.cgi"
if [ -d "$top/install/_private" ]; then
  for f in "$top"/install/_private/*; do
    name=$(basename "$f")
    case "$name" in
      settings.inf) [ -f "$dest/_private/settings.inf" ] || cp "$f" "$dest/_private/" ;;
      *) cp "$f" "$dest/_private/" ;;
    esac
  done
fi
# The key of protected account values is for the program alone.
[ -f "$dest/_private/aci.key" ] && chmod o-rwx "$dest/_private/aci.key"
exit 0
