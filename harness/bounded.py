"""A command run to its end or to a time limit, in a process group of its own.
Every process it starts ends with it: a build's compilers, a checker's
workers, what a shell step leaves in the background.
"""
import contextlib
import os
import signal
import subprocess

# Seconds the output may stay open once the group is killed: a process that
# left the group can still hold it.
KILLED_LIMIT = 10


def kill_group(pid):
    """Kills every process still in the group that `pid` leads."""
    with contextlib.suppress(ProcessLookupError):
        os.killpg(pid, signal.SIGKILL)


def run(command, limit, **options):
    """The command's status and its output, standard error included; options
    go to Popen (env, cwd, text). Past `limit` seconds it raises
    subprocess.TimeoutExpired. Either way its whole group is killed."""
    with subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, start_new_session=True, **options) as proc:
        try:
            out, _ = proc.communicate(timeout=limit)
        except subprocess.TimeoutExpired:
            kill_group(proc.pid)
            with contextlib.suppress(subprocess.TimeoutExpired):
                proc.communicate(timeout=KILLED_LIMIT)
            raise
        finally:
            kill_group(proc.pid)
    return proc.returncode, out
