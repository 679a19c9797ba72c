#!/usr/bin/env bash
# The manual renders without warnings and names every command, option and
# file type letter of the program's usage text (read from the program).
#
#   tests/man_page_check.sh VEL_BINARY MAN_PAGE
set -euo pipefail
vel=${1:?usage: man_page_check.sh VEL_BINARY MAN_PAGE}
page=${2:?usage: man_page_check.sh VEL_BINARY MAN_PAGE}
fail=0

warnings=$(groff -ww -man -z "$page" 2>&1)
if [ -n "$warnings" ]; then echo "groff warnings:"; echo "$warnings"; fail=1; fi

# The usage text: `vel --help` where the program has it, else `vel` alone.
usage=$("$vel" --help 2>&1) || usage=$("$vel" 2>&1)
grep -q '^USAGE:' <<<"$usage" || { echo "no usage text from $vel"; exit 1; }
text=$(groff -man -Tascii -P-cbou "$page" 2>/dev/null)

options=$(grep -oE '(^|[[:space:]])-[A-Za-z]([:,[:space:]]|$)' <<<"$usage" | tr -d ' :,\t-' | sort -u)
long_options=$(grep -oE -- '(^|[[:space:]])--([a-z][a-z-]*)?([[:space:],]|$)' <<<"$usage" | tr -d ' ,\t' | sort -u || true)
types=$(grep -oE 'f<[a-z|]+>' <<<"$usage" | head -1 | tr -d 'f<>' | tr '|' ' ')
commands=$(grep -oE '(^|[[:space:]])[a-z](:| <arcfile>:)' <<<"$usage" | tr -d ' :\t' | sed 's/<arcfile>//' | sort -u)
[ -n "$options" ] && [ -n "$types" ] && [ -n "$commands" ] || { echo "usage text not understood"; exit 1; }

# An option, a long option, a command or a type letter counts as documented
# when the manual has an entry for it: a line that begins with it, alone or
# among other spellings ("-h, --help").
entry() { grep -qE -- "^ {7}([^ ,]+, )*$1(,| |\$)" <<<"$text"; }
for o in $options; do entry "-$o" || { echo "option -$o has no entry"; fail=1; }; done
for o in $long_options; do entry "$o" || { echo "option $o has no entry"; fail=1; }; done
for c in $commands; do entry "$c" || { echo "command $c has no entry"; fail=1; }; done
for t in $types; do entry "-f$t" || { echo "file type $t has no entry"; fail=1; }; done
exit $fail
