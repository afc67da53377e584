# Another program that holds the write lock of a database, as a backup tool or a second copy of the
# application may: it waits until a row of ai_generation_jobs has <status> and <provider>, then
# begins an IMMEDIATE transaction, holds it for <seconds> and rolls it back. It writes the time
# (milliseconds since the epoch) at which it took the lock to <marks>.locked, and to
# <marks>.released a time just before it lets the lock go: no write of another connection can
# land before that mark, however soon after the release it lands.
#
#   python3 hold_write_lock.py <database> <status> <provider> <seconds> <marks>
import sqlite3
import sys
import time

database, status, provider, seconds, marks = sys.argv[1:6]


def now_ms():
    return str(int(time.time() * 1000))


connection = sqlite3.connect(database, isolation_level=None, timeout=30)
deadline = time.monotonic() + 60
query = "SELECT count(*) FROM ai_generation_jobs WHERE status = ? AND provider_id = ?"
while connection.execute(query, (status, provider)).fetchone()[0] == 0:
    if time.monotonic() > deadline:
        sys.exit(f"no {provider} job became {status}")
    time.sleep(0.01)
connection.execute("BEGIN IMMEDIATE")
with open(marks + ".locked", "w") as mark:
    mark.write(now_ms())
time.sleep(float(seconds))
with open(marks + ".released", "w") as mark:
    mark.write(now_ms())
connection.execute("ROLLBACK")
connection.close()
