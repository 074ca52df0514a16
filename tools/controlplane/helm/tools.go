//go:build tools

// Pins the Helm command in go.mod; tools/controlplane/build.sh builds it.
package tools

import _ "helm.sh/helm/v3/cmd/helm"
