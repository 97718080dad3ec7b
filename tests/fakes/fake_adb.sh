#!/bin/sh
# Stand-in for Android's `adb` in tests: records how it was called and answers
# from a scenario file. Install it under the name `adb` (tests/fakes/fake_adb.h
# does this) so the program finds it like the real tool.
#
# Environment:
#   FAKE_ADB_LOG          file that gets one line per command: the arguments
#                         joined by TAB characters (appended; unset: nothing
#                         recorded). A command typed into an interactive shell
#                         is recorded as its one-shot form would be:
#                         "-s SERIAL shell cmd location ...".
#   FAKE_ADB_PROCESS_LOG  file that gets one line per process started, the
#                         arguments joined by TAB characters
#   FAKE_ADB_SCENARIO     the scenario file (unset or missing: every call fails)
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
#
# Interactive shell: "adb -s SERIAL shell" with no command reads command lines
# from standard input and runs them in a shell where the phone's programs (cmd,
# appops, am, pm, getprop, ...) answer from the rules as "adb -s SERIAL shell
# PROGRAM ARGS" would. The scenario is read again for every command, so a test
# can change it while the shell runs. Lines outside the rules steer it:
#   session refuse       the interactive shell prints an error and exits 1
#   session die N        exit after N commands have been answered
#   session stall N      the command after the first N never answers
#   session noise N TXT  print TXT before the line that holds the command
#                        after the first N
# (N counts phone programs run in this shell.)

tab=$(printf '\t')

log_line() {  # FILE ARGS...
  [ -n "$1" ] || return 0
  file=$1
  shift
  line=""
  first=1
  for arg in "$@"; do
    if [ "$first" = 1 ]; then line=$arg; first=0; else line="$line$tab$arg"; fi
  done
  printf '%s\n' "$line" >>"$file"
}

# Answers ARGS from the rules: prints, then returns the rule's exit code; 127
# when no rule matched. Sets `hang` for the caller.
answer() {
  args="$*"
  state=seek   # seek: looking for a rule, take: answering, skip: inside a rule that did not match
  code=0
  hang=""
  if [ -n "${FAKE_ADB_SCENARIO:-}" ] && [ -r "$FAKE_ADB_SCENARIO" ]; then
    while IFS= read -r line || [ -n "$line" ]; do
      case $line in
        '' | '#'* | 'session '*) continue ;;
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
    return 127
  fi
  return "$code"
}

# Reads the "session" lines into s_refuse, s_die, s_stall and s_noise (in this
# shell: no subshell per command).
read_session() {
  s_refuse="" s_die="" s_stall="" s_noise=""
  [ -n "${FAKE_ADB_SCENARIO:-}" ] && [ -r "$FAKE_ADB_SCENARIO" ] || return 0
  while IFS= read -r line || [ -n "$line" ]; do
    case $line in
      'session refuse'*) s_refuse=1 ;;
      'session die '*) s_die=${line#session die } ;;
      'session stall '*) s_stall=${line#session stall } ;;
      'session noise '*) s_noise=${line#session noise } ;;
    esac
  done <"$FAKE_ADB_SCENARIO"
}

log_line "${FAKE_ADB_PROCESS_LOG:-}" "$@"

if [ "$#" = 3 ] && [ "$1" = -s ] && [ "$3" = shell ]; then
  serial=$2
  read_session
  if [ -n "$s_refuse" ]; then
    printf 'error: closed\n' >&2
    exit 1
  fi
  answered=0
  phone() {  # PROGRAM ARGS...
    read_session
    if [ -n "$s_die" ] && [ "$answered" -ge "$s_die" ]; then exit 0; fi
    if [ -n "$s_stall" ] && [ "$answered" -ge "$s_stall" ]; then exec sleep 3600; fi
    answered=$((answered + 1))
    log_line "${FAKE_ADB_LOG:-}" -s "$serial" shell "$@"
    answer -s "$serial" shell "$@"
    rc=$?
    if [ -n "$hang" ]; then sleep "$hang"; fi
    [ "$rc" = 127 ] && rc=1
    return "$rc"
  }
  for program in cmd appops am pm getprop settings dumpsys ip ifconfig input svc wm content; do
    eval "$program() { phone $program \"\$@\"; }"
  done
  while IFS= read -r command_line; do
    read_session
    if [ -n "$s_noise" ] && [ "$answered" = "${s_noise%% *}" ]; then printf '%s\n' "${s_noise#* }"; fi
    eval "$command_line"
  done
  exit 0
fi

log_line "${FAKE_ADB_LOG:-}" "$@"
answer "$@"
code=$?
[ "$code" = 127 ] && exit 1
if [ -n "$hang" ]; then
  exec sleep "$hang"
fi
exit "$code"
