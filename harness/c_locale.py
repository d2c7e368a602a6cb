"""The environment of a tool whose output is read (a disassembler, a
compiler's messages, sha256sum's verdicts): the C locale, whose messages and
field names are the ones the readers match, in whatever language the user
reads."""
import os


def environment(**extra):
    """The process's environment in the C locale, with `extra` added."""
    return dict(os.environ, LC_ALL="C", **extra)
