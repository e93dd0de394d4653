#!/bin/sh
# make-install.sh BUILD_DIR DEST: lays out a development installation for
# the tests and the demo: the program and its TLS helper (quorvel-tls, for
# the relay's STARTTLS), and the installation files from
# install/ (templates, the sample key, sample settings), all owned by
# whoever runs it. Existing settings are kept. Not a way to install for
# others: the package does that (docs/deploying.md), with keys of its own
# and the program out of the web server's reach.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=$1
dest=$2
mkdir -p "$dest/_private"
chmod 0750 "$dest/_private"
cp "$build/quorvel.cgi" "$dest/quorvel.cgi"
# A tree built for one target only may lack the helper: the relay then
# delivers in plain text ("smtptls" may), as --check says.
if [ -f "$build/src/tls/quorvel-tls" ]; then
  cp "$build/src/tls/quorvel-tls" "$dest/quorvel-tls"
else
  echo "make-install.sh: $build/src/tls/quorvel-tls not built; STARTTLS unavailable" >&2
fi
if [ -d "$top/install/_private" ]; then
  for f in "$top"/install/_private/*; do
    name=$(basename "$f")
    case "$name" in
      settings.inf) [ -f "$dest/_private/settings.inf" ] || cp "$f" "$dest/_private/" ;;
      *) cp "$f" "$dest/_private/" ;;
    esac
  done
fi
# Settings and keys are for the program alone.
chmod 0640 "$dest/_private/settings.inf"
chmod 0600 "$dest/_private/aci.key"
exit 0
