"""The PostgreSQL store against a real server (see ``postgres_server.py``):
what the readers print is what they print for SQLite, many processes write
one store at once, a restart of the server costs nothing or is counted, and
a store that cannot be used is refused before anything runs, without its
password ever being printed."""
import json
import os
import re
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from tarnwick_collector.channels import subprocess_channel
from tarnwick_collector.store import location, postgres_store, sqlite_store

SRC = os.path.dirname(os.path.dirname(os.path.abspath(sqlite_store.__file__)))
SRC = os.path.dirname(SRC)

PROGRAM = """
    import json, os, sys

    class Account:
        def __init__(self, owner, balance=0.0):
            self.owner = owner
            self.balance = balance

        def deposit(self, amount):
            self.balance += amount
            return self.balance

    def parse(text):
        return json.loads(text)

    def fails(x):
        raise ValueError(f"bad {x}")

    def main(calls):
        account = Account("ann")
        for i in range(calls):
            account.deposit(i)
            parse('{"n": [%d, "x" ]}' % i)
        try:
            fails(calls)
        except ValueError:
            pass

    open("ran", "w").close()
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 5)
    if len(sys.argv) > 2:  # a forked child records too
        pid = os.fork()
        if pid == 0:
            main(int(sys.argv[2]))
            os._exit(0)
        os.waitpid(pid, 0)
"""


def tarnwick(*args, cwd, env=None):
    run_env = dict(os.environ, PYTHONPATH=SRC, **(env or {}))
    return subprocess.run([sys.executable, "-m", "tarnwick_collector", *args], cwd=cwd,
                          capture_output=True, text=True, env=run_env, timeout=300)


@pytest.fixture
def app(tmp_path):
    (tmp_path / "app.py").write_text(textwrap.dedent(PROGRAM))
    return tmp_path


def _same_run(text, run):
    """``text`` with what differs between two recordings of one program
    (the run id, times, process ids) put as X."""
    text = text.replace(run, "RUN")
    text = re.sub(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}", "TIME", text)
    return text


def _json_calls(text):
    return [{k: v for k, v in call.items() if k not in ("received", "run")}
            for call in json.loads(text)["calls"]]


READERS = [("show",), ("show", "--json"), ("show", "--function", "deposit", "--limit", "3"),
           ("stats",), ("stats", "--json"), ("stats", "--function", "Account")]


@pytest.mark.recording
def test_show_and_stats_print_the_same_from_either_store(app, pg_url):
    sqlite_path = str(app / "records.sqlite3")
    for store in (sqlite_path, pg_url):
        done = tarnwick("record", "--store", store, "app.py", "7", cwd=app)
        assert done.returncode == 0, done.stderr
    outputs = {}
    for store in (sqlite_path, pg_url):
        run = json.loads(tarnwick("stats", "--json", "--store", store, cwd=app).stdout)["run"]
        for reader in READERS:
            done = tarnwick(*reader, "--store", store, cwd=app)
            assert done.returncode == 0, done.stderr
            if reader == ("show", "--json"):
                outputs[store, reader] = _json_calls(done.stdout)
            elif reader == ("stats", "--json"):
                stats = json.loads(_same_run(done.stdout, run))
                stats["processes"] = [dict(p, pid="PID") for p in stats["processes"]]
                outputs[store, reader] = stats
            else:
                outputs[store, reader] = _same_run(done.stdout, run)
    for reader in READERS:
        assert outputs[sqlite_path, reader] == outputs[pg_url, reader], reader
    assert "7  __main__.parse" in outputs[pg_url, ("stats",)]
    assert len(outputs[pg_url, ("show", "--json")]) == 17  # main, __init__, 7 deposit, 7 parse, fails
    # generate-tests writes the same tests from either
    for store, out in ((sqlite_path, "gen_sqlite"), (pg_url, "gen_pg")):
        done = tarnwick("generate-tests", "--store", store, "--out", out, cwd=app)
        assert done.returncode == 0, done.stderr
    files = sorted(p.name for p in (app / "gen_sqlite").rglob("*.py"))
    assert files and files == sorted(p.name for p in (app / "gen_pg").rglob("*.py"))
    for name in files:
        assert (app / "gen_sqlite" / name).read_text() == (app / "gen_pg" / name).read_text()


@pytest.mark.recording
def test_four_recordings_at_once_store_every_message(app, pg_url):
    procs = [subprocess.Popen(
        [sys.executable, "-m", "tarnwick_collector", "record", "--store", pg_url,
         "app.py", "150", "40"], cwd=app, env=dict(os.environ, PYTHONPATH=SRC),
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for _ in range(4)]
    for proc in procs:
        out, err = proc.communicate(timeout=300)
        assert proc.returncode == 0, err
        assert "missing" not in err and "lost" not in err, err
    conn = postgres_store.open_for_reading(pg_url)
    try:
        roots = [s for s in sqlite_store.selected_runs(conn, None)
                 if sqlite_store.fork_parent(s, set(sqlite_store.selected_runs(conn, None)))
                 is None]
        assert len(roots) == 4
        # per recording: main, __init__, 2 * 150 and fails in the parent,
        # and 2 * 40 + 3 in its child
        for root in roots:
            assert sqlite_store.count_data_rows(
                conn, sqlite_store.Recording(root)) == 303 + 83
        runs = sqlite_store.channel_runs(conn, None)
        assert len(runs) == 16  # 4 recordings and their children, 2 channels each
        for item in runs:
            assert item["reported"] and item["sent"] == item["stored"] > 0, item
            assert item["stored"] == sqlite_store.count_stored(
                conn, item["channel"], item["session"])
        processes = sqlite_store.process_counts(conn, None)
        assert len(processes) == 8
        assert {p["host"] for p in processes} == {sqlite_store.host_name()}
        assert sum(p["calls"] for p in processes) == 4 * 386
    finally:
        conn.close()
    stats = tarnwick("stats", "--store", pg_url, "--run", "all", cwd=app).stdout
    assert "Runs by host and process:" in stats


def _messages(n, start=0):
    """Messages as the data channel gets them (undecodable ones are stored
    all the same: only their number matters here)."""
    return [b"message %06d " % i + b"x" * 200 for i in range(start, start + n)]


def test_a_restart_of_the_server_mid_run_loses_nothing(postgres_server, pg_url, tmp_path,
                                                       monkeypatch):
    monkeypatch.chdir(tmp_path)  # where the receivers' log goes
    data, metrics = subprocess_channel.open_channels(store=pg_url, report=None)
    sent = threading.Event()

    def send():
        for i, message in enumerate(_messages(6000)):
            data.send_message(message)
            if i % 10 == 0:
                time.sleep(0.005)  # a steady stream, ~2,000 messages a second
        sent.set()

    sender = threading.Thread(target=send)
    try:
        sender.start()
        time.sleep(1.0)
        postgres_server.restart()  # while the receiver writes
        assert not sent.is_set()
        sender.join()
    finally:
        reports = subprocess_channel.close_channels(data, metrics)
    report = reports[0]
    assert report.sent == 6000
    assert report.stored == 6000, report.summary()
    assert report.restarts == 0  # the same receivers, connected again
    conn = postgres_store.open_for_reading(pg_url)
    try:
        messages = sqlite_store.data_messages(conn, data.session)
    finally:
        conn.close()
    assert sorted(messages) == sorted(_messages(6000))


def test_a_batch_the_server_committed_as_the_connection_broke_is_not_written_twice(pg_url):
    import contextlib

    import psycopg

    conn = postgres_store.open_for_writing(pg_url)
    postgres_store.record_session(conn, "r", "cmd", None)
    broken = []

    def commit_then_break(raw):
        real = raw.transaction

        @contextlib.contextmanager
        def transaction():
            with real():
                yield
            # committed; the answer is lost with the connection
            raw.close()
            broken.append(True)
            raise psycopg.OperationalError("server closed the connection unexpectedly")

        raw.transaction = transaction

    messages = [b"call %d " % i + b"x" * 292 for i in range(10)]
    rows = [("r", 1.0 + i, "m.f", "m", len(m), None, m) for i, m in enumerate(messages)]
    metrics = [("r", 1.0, "collection_try", "Counter", "{}", 10, None, b"m")] * 3 + \
              [("r", 1.0, "external_functions", "Counter", "{}", 10, None, b"e")] * 2
    try:
        commit_then_break(conn.raw)
        postgres_store.insert_data_rows(conn, rows)
        commit_then_break(conn.raw)
        postgres_store.insert_metric_rows(conn, metrics)
        assert len(broken) == 2
        postgres_store.insert_data_rows(conn, rows[:1])  # connected again
        assert sqlite_store.count_stored(conn, "data", "r") == 11
        assert sqlite_store.count_stored(conn, "metrics", "r") == 5
        assert sqlite_store.metric_counts(conn, "r") == [
            ("collection_try", "Counter", 3), ("external_functions", "Counter", 2)]
        assert sorted(sqlite_store.data_messages(conn, "r")) == sorted(
            [row[-1] for row in rows] + [rows[0][-1]])
    finally:
        conn.close()


def test_what_a_server_gone_for_good_keeps_is_counted_with_its_reason(
        postgres_server, pg_url, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    data, metrics = subprocess_channel.open_channels(store=pg_url, report=None)
    try:
        for message in _messages(300):
            data.send_message(message)
        time.sleep(1.0)
        postgres_server.stop()
        for message in _messages(300, 300):
            data.send_message(message)
        reports = subprocess_channel.close_channels(data, metrics)
    finally:
        postgres_server.start()
    report = reports[0]
    assert report.sent == 600
    assert report.unstored >= 300
    assert report.unstored + report.stored <= report.sent
    assert "server" in (report.unstored_reason or ""), report.unstored_reason
    assert "store unreadable after the run" in (report.note or "")
    assert postgres_server_password() not in report.summary()
    with open(location.log_path(pg_url)) as fh:
        log = fh.read()
    assert "gave up storing" in log and "tarnwick:***@" in log
    assert postgres_server_password() not in log


def postgres_server_password():
    import postgres_server as pg

    return pg.PASSWORD


def test_a_store_that_cannot_be_used_is_refused_before_the_program_runs(
        postgres_server, app, monkeypatch):
    monkeypatch.chdir(app)
    bad = [postgres_server.url(password="not-the-password-123"),
           postgres_server.url(password="not-the-password-123", tcp=True),
           # nothing listens there
           f"postgresql://tarnwick:{postgres_server_password()}@127.0.0.1:1/postgres"]
    for url in bad:
        done = tarnwick("record", "--store", url, "app.py", cwd=app)
        assert done.returncode != 0
        assert not (app / "ran").exists()
        assert done.stdout == ""
        [line] = done.stderr.splitlines()
        assert line.startswith("tarnwick: error: cannot connect to store postgresql://"), line
        assert "not-the-password-123" not in line and postgres_server_password() not in line
        assert ("password authentication failed" in line) == (":1/" not in url)
        # the API: an error, and no channel left behind
        before = len(_children())
        with pytest.raises(sqlite_store.StoreError) as caught:
            subprocess_channel.open_channels(store=url, report=None)
        assert "not-the-password-123" not in str(caught.value)
        assert len(_children()) == before
    # readers say so the same way
    done = tarnwick("stats", "--store", bad[0], cwd=app)
    assert done.returncode != 0 and "password authentication failed" in done.stderr


def _children():
    try:
        with open(f"/proc/{os.getpid()}/task/{os.getpid()}/children") as fh:
            return fh.read().split()
    except OSError:
        return []


def test_without_the_driver_a_database_store_is_refused_before_the_program_runs(
        tmp_path, monkeypatch):
    (tmp_path / "app.py").write_text("open('ran', 'w').close()\n")
    url = "postgresql://someone:hunter2hunter2@db.invalid/records"
    # the import of psycopg fails as where it is not installed
    code = ("import sys; sys.modules['psycopg'] = None\n"
            "from tarnwick_collector.cli import main\n"
            f"sys.exit(main(['record', '--store', {url!r}, 'app.py']))\n")
    done = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True,
                          text=True, env=dict(os.environ, PYTHONPATH=SRC), timeout=120)
    assert done.returncode != 0
    assert done.stderr.splitlines() == [
        "tarnwick: error: a PostgreSQL store needs the psycopg driver: "
        "pip install 'tarnwick_collector[postgres]'"]
    assert not (tmp_path / "ran").exists()
    monkeypatch.setitem(sys.modules, "psycopg", None)
    with pytest.raises(sqlite_store.StoreError, match="needs the psycopg driver"):
        subprocess_channel.open_channels(store=url, report=None)


def test_a_store_of_a_newer_schema_is_refused(pg_url, app):
    postgres_store.open_for_writing(pg_url).close()
    import psycopg

    with psycopg.connect(pg_url, autocommit=True) as conn:
        conn.execute("UPDATE tarnwick.schema_info SET version = %s",
                     (postgres_store.SCHEMA_VERSION + 1,))
    newer = f"was written by a newer version (schema {postgres_store.SCHEMA_VERSION + 1})"
    for opener in (postgres_store.open_for_writing, postgres_store.open_for_reading,
                   postgres_store.check_store_writable):
        with pytest.raises(sqlite_store.StoreError, match=re.escape(newer)):
            opener(pg_url)
    for command in (("record", "app.py"), ("stats",)):
        done = tarnwick(*command[:1], "--store", pg_url, *command[1:], cwd=app)
        assert done.returncode != 0 and newer in done.stderr
        assert postgres_server_password() not in done.stderr
    assert not (app / "ran").exists()


@pytest.mark.recording
def test_the_password_is_never_printed_nor_stored(postgres_server, pg_url, app):
    password = postgres_server_password()
    done = tarnwick("record", "--progress", "--store", pg_url, "app.py", cwd=app)
    assert done.returncode == 0, done.stderr
    # the store named by the environment
    env = {"TARNWICK_STORE": pg_url}
    again = tarnwick("record", "app.py", cwd=app, env=env)
    assert again.returncode == 0, again.stderr
    assert "tarnwick:***@" in again.stderr
    outputs = [done.stdout, done.stderr, again.stdout, again.stderr]
    for reader in (("show",), ("show", "--json"), ("stats",), ("stats", "--json")):
        shown = tarnwick(*reader, "--run", "all", cwd=app, env=env)
        assert shown.returncode == 0, shown.stderr
        outputs += [shown.stdout, shown.stderr]
    for text in outputs:
        assert password not in text
    conn = postgres_store.open_for_reading(pg_url)
    try:
        commands = [row["command"] for row in sqlite_store.list_sessions(conn)]
    finally:
        conn.close()
    assert all(password not in c for c in commands) and len(commands) == 2
    assert "record --progress --store postgresql://tarnwick:***@" in commands[0]
    log = location.log_path(pg_url)
    if os.path.exists(log):
        with open(log) as fh:
            assert password not in fh.read()


@pytest.mark.parametrize("text, redacted", [
    ("postgresql://u:pw@h/db", "postgresql://u:***@h/db"),
    ("postgres://u:p%40ss@h:5432/db?sslmode=require", "postgres://u:***@h:5432/db?sslmode=require"),
    ("postgresql://u@h/db", "postgresql://u@h/db"),
    ("postgresql:///db?user=u&password=s3cret&host=/run", "postgresql:///db?user=u&password=***&host=/run"),
    ("host=h password='a b' user=u", "host=h password=*** user=u"),
    ("tarnwick record --store POSTGRESQL://u:x@h/d app.py",
     "tarnwick record --store POSTGRESQL://u:***@h/d app.py"),
])
def test_redact_takes_every_form_of_password_out(text, redacted):
    assert location.redact(text) == redacted


def test_a_url_is_kept_as_written_where_a_path_is_made_absolute(tmp_path, monkeypatch):
    from tarnwick_collector.configs import project_config

    url = "postgresql://u@db.internal/records"
    assert project_config.STORE.from_file(url, str(tmp_path)) == url
    assert project_config.STORE.from_text(" " + url) == url
    assert project_config.STORE.from_file("s.db", str(tmp_path)) == str(tmp_path / "s.db")
    monkeypatch.setenv("TARNWICK_STORE", url)
    assert sqlite_store.default_store_path(str(tmp_path)) == url
    monkeypatch.setenv("TARNWICK_STORE", "rel.sqlite3")
    assert sqlite_store.default_store_path(str(tmp_path)) == os.path.abspath("rel.sqlite3")
