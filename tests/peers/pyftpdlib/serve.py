#!/usr/bin/python3
"""pyftpdlib test peer (run by start.sh with Debian's /usr/bin/python3).

serve.py --port P --dir D --user U --password W --pasv LO-HI
         [--tls explicit|implicit --cert C --key K [--tls-required]]

Serves D to U/W (full rights) and to anonymous (read only) on 127.0.0.1:P in
the foreground until SIGTERM.
"""
import argparse
import logging
import signal
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer

BANNER = "pyftpdlib test peer ready"


def tls_handlers(implicit):
    from pyftpdlib.handlers import TLS_DTPHandler, TLS_FTPHandler

    class DTPHandler(TLS_DTPHandler):
        # pyftpdlib 1.5.7, issue #604 (fixed upstream by PR #612): curl >= 7.87
        # starts the data connection's TLS handshake before it sends RETR or
        # LIST. DTPHandler.readable() took that early ClientHello for a
        # disconnect and closed the connection (RST; curl: "(13) Bad PASV/EPSV
        # response: 200"). While the handshake is pending the channel must read.
        def readable(self):
            if self._ssl_accepting:
                return True
            return super().readable()

    class Handler(TLS_FTPHandler):
        dtp_handler = DTPHandler

    if not implicit:
        return Handler

    class ImplicitHandler(Handler):
        # Implicit FTPS: TLS from the first byte; the 220 greeting is sent
        # once the handshake is done.
        _greeted = False

        def handle(self):
            self.secure_connection(self.ssl_context)

        def handle_ssl_established(self):
            if not self._greeted:
                self._greeted = True
                super().handle()

    return ImplicitHandler


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--dir", required=True)
    ap.add_argument("--user", required=True)
    ap.add_argument("--password", required=True)
    ap.add_argument("--pasv", required=True, help="LO-HI")
    ap.add_argument("--tls", choices=["explicit", "implicit"])
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--tls-required", action="store_true")
    a = ap.parse_args()

    logging.basicConfig(level=logging.INFO, stream=sys.stderr,
                        format="%(asctime)s %(message)s")

    authorizer = DummyAuthorizer()
    authorizer.add_user(a.user, a.password, a.dir, perm="elradfmwMT")
    authorizer.add_anonymous(a.dir)

    if a.tls:
        handler = tls_handlers(a.tls == "implicit")
        handler.certfile = a.cert
        handler.keyfile = a.key
        handler.tls_control_required = a.tls_required
        handler.tls_data_required = a.tls_required
    else:
        handler = FTPHandler
    handler.authorizer = authorizer
    handler.banner = BANNER
    lo, hi = (int(x) for x in a.pasv.split("-"))
    handler.passive_ports = range(lo, hi + 1)

    server = FTPServer(("127.0.0.1", a.port), handler)
    signal.signal(signal.SIGTERM, lambda *_: server.close_all() or sys.exit(0))
    server.serve_forever()


if __name__ == "__main__":
    main()
