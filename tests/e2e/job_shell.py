"""A minimal job-control shell for the password prompt tests: runs one command
as the foreground job, in a process group of its own, on the controlling
terminal that is its standard input. A job alone in an orphaned process group
is never stopped by the kernel, so a test of Ctrl-Z needs a shell like this.

    job_shell.py CONTROL_FD REPORT_FD EXECUTABLE ARGV0 [ARG...]

Reports one line per event on REPORT_FD: "started PID", "stopped SIGNAL",
"exited STATUS" or "killed SIGNAL". After "stopped" it takes the terminal back
and waits for a line on CONTROL_FD; "fg" gives the terminal to the job again
and continues it, as a shell's fg does."""

import os
import signal
import sys


def main() -> int:
    control, report, executable, *argv = sys.argv[1:]
    control, report = int(control), int(report)
    terminal = 0
    # A shell gives the terminal away and takes it back from the background.
    signal.signal(signal.SIGTTOU, signal.SIG_IGN)
    pid = os.fork()
    if pid == 0:
        os.setpgid(0, 0)
        os.tcsetpgrp(terminal, os.getpid())
        signal.signal(signal.SIGTTOU, signal.SIG_DFL)
        os.close(control)
        os.close(report)
        os.execv(executable, argv)
    try:
        os.setpgid(pid, pid)
    except PermissionError:
        pass  # the child has already done so and run exec
    os.tcsetpgrp(terminal, pid)
    commands = os.fdopen(control, "r")

    def say(line: str) -> None:
        os.write(report, (line + "\n").encode())

    say(f"started {pid}")
    while True:
        _, status = os.waitpid(pid, os.WUNTRACED)
        if os.WIFSTOPPED(status):
            os.tcsetpgrp(terminal, os.getpgrp())
            say(f"stopped {os.WSTOPSIG(status)}")
            if commands.readline().strip() != "fg":
                os.killpg(pid, signal.SIGKILL)
                continue
            os.tcsetpgrp(terminal, pid)
            os.killpg(pid, signal.SIGCONT)
        elif os.WIFSIGNALED(status):
            say(f"killed {os.WTERMSIG(status)}")
            return 1
        else:
            say(f"exited {os.WEXITSTATUS(status)}")
            return 0


if __name__ == "__main__":
    sys.exit(main())
