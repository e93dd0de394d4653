#!/bin/sh
# lighttpd-conf.sh FOLDER PORT: a lighttpd configuration that serves the
# installation FOLDER on 127.0.0.1:PORT and runs quorvel.cgi through mod_cgi;
# nothing else in the folder is served.
set -eu
folder=$(cd "$1" && pwd)
port=$2
cat <<CONF
server.modules = ("mod_access", "mod_cgi", "mod_alias")
server.document-root = "$folder"
server.bind = "127.0.0.1"
server.port = $port
server.errorlog = "$folder/lighttpd-error.log"
server.max-request-size = 65536
mimetype.assign = (".html" => "text/html", ".htm" => "text/html")
# Only the program is served: the folder also holds _private, the relay's
# raw copy and (in the demo) the simulator's data.
\$HTTP["url"] !~ "^/quorvel\\.cgi(/|\$)" { url.access-deny = ("") }
cgi.assign = (".cgi" => "")
CONF
