#!/bin/sh
# Re-create the golden frames from their text form with Google's protoc, an
# encoder independent of the one the library is built from. The .bin files
# are committed; run this only after changing a .txt or the schema.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
for text in "$here"/*.txt; do
    protoc --encode=PEXOR.Scene -I "$root/proto" "$root/proto/pexor.proto" \
        < "$text" > "${text%.txt}.bin"
done
