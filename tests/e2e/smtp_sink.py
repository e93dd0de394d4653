"""SMTP sink for the relay's end-to-end test: saves every message it accepts
as a numbered file in a folder; refuses recipients whose local part starts
with "refuse". Runs until killed.

usage: smtp_sink.py HOST PORT FOLDER
"""
import asyncio
import os
import signal
import sys

from aiosmtpd.controller import Controller


class Saver:
    def __init__(self, folder):
        self.folder = folder
        self.count = 0

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.lower().startswith("refuse"):
            return "550 5.1.1 mailbox unavailable"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        name = os.path.join(self.folder, "%03d.eml" % self.count)
        with open(name + ".tmp", "wb") as out:
            out.write(envelope.original_content)
        with open(name + ".env", "w") as out:
            out.write("%s\n%s\n" % (envelope.mail_from, ",".join(envelope.rcpt_tos)))
        os.rename(name + ".tmp", name)
        return "250 Message accepted for delivery"


def main():
    host, port, folder = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    controller = Controller(Saver(folder), hostname=host, port=port)
    controller.start()
    print("ready", flush=True)
    signal.sigwait({signal.SIGTERM, signal.SIGINT})
    controller.stop()


if __name__ == "__main__":
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM, signal.SIGINT})
    main()
