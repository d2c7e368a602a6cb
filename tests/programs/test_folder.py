"""A program of the build copied with its folder's files into a folder whose
name has a space, an apostrophe and letters beyond ASCII. It runs from there
through the build's runner, that path in its environment and as its argument.
The program sees both the same, byte for byte.

Configured by runner.py's settings.
"""
import os
import shutil
import tempfile

from harness import runner
from harness import target


class Folder(runner.ProgramCase):
    def test_runs_from_a_folder_named_in_its_environment(self):
        with tempfile.TemporaryDirectory() as scratch:
            folder = os.path.join(scratch, runner.AWKWARD_FOLDER)
            shutil.copytree(os.path.dirname(self.program), folder)
            program = os.path.join(folder, os.path.basename(self.program))
            done = runner.run(program, under=self.command, env={"KO_TEXT": folder}, cwd=folder,
                              args=[folder])
        self.assertEqual(done, runner.Run(0, f"same{target.EOL}".encode()), repr(done))


if __name__ == "__main__":
    runner.main()
