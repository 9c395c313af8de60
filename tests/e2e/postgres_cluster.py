"""A throwaway PostgreSQL cluster for the tests: initdb and pg_ctl run as the
`postgres` user in a temporary folder, listening on 127.0.0.1 at a free port
(no Unix socket), removed at exit, and by a watchdog process when the test
process dies without reaching its exit (killed on a timeout, for one).
Missing PostgreSQL binaries are an error, never a skipped test:
scripts/setup installs the `postgresql` package."""

import atexit
import glob
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from license_server import TIMEOUT, free_port


def _binaries() -> Path:
    found = sorted(glob.glob("/usr/lib/postgresql/*/bin/initdb"))
    if not found:
        raise RuntimeError("PostgreSQL is not installed (no /usr/lib/postgresql/*/bin/initdb); "
                           "scripts/setup installs the postgresql package")
    return Path(found[-1]).parent


def _as_postgres(args, **kwargs):
    command = list(map(str, args))
    if os.geteuid() == 0:
        command = ["runuser", "-u", "postgres", "--", *command]
    return subprocess.run(command, capture_output=True, timeout=kwargs.pop("timeout", 60), **kwargs)


def _stop(bin_dir: Path, data: Path):
    _as_postgres([bin_dir / "pg_ctl", "-D", data, "-m", "immediate", "-w", "stop"])


class PostgresCluster:
    def __init__(self):
        self.bin = _binaries()
        self.folder = Path(tempfile.mkdtemp(prefix="kelmo-pg-"))
        self.data = self.folder / "data"
        self.port = free_port()
        if os.geteuid() == 0:
            shutil.chown(self.folder, "postgres", "postgres")
        self.started = False
        atexit.register(self.remove)
        # This file run as the watchdog (below), in a session of its own, so
        # that a kill of the test's process group does not take it along.
        self._watchdog = subprocess.Popen(
            [sys.executable, __file__, str(self.bin), str(self.data), str(self.folder)],
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        result = _as_postgres([self.bin / "initdb", "-D", self.data, "-U", "postgres", "--auth=trust",
                               "-E", "UTF8", "--locale=C", "--no-sync"])
        if result.returncode != 0:
            raise RuntimeError(f"initdb failed: {result.stderr.decode()}")
        options = (f"-c listen_addresses=127.0.0.1 -c port={self.port} -c unix_socket_directories='' "
                   "-c fsync=off -c max_connections=200")
        result = _as_postgres([self.bin / "pg_ctl", "-D", self.data, "-l", self.folder / "postgres.log",
                               "-o", options, "-w", "-t", "30", "start"])
        if result.returncode != 0:
            log = (self.folder / "postgres.log").read_text(errors="replace") if (
                self.folder / "postgres.log").exists() else ""
            raise RuntimeError(f"pg_ctl start failed: {result.stderr.decode()} {log}")
        self.started = True
        self._count = 0

    def url(self, database: str) -> str:
        return f"postgresql://postgres@127.0.0.1:{self.port}/{database}"

    def new_database(self) -> str:
        self._count += 1
        name = f"kelmo_{self._count}"
        self.sql("postgres", f"CREATE DATABASE {name}")
        return self.url(name)

    def sql(self, database: str, statement: str) -> str:
        """Runs one statement with psql; its unaligned output."""
        result = subprocess.run(["psql", "-X", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-h", "127.0.0.1",
                                 "-p", str(self.port), "-U", "postgres", "-d", database, "-c", statement],
                                capture_output=True, timeout=TIMEOUT)
        if result.returncode != 0:
            raise RuntimeError(f"psql failed: {result.stderr.decode()}")
        return result.stdout.decode()

    def stop(self):
        if self.started:
            _stop(self.bin, self.data)
            self.started = False

    def remove(self):
        self.stop()
        shutil.rmtree(self.folder, ignore_errors=True)
        self._watchdog.stdin.close()
        self._watchdog.wait(timeout=TIMEOUT)


_cluster = None


def cluster() -> PostgresCluster:
    """One cluster per test process, started on first use."""
    global _cluster
    if _cluster is None:
        _cluster = PostgresCluster()
    return _cluster


def database_name(url: str) -> str:
    return url.rsplit("/", 1)[1]


if __name__ == "__main__":
    # The watchdog: its standard input ends when the process that started the
    # cluster ends, however it ends; then, unless a normal exit removed the
    # folder already, it stops the cluster and removes its folder. pg_ctl
    # daemonizes the server, so nothing else would stop it.
    sys.stdin.buffer.read()
    if Path(sys.argv[3]).exists():
        _stop(Path(sys.argv[1]), Path(sys.argv[2]))
        shutil.rmtree(sys.argv[3], ignore_errors=True)
