#!/bin/sh
# Installs every Debian package that building, testing and running the demo
# need. Packages already present are skipped, so a second run is quick.
set -eu
packages="cmake make g++ binutils pkg-config libgtest-dev libgmock-dev zlib1g-dev libsodium-dev
lighttpd curl openssl ca-certificates libpugixml-dev libssl-dev libmd-dev libqrcodegencpp-dev libcsv-dev
dpkg-dev python3-aiosmtpd dnsmasq-base chromium clang-16 libclang-rt-16-dev llvm
apache2 nginx-light fcgiwrap postfix"
# The browser tests run playwright-core under Node.js; a Node.js that brings
# its own npm is kept (Debian's npm would conflict with it).
command -v npm >/dev/null 2>&1 || packages="$packages nodejs npm"
missing=""
for p in $packages; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
  echo "setup: missing packages:$missing (run as root to install them)" >&2
  exit 1
fi
apt-get update -qq
# The servers (web servers, postfix) are for the tests, which start them with configurations
# of their own on loopback ports: installing them must start no service
# (Debian's would take port 80). A policy-rc.d that refuses every start
# does that; one already in place is left as it is. Postfix is also told
# to write no configuration of its own.
echo "postfix postfix/main_mailer_type select No configuration" | debconf-set-selections
policy=/usr/sbin/policy-rc.d
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' > "$policy"
  chmod 755 "$policy"
  trap 'rm -f "$policy"' EXIT
fi
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $missing
