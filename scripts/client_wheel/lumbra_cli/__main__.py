import sys

from lumbra_cli import __version__


def main():
    print("lumbra " + __version__)
    return 0


if __name__ == "__main__":
    sys.exit(main())
