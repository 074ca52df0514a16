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
Labels of every object, as a YAML map: Helm's own, then commonLabels.
*/}}
{{- define "pod-rebalancer.labels" -}}
{{- $labels := dict "helm.sh/chart" (printf "%s-%s" .Chart.Name .Chart.Version | replace "+" "_")
      "app.kubernetes.io/managed-by" .Release.Service
      "app.kubernetes.io/instance" .Release.Name -}}
{{- with .Chart.AppVersion }}{{ $_ := set $labels "app.kubernetes.io/version" . }}{{ end -}}
{{- toYaml (mustMergeOverwrite $labels .Values.commonLabels) -}}
{{- end -}}

{{/*
The metadata shared by every object: name (`name`, default pod-rebalancer),
the namespace when `namespaced`, labels (plus `extra`, which wins over
commonLabels), annotations. Called with a dict holding `root` (the top
context) and those keys.
*/}}
{{- define "pod-rebalancer.metadata" -}}
{{- $root := .root -}}
name: {{ .name | default "pod-rebalancer" }}
{{- if .namespaced }}
namespace: {{ include "pod-rebalancer.namespace" $root }}
{{- end }}
labels:
  {{- mustMergeOverwrite (include "pod-rebalancer.labels" $root | fromYaml) (.extra | default dict) | toYaml | nindent 2 }}
{{- with $root.Values.commonAnnotations }}
annotations:
  {{- toYaml . | nindent 2 }}
{{- end }}
{{- end -}}
