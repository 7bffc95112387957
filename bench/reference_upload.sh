#!/usr/bin/env bash
# The service's upload protocol driven by standard tools: the reference bench/whole_program_transfer.py times
# the program's upload against. Run by that script, not by hand.
#
#   bench/reference_upload.sh FILE PARTS_DIR API_BASE TOKEN CA_FILE [IN_FLIGHT]
#
# The same steps as the program's upload engine: the file's SHA-256 (openssl dgst), the session started
# (POST /uploads/init), the parts the service holds listed, presigned addresses asked 20 part numbers at a time,
# every part PUT with IN_FLIGHT (default 8, the engine's most) in flight by one curl, and the session completed
# with the parts' ETags. The parts are read from PARTS_DIR (FILE split into part files 00001, 00002, …, made
# beforehand). Prints the stored node's id on standard output.
set -euo pipefail
file=$1 parts_dir=$2 api=$3 token=$4 ca=$5 in_flight=${6:-8}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

api_call() {
  curl --no-progress-meter --fail --cacert "$ca" -H "Authorization: Bearer $token" \
    -H 'Content-Type: application/json' "$@"
}

size=$(stat -c %s "$file")
sha=$(openssl dgst -sha256 -r "$file" | cut -d' ' -f1)
init=$(jq -cn --arg id "reference-$$-$RANDOM" --arg name "$(basename "$file")" --argjson size "$size" --arg sha "$sha" \
  '{clientRequestId: $id, name: $name, size: $size, sha256: $sha, mimeType: "application/octet-stream"}' |
  api_call -X POST "$api/uploads/init" --data-binary @-)
session=$(jq -r .sessionId <<<"$init")
total=$(jq -r .totalParts <<<"$init")
[ "$session" != null ] && [ "$total" -ge 1 ] || { echo "init answered $init" >&2; exit 1; }
api_call "$api/uploads/$session/parts" >/dev/null

# One curl config: each part's file and presigned address, in part order.
for ((from = 1; from <= total; from += 20)); do
  to=$((from + 19 < total ? from + 19 : total))
  jq -cn --argjson from "$from" --argjson to "$to" '{partNumbers: [range($from; $to + 1)]}' |
    api_call -X POST "$api/uploads/$session/parts" --data-binary @- |
    jq -r --arg dir "$parts_dir" '.parts | sort_by(.partNumber)[] |
      "upload-file = \"\($dir)/\(.partNumber | tostring | ("0000" + .)[-5:])\"\nurl = \"\(.url)\"\noutput = \"/dev/null\""'
done >"$work/parts.conf"

# %{urlnum} is the transfer's place in the config (part number - 1); %header{etag} the ETag as sent.
curl --no-progress-meter --fail --cacert "$ca" -H 'Expect:' --parallel --parallel-max "$in_flight" \
  -w '%{urlnum} %header{etag}\n' --config "$work/parts.conf" >"$work/etags"
[ "$(wc -l <"$work/etags")" -eq "$total" ] || { echo "only $(wc -l <"$work/etags") of $total parts answered" >&2; exit 1; }

jq -Rn '{parts: [inputs | capture("^(?<n>[0-9]+) (?<etag>.*)$") | {partNumber: (.n | tonumber + 1), etag}]
         | sort_by(.partNumber)}' <"$work/etags" |
  api_call -X POST "$api/uploads/$session/complete" --data-binary @- | jq -r .node.id
