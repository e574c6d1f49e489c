#!/usr/bin/env bash
# Writes the nginx configuration for tolvane behind nginx to standard output:
#
#   deploy/nginx/render.sh LISTEN INSTANCE... > /etc/nginx/conf.d/tolvane.conf
#   deploy/nginx/render.sh 8080 10.0.0.11:8080 10.0.0.12:8080 10.0.0.13:8080
#
# LISTEN is what nginx listens on (anything its "listen" takes); each INSTANCE
# is the host:port one tolvane listens on (its TOLVANE_ADDR).
set -euo pipefail
if [ $# -lt 2 ]; then
  echo "usage: $0 LISTEN INSTANCE..." >&2
  exit 1
fi
listen=$1
shift
servers=""
for instance in "$@"; do
  servers+="server $instance;"$'\n'"    "
done
template="$(dirname "$0")/tolvane.conf.in"
while IFS= read -r line || [ -n "$line" ]; do
  line=${line//@LISTEN@/$listen}
  line=${line//@SERVERS@/${servers%$'\n'    }}
  printf '%s\n' "$line"
done <"$template"
