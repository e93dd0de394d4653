"""The web-server snippets the package installs are the ones the documents
show, and their body limits agree with the program's "maxrequestbytes".

usage: snippets_test.py SOURCE_DIR
"""
import pathlib
import re
import sys
import unittest

TOP = pathlib.Path(sys.argv.pop(1) if len(sys.argv) > 1 else ".")
SNIPPETS = sorted((TOP / "install/web").iterdir())


def documented_blocks(document):
    """{file named by a "<!-- snippet: FILE -->" marker: the fenced block after it}"""
    text = (TOP / document).read_text()
    pattern = re.compile(r"<!-- snippet: (\S+) -->\n```[a-z]*\n(.*?)```\n", re.S)
    return {name: block for name, block in pattern.findall(text)}


def max_request_bytes():
    table = (TOP / "src/frame/settings_table.h").read_text()
    row = re.search(r'\.name = "maxrequestbytes",.*?\.fallback = "(\d+)"', table, re.S)
    return int(row.group(1))


class Snippets(unittest.TestCase):
    def test_the_documents_show_each_snippet_whole(self):
        blocks = documented_blocks("docs/deploying.md")
        for path in SNIPPETS:
            name = str(path.relative_to(TOP))
            with self.subTest(name):
                self.assertIn(name, blocks, "docs/deploying.md does not show it")
                self.assertEqual(blocks[name], path.read_text())
        self.assertEqual(len(blocks), len(SNIPPETS))

    def test_body_limits_are_max_request_bytes(self):
        want = max_request_bytes()
        limits = {
            "apache.conf": (r"^\s*LimitRequestBody (\d+)$", 1),
            "nginx.conf": (r"^\s*client_max_body_size (\d+)m;$", 1 << 20),
            "lighttpd.conf": (r"^server\.max-request-size = (\d+)$", 1 << 10),
        }
        for name, (pattern, unit) in limits.items():
            with self.subTest(name):
                text = (TOP / "install/web" / name).read_text()
                found = re.findall(pattern, text, re.M)
                self.assertEqual(len(found), 1, "one limit")
                self.assertEqual(int(found[0]) * unit, want)

    def test_apache_comments_stand_on_lines_of_their_own(self):
        # Apache refuses a comment after a directive ("apache2 -t" fails).
        for number, line in enumerate((TOP / "install/web/apache.conf").read_text().splitlines(), 1):
            with self.subTest(number):
                self.assertTrue(line.lstrip().startswith("#") or "#" not in line, line)

    def test_nginx_snippet_goes_into_the_server_that_answers(self):
        # A server block of its own on port 80 gets no request while
        # Debian's default site answers every host.
        text = (TOP / "install/web/nginx.conf").read_text()
        self.assertNotRegex(text, r"(?m)^\s*(server\s*\{|listen\s)")
        self.assertIn("include snippets/quorvel.conf;", (TOP / "docs/deploying.md").read_text())

    def test_fcgiwrap_is_told_to_run_several_workers(self):
        # fcgiwrap's default, one worker, holds every request behind a relay
        # delivery that waits on a mail server.
        self.assertRegex((TOP / "docs/deploying.md").read_text(), r'DAEMON_OPTS="-f -c [2-9]')

    def test_the_readme_shows_no_configuration_of_its_own(self):
        readme = (TOP / "README.md").read_text()
        for directive in ("cgi.assign", "ScriptAlias", "fastcgi_pass", "document-root", "root /"):
            self.assertNotIn(directive, readme)
        self.assertIn("docs/deploying.md", readme)


if __name__ == "__main__":
    unittest.main()
