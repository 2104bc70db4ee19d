#!/usr/bin/env bash
# Puts the models that set-up makes where ossler-desktop finds speech models
# by itself, however it is started: the "models" folder of this user's
# default data folder,
#   ${XDG_DATA_HOME:-~/.local/share}/com.tavelle.ossler/models
# which the program reads also when a launch variable moves its settings
# elsewhere. Each entry is a symbolic link into $OSSLER_CACHE/models, so a
# model that set-up makes again is the one used. A file of the user's own
# with the same name is left alone. Runs after the steps that make them.
set -euo pipefail

cache="${OSSLER_CACHE:?OSSLER_CACHE is not set}"
data="${XDG_DATA_HOME:-}"
# The program takes only an absolute XDG_DATA_HOME, as the XDG rules say.
[[ "$data" == /* ]] || data="$HOME/.local/share"
dest="$data/com.tavelle.ossler/models"
say() { echo "setup: models folder: $*" >&2; }

# The English speech model, and the voice-activity model that finds the
# speech before it (the program takes the highest silero name).
for name in moonshine-tiny-en.gguf silero-vad-v6.gguf; do
  src="$cache/models/$name"
  link="$dest/$name"
  [[ -f "$src" ]] || continue
  if [[ -e "$link" && ! -L "$link" ]]; then
    continue
  fi
  if [[ "$(readlink "$link" 2>/dev/null || true)" != "$src" ]]; then
    mkdir -p "$dest"
    ln -sfn "$src" "$link"
    say "linked $link"
  fi
done
