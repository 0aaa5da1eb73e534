import os
import sys

from lumbra_cli import __version__

# Only the version is real: the install scripts check it. Any other command
# would otherwise look like it worked while doing nothing, so it says what
# this is and where the real interface is, and fails.
NO_CLIENT = """\
lumbra {version}: this server build carries no command-line client, only a stand-in that reports its version.
Nothing was uploaded, downloaded or changed. Use the server's HTTP API instead, as its documents describe{where}:
  {server}/SKILL.md               upload, download and site publishing
  {server}/api/upload/docs        resume, cancel, checksums and sequential uploads
  {server}/api/upload/queue-docs  private file queues
"""


def main(argv=None):
    args = sys.argv[1:] if argv is None else argv
    if args == ["--version"]:
        print("lumbra " + __version__)
        return 0
    server = os.environ.get("LUMBRA_SERVER", "").strip().rstrip("/")
    where = "" if server else " (on your Lumbra server)"
    sys.stderr.write(NO_CLIENT.format(version=__version__, server=server, where=where))
    return 1


if __name__ == "__main__":
    sys.exit(main())
