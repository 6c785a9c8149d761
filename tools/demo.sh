#!/usr/bin/env bash
# Installs what is needed, builds VANTO, starts an FTP server with TLS
# (pyftpdlib, explicit FTPS, a certificate from a CA made here) and a web
# server on 127.0.0.1, and runs examples/demo.txt against them: log in over
# TLS, make a folder, list, store, fetch, put and get many, delete on both
# sides, start a program, wait, fetch a page's images, quit. Prints the
# outcome, the log and the statistics file, stops the servers, and ends with
# the outcome. VANTO_BIN names a built binary to use instead of building.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
if [ -z "${VANTO_BIN:-}" ]; then
  bash tools/install-deps.sh
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  ninja -C build >/dev/null
  VANTO_BIN=$repo/build/vanto
fi
py=/usr/bin/python3
free_port() { $py -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

work=$(mktemp -d /tmp/vanto-demo.XXXXXX)
mkdir -p "$work/server" "$work/web" "$work/jobs" "$work/work/out"

# A CA and a server certificate for 127.0.0.1, made for this demo only.
(cd "$work" &&
 openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
   -subj "/CN=VANTO demo CA" -keyout ca.key -out ca.pem \
   -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign 2>/dev/null &&
 openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=127.0.0.1" \
   -keyout server.key -out server.csr 2>/dev/null &&
 printf 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' > server.ext &&
 openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
   -extfile server.ext -out server.pem 2>/dev/null)

ftp_port=$(free_port)
"$py" - "$work" "$ftp_port" >"$work/ftp-server.log" 2>&1 <<'PY' &
import sys
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import TLS_FTPHandler
from pyftpdlib.servers import FTPServer
work, port = sys.argv[1], int(sys.argv[2])
auth = DummyAuthorizer()
auth.add_user("demo", "demo", work + "/server", perm="elradfmwMT")
TLS_FTPHandler.authorizer = auth
TLS_FTPHandler.certfile = work + "/server.pem"
TLS_FTPHandler.keyfile = work + "/server.key"
TLS_FTPHandler.tls_control_required = True
TLS_FTPHandler.tls_data_required = True
TLS_FTPHandler.passive_ports = range(61000, 61100)
FTPServer(("127.0.0.1", port), TLS_FTPHandler).serve_forever()
PY
ftp_server=$!
web_port=$(free_port)
"$py" -m http.server --bind 127.0.0.1 --directory "$work/web" "$web_port" \
  >"$work/web-server.log" 2>&1 &
web_server=$!
trap 'kill $ftp_server $web_server 2>/dev/null || true' EXIT
for port in "$ftp_port" "$web_port"; do
  for _ in $(seq 100); do
    (exec 3<>/dev/tcp/127.0.0.1/"$port") 2>/dev/null && break
    sleep 0.1
  done
done

# What the job moves: a file to store, two day files to put, a web page
# with two images and a text it refers to.
head -c 300000 /dev/urandom > "$work/work/report.bin"
printf 'day,amount\n1,100\n' > "$work/work/out/day1.csv"
printf 'day,amount\n2,250\n' > "$work/work/out/day2.csv"
head -c 2000 /dev/urandom > "$work/web/logo.png"
head -c 3000 /dev/urandom > "$work/web/chart.png"
echo "not an image" > "$work/web/notes.txt"
cat > "$work/web/index.html" <<'HTML'
<html><body><img src="logo.png"><a href="chart.png">chart</a>
<a href="notes.txt">notes</a></body></html>
HTML

# The example with its placeholders filled in; the password comes from a
# netrc file (mode 0600), as PASS without a password asks.
for f in demo.txt demo.ini; do
  sed -e "s#ftp\.example\.com#127.0.0.1:$ftp_port#g" \
      -e "s#http://www\.example\.com#http://127.0.0.1:$web_port#g" \
      -e "s#/srv/vanto#$work#g" "examples/$f" > "$work/jobs/$f"
done
(umask 077 && printf 'machine 127.0.0.1 login demo password demo\n' > "$work/netrc")

set +e
NETRC=$work/netrc "$VANTO_BIN" "$work/jobs/demo.txt" </dev/null
status=$?
set -e
kill $ftp_server $web_server 2>/dev/null || true
wait 2>/dev/null || true
echo "--- log ($work/jobs/demo.log)"
cat "$work/jobs/demo.log"
echo "--- statistics ($work/work/demo.sta)"
cat "$work/work/demo.sta" 2>/dev/null || true
echo "--- fetched: $(cd "$work/work" && ls in images 2>/dev/null | tr '\n' ' ')"
outcome=$(sed -n 's/^ExitCode=//p' "$work/jobs/demo.ini" | tr -d '\r')
echo "--- exit status $status; outcome:"
echo "${outcome:-none}"
[ "$status" -eq 0 ] && [ "$outcome" = Success ]
