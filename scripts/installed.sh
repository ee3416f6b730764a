# installed NAME...: whether each package named is installed, itself or as a
# name that an installed package provides; a package whose triggers are
# still to run is usable too. The same need goes by another name on another
# Debian release: libsdl1.2-compat-dev is a package of its own on Debian 12,
# and on Debian testing a name that libsdl1.2-dev (sdl12-compat) provides.
# Read with `.` by scripts/start.sh and scripts/test.sh.
installed() {
	_have=$(dpkg-query -W -f='${db:Status-Status} ${Package}, ${Provides}\n' 2>/dev/null |
		awk '$1 ~ /^(installed|triggers-pending|triggers-awaited)$/ {
			sub(/^[^ ]+ /, ""); gsub(/\([^)]*\)/, ""); gsub(/[ ,]+/, "\n"); print }')
	for _p in "$@"; do
		printf '%s\n' "$_have" | grep -qxF "$_p" || return 1
	done
}
