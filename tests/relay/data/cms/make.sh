#!/bin/sh
# Makes the CMS fixtures of tests/relay/cms_test.cc with openssl: one short
# text, a throw-away key and certificate for rd@relay.test (not kept), and
# messages as openssl writes them. Run it here; commit the .eml files.
#   enveloped.eml         smime -encrypt (DER: definite lengths)
#   enveloped-stream.eml  smime -encrypt -stream (BER: indefinite lengths)
#   signed.eml            smime -sign -nodetach (signed-data, content inside)
#   auth-enveloped.eml    cms -encrypt with AES-GCM (authenticated-enveloped data)
#   data.eml              cms -data_create: CMS, but plain data (refused)
set -eu
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" \
  -subj "/CN=rd@relay.test" -days 1 2>/dev/null
printf 'Lab results.\r\n' > "$work/plain.txt"
head="-from js@clinic.test -to rd@relay.test -subject Lab -in $work/plain.txt"
openssl smime -encrypt -aes256 $head -out enveloped.eml "$work/cert.pem"
openssl smime -encrypt -stream -aes256 $head -out enveloped-stream.eml "$work/cert.pem"
openssl smime -sign -nodetach -signer "$work/cert.pem" -inkey "$work/key.pem" $head -out signed.eml
openssl cms -encrypt -aes-128-gcm $head -out auth-enveloped.eml "$work/cert.pem"
openssl cms -data_create $head -out data.eml
