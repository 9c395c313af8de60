"""The license server's administration commands on PostgreSQL, in a
throwaway cluster: the administrator's day of license_server_admin_cases.py."""

import unittest

from license_server import temporary_folder
from license_server_admin_cases import AdminCases
from postgres_cluster import cluster


class PostgresAdminTest(AdminCases, unittest.TestCase):
    def new_database(self):
        return cluster().new_database()

    def key_file(self):
        return temporary_folder() / "server.key"

    def test_backup_points_to_the_postgresql_tools(self):
        status, out, err = self.admin("backup", "--to", str(temporary_folder() / "copy.db"))
        self.assertEqual((status, out), (2, ""))
        self.assertEqual(err, "kelmo-license-server: backup copies SQLite databases; a PostgreSQL database is "
                              "copied with pg_dump (see server/README.md)\n")


if __name__ == "__main__":
    unittest.main()
