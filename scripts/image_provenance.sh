# Sourced by scripts/image.sh and scripts/sbom.sh, so that the images' labels
# and the SBOM name the same revision and source:
#   revision    the commit checked out, with "+dirty" when tracked files changed
#   source_url  IMAGE_SOURCE, else the origin remote when it is a URL, else
#               "pod-rebalancer"
revision=$(git rev-parse HEAD 2>/dev/null || echo unknown)
if [ "$revision" != unknown ] && [ -n "$(git status --porcelain --untracked-files=no 2>/dev/null)" ]; then
  revision=$revision+dirty
fi
source_url=${IMAGE_SOURCE:-}
if [ -z "$source_url" ]; then
  source_url=$(git remote get-url origin 2>/dev/null || true)
  case "$source_url" in https://*|http://*|git@*|ssh://*) ;; *) source_url=pod-rebalancer ;; esac
fi
