{{/*
The namespace of the Deployment and the ServiceAccount. A namespace the chart
creates cannot also hold the release's record: Helm stores that record before
it creates any object, and uninstall would delete it with the namespace.
*/}}
{{- define "pod-rebalancer.namespace" -}}
{{- if .Values.namespace.create -}}
{{- if eq .Values.namespace.name .Release.Namespace -}}
{{- fail (printf "namespace.create=true: the chart creates the namespace %q itself, so the release cannot live in it. Install with -n pointing at another namespace (e.g. -n default, or leave -n out), or create and label %q yourself and set namespace.create=false." .Values.namespace.name .Values.namespace.name) -}}
{{- end -}}
{{- .Values.namespace.name -}}
{{- else -}}
{{- .Release.Namespace -}}
{{- end -}}
{{- end -}}

{{/*
The ServiceAccount the pod runs as and the ClusterRoleBinding names: the
chart's own (serviceAccount.name, default pod-rebalancer), or with
serviceAccount.create=false one of the operator's, which must be named (the
namespace's "default" account would hand the controller's rights to every pod
that runs as it) and exist before the install, so in a namespace of theirs.
*/}}
{{- define "pod-rebalancer.serviceAccountName" -}}
{{- if .Values.serviceAccount.create -}}
{{- .Values.serviceAccount.name | default "pod-rebalancer" -}}
{{- else if not .Values.serviceAccount.name -}}
{{- fail "serviceAccount.create=false: set serviceAccount.name to the ServiceAccount of yours that the controller runs as (it gets the ClusterRole unless rbac.create=false)." -}}
{{- else if .Values.namespace.create -}}
{{- fail (printf "serviceAccount.create=false: the ServiceAccount %q must exist before the install, so it cannot live in the namespace the chart creates. Create a namespace and the ServiceAccount yourself and set namespace.create=false." .Values.serviceAccount.name) -}}
{{- else -}}
{{- .Values.serviceAccount.name -}}
{{- end -}}
{{- end -}}

{{/*
The labels that say which application and which release an object belongs
to. They win over commonLabels and podLabels. The Deployment's selector is
app.kubernetes.io/name alone, as in deploy/ (a selector cannot change on
upgrade, and there is one controller per cluster).
*/}}
{{- define "pod-rebalancer.identity" -}}
{{- toYaml (dict "app.kubernetes.io/name" "pod-rebalancer" "app.kubernetes.io/instance" .Release.Name) -}}
{{- end -}}

{{/*
Labels of every object, as a YAML map: Helm's usual ones (chart, managed-by,
version), then commonLabels, then the identity above.
*/}}
{{- define "pod-rebalancer.labels" -}}
{{- $labels := dict "helm.sh/chart" (printf "%s-%s" .Chart.Name .Chart.Version | replace "+" "_")
      "app.kubernetes.io/managed-by" .Release.Service -}}
{{- with .Chart.AppVersion }}{{ $_ := set $labels "app.kubernetes.io/version" . }}{{ end -}}
{{- $labels = mustMergeOverwrite $labels (deepCopy .Values.commonLabels) -}}
{{- toYaml (mustMergeOverwrite $labels (include "pod-rebalancer.identity" . | fromYaml)) -}}
{{- end -}}

{{/*
The pod's labels: every object's, with podLabels between commonLabels and the
identity.
*/}}
{{- define "pod-rebalancer.podLabels" -}}
{{- $labels := mustMergeOverwrite (include "pod-rebalancer.labels" . | fromYaml) (deepCopy .Values.podLabels) -}}
{{- toYaml (mustMergeOverwrite $labels (include "pod-rebalancer.identity" . | fromYaml)) -}}
{{- end -}}

{{/*
The metadata shared by every object: name (`name`, default pod-rebalancer),
the namespace when `namespaced`, labels (plus `extra`, which wins over
them), annotations (commonAnnotations, plus `annotations`, which win).
Called with a dict holding `root` (the top context) and those keys.
*/}}
{{- define "pod-rebalancer.metadata" -}}
{{- $root := .root -}}
name: {{ .name | default "pod-rebalancer" }}
{{- if .namespaced }}
namespace: {{ include "pod-rebalancer.namespace" $root }}
{{- end }}
labels:
  {{- mustMergeOverwrite (include "pod-rebalancer.labels" $root | fromYaml) (.extra | default dict) | toYaml | nindent 2 }}
{{- with mustMergeOverwrite (deepCopy $root.Values.commonAnnotations) (.annotations | default dict) }}
annotations:
  {{- toYaml . | nindent 2 }}
{{- end }}
{{- end -}}
