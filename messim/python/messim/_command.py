"""The `messim` command: the package's binary, run in this process's place."""

import os
import sys

from messim.server import binary


def main():
    program = str(binary())
    os.execv(program, ["messim", *sys.argv[1:]])
