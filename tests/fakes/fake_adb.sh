#!/bin/sh
# Stand-in for Android's `adb` in tests: records how it was called and answers
# from a scenario file. Install it under the name `adb` (tests/fakes/fake_adb.h
# does this) so the program finds it like the real tool.
#
# Environment:
#   FAKE_ADB_LOG       file that gets one line per call: the arguments joined
#                      by TAB characters (appended; unset: nothing recorded)
#   FAKE_ADB_SCENARIO  the scenario file (unset or missing: every call fails)
#
# Scenario file: rules, one key word per line; blank lines and lines starting
# with # are ignored.
#   match GLOB     starts a rule. GLOB is a shell pattern matched against the
#                  arguments joined by single spaces, e.g.
#                  "match -s * shell cmd location providers add-test-provider *"
#   exit N         exit code of the rule (default 0)
#   out TEXT       one line of standard output (repeat for more lines; a bare
#                  "out" prints an empty line)
#   err TEXT       one line of standard error (same rules)
#   hang SECONDS   after printing, stay alive this long (the fake becomes
#                  `sleep`, so a kill ends it at once); for time-outs
# The first rule whose GLOB matches answers; keep a catch-all "match *" last as
# the default. When no rule matches the fake prints
# "fake adb: no rule for: ARGS" on standard error and exits with 1.

if [ -n "${FAKE_ADB_LOG:-}" ]; then
  tab=$(printf '\t')
  line=""
  first=1
  for arg in "$@"; do
    if [ "$first" = 1 ]; then line=$arg; first=0; else line="$line$tab$arg"; fi
  done
  printf '%s\n' "$line" >>"$FAKE_ADB_LOG"
fi

args="$*"
state=seek   # seek: looking for a rule, take: answering, skip: inside a rule that did not match
code=0
hang=""

if [ -n "${FAKE_ADB_SCENARIO:-}" ] && [ -r "$FAKE_ADB_SCENARIO" ]; then
  while IFS= read -r line || [ -n "$line" ]; do
    case $line in
      '' | '#'*) continue ;;
    esac
    key=${line%% *}
    if [ "$key" = "$line" ]; then value=""; else value=${line#* }; fi
    case $key in
      match)
        [ "$state" = take ] && break
        # shellcheck disable=SC2254
        case $args in
          $value) state=take ;;
          *) state=skip ;;
        esac
        ;;
      exit) [ "$state" = take ] && code=$value ;;
      out) [ "$state" = take ] && printf '%s\n' "$value" ;;
      err) [ "$state" = take ] && printf '%s\n' "$value" >&2 ;;
      hang) [ "$state" = take ] && hang=$value ;;
    esac
  done <"$FAKE_ADB_SCENARIO"
fi

if [ "$state" != take ]; then
  printf 'fake adb: no rule for: %s\n' "$args" >&2
  exit 1
fi
if [ -n "$hang" ]; then
  exec sleep "$hang"
fi
exit "$code"
