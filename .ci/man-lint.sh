# The manual page's lint at its strictest level (style included), with every
# cross reference looked up among the pages of the packages that every
# Debian system has (those marked Essential), and nowhere else: a reference
# to a page that only some other package brings would read as a dead end on
# a plain system, yet pass on a machine that happens to have that package.
# Needs dpkg-query (Debian) and mandoc's makewhatis.
set -euo pipefail
cd "$(dirname "$0")/.."

# Every page the packages install: the runner's, zarvo_status's and zarvo_add's.
pages=(doc/zarvo_executor.1 doc/zarvo_status.1 doc/zarvo_add.1)
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
# A stand-in page for each name, made from the packages' file lists: the
# pages themselves may have been left out of the install (a container's
# dpkg excludes), and only their names matter here.
dpkg-query -W -f='${Package} ${Essential}\n' | awk '$2 == "yes" { print $1 }' |
  xargs dpkg-query -L 2>/dev/null | sed -n 's|^/usr/share/man/man\([0-9]\)/\([^/]*\)\.[0-9][^./]*\(\.gz\)\{0,1\}$|\1 \2|p' |
  sort -u | while read -r section name; do
  mkdir -p "$tree/man$section"
  printf '.Dd January 1, 2000\n.Dt %s %s\n.Os\n.Sh NAME\n.Nm %s\n.Nd stand-in\n' \
    "$name" "$section" "$name" >"$tree/man$section/$name.$section"
done
# The project's own pages, which its packages install together and which
# refer to each other.
for own in "${pages[@]}"; do
  name=$(basename "$own" .1)
  mkdir -p "$tree/man1"
  printf '.Dd January 1, 2000\n.Dt %s 1\n.Os\n.Sh NAME\n.Nm %s\n.Nd stand-in\n' "$name" "$name" >"$tree/man1/$name.1"
done
makewhatis "$tree"

for page in "${pages[@]}"; do

echo "+ mandoc -Tlint -W style $page (references: the Essential packages' pages)"
lint_status=0
lint=$(MANPATH=$tree mandoc -Tlint -W style "$page" 2>&1) || lint_status=$?
if [ -n "$lint" ] || [ "$lint_status" -ne 0 ]; then
  echo "man-lint: the manual page has lint messages:" >&2
  echo "$lint" >&2
  exit 1
fi

# A word that is an mdoc macro, first on the line of a macro that quotes or
# encloses text, is called, not printed: ".Dq No space left on device" shows
# as "space left on device". Text that begins with such a word begins with \&
# (".Dq \&No space left on device"). The quoting macros hold text, so no macro
# is meant first there; the enclosing ones often hold one (".Pq Dv SIGINT"),
# but never one that reads as a word of the text.
macros='Ac Ad An Ao Ap Aq Ar At Bc Bo Bq Brc Bro Brq Bsx Bx Dc Do Dq Dv Dx Ec Em En Eo Er Es Ev Fa Fc Fl Fn Fo Fr
  Ft Fx Hf Ic In Lb Li Lk Ms Mt Nm No Ns Nx Oc Oo Op Ot Ox Pa Pc Pf Po Pq Qc Ql Qo Qq Sc So Sq St Sx Sy Ta Tn Ux Va Vt
  Xc Xo Xr'
swallowed() {
  awk -v macros="$macros" '
    BEGIN {
      n = split(macros, m, /[ \n]+/)
      for (i = 1; i <= n; i++) macro[m[i]] = 1
      n = split("An At Do In No So", w, " ")
      for (i = 1; i <= n; i++) word[w[i]] = 1
    }
    $1 ~ /^\.(Dq|Qq|Sq|Ql|Do|Qo|So)$/ && ($2 in macro) { print FILENAME ":" FNR ": " $0; next }
    $1 ~ /^\.(Pq|Po|Bq|Bo|Brq|Bro|Aq|Ao|Op|Oo|Em|Sy|Li)$/ && ($2 in word) { print FILENAME ":" FNR ": " $0 }
  ' "$1"
}
# The check itself first, on lines that must and must not be caught.
printf '%s\n' '.Dq No space left on device' '.Pq No such file' '.Ql Ns x' >"$tree/caught.1"
printf '%s\n' '.Dq \&No space left on device' '.Pq Dv SIGINT' '.Dq File too large' '.No plain text' >"$tree/passed.1"
[ "$(swallowed "$tree/caught.1" | wc -l)" -eq 3 ] && [ -z "$(swallowed "$tree/passed.1")" ] ||
  { echo "man-lint: the check for words taken as macros is broken" >&2; exit 1; }
echo "+ $page: words of the text taken as macros"
found=$(swallowed "$page")
if [ -n "$found" ]; then
  echo "man-lint: a word that is a macro begins a quoted or enclosed text, and is not printed (begin it with \\&):" >&2
  echo "$found" >&2
  exit 1
fi

# The header and footer as groff renders them (man-db's formatter): the
# program's name and version, and no stand-in system name.
if command -v groff >/dev/null; then
  echo "+ groff -mdoc: the header and footer of $page"
  ends=$(groff -Tutf8 -mdoc -P-c "$page" 2>/dev/null | sed -n '/./{p;q}'; groff -Tutf8 -mdoc -P-c "$page" 2>/dev/null | sed '/^$/d' | tail -n 1)
  if printf '%s\n' "$ends" | grep -qw BSD; then
    echo "man-lint: groff names BSD in the page's header or footer:" >&2
    echo "$ends" >&2
    exit 1
  fi
fi
done
