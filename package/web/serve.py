#!/usr/bin/env python3
"""Serves this folder on 127.0.0.1 with the two headers that make its page
cross-origin isolated, which its threads need (a page without them has no
SharedArrayBuffer), and prints the address to open. Ends on Ctrl+C.

Usage: python3 serve.py [PORT]   (default 8000; 0 picks a free one)
"""
import functools
import http.server
import os
import sys

HEADERS = {"Cross-Origin-Opener-Policy": "same-origin",
           "Cross-Origin-Embedder-Policy": "require-corp",
           "Cache-Control": "no-store"}


class Handler(http.server.SimpleHTTPRequestHandler):
    extensions_map = {**http.server.SimpleHTTPRequestHandler.extensions_map,
                      ".wasm": "application/wasm", ".js": "text/javascript"}

    def end_headers(self):
        for name, value in HEADERS.items():
            self.send_header(name, value)
        super().end_headers()

    def log_message(self, format, *args):
        pass


def main():
    port = sys.argv[1] if sys.argv[1:] else "8000"
    if len(sys.argv) > 2 or not (port.isascii() and port.isdigit() and int(port) <= 65535):
        raise SystemExit(__doc__)
    port = int(port)
    folder = os.path.dirname(os.path.abspath(__file__))
    handler = functools.partial(Handler, directory=folder)
    try:
        server = http.server.ThreadingHTTPServer(("127.0.0.1", port), handler)
    except OSError as error:
        raise SystemExit(f"cannot serve on 127.0.0.1:{port}: {error.strerror} "
                         "(python3 serve.py 0 picks a free port)")
    with server:
        host, port = server.server_address[:2]
        print(f"Open http://{host}:{port}/ in a browser (Ctrl+C ends the server).", flush=True)
        try:
            server.serve_forever()
        except KeyboardInterrupt:
            pass


if __name__ == "__main__":
    main()
