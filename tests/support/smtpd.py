#!/usr/bin/python3
"""A real SMTP server for the tests (aiosmtpd), on loopback.

Each message accepted is written to OUT/NNNN.eml (the data as received,
dot-stuffing undone) with OUT/NNNN.json beside it (envelope, TLS, login).
Modes: "starttls" (STARTTLS offered and required before mail), "tls"
(implicit TLS), "plain" (no TLS). AUTH PLAIN/LOGIN checks --user and
--password. Faults on request: refuse the sender or the recipient, or drop
the connection at MAIL, RCPT or after the data.

Prints "smtpd listening on PORT" to stderr once it accepts connections.
"""
import argparse
import asyncio
import json
import logging
import os
import socket
import ssl
import sys
import warnings

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

warnings.simplefilter("ignore")
# Nothing reads the child's stderr after start-up; keep it quiet.
logging.disable(logging.CRITICAL)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--out", required=True)
    p.add_argument("--mode", choices=["starttls", "tls", "plain"], required=True)
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--user", default="")
    p.add_argument("--password", default="")
    p.add_argument("--no-starttls", action="store_true")
    p.add_argument("--reject-sender", action="store_true")
    p.add_argument("--reject-recipient", action="store_true")
    p.add_argument("--drop-at", choices=["", "MAIL", "RCPT", "DATA"], default="")
    a = p.parse_args()

    ctx = None
    if a.mode != "plain":
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ctx.load_cert_chain(a.cert, a.key)

    counter = [0]

    def authenticator(server, session, envelope, mechanism, auth_data):
        good = (isinstance(auth_data, LoginPassword) and a.user != ""
                and auth_data.login == a.user.encode() and auth_data.password == a.password.encode())
        # handled=False: aiosmtpd then answers a failure itself (with True it stays silent).
        return AuthResult(success=good, handled=False, auth_data=auth_data.login.decode() if good else None)

    def drop(server):
        server.transport.abort()

    class Handler:
        async def handle_MAIL(self, server, session, envelope, address, mail_options):
            if a.drop_at == "MAIL":
                drop(server)
                return "421 closing"
            if a.reject_sender:
                return "550 5.7.1 sender refused"
            envelope.mail_from = address
            envelope.mail_options.extend(mail_options)
            return "250 OK"

        async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
            if a.drop_at == "RCPT":
                drop(server)
                return "421 closing"
            if a.reject_recipient:
                return "550 5.1.1 no such user"
            envelope.rcpt_tos.append(address)
            return "250 OK"

        async def handle_DATA(self, server, session, envelope):
            if a.drop_at == "DATA":
                drop(server)
                return "421 closing"
            counter[0] += 1
            base = os.path.join(a.out, "%04d" % counter[0])
            tls = session.ssl is not None or server.transport.get_extra_info("ssl_object") is not None
            meta = {
                "mailFrom": envelope.mail_from,
                "mailOptions": envelope.mail_options,
                "rcptTos": envelope.rcpt_tos,
                "tls": tls,
                "login": session.auth_data if session.authenticated else None,
                "helo": session.host_name,
            }
            with open(base + ".eml.tmp", "wb") as f:
                f.write(envelope.original_content)
            with open(base + ".json.tmp", "w") as f:
                json.dump(meta, f)
            os.rename(base + ".json.tmp", base + ".json")
            os.rename(base + ".eml.tmp", base + ".eml")  # the .eml last: its presence means complete
            return "250 2.0.0 queued"

    handler = Handler()
    use_starttls = a.mode == "starttls" and not a.no_starttls

    def factory():
        return SMTP(handler,
                    hostname="smtpd.test",
                    tls_context=ctx if use_starttls else None,
                    require_starttls=use_starttls,
                    enable_SMTPUTF8=True,
                    authenticator=authenticator,
                    auth_required=False,
                    auth_require_tls=a.mode == "starttls")

    family = socket.AF_INET6 if ":" in a.host else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind((a.host, 0))
    sock.listen(16)
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    server = loop.run_until_complete(
        loop.create_server(factory, sock=sock, ssl=ctx if a.mode == "tls" else None))
    print("smtpd listening on %d" % sock.getsockname()[1], file=sys.stderr, flush=True)
    try:
        loop.run_forever()
    finally:
        server.close()


if __name__ == "__main__":
    main()
