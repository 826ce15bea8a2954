"""A test harness program driven line by line: one command on standard input,
one JSON line back on standard output. Its standard error is kept in a file
for the test to read."""
import json
import subprocess
import tempfile


class HarnessProcess:
    def __init__(self, argv, env=None):
        self.log = tempfile.TemporaryFile(mode="w+")
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.log,
                                     text=True, env=env)

    def read_line(self):
        return self.proc.stdout.readline()

    def cmd(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        return json.loads(self.read_line())

    def stderr(self):
        self.log.seek(0)
        return self.log.read()

    def close(self):
        """Closes standard input (the harness then shuts down) and returns the exit status."""
        try:
            self.proc.stdin.close()
        except BrokenPipeError:
            pass  # already gone
        rc = self.proc.wait(timeout=60)
        self.proc.stdout.close()
        self.log.close()
        return rc
