# Sourced by the test scripts.
#
# private_home DIR: gives this shell, and everything it starts, a home and XDG
# base directories of their own under DIR, so that nothing a test starts
# writes into the account's real ones. HOME alone is not enough: the graphics
# stack under the web view keeps its shader cache in XDG_CACHE_HOME, and when
# that is unset, in the home directory that the system records for the
# account, whatever HOME says.
private_home() {
  local dir=$1
  export HOME=$dir/home
  export XDG_CONFIG_HOME=$dir/config XDG_CACHE_HOME=$dir/cache XDG_DATA_HOME=$dir/data
  export XDG_STATE_HOME=$dir/state XDG_RUNTIME_DIR=$dir/runtime
  mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_DATA_HOME" "$XDG_STATE_HOME"
  mkdir -p -m 0700 "$XDG_RUNTIME_DIR"
  # GTK's settings (the file chooser's among them) stay in memory rather
  # than in the account's dconf database.
  export GSETTINGS_BACKEND=memory
}
