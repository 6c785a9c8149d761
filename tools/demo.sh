#!/usr/bin/env bash
# Installs what is needed, builds VANTO, starts a local FTP server on
# 127.0.0.1 and runs a small job against it: log in, store a file, list the
# directory, fetch the file back, quit. Prints the log and the outcome.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build >/dev/null

work=$(mktemp -d /tmp/vanto-demo.XXXXXX)
mkdir -p "$work/server" "$work/jobs"
port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
/usr/bin/python3 - "$work/server" "$port" >"$work/server.log" 2>&1 <<'PY' &
import sys
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer
auth = DummyAuthorizer()
auth.add_user("demo", "demo", sys.argv[1], perm="elradfmwMT")
FTPHandler.authorizer = auth
FTPHandler.passive_ports = range(61000, 61100)
FTPServer(("127.0.0.1", int(sys.argv[2])), FTPHandler).serve_forever()
PY
server=$!
trap 'kill $server 2>/dev/null; true' EXIT
for _ in $(seq 50); do
  (exec 3<>/dev/tcp/127.0.0.1/"$port") 2>/dev/null && break
  sleep 0.1
done

head -c 300000 /dev/urandom > "$work/jobs/report.bin"
printf 'StatFile=%s\r\n' "$work/jobs/daily.sta" | sed '1i [Settings]' > "$work/jobs/daily.ini"
cat > "$work/jobs/daily.txt" <<JOB
CONN 127.0.0.1:$port
USER demo
PASS demo
BINARY
STOR report.bin $work/jobs/report.bin
LIST  $work/jobs/listing.txt
RETR report.bin $work/jobs/report.copy
QUIT
JOB
sed -i 's/$/\r/' "$work/jobs/daily.txt"

set +e
./build/vanto "$work/jobs/daily.txt" </dev/null
status=$?
set -e
echo "--- log ($work/jobs/daily.log)"
cat "$work/jobs/daily.log"
echo "--- statistics"
cat "$work/jobs/daily.sta" 2>/dev/null || true
echo "--- listing"
cat "$work/jobs/listing.txt" 2>/dev/null || true
echo "--- outcome: $(grep -i '^ExitCode' "$work/jobs/daily.ini") (exit status $status)"
cmp -s "$work/jobs/report.bin" "$work/jobs/report.copy" && echo "--- the fetched copy is identical"
exit $status
