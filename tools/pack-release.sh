#!/usr/bin/env bash
# Packs an installed Torvane folder (`cmake --install BUILD --prefix DIR`) as a signed update and
# writes its appcast item.
#
#   tools/pack-release.sh --install-dir DIR --key KEY.pem --url-base https://host/releases --out OUTDIR
#   tools/pack-release.sh --public-key KEY.pem      prints the key for -DTORVANE_UPDATE_PUBLIC_KEY
#   tools/pack-release.sh --new-key KEY.pem         makes a new Ed25519 signing key (mode 0600)
#
# The version comes from the folder's release file ("torvane-release"). The archive is a gzip'd
# pax tar of the folder's contents; its detached Ed25519 signature (over the whole archive) goes
# into the item. OUTDIR receives torvane-<version>.tar.gz and torvane-<version>.item.xml.
set -euo pipefail

die() { echo "pack-release: $*" >&2; exit 1; }

raw_public_key() {
  # The DER form of an Ed25519 public key ends with the 32 raw key bytes.
  openssl pkey -in "$1" -pubout -outform DER | tail -c 32 | base64 -w0
}

xml_escape() {
  local s=$1
  s=${s//&/&amp;}; s=${s//</&lt;}; s=${s//>/&gt;}; s=${s//\"/&quot;}
  printf '%s' "$s"
}

install_dir="" key="" url_base="" out=""
while [[ $# -gt 0 ]]; do
  case "$1" in
    --install-dir) install_dir=$2; shift 2 ;;
    --key) key=$2; shift 2 ;;
    --url-base) url_base=${2%/}; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --public-key) [[ -f "${2:-}" ]] || die "no key file"; raw_public_key "$2"; echo; exit 0 ;;
    --new-key)
      [[ -n "${2:-}" && ! -e "$2" ]] || die "give a key file name that does not exist yet"
      (umask 077 && openssl genpkey -algorithm ed25519 -out "$2")
      raw_public_key "$2"; echo; exit 0 ;;
    *) die "unknown argument: $1" ;;
  esac
done
[[ -d "$install_dir" ]] || die "--install-dir must name the installed folder"
[[ -f "$key" ]] || die "--key must name the Ed25519 private key (PEM)"
[[ -n "$url_base" ]] || die "--url-base is required"
[[ -n "$out" ]] || die "--out is required"
release="$install_dir/torvane-release"
[[ -f "$release" && ! -L "$release" ]] || die "$install_dir has no release file (torvane-release)"
version=$(sed -n 's/^version=//p' "$release" | head -n1)
display=$(sed -n 's/^displayVersion=//p' "$release" | head -n1)
[[ -n "$version" ]] || die "the release file names no version"
display=${display:-$version}
[[ "$display" =~ ^[A-Za-z0-9._+-]+$ ]] || die "display version \"$display\" is not usable in a file name"

# The updater refuses links that leave the folder; catch them here rather than on users' machines.
while IFS= read -r -d '' link; do
  target=$(readlink "$link")
  [[ "$target" != /* ]] || die "$link points to the absolute path $target"
done < <(find "$install_dir" -type l -print0)

mkdir -p "$out"
archive="$out/torvane-$display.tar.gz"
tar --format=pax --sort=name --owner=0 --group=0 --numeric-owner --hard-dereference \
    --pax-option=delete=atime,delete=ctime -C "$install_dir" -czf "$archive" .

signature_file=$(mktemp)
trap 'rm -f "$signature_file"' EXIT
# Ed25519 signs the whole message (no digest), hence -rawin.
openssl pkeyutl -sign -inkey "$key" -rawin -in "$archive" -out "$signature_file"
signature=$(base64 -w0 <"$signature_file")
length=$(stat -c %s "$archive")
url="$url_base/$(basename "$archive")"

cat >"$out/torvane-$display.item.xml" <<ITEM
    <item>
      <title>Torvane $(xml_escape "$display")</title>
      <pubDate>$(LC_ALL=C date -u '+%a, %d %b %Y %H:%M:%S +0000')</pubDate>
      <sparkle:version>$(xml_escape "$version")</sparkle:version>
      <sparkle:shortVersionString>$(xml_escape "$display")</sparkle:shortVersionString>
      <enclosure url="$(xml_escape "$url")" length="$length" type="application/octet-stream"
                 sparkle:edSignature="$signature"/>
    </item>
ITEM
echo "$archive"
echo "$out/torvane-$display.item.xml"
echo "The item goes inside <channel> of a feed declared with"
echo "  <rss version=\"2.0\" xmlns:sparkle=\"http://www.andymatuschak.org/xml-namespaces/sparkle\">"
