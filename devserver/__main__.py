"""python -m devserver --port 0 --db FILE: serves on 127.0.0.1, prints its URL, stops on SIGTERM."""
import argparse
import os
import secrets
import signal
import sys
import threading

from devserver.server import DevServer


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python -m devserver", description=__doc__)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=8720, help="0 picks a free port")
    parser.add_argument("--db", required=True, help="the SQLite file that holds the state")
    parser.add_argument("--api-key", action="append",
                        help="an accepted API key (repeatable); default: $ZELTO_DEV_API_KEY, else a new one")
    parser.add_argument("--token-ttl", type=float, default=3600.0, help="session token lifetime in seconds")
    parser.add_argument("--page-size", type=int, default=50, help="events per page")
    args = parser.parse_args(argv)

    api_keys = args.api_key or [os.environ.get("ZELTO_DEV_API_KEY") or secrets.token_hex(16)]
    server = DevServer((args.host, args.port), args.db, api_keys, token_ttl=args.token_ttl,
                       page_size=args.page_size)
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    print(server.url, flush=True)
    if not args.api_key and not os.environ.get("ZELTO_DEV_API_KEY"):
        print("api key: %s" % api_keys[0], flush=True)
    stop.wait()
    server.shutdown()
    server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
