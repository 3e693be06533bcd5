#!/usr/bin/env bash
# End-to-end tests of the window: the real executable on a virtual X display
# of its own, driven with xdotool.
#
#   window_test.sh CASE TARVOLEN DRAG_SOURCE ARTIFACT_DIR
#
# Every wait polls with a deadline; nothing sleeps for a fixed long time.
# Exit status 77: the case cannot run on this machine (skipped).
set -euo pipefail

case_name=$1
exe=$2
drag_source=$3
artifacts=$4

# The cases that need a display run themselves again on a display of their own.
case "$case_name" in
  no-display | strings-usage | strings-file-limit) ;;
  *)
    if [ -z "${TARVOLEN_TEST_IN_XVFB:-}" ]; then
      exec env TARVOLEN_TEST_IN_XVFB=1 "$(dirname "$0")/with_xvfb.sh" "$0" "$@"
    fi
    ;;
esac

work=$(mktemp -d "${TMPDIR:-/tmp}/tarvolen-window-test.XXXXXX")
source "$(dirname "$0")/private_home.sh"
private_home "$work"
started=()  # every process id this test started, for the cleanup

cleanup() {
  local pid
  for pid in "${started[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL ($case_name): $*" >&2
  if [ -s "$work/stderr" ]; then
    echo "--- the program's standard error:" >&2
    cat "$work/stderr" >&2
  fi
  if [ -n "${DISPLAY:-}" ]; then
    mkdir -p "$artifacts"
    import -window root "$artifacts/failure-$case_name.png" 2>/dev/null || true
  fi
  exit 1
}

skip() {
  echo "SKIP ($case_name): $*"
  exit 77
}

# poll SECONDS COMMAND...: runs the command every 0.1 s until it succeeds.
poll() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.1
  done
}

window_named() {  # exact title -> first window id with it, on stdout
  local id
  for id in $(xdotool search --name "$1" 2>/dev/null); do
    if [ "$(xdotool getwindowname "$id" 2>/dev/null)" = "$1" ]; then
      echo "$id"
      return 0
    fi
  done
  return 1
}

wait_for_window() {  # title -> window id
  local id=""
  title_found() { id=$(window_named "$1"); }
  poll 40 title_found "$1" || fail "no window titled \"$1\"; windows: $(list_windows)"
  echo "$id"
}

list_windows() {
  local id
  for id in $(xdotool search --name . 2>/dev/null); do
    printf '[%s] ' "$(xdotool getwindowname "$id" 2>/dev/null)"
  done
}

title_is() { [ "$(xdotool getwindowname "$1" 2>/dev/null)" = "$2" ]; }

wait_for_title() {  # window id, title
  poll 20 title_is "$1" "$2" ||
    fail "window title is \"$(xdotool getwindowname "$1")\", expected \"$2\""
}

# A window can be found by its title before it is shown, when it cannot take
# the focus yet.
try_focus() { xdotool windowfocus --sync "$1" 2>/dev/null; }
focus() {
  poll 10 try_focus "$1" || fail "window $1 cannot take the focus"
}

keys() {  # keys for the focused window, one at a time, so menus can follow
  local k
  for k in "$@"; do
    xdotool key --clearmodifiers "$k"
    sleep 0.15
  done
}

# Types into a file chooser and lets its completion settle, or it takes the
# next Return for itself.
type_text() {
  xdotool type --delay 20 "$1"
  sleep 0.5
}

# The message box of the window's own ("Tarvolen", modal on the window), as
# the page's messages appear.
message_box_of() {  # window id -> box id, on stdout
  local id=""
  box_found() {
    local w
    for w in $(xdotool search --name '^Tarvolen$' 2>/dev/null); do
      [ "$w" != "$1" ] && [ "$(xdotool getwindowname "$w")" = Tarvolen ] || continue
      xprop -id "$w" WM_TRANSIENT_FOR _NET_WM_STATE >"$work/xprop" 2>/dev/null || continue
      [ "$(grep -o '0x[0-9a-f]*' "$work/xprop" | head -1)" = "$(printf '0x%x' "$1")" ] &&
        grep -q _NET_WM_STATE_MODAL "$work/xprop" || continue
      id=$w
      return 0
    done
    return 1
  }
  poll 20 box_found "$1" || fail "no message box \"Tarvolen\" on the window; windows: $(list_windows)"
  echo "$id"
}

# The box's message, copied from its selectable text through the clipboard.
message_text() {  # box id -> text, on stdout
  focus "$1"
  keys shift+Tab ctrl+c  # from the default button back to the text, which selects it all
  timeout 10 xclip -o -selection clipboard
}

# The open error as both the menu and a drop show it: the action, then the
# system's message once, with no second "Error:".
expect_open_error() {  # window id
  local box text
  box=$(message_box_of "$1")
  text=$(message_text "$box")
  case "$text" in
    "Error opening file: "*"No such file or directory") ;;
    *) fail "message \"$text\"" ;;
  esac
  case "${text#Error opening file: }" in
    *Error*) fail "message \"$text\"" ;;
  esac
  keys Escape
  box_gone() { ! xdotool getwindowname "$box" >/dev/null 2>&1; }
  poll 20 box_gone || fail "the message box stays after Escape"
}

descendants() {
  local pid child
  for child in $(cat /proc/"$1"/task/*/children 2>/dev/null); do
    echo "$child"
    descendants "$child"
  done
}

app_pid=""
app_children=()
launch=()  # a command that the program runs under, if any
start_app() {  # arguments for the program
  "${launch[@]}" "$exe" "$@" >"$work/stdout" 2>"$work/stderr" &
  app_pid=$!
  started+=("$app_pid")
}

# Records the helper processes (the web view's) so that the end can check
# that none is left.
note_children() {
  mapfile -t app_children < <(descendants "$app_pid")
}

not_running() { ! kill -0 "$1" 2>/dev/null; }

# Waits for the program to end by itself, then checks its status and that
# no process it started is still there.
expect_clean_exit() {
  poll 20 not_running "$app_pid" || fail "the program did not end"
  local status=0
  wait "$app_pid" || status=$?
  [ "$status" = 0 ] || fail "exit status $status, expected 0; stderr: $(cat "$work/stderr")"
  local pid
  for pid in "${app_children[@]}"; do
    poll 10 not_running "$pid" || fail "process $pid ($(tr '\0' ' ' </proc/"$pid"/cmdline)) left behind"
  done
  expect_no_warnings
}

# GLib's log lines ("Gtk-CRITICAL **: ...", "GLib-GObject-WARNING **: ...",
# "** (tarvolen:1): WARNING **: ...") from the program or the web view's
# processes, which share its standard error: each is a fault of ours.
expect_no_warnings() {
  if grep -E -q '(CRITICAL|WARNING) \*\*' "$work/stderr"; then
    fail "GTK or GLib warnings on standard error"
  fi
}

# Whether the window shows the hex view's first rows: offsets are drawn in a
# colour of their own (#f0b84a), which nothing else below the top bar uses.
# The window's picture is left in $work/window.png.
rows_drawn() {  # window id
  import -window "$1" "$work/window.png" 2>/dev/null || return 1
  local share
  share=$(convert "$work/window.png" -crop 120x60+0+62 +repage -fuzz 12% \
            -fill black +opaque '#f0b84a' -fill white -opaque '#f0b84a' \
            -format '%[fx:mean]' info: 2>/dev/null) || return 1
  awk -v share="$share" 'BEGIN { exit !(share > 0) }'
}

wait_for_rows() {  # window id
  poll 40 rows_drawn "$1" || fail "the window shows no hex rows"
}

# The text of the page under a point of the window, as a triple click selects
# it: the selection becomes X's primary selection.
primary() { timeout 5 xclip -o -selection primary 2>/dev/null || true; }
primary_is() { [ "$(primary)" = "$1" ]; }
primary_starts() { [[ "$(primary)" == "$1"* ]]; }
select_at() {  # window id, x, y
  xdotool mousemove --window "$1" "$2" "$3" click --repeat 3 --delay 80 1
}

sample() {  # name, bytes -> path
  local path=$work/$1
  head -c "$2" /dev/urandom >"$path"
  echo "$path"
}

case "$case_name" in
  startup-title)
    # The start-up file must reach the page although start-up opens it while
    # the page loads. Its name is shown as it is, white space and all: in
    # the title, byte for byte, and in the page's top bar and status bar.
    name=$'  two  spaces\ttab .bin'
    file=$(sample "$name" 70000)
    start_app "$file"
    win=$(wait_for_window "$name - Tarvolen")
    note_children
    [ "$(xprop -id "$win" -notype _NET_WM_NAME)" = "_NET_WM_NAME = \"  two  spaces\\ttab .bin - Tarvolen\"" ] ||
      fail "the window's name is $(xprop -id "$win" -notype _NET_WM_NAME)"
    # The kept picture shows the page with its rows, not just its background.
    wait_for_rows "$win"
    mkdir -p "$artifacts"
    cp "$work/window.png" "$artifacts/window.png"
    # The name leads the top bar just below the menu bar; the status bar runs
    # along the bottom edge.
    select_at "$win" 60 42
    poll 10 primary_is "$name" || fail "the top bar shows [$(primary)]"
    eval "$(xdotool getwindowgeometry --shell "$win")"
    select_at "$win" 40 $((HEIGHT - 11))
    poll 10 primary_starts "$name — " || fail "the status bar shows [$(primary)]"
    focus "$win"
    keys ctrl+q
    expect_clean_exit
    ;;

  narrow)
    # Made smaller than its minimum size, as only a window manager would
    # forbid, the window lays itself out without complaint: the menu bar is
    # cut off at the window's edge. Each size is laid out before the next:
    # the title changes after it.
    file=$(sample "sample.bin" 100)
    start_app "$file"
    win=$(wait_for_window "sample.bin - Tarvolen")
    note_children
    focus "$win"
    next=(ctrl+w Tarvolen ctrl+n "Untitled - Tarvolen")
    i=0
    for size in "280 400" "120 300" "600 10" "1 1" "1024 768"; do
      # shellcheck disable=SC2086
      timeout 10 xdotool windowsize --sync "$win" $size || true
      focus "$win"
      keys "${next[i]}"
      wait_for_title "$win" "${next[i + 1]}"
      i=$(((i + 2) % 4))
      expect_no_warnings
    done
    keys ctrl+q
    expect_clean_exit
    ;;

  home-untouched)
    # Nothing the window does lands in the account's own home directory, as
    # the system records it (HOME does not change that): the program runs
    # in a mount namespace over an empty one, which must stay empty.
    account_home=$(getent passwd "$(id -u)" | cut -d: -f6)
    [ -n "$account_home" ] && [ -d "$account_home" ] || skip "the account has no home directory"
    case "$work/" in "$account_home"/*) skip "the work directory lies in the home directory" ;; esac
    unshare --mount true 2>/dev/null || skip "no mount namespace can be made here"
    # A build inside the home directory would be hidden by the empty one.
    case "$(realpath "$exe")" in
      "$account_home"/*)
        cp "$exe" "$work/tarvolen"
        exe=$work/tarvolen
        ;;
    esac
    listing=$work/home-listing
    # shellcheck disable=SC2016
    launch=(unshare --mount sh -c '
      home=$1 listing=$2
      shift 2
      mount -t tmpfs -o mode=0700 tarvolen-test-home "$home" || exit 99
      status=0
      "$@" || status=$?
      find "$home" -mindepth 1 >"$listing"
      exit "$status"' sh "$account_home" "$listing")
    file=$(sample "sample.bin" 70000)
    start_app "$file"
    win=$(wait_for_window "sample.bin - Tarvolen")
    note_children
    wait_for_rows "$win"
    focus "$win"
    keys ctrl+q
    expect_clean_exit
    [ -f "$listing" ] || fail "no listing of the home directory"
    [ ! -s "$listing" ] || fail "written into the account's home: $(head -5 "$listing")"
    ;;

  new-file)
    file=$(sample "sample.bin" 100)
    start_app "$file"
    win=$(wait_for_window "sample.bin - Tarvolen")
    note_children
    focus "$win"
    keys ctrl+n
    wait_for_title "$win" "Untitled - Tarvolen"
    keys ctrl+q
    expect_clean_exit
    ;;

  open-recent)
    a=$(sample "a.bin" 10)
    b=$(sample "b.bin" 20)
    gone=$work/gone.bin
    mkdir -p "$HOME/.tarvolen"
    printf '{"recentFiles": ["%s", "%s"]}' "$b" "$gone" >"$HOME/.tarvolen/config.json"
    # Start-up records a.bin first: Open Recent lists a.bin, b.bin, gone.bin.
    start_app "$a"
    win=$(wait_for_window "a.bin - Tarvolen")
    note_children
    focus "$win"
    # The menu bar, then File, Open Recent, its second item.
    keys F10 Right Down Down Down Right Down Return
    wait_for_title "$win" "b.bin - Tarvolen"
    grep -q "b.bin" "$HOME/.tarvolen/config.json" || fail "b.bin not in the recent files"
    # Now b.bin, a.bin, gone.bin: the third item, whose file does not exist.
    # The open fails after closing the document, and the window shows that
    # it has none.
    keys F10 Right Down Down Down Right Down Down Return
    wait_for_title "$win" "Tarvolen"
    expect_open_error "$win"
    focus "$win"
    keys ctrl+q
    expect_clean_exit
    ;;

  drop)
    first=$(sample "first.bin" 30)
    second=$(sample "second.bin" 40)
    # Started with a file: the window is titled "Tarvolen" from the start,
    # but its menu and drops do nothing until the start hook has run, which
    # may take a while on a busy machine; the file's name shows after that.
    start_app "$(sample "start.bin" 10)"
    win=$(wait_for_window "start.bin - Tarvolen")
    note_children
    focus "$win"
    keys ctrl+w
    wait_for_title "$win" "Tarvolen"
    xdotool windowmove --sync "$win" 300 0
    src_pid=""
    drag_from() {  # file: drags it from a new source window onto ours
      "$drag_source" "$1" &
      src_pid=$!
      started+=("$src_pid")
      local src
      src=$(wait_for_window "drag-source")
      xdotool windowmove --sync "$src" 0 0
      xdotool mousemove --sync 100 100 mousedown 1
      local x
      for x in 130 200 400 600 700 710; do
        xdotool mousemove --sync "$x" 400
        sleep 0.05
      done
      xdotool mouseup 1
    }
    # The source must stay until the dropped data has been fetched from it.
    end_source() {
      kill "$src_pid" 2>/dev/null || true
      wait "$src_pid" 2>/dev/null || true
    }
    # Dropped on a window without a document: it opens here.
    drag_from "$first"
    wait_for_title "$win" "first.bin - Tarvolen"
    end_source
    # Dropped on a window with a document: the new-window question, dismissed,
    # answers "No", so the file replaces the document here.
    drag_from "$second"
    question=$(wait_for_window "Open File")
    focus "$question"
    keys Escape
    wait_for_title "$win" "second.bin - Tarvolen"
    end_source
    # A missing file, answered "No" the same way: the old document is closed
    # before the open fails, and the window shows that it has none.
    drag_from "$work/missing.bin"
    question=$(wait_for_window "Open File")
    focus "$question"
    keys Escape
    wait_for_title "$win" "Tarvolen"
    expect_open_error "$win"
    end_source
    focus "$win"
    keys ctrl+q
    expect_clean_exit
    ;;

  new-window)
    file=$(sample "sample.bin" 100)
    start_app "$file"
    win=$(wait_for_window "sample.bin - Tarvolen")
    note_children
    focus "$win"
    keys ctrl+shift+n
    # The new instance opens the most recent file: the same one.
    two_windows() { [ "$(xdotool search --name '^sample\.bin - Tarvolen$' | wc -l)" -ge 2 ]; }
    poll 40 two_windows || fail "no second window; windows: $(list_windows)"
    other=""
    for id in $(xdotool search --name '^sample\.bin - Tarvolen$'); do
      [ "$id" = "$win" ] || other=$id
    done
    other_pid=$(xdotool getwindowpid "$other")
    [ -n "$other_pid" ] && [ "$other_pid" != "$app_pid" ] || fail "the new window is not a process of its own"
    started+=("$other_pid")
    [ "$(tr '\0' '\n' </proc/"$other_pid"/cmdline | wc -l)" = 1 ] ||
      fail "the new instance got arguments: $(tr '\0' ' ' </proc/"$other_pid"/cmdline)"
    [ "$(readlink /proc/"$other_pid"/fd/1)" = /dev/null ] || fail "its output is not the null device"
    # When it ends, its status is collected: no zombie stays behind.
    kill "$other_pid"
    gone_or_reaped() { [ ! -e /proc/"$other_pid" ]; }
    poll 20 gone_or_reaped || fail "the ended window stays as $(awk '{print $3}' /proc/"$other_pid"/stat)"
    focus "$win"
    keys ctrl+q
    expect_clean_exit
    ;;

  open-dialog)
    # Ctrl+O: the page asks for the open dialog; cancelling it changes nothing,
    # a chosen file opens.
    a=$(sample "a.bin" 10)
    b=$(sample "b.bin" 20)
    start_app "$a"
    win=$(wait_for_window "a.bin - Tarvolen")
    note_children
    focus "$win"
    keys ctrl+o
    dialog=$(wait_for_window "Open File")
    focus "$dialog"
    keys Escape
    gone() { ! window_named "Open File" >/dev/null; }
    poll 20 gone || fail "the open dialog stays after Escape"
    # Ctrl+L focuses the location entry as it appears; the key's release and
    # the path follow without delay, before the next frame, and GTK must take
    # them without complaint (the standard error is checked at the end).
    focus "$win"
    keys ctrl+o
    dialog=$(wait_for_window "Open File")
    focus "$dialog"
    xdotool key --clearmodifiers --delay 0 ctrl+l type --delay 20 "$b"
    sleep 0.5
    keys Return
    wait_for_title "$win" "b.bin - Tarvolen"
    focus "$win"
    keys ctrl+q
    expect_clean_exit
    ;;

  save-dialog)
    # An untitled document saved through the save dialog takes the new name.
    # Started with a file: the window is titled "Tarvolen" from the start,
    # but its menu and drops do nothing until the start hook has run, which
    # may take a while on a busy machine; the file's name shows after that.
    start_app "$(sample "start.bin" 10)"
    win=$(wait_for_window "start.bin - Tarvolen")
    note_children
    focus "$win"
    keys ctrl+n
    wait_for_title "$win" "Untitled - Tarvolen"
    keys ctrl+s
    dialog=$(wait_for_window "Save File As")
    focus "$dialog"
    type_text "$work/saved.bin"
    keys Return
    wait_for_title "$win" "saved.bin - Tarvolen"
    [ -f "$work/saved.bin" ] || fail "saved.bin was not written"
    focus "$win"
    keys ctrl+q
    expect_clean_exit
    ;;

  quit)
    # Exit from the menu: Tarvolen > About..., the separator, Exit.
    file=$(sample "sample.bin" 100)
    start_app "$file"
    win=$(wait_for_window "sample.bin - Tarvolen")
    note_children
    focus "$win"
    keys F10 Down Down Return
    expect_clean_exit
    ;;

  no-display)
    status=0
    env -u DISPLAY -u WAYLAND_DISPLAY "$exe" >"$work/stdout" 2>"$work/stderr" || status=$?
    [ "$status" = 0 ] || fail "exit status $status without a display"
    grep -q '^Error: .' "$work/stderr" || fail "stderr: $(cat "$work/stderr")"
    [ ! -s "$work/stdout" ] || fail "stdout: $(cat "$work/stdout")"
    ;;

  strings-usage)
    for word in --strings -strings strings; do
      status=0
      env -u DISPLAY "$exe" "$word" >"$work/stdout" 2>"$work/stderr" || status=$?
      [ "$status" = 1 ] || fail "$word: exit status $status"
      expected="Usage: $exe $word <file_path>"
      [ "$(cat "$work/stderr")" = "$expected" ] || fail "$word: stderr: $(cat "$work/stderr")"
    done
    # Not a strings word: taken as the start-up file, so without a display
    # it is the window's error.
    for word in --STRINGS --strings=x; do
      status=0
      env -u DISPLAY "$exe" "$word" >"$work/stdout" 2>"$work/stderr" || status=$?
      [ "$status" = 0 ] || fail "$word: exit status $status"
      grep -q '^Error: ' "$work/stderr" || fail "$word: stderr: $(cat "$work/stderr")"
    done
    ;;

  strings-file-limit)
    # Under a file-size limit (ulimit -f) a write past it fails as on a full
    # disk and is passed over like any failed write: the limit's signal does
    # not end the process.
    for i in $(seq 400); do echo "the quick brown fox jumps over the lazy dog"; done >"$work/words.txt"
    # Unlimited first, which also writes the dictionary cache.
    "$exe" --strings "$work/words.txt" >"$work/all" 2>"$work/stderr" || fail "exit status $? without a limit"
    status=0
    (ulimit -f 1 && exec "$exe" --strings "$work/words.txt") >"$work/stdout" 2>"$work/stderr" || status=$?
    [ "$status" = 0 ] || fail "exit status $status under a file-size limit"
    size=$(stat -c %s "$work/stdout")
    [ "$size" -gt 0 ] && [ "$size" -lt "$(stat -c %s "$work/all")" ] || fail "$size bytes written"
    head -c "$size" "$work/all" | cmp -s - "$work/stdout" || fail "the output is not the start of the strings"
    ;;

  *)
    fail "unknown case"
    ;;
esac
echo "ok: $case_name"
