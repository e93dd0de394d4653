#!/usr/bin/env python3
"""Writes the seed corpora fuzz/corpus/<target>/ from the tests' fixtures.

Each seed is the selector byte that chooses the parser, then its input.
Seeds are named seed-*; inputs that once found a fault are kept beside them
under the fault's name and are not touched here.
"""
import base64
import os
import zlib

TOP = os.path.dirname(os.path.abspath(__file__))

KVK = bytes.fromhex(
    "ebc8e9ceefccedc2e3c0c0c5d69b9a849a849a849fd6cfd2cbc7dac6cf84c5d8cdd6989b9b9b9ad6989b9a989f91"
    "d6efd2cbc7dac6cf8ae2cfcbc6dec2d6e7cbc3c48ae5ccccc3c9cff1e9f7")
MX = bytes.fromhex(
    "123485800001000300000001076578616d706c65036f726700000f0001c00c000f0001000000000011000a01"
    "61076578616d706c65036f726700c00c000f0001000000000011000a0163076578616d706c65036f726700c0"
    "0c000f000100000000001100140162076578616d706c65036f726700c02b000100010000000000047f000002")
# MX 10 mail.example.org with its A and AAAA records in the additional
# section, and an NS record in the authority section.
MX_ADDITIONAL = bytes.fromhex(
    "123481800001000100010002076578616d706c65036f726700000f0001"
    "c00c000f000100000e100009000a046d61696cc00c"
    "c00c000200010000 0e100006036e7331c00c".replace(" ", "") +
    "c02b000100010000 0e100004c0000215".replace(" ", "") +
    "c02b001c00010000 0e10001020010db8000000000000000000000025".replace(" ", ""))
# An A question answered by an alias and its target's address.
A_ALIAS = bytes.fromhex(
    "123481800001000200000000076578616d706c65036f7267000001 0001".replace(" ", "") +
    "c00c000500010000 0e100006036d7461c00c".replace(" ", "") +
    "c029000100010000 0e100004c0000203".replace(" ", ""))
AAAA = bytes.fromhex(
    "123481800001000100000000076578616d706c65036f726700001c0001"
    "c00c001c000100000e10001020010db8000000000000000000000001")
MESSAGE = (b"From: Jo <jo@example.org>\r\nTo: ann@example.net\r\nSubject: hello\r\n"
           b"Content-Type: application/pkcs7-mime;\r\n name=smime.p7m\r\nX-Other: 1\r\n\r\n"
           b"body line\r\n.dot line\r\n")


def zlib_body(message):
    return b"--ZLIB--[%d]" % len(message) + base64.b64encode(zlib.compress(message))




def cms_bodies():
    """The DER of each CMS fixture of the relay's tests (the Base64 after the headers)."""
    folder = os.path.join(TOP, "..", "tests", "relay", "data", "cms")
    bodies = []
    for name in sorted(os.listdir(folder)):
        if name.endswith(".eml"):
            with open(os.path.join(folder, name), "rb") as f:
                bodies.append(f.read().replace(b"\r\n", b"\n").split(b"\n\n", 1)[1])
    return bodies


SEEDS = {
    "text": [
        b"\x00aGVsbG8gd29ybGQ=", b"\x00YQ", b"\x01a%20b%zz%4", b"\x02Jo Bloggs <jo@example.org>",
        b"\x02\"a\" b@c", b"\x03user=jo&password=a%26b+c&x", b"\x04123456", b"\x04-1",
        b"\x052026-12-13 00:20:00", b"\x052026-13-01 00:00:00:999",
        b"\x06myip\x00myip = 10.0.0.5 \r\nreceiveport=21111\r\n# note\r\n",
        b"\x07 user path = /srv/x = y", b"\x072007-03-01 10:00:00,SMTP,16,1,,,a",
    ],
    "request": [
        b"\x00/Logon\x00user=jo&back=%2Fx\x005\x00POST\x00\x00127.0.0.1\x00/cgi-bin/q.cgi\x00back\x00a=b&c",
        b"\x00/User\x00origurl=http://evil.example/\x000\x00GET\x00host\x00\x00/q.cgi\x00origurl\x00",
        b"\x01myip=10.0.0.5\r\nreceiveport=99999\r\nclientport=21110\r\nuserpath=/srv/\r\nmaxrequestbytes=10\r\n",
        b"\x00/Import\x00\x00999\x00POST\x00\x00\x00/q.cgi\x00multipart/form-data; boundary=\"b\"\x00csvfile\x00"
        b"--b\r\nContent-Disposition: form-data; name=\"step\"\r\n\r\ncheck\r\n--b\r\n"
        b"Content-Disposition: form-data; name=csvfile; filename=\"a.csv\"\r\n\r\na,b\r\n--b--\r\n",
    ],
    "import": [
        b"address,name,type,delivery\r\na@x.org,\"Bloggs, \"\"Jo\"\"\",Quorvel,\r\n",
        b"\xef\xbb\xbfType,Password,ADDRESS,delivery,name\n3,\" s \",a@x.org,,N\nb@x.org,,2,,\n",
        b"address,name,type,delivery\r\na@x.org,\"open,1,\r\n",
    ],
    "template": [
        b"\x00title=Hello\r\nresponse=a<br>b\r\n\x00<html><#title><p><#response x=1></p><#code></html>",
        b"\x00\x00<#security><#origurl><#fromtime><#xmin> <#unclosed",
        b"\x00logdata=1\x00<#logdata\t><#TrustedIP><#trustedmask><#>",
    ],
    "aci": [
        b"\x00mailbox=jo\r\npassword=x\r\nprivate=AAEC\r\n",
        b"\x00a=b\nc=d\rprivate=\x01\x01\r\n",
        b"\x01" + KVK,
        b"\x02" + b"10.0.0.5\r\n21110;21025\r\n;;\r\njo@example.org\r\n",
    ],
    "log_entry": [
        b"\x002007-03-01 10:00:00", b"\x002007-03-01 10:00:00:123",
        b"\x01" + b"2007-03-01 10:00:00,SMTP,16,1234567890,x,y,msg\n2007-03-01 10:00:01,SMTP,16,1,,,a",
        b"\x02" + b"2007-03-01 10:00:00,SMTP,16,1,,,a\n2007-03-01 10:00:00,POP,8,1,,,b\nnot a line",
    ],
    "audit": [
        b"\x00man\x00log\x002026-12-01\x00"
        b"2026-11-30 10:00:00\tmanager\th\tcreate\told@b.c\t+OK\t\n\x00"
        b"2026-12-01 12:30:05\tmanager\t10.0.0.1\tlogon\t\taccepted\t\t" + b"0" * 64 + b"\n",
        b"\x01\x00\x00\x00\x00"
        b"2026-12-01 12:30:05\t-\t-\trotate\t\tcontinued\tcontinues audit.log.1 after " + b"a" * 64 +
        b"\t" + b"b" * 64 + b"\n=x,\"y\"\tuser\n",
    ],
    "intake": [
        b"\x00--SERIALISE--{id-1}[12]data]more\r\nsecond line", b"\x00--SERIALISE--abc[x]",
        b"\x01" + zlib_body(MESSAGE), b"\x01--ZLIB--[99999999999]eJw=",
        b"\x02" + MESSAGE, b"\x02X-DIRORA\rline\n",
        b"\x03" + MESSAGE, b"\x03\r\n\r\nFrom: a\r\n continued\r\n\r\n",
    ],
    "dns": [
        b"\x00" + MX,
        b"\x00" + bytes.fromhex("23458180000100000000000005706c61696e076578616d706c65036f726700000f0001"),
        b"\x00" + bytes.fromhex("345681830001000000000000076d697373696e67076578616d706c65036f726700000f0001"),
        b"\x00" + MX_ADDITIONAL,
        b"\x01" + A_ALIAS,
        b"\x02" + AAAA,
    ],
    "smtp": [
        b"\x00220 hi\r\n250-one\r\n250 two\r\n",
        b"\x01220 mx ESMTP\r\n250-mx\r\n250 SIZE\r\n250 ok\r\n250 ok\r\n250 ok\r\n251 ok\r\n"
        b"354 go\r\n250 queued\r\n221 bye\r\n",
        b"\x03220 mx\r\n500 no\r\n250 helo\r\n250 ok\r\n550 refused\r\n",
    ],
    "cms": [b"\x00" + base64.b64decode(body) for body in cms_bodies()] + [
        b"\x01" + cms_bodies()[0],
        b"\x00" + bytes.fromhex("308006092a864886f70d010703a080300000000000"),
    ],
    "manager": [
        b"\x00+OK server ready\r\n+OK PDE4OTYuMTY5NzE0MTUyMUBleGFtcGxlLm9yZz4=\r\n+OK logged on\r\n"
        b"line one\r\n..dotted\r\n.\r\n+OK\r\n",
        b"\x01+OK ready\r\n+OK c2FsdA==\r\n+OK\r\n+OK 12\r\nmailbox=jo\r\n",
        b"\x01+OK ready\r\n-ERR no such account\r\n",
        b"\x02+OK ready\r\n+OK 3\r\nabc",
        b"\x03+OK ready\r\n+OK c2FsdA==\r\n+OK\r\n+OK 4 1024\r\n",
    ],
}


def main():
    for target, seeds in SEEDS.items():
        folder = os.path.join(TOP, "corpus", target)
        os.makedirs(folder, exist_ok=True)
        for n, seed in enumerate(seeds):
            with open(os.path.join(folder, "seed-%02d" % n), "wb") as f:
                f.write(seed)


if __name__ == "__main__":
    main()
